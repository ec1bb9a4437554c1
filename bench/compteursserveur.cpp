/*
 * Reads the server's text metrics with a one-shot HTTP/1.0 request and turns four of them into
 * counters that can be summed over servers and subtracted between two readings. lireCompteurs
 * collects the whole response until the server closes the connection, and valeurMesure takes the
 * first line that starts with a metric's name and a space. A value of -1 marks a missing
 * database-notification count, and both operators keep it at -1 when either side lacks it.
 */
#include "compteursserveur.h"

#include "connexionbanc.h"

#include <algorithm>
#include <cstdlib>

CompteursServeur &CompteursServeur::operator+=(const CompteursServeur &autres)
{
    virementsFaits += autres.virementsFaits;
    lots += autres.lots;
    avisClients += autres.avisClients;
    // -1 on either side means unknown, and the sum stays unknown.
    avisBase = avisBase < 0 || autres.avisBase < 0 ? -1 : avisBase + autres.avisBase;
    return *this;
}

CompteursServeur CompteursServeur::operator-(const CompteursServeur &avant) const
{
    CompteursServeur difference;
    difference.virementsFaits = virementsFaits - avant.virementsFaits;
    difference.lots = lots - avant.lots;
    difference.avisClients = avisClients - avant.avisClients;
    difference.avisBase = avisBase < 0 || avant.avisBase < 0 ? -1 : avisBase - avant.avisBase;
    return difference;
}

double valeurMesure(const std::string &texte, const std::string &nom)
{
    // The trailing space keeps a name from matching a longer name that starts the same way.
    const std::string debut = nom + ' ';
    for (size_t ligne = 0; ligne < texte.size();) {
        const size_t fin = texte.find('\n', ligne);
        if (texte.compare(ligne, debut.size(), debut) == 0)
            return std::atof(texte.c_str() + ligne + debut.size());
        if (fin == std::string::npos)
            break;
        ligne = fin + 1;
    }
    return -1;
}

CompteursServeur lireCompteurs(uint16_t port)
{
    asio::io_context contexte;
    asio::ip::tcp::socket socket(contexte);
    asio::error_code erreur;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), erreur);
    const std::string requete = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!erreur)
        asio::write(socket, asio::buffer(requete), erreur);
    std::string reponse;
    char tampon[4096];
    // HTTP/1.0 lets the server close the connection after the body, so reading goes on until the
    // first error, and only eof counts as a complete response.
    while (!erreur) {
        const size_t n = socket.read_some(asio::buffer(tampon), erreur);
        reponse.append(tampon, n);
    }
    if (erreur != asio::error::eof)
        throw EchecBanc("cannot read the server's metrics on port " + std::to_string(port) + ": " + erreur.message());
    if (reponse.rfind("HTTP/1.0 200", 0) != 0)
        throw EchecBanc("the server's metrics endpoint answered: " + reponse.substr(0, reponse.find('\r')));
    CompteursServeur compteurs;
    // Missing counters read as 0, except avisBase, which keeps -1 to tell an absent count from
    // zero.
    compteurs.virementsFaits = std::max(0.0, valeurMesure(reponse, "qovi_transfers_total{outcome=\"done\"}"));
    compteurs.lots = std::max(0.0, valeurMesure(reponse, "qovi_transfer_lots_total"));
    compteurs.avisClients = std::max(0.0, valeurMesure(reponse, "qovi_notices_sent_total"));
    compteurs.avisBase = valeurMesure(reponse, "qovi_database_notifications_total");
    return compteurs;
}
