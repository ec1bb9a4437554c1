#ifndef MAINTENANCEBANC_H
#define MAINTENANCEBANC_H

#include <QByteArray>
#include <QString>

// Runs one statement on url over a connection of its own, between two loads;
// throws EchecBanc if the database cannot be reached or refuses it.
void maintenance(const QString &url, const QString &sql);

// The server's transfer transaction as a pgbench script runs it, from the
// account whose number is pgbench's variable :s to the next one: debit with
// the balance check, credit, journal row, commit.
QByteArray transactionVirementPgbench();

#endif
