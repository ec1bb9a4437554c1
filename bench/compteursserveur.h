#ifndef COMPTEURSSERVEUR_H
#define COMPTEURSSERVEUR_H

// The counters of a running server that the benchmarks divide by its
// transfers, read from its endpoint for operators (GET /metrics).

#include <cstdint>
#include <string>

struct CompteursServeur
{
    double virementsFaits = 0; // qovi_transfers_total{outcome="done"}
    double lots = 0;           // qovi_transfer_lots_total
    double avisClients = 0;    // qovi_notices_sent_total: "r:" handed to clients
    // qovi_database_notifications_total; negative for a server without it.
    double avisBase = -1;

    CompteursServeur &operator+=(const CompteursServeur &autres);
    CompteursServeur operator-(const CompteursServeur &avant) const;
};

// The value of the sample named exactly nom (labels included) in a text
// exposition, or -1 if there is none.
double valeurMesure(const std::string &texte, const std::string &nom);

// Throws EchecBanc if the endpoint on 127.0.0.1:port does not answer 200.
CompteursServeur lireCompteurs(uint16_t port);

#endif
