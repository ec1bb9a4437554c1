#ifndef LOTPOSTGRES_H
#define LOTPOSTGRES_H

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVector>

// A lot of transfers made by PostgreSQL itself, in one statement: one round
// trip and one commit for all of them.

// The idempotent statements that create the function, run with the schema.
QStringList schemaLotPostgres();
// Whether the function is there, for the check that the schema is complete.
bool fonctionLotPresente(const QSqlDatabase &base);
// The call, with four parameters: senders and recipients (TEXT[]), amounts
// (BIGINT[]) and the lot's time (TEXT).
QByteArray appelLotPostgres();
// Adds an element to an array as PostgreSQL reads it ("{A,B}"): the account
// numbers are hexadecimal digits and the amounts numbers, nothing to quote.
void ajouterAuTableau(QByteArray &tableau, const QByteArray &element);
void fermerTableau(QByteArray &tableau);
// The outcome codes the function returns, in PostgreSQL's binary form of a
// SMALLINT[]: false unless there is one code from 0 to 3 for each transfer.
bool lireIssuesLot(const char *octets, int taille, int nombre, QVector<int> *codes);

// The lot on the connection that Qt's driver opened for base, through libpq
// itself: the statement prepared once per connection (*preparee, false for a
// new one), its parameters typed, its answer in binary. An error when the
// statement failed, made as Qt's driver makes it (the SQLSTATE as its code,
// none when the connection failed); otherwise *lu says whether the answer
// held an outcome for each of the nombre transfers, in codes.
QSqlError executerLotPostgres(const QSqlDatabase &base, bool *preparee, const QByteArray (&parametres)[4], int nombre,
                              QVector<int> *codes, bool *lu);

// The codes of the function's outcomes.
enum class IssueLot { Fait = 0, SoldeInsuffisant = 1, Plafond = 2, CompteInconnu = 3 };

#endif
