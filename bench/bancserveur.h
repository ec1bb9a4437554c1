#ifndef BANCSERVEUR_H
#define BANCSERVEUR_H

// What bench_serveur's loads share: the event loop and the server under test,
// the accounts and the source addresses of the clients, many logins at once.

#include "connexionbanc.h"
#include "serveursoustest.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Connexions = std::vector<std::shared_ptr<ConnexionBanc>>;

inline const QString cle = QStringLiteral("12345678901234567890");

// Connections per account and per source address for idle connections: under
// the limits a server may set (64 per account, 256 per address).
constexpr int connexionsParCompte = 50;
constexpr int connexionsParAdresse = 200;

// Account numbers: 0-100 pay each other, from 0x1000 the idle connections'
// accounts, from 0x100000 accounts created during the run.
QString numeroCompte(int i);
inline int compteInactif(int i) { return 0x1000 + i / connexionsParCompte; }

// Source addresses: block b of 127.b.0.0/16, one per i (no .0 or .255 host part).
enum class Bloc { Virements = 1, Inactives = 2, Connus = 3, Creations = 4, Tempete = 5 };
asio::ip::address_v4 adresseSource(Bloc bloc, int i);

inline std::string texte(const QString &q) { return q.toStdString(); }

// The event loop, the server and where it listens, for the whole run.
struct Banc
{
    asio::io_context contexte;
    asio::executor_work_guard<asio::io_context::executor_type> travail = asio::make_work_guard(contexte);
    ServeurSousTest *serveur = nullptr;
    asio::ip::tcp::endpoint adresse;

    std::shared_ptr<ConnexionBanc> ouvrir(Bloc bloc, int i)
    {
        return ConnexionBanc::ouvrir(contexte, adresseSource(bloc, i), adresse);
    }

    // Runs the event loop until fini() holds; a time-out is a failure to run.
    void attendre(const std::function<bool()> &fini, int secondes, const std::string &quoi)
    {
        attendreBanc(contexte, fini, [this] { serveur->verifierEnMarche(); }, secondes, quoi);
    }

    void fermer(Connexions &connexions)
    {
        for (auto &connexion : connexions)
            connexion->fermer();
        connexions.clear();
        contexte.poll(); // lets the closed connections' handlers end
    }
};

// Whether the answer to a login lets it in: a known account's or a new one's welcome.
bool estAccueil(const QString &reponse);
// Ends the run: what was asked got this answer.
[[noreturn]] void refuser(const std::string &quoi, const QString &reponse);

// Opens n connections, connection i from source(i) logged in as compte(i),
// at most enVolMax at a time; returns once all are in.
Connexions connecter(Banc &banc, int n, const std::function<QString(int)> &compte,
                     const std::function<std::shared_ptr<ConnexionBanc>(int)> &ouvrir);

// Accounts 0-100 with money enough for any run, and the idle connections' accounts.
void preparerComptes(const QString &base, int inactives);

#endif
