#ifndef VERIFICATION_H
#define VERIFICATION_H

#include "server/banque/pannes.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVector>

// The books checked against themselves, for an operator after a restore, a
// failover or an upgrade: every balance is its account's credits plus what it
// received less what it sent, within 0 to 2147483647, and every account the
// journals name exists. The sums are made by the database (GROUP BY), in one
// snapshot, without writing: safe while servers run.

// An account that disagrees with its journal, or whose balance is out of
// bounds, or that the journals name without its being in accounts.
struct Ecart
{
    QString compte;
    bool existe = true;
    qint64 solde = 0;  // found; 0 for an account that does not exist
    qint64 credite = 0;
    qint64 recu = 0;
    qint64 envoye = 0;

    qint64 attendu() const { return credite + recu - envoye; }
};

struct Livres
{
    qint64 comptes = 0;
    qint64 virements = 0;
    qint64 totalSoldes = 0;
    qint64 totalCredits = 0;
    QVector<Ecart> ecarts;  // in the order of the account numbers

    bool equilibres() const { return ecarts.isEmpty() && totalSoldes == totalCredits; }
};

// Reads the books from an open connection, in one read-only transaction
// (REPEATABLE READ on PostgreSQL). False with erreur set when the database
// fails or lacks the tables.
bool lireLivres(QSqlDatabase &base, bool postgres, Livres *livres, QSqlError *erreur);

// Opens the database that adresse names, never creating it nor changing its
// schema, and reads its books. False with erreur on one line (naming the
// path or the hosts) and panne, for the exit code.
bool verifierLivres(const QString &adresse, Livres *livres, QString *erreur, PanneBase *panne);

// One line for one account that disagrees: what it should hold and what it holds.
QString decrireEcart(const Ecart &ecart);

#endif
