#ifndef SCHEMAGRAPPE_H
#define SCHEMAGRAPPE_H

#include <QSqlDatabase>
#include <QStringList>

// The objects that let several servers on one PostgreSQL database act as one:
// the servers alive and the accounts connected to each, and the triggers that
// announce every transfer and credit to all servers once committed. Nothing
// on SQLite, served by one process. Idempotent statements.
QStringList instructionsGrappe(bool postgres);

// Version 7: the transfers' notices sent by one trigger call per statement.
QStringList instructionsAvisParInstruction(bool postgres);

// Version 8: each notice only to the servers where its recipient is
// connected, and the arrival (qovi_arrive) ordered with the lots.
QStringList instructionsAvisCibles(bool postgres);

// Whether those objects are all there (read-only).
bool grappePresente(QSqlDatabase &base, bool postgres);

// The channel that the triggers notify for the servers of the previous
// release; the others listen on their own, named in `servers.channel`.
inline constexpr char canalArgent[] = "qovi_money";

#endif
