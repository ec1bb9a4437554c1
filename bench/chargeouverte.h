#ifndef CHARGEOUVERTE_H
#define CHARGEOUVERTE_H

// An open-loop load on real servers: logged-in users, each connected to one
// server, send transfers of 1 at random moments (Poisson arrivals at a fixed
// offered rate, whatever the answers), each to a random other user who reads
// its "r:". A share of the recipients is on another server than the sender.
// A latency counts from the transfer's arrival, so that a request that waited
// behind a slow one (on the same connection, or in this loop) is counted late.

#include "connexionbanc.h"
#include "tableau.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct PointOuvert
{
    double secondes = 0; // from the first arrival to the last answer or notice
    long envoyes = 0;
    long faits = 0;
    long refuses = 0;
    long avisRecus = 0; // "r:" read by the recipients
    std::string premierRefus;
    std::vector<double> latences; // ms, arrival to "s:"
};

class ChargeOuverte
{
public:
    // verifier throws EchecBanc when a server has ended.
    ChargeOuverte(int parServeur, const QString &cle, std::function<void()> verifier);
    ~ChargeOuverte();

    // The account of user i of server s.
    static QString compte(int serveur, int i);

    // Logs in the users of the servers in ports that have none yet.
    void connecter(const std::vector<uint16_t> &ports);
    // Transfers arriving at parSeconde for secondes over every connected user,
    // a share ailleurs of them to a user of another server, then waits for
    // every answer and (up to 10 s more) every notice.
    PointOuvert charger(double parSeconde, int secondes, double ailleurs);

private:
    struct Utilisateur
    {
        std::shared_ptr<ConnexionBanc> connexion;
        QString compte;
        int serveur = 0;
        int indice = 0; // among its server's users
        std::deque<Horloge::time_point> arrivees;
    };

    void identifierSuivant(size_t serveur);
    void repondre(Utilisateur &utilisateur, const QString &reponse);
    void planifier();
    void arriver(Horloge::time_point arrivee);
    Utilisateur &destinataire(const Utilisateur &expediteur);
    void attendre(const std::function<bool()> &fini, int secondes, const std::string &quoi);

    asio::io_context contexte;
    asio::steady_timer minuterie{contexte};
    const int parServeur;
    const QString cle;
    std::function<void()> verifier;
    // Server s's users are utilisateurs[s * parServeur ...].
    std::vector<std::unique_ptr<Utilisateur>> utilisateurs;
    size_t serveurs = 0;
    std::vector<uint16_t> ports;
    // Per server, the users not logged in yet: a few at once, as a server
    // checks only a few keys per core at once and answers the others "busy".
    std::vector<std::deque<Utilisateur *>> aIdentifier;
    size_t identifies = 0;
    unsigned sources = 0;

    std::mt19937_64 hasard{20161};
    std::exponential_distribution<double> intervalle{1};
    double ailleurs = 0;
    Horloge::time_point prochaine, fin;
    long enVol = 0;
    Horloge::time_point derniere;
    PointOuvert point;
};

#endif
