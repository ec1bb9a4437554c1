#ifndef PGBENCHOUVERT_H
#define PGBENCHOUVERT_H

// The floor of the open-loop benchmark: pgbench itself runs the server's
// transfer transaction (debit with the balance check, credit, journal row,
// commit) under the same arrivals (--rate: Poisson, latency counted from each
// transaction's scheduled moment). Each pgbench client pays between two
// accounts of its own: clients sharing accounts would wait on each other's
// row locks, a convoy that no server's users make.

#include <QString>

#include <sys/types.h>

#include <string>
#include <vector>

struct PlancherOuvert
{
    double parSeconde = 0; // achieved
    long transactions = 0;
    std::vector<double> latences; // ms, scheduled moment to commit
    double cpuPostgresUs = 0;     // per transaction
};

class PgbenchOuvert
{
public:
    // Writes the script in dossier and the clients' accounts in the database at url.
    PgbenchOuvert(const std::string &programme, const QString &url, const QString &dossier, int clients);

    // Counted between pgbench's first and last progress reports, once its
    // clients are connected; postmaster: for PostgreSQL's CPU time.
    PlancherOuvert mesurer(double parSeconde, int secondes, pid_t postmaster) const;

private:
    void lireJournal(const QString &prefixe, double debut, double fin, PlancherOuvert &plancher) const;

    std::string programme;
    QString url;
    QString dossier;
    QString script;
    int clients;
};

#endif
