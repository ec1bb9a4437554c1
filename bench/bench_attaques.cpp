// Logins under attack: the real qovi-server on loopback (SQLite), alone and
// behind HAProxy with the shipped configuration, each figure against the same
// logins on the idle service measured just before, in the same run:
// - an owner's login while wrong keys for its account come from its own
//   address (a shared NAT), directly and behind HAProxy;
// - logins of other accounts while wrong keys for one account come from 600
//   addresses (127.10.x.y);
// - an owner's login behind HAProxy while a few addresses hold as many idle
//   connections as they can;
// - an owner's login, direct, while 40 addresses hold more idle and half-open
//   connections (half a frame of credentials sent) than a server limited to
//   1024 descriptors has room for.
// A login is timed from its first connection to its "m:"; told busy or cut
// off, it is tried again a second later on a new connection, as a person
// would, and that wait counts.
//
//   bench_attaques SERVER HAPROXY_CONFIGURATION [ATTACK...]
//   ATTACK: nat, flood, idle-haproxy, idle-descriptors (all by default).
//   QOVI_BENCH_QUICK=1: fewer logins timed, shorter attacks.
//
// Anything that stops a figure from being measured (an unexpected answer, a
// time-out, a process gone) ends the run with a message and status 1.

#include "bancattaques.h"
#include "devinettes.h"
#include "haproxybanc.h"
#include "identifications.h"
#include "oisives.h"
#include "serveursoustest.h"
#include "tableau.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The two rows of one attack: p50 and p99 against the same logins on the idle service.
void lignes(const std::string &quoi, const std::vector<double> &pendant, const std::vector<double> &auRepos,
            const std::string &detail)
{
    const std::string base = "the same logins on the idle service";
    for (const double p : {0.50, 0.99}) {
        const std::string centileTexte = p < 0.9 ? "p50" : "p99";
        ligneTableau(quoi + ", " + centileTexte + (p < 0.9 ? detail : ""), formater("%.1f ms", centile(pendant, p)),
                     base + ", " + centileTexte, formater("%.1f ms", centile(auRepos, p)),
                     centile(pendant, p) / std::max(centile(auRepos, p), 0.001));
    }
}

// The wrong keys for compte that the server checked (it logs each when it is
// checked, before the delayed answer), in all and per second: what guessing reaches.
std::string verifiees(Banc &banc, const QString &compte, double secondes)
{
    const int n = banc.serveur->evenementsAvec({"refused wrong-key from ", " account " + texte(compte) + " "});
    return std::to_string(n) + formater(" wrong keys checked, %.1f/s; ", n / std::max(secondes, 0.001));
}

struct Reglage
{
    int logins;
    Horloge::duration echauffement;
    bool rapide;
};

// An owner's logins while wrong keys for its account come from its own address.
void mesurerNat(Banc &banc, const Reglage &reglage, Extremite cible, Compte proprietaire, int parSeconde,
                std::chrono::milliseconds pause, const std::string &chemin)
{
    const Adresse adresseNat = adresseProprietaire(proprietaire);
    const auto compte = [proprietaire](int) { return numeroCompte(proprietaire); };
    const auto source = [adresseNat](int) { return adresseNat; };
    Identifications auRepos(banc, cible, compte, source, pause);
    auRepos.mesurer(reglage.logins, "of the owner on the idle service " + chemin);
    Devinettes devinettes(banc, cible, numeroCompte(proprietaire), source, std::chrono::microseconds(1000000 / parSeconde),
                          200);
    devinettes.commencer();
    banc.laisser(reglage.echauffement);
    Identifications pendant(banc, cible, compte, source, pause);
    pendant.mesurer(reglage.logins, "of the owner during wrong keys from its address " + chemin);
    devinettes.arreter();
    fprintf(stderr, "  %s: %s; owner tried again %d times\n", chemin.c_str(), devinettes.bilan().c_str(),
            pendant.reprises);
    lignes("an owner's login (connection to \"m:\"; " + std::to_string(reglage.logins) + ", one a second) while "
               + std::to_string(parSeconde) + " wrong keys/s for its account come from its own address, " + chemin,
           pendant.latences, auRepos.latences,
           " (" + verifiees(banc, numeroCompte(proprietaire), devinettes.duree())
               + std::to_string(pendant.reprises) + " tries again after \"i:\")");
}

// Logins of other accounts, each from its own address, while wrong keys for
// one account come from 600 addresses.
void mesurerDeluge(Banc &banc, const Reglage &reglage)
{
    const auto compte = [](int i) { return numeroCompte(Autres + i % nombreAutres); };
    const auto source = [](int i) { return adresseAutre(i % nombreAutres); };
    Identifications auRepos(banc, banc.direct, compte, source, 100ms);
    auRepos.mesurer(reglage.logins, "of other accounts on the idle server");
    constexpr int parSeconde = 120;
    Devinettes devinettes(banc, banc.direct, numeroCompte(Victime), [](int i) { return adresseDevin(i % 600); },
                          std::chrono::microseconds(1000000 / parSeconde), 400);
    devinettes.commencer();
    banc.laisser(reglage.echauffement);
    Identifications pendant(banc, banc.direct, compte, source, 100ms);
    pendant.mesurer(reglage.logins, "of other accounts during a guess flood");
    devinettes.arreter();
    fprintf(stderr, "  guess flood: %s; others tried again %d times\n", devinettes.bilan().c_str(), pendant.reprises);
    lignes("another account's login (" + std::to_string(reglage.logins) + ", one every 100 ms, each from its own address) while "
               + std::to_string(parSeconde) + " wrong keys/s for one account come from 600 addresses, direct",
           pendant.latences, auRepos.latences,
           " (" + verifiees(banc, numeroCompte(Victime), devinettes.duree())
               + std::to_string(pendant.reprises) + " tries again after \"i:\")");
}

// An owner's logins behind HAProxy while a few addresses hold idle connections.
void mesurerOisives(Banc &banc, const Reglage &reglage, int adresses)
{
    const Extremite cible = banc.haproxy->extremite();
    const auto compte = [](int) { return numeroCompte(ProprietaireOisives); };
    const auto source = [](int) { return adresseProprietaire(ProprietaireOisives); };
    Identifications auRepos(banc, cible, compte, source, 1s);
    auRepos.mesurer(reglage.logins, "of the owner on the idle service behind HAProxy");
    constexpr int parAdresse = 256;
    Oisives oisives(banc, cible, adresses, parAdresse, 1s);
    oisives.commencer();
    banc.laisser(reglage.echauffement);
    Identifications pendant(banc, cible, compte, source, 1s);
    pendant.mesurer(reglage.logins, "of the owner during an idle-connection flood behind HAProxy");
    const int tenues = oisives.tenues();
    oisives.arreter();
    fprintf(stderr, "  idle flood: %d connections opened, %d closed by HAProxy, %d held at the end; owner tried again %d times\n",
            oisives.ouvertes, oisives.fermees, tenues, pendant.reprises);
    lignes("an owner's login (" + std::to_string(reglage.logins) + ", one a second) while " + std::to_string(adresses)
               + " addresses each keep " + std::to_string(parAdresse) + " idle connections open, behind HAProxy",
           pendant.latences, auRepos.latences,
           " (" + std::to_string(oisives.ouvertes) + " idle connections opened, " + std::to_string(oisives.fermees)
               + " closed by HAProxy; " + std::to_string(pendant.reprises) + " tries again)");
}

// An owner's logins, direct, while 40 addresses (each well under the server's
// 256 per address) keep more idle and half-open connections than a server
// limited to 1024 descriptors has room for; each one closed is opened again a
// second later.
void mesurerOisivesDescripteurs(Banc &banc, const Reglage &reglage)
{
    const auto compte = [](int) { return numeroCompte(ProprietaireDescripteurs); };
    const auto source = [](int) { return adresseProprietaire(ProprietaireDescripteurs); };
    Identifications auRepos(banc, banc.direct, compte, source, 1s);
    auRepos.mesurer(reglage.logins, "of the owner on the idle server limited to 1024 descriptors");
    constexpr int adresses = 40;
    constexpr int parAdresse = 75;
    Oisives oisives(banc, banc.direct, adresses, parAdresse, 1s, true);
    oisives.commencer();
    banc.laisser(reglage.echauffement);
    Identifications pendant(banc, banc.direct, compte, source, 1s);
    pendant.mesurer(reglage.logins, "of the owner during an idle and half-open connection flood beyond the descriptors");
    const int tenues = oisives.tenues();
    oisives.arreter();
    fprintf(stderr, "  idle flood beyond the descriptors: %d connections opened, %d closed by the server, %d held "
            "at the end; owner tried again %d times\n",
            oisives.ouvertes, oisives.fermees, tenues, pendant.reprises);
    lignes("an owner's login (" + std::to_string(reglage.logins) + ", one a second) while "
               + std::to_string(adresses) + " addresses each keep " + std::to_string(parAdresse)
               + " idle and half-open connections open, direct, server limited to 1024 descriptors",
           pendant.latences, auRepos.latences,
           " (" + std::to_string(oisives.ouvertes) + " idle connections opened, " + std::to_string(oisives.fermees)
               + " closed by the server; " + std::to_string(pendant.reprises) + " tries again)");
}

// Each connection takes a descriptor here, and HAProxy (which inherits the limit) two.
void leverLimiteDescripteurs()
{
    rlimit limite{};
    getrlimit(RLIMIT_NOFILE, &limite);
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
}

// The attacks on one server, behind HAProxy or direct.
void attaquer(const std::string &programme, const std::string &modele, const QTemporaryDir &dossier,
              const Reglage &reglage, const std::function<bool(const char *)> &choisie)
{
    const bool rapide = reglage.rapide;
    const QString base = dossier.filePath(QStringLiteral("bank.sqlite"));
    preparerComptes(base);
    // HAProxy connects from 127.0.0.1; direct clients come from other addresses of 127.0.0.0/8.
    // HAProxy asks the server's endpoint for operators whether it can serve.
    asio::io_context choixPort;
    const uint16_t portSurveillance = portLibre(choixPort);
    ServeurSousTest serveur(programme,
                            {"--port", "0", "--database", texte(base), "--idle-timeout", "120", "--proxy-from",
                             "127.0.0.1", "--monitor-port", std::to_string(portSurveillance)},
                            texte(dossier.filePath("server.log")));
    Banc banc;
    banc.serveur = &serveur;
    banc.direct = Extremite(Adresse::loopback(), serveur.port());
    try {
        HaproxyBanc haproxy(banc.contexte, modele, serveur.port(), portSurveillance, texte(dossier.path()));
        banc.haproxy = &haproxy;
        if (choisie("nat")) {
            mesurerNat(banc, reglage, banc.direct, ProprietaireLent, 3, 1000ms, "direct");
            // Faster than the owner's address may have its keys checked: in full mode only,
            // as its owner may take a minute (which is the figure).
            if (!rapide)
                mesurerNat(banc, reglage, banc.direct, ProprietaireRapide, 20, 1000ms, "direct");
            // Behind HAProxy one address may open 60 connections in 10 s: the
            // guesser stays under it, or the owner's address is cut off with it.
            mesurerNat(banc, reglage, haproxy.extremite(), ProprietaireProxy, 3, 1000ms, "behind HAProxy");
        }
        if (choisie("flood"))
            mesurerDeluge(banc, reglage);
        if (choisie("idle-haproxy"))
            mesurerOisives(banc, reglage, rapide ? 10 : 40);
        banc.haproxy = nullptr;
    } catch (const EchecBanc &echec) {
        throw EchecBanc(std::string(echec.what()) + "\nthe server's log ends with:\n" + serveur.finJournal());
    }
}

// A server of its own, limited to 1024 descriptors, on a database of its own.
void attaquerDescripteurs(const std::string &programme, const QTemporaryDir &dossier, const Reglage &reglage)
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        throw EchecBanc("needs prlimit (util-linux) to limit the server's descriptors");
    const QString base = dossier.filePath(QStringLiteral("descriptors.sqlite"));
    preparerComptes(base);
    ServeurSousTest serveur(texte(prlimit),
                            {"--nofile=1024:1024", "--", programme, "--port", "0", "--database", texte(base)},
                            texte(dossier.filePath("descriptors.log")));
    Banc banc;
    banc.serveur = &serveur;
    banc.direct = Extremite(Adresse::loopback(), serveur.port());
    try {
        mesurerOisivesDescripteurs(banc, reglage);
    } catch (const EchecBanc &echec) {
        throw EchecBanc(std::string(echec.what()) + "\nthe server's log ends with:\n" + serveur.finJournal());
    }
}

int executer(const QStringList &arguments)
{
    const std::string programme = texte(arguments.at(1));
    const std::string modele = texte(arguments.at(2));
    const QStringList choisies = arguments.mid(3);
    const auto choisie = [&choisies](const char *attaque) {
        return choisies.isEmpty() || choisies.contains(QLatin1String(attaque));
    };
    const bool rapide = qEnvironmentVariableIntValue("QOVI_BENCH_QUICK") == 1;
    const Reglage reglage{rapide ? 5 : 30, rapide ? 1s : 5s, rapide};
    leverLimiteDescripteurs();

    QTemporaryDir dossier(QDir::current().filePath(QStringLiteral("attaques-XXXXXX")));
    if (choisie("nat") || choisie("flood") || choisie("idle-haproxy"))
        attaquer(programme, modele, dossier, reglage, choisie);
    if (choisie("idle-descriptors"))
        attaquerDescripteurs(programme, dossier, reglage);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return lancerBanc(argc, argv, "SERVER HAPROXY_CONFIGURATION [ATTACK...]", 3, executer);
}
