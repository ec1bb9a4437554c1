#ifndef PLANCHERSERVEUR_H
#define PLANCHERSERVEUR_H

// The floors of bench_serveur's transfer figures, measured in this process in
// the same folder as the server's database: what the disk allows.

#include <QString>

// Single-row commits, each its own transaction, with the server's SQLite settings.
double commitsParSeconde(const QString &chemin, int secondes);

// The server's transfer transaction, made here with no network, by one
// writer in lots of taille transfers (one commit per lot): what the disk
// allows the server when taille clients each have a transfer in flight.
double transactionsParSeconde(const QString &chemin, int secondes, int taille = 1);

#endif
