#ifndef AVISPOSTGRES_H
#define AVISPOSTGRES_H

#include <QSqlDatabase>

struct pg_conn;

// What libpq hears from the database besides answers (a notice, a warning,
// the FATAL of a server that ends the connection while it is idle) becomes a
// line of the server's log with its level, "database says: SEVERITY: TEXT",
// instead of libpq's raw line on stderr. Errors and FATALs are warnings: the
// server's own lines say what it does about them.
void journaliserAvisPostgres(pg_conn *connexion);
// The same on a Qt connection open on PostgreSQL; nothing on another.
void journaliserAvisPostgres(const QSqlDatabase &base);

#endif
