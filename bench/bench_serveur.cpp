// The real qovi-server under load, on loopback, each figure against a baseline
// measured in the same run:
// - transfers per second and their latency with 1, 10 and 100 clients sending
//   one transfer after another, against the same transfers made in this
//   process by one writer in lots of as many (1, 10, 100) on the same SQLite
//   settings (WAL, synchronous=FULL) in the same folder, and the server's
//   transfer transaction alone against single-row durable commits;
// - how long one client waits for a transfer while 100 new accounts log in;
// - a known account's login latency while 300 clients create accounts, against
//   the same login on the idle server;
// - one client's transfer rate while n idle authenticated connections are held,
//   against the rate with none, and the server's memory per idle connection.
//
//   bench_serveur SERVER [SECONDS [CONNECTIONS...]]   (defaults: 3 s; 10000)
//   QOVI_BENCH_QUICK=1: fewer logins timed.
//
// The clients run on one Asio event loop (epoll), so this process can hold ten
// thousand connections. They leave from many addresses of 127.0.0.0/8 and log in
// to many accounts, as real users would, so that a server's per-address and
// per-account limits measure what they are meant for. Anything that stops a
// figure from being measured (a refusal, a closed connection, a time-out, the
// server gone) ends the run with a message and status 1.

#include "bancserveur.h"
#include "chargesserveur.h"
#include "inondation.h"
#include "plancherserveur.h"
#include "serveursoustest.h"
#include "tableau.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each connection takes a descriptor here and one in the server, which inherits
// this limit: the soft limit goes up to the hard one (and the hard one up, for root).
void leverLimiteDescripteurs(int connexions)
{
    rlimit limite{};
    getrlimit(RLIMIT_NOFILE, &limite);
    const rlim_t besoin = rlim_t(connexions) + 1024;
    if (limite.rlim_max < besoin) {
        rlimit plus{besoin, besoin};
        if (setrlimit(RLIMIT_NOFILE, &plus) == 0)
            limite = plus;
    }
    limite.rlim_cur = limite.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limite);
    if (limite.rlim_cur < besoin)
        throw EchecBanc("the descriptor limit (" + std::to_string(limite.rlim_cur) + ") is too low for "
                        + std::to_string(connexions) + " connections: raise it (ulimit -Hn) or ask for fewer");
}

const std::string baseCommits = "single-row durable commits (SQLite, WAL, synchronous=FULL)";

std::string baseLots(int taille)
{
    return taille == 1 ? std::string("the transfer transaction alone, in process (no network)")
                       : "the same transfers by one writer in process, in lots of " + std::to_string(taille);
}

void mesurerVirements(Banc &banc, QTemporaryDir &dossier, int secondes, double *attenteSansIdentifications)
{
    const double commits = commitsParSeconde(dossier.filePath(QStringLiteral("commits-0.sqlite")), secondes);
    const double transactions = transactionsParSeconde(dossier.filePath(QStringLiteral("transactions.sqlite")), secondes);
    fprintf(stderr, "  transfer transactions in process: %.0f/s; %.0f commits/s\n", transactions, commits);
    ligneTableau("the server's transfer transaction alone (in process, no network)",
                 formater("%.0f /s", transactions), baseCommits, formater("%.0f /s", commits), transactions / commits);
    for (int k : {1, 10, 100}) {
        // The disk's pace drifts: each load gets its own floor, measured just
        // before it and again just after, the two averaged.
        const QString fichier = QStringLiteral("lots-%1-%2.sqlite").arg(k);
        const double avant = transactionsParSeconde(dossier.filePath(fichier.arg(0)), secondes, k);
        const Charge charge = chargerServeur(banc, k, secondes);
        const double apres = transactionsParSeconde(dossier.filePath(fichier.arg(1)), secondes, k);
        const double plancher = (avant + apres) / 2;
        if (k == 1)
            *attenteSansIdentifications = charge.max;
        fprintf(stderr, "  %d client(s): %.0f transfers/s, p50 %.2f ms, p99 %.2f ms; floor %.0f and %.0f /s\n", k,
                charge.parSeconde, charge.p50, charge.p99, avant, apres);
        ligneTableau("server transfers with " + std::to_string(k) + " client" + (k > 1 ? "s" : "")
                         + formater(" (p50 %.1f ms, ", charge.p50) + formater("p99 %.1f ms)", charge.p99),
                     formater("%.0f /s", charge.parSeconde), baseLots(k), formater("%.0f /s", plancher),
                     charge.parSeconde / plancher);
    }
}

void mesurerTempete(Banc &banc, double attenteSansIdentifications)
{
    const int n = 100;
    const Tempete tempete = transfererPendantIdentifications(banc, n);
    fprintf(stderr, "  %d transfers while %d accounts logged in (%.0f ms), longest wait %.1f ms\n", tempete.virements,
            n, tempete.identificationsMs, tempete.attenteMax);
    ligneTableau("longest wait for a transfer while " + std::to_string(n) + " new accounts log in"
                     + formater(" (they take %.1f s)", tempete.identificationsMs / 1000),
                 formater("%.1f ms", tempete.attenteMax), "longest wait with no login (1 client, above)",
                 formater("%.1f ms", attenteSansIdentifications), tempete.attenteMax / attenteSansIdentifications);
}

void mesurerInondation(Banc &banc, int identifications)
{
    const int clients = 300;
    const auto intervalle = std::chrono::milliseconds(100);
    const std::vector<double> auRepos = identificationsConnues(banc, identifications, intervalle);
    const auto debut = Horloge::now();
    Inondation inondation(banc, clients);
    const std::vector<double> pendant = identificationsConnues(banc, identifications, intervalle);
    const double secondes = ms(Horloge::now() - debut) / 1000;
    const int creees = inondation.arreter();
    fprintf(stderr,
            "  known logins idle: p50 %.1f ms, p99 %.1f ms; during %d clients' creations (%d accounts in %.1f s): "
            "p50 %.1f ms, p99 %.1f ms\n",
            centile(auRepos, 0.5), centile(auRepos, 0.99), clients, creees, secondes, centile(pendant, 0.5),
            centile(pendant, 0.99));
    const std::string quoi = "a known account's login (connection to balance; " + std::to_string(identifications)
                             + ", one every 100 ms) while " + std::to_string(clients)
                             + " clients create accounts";
    const std::string base = "the same logins on the idle server";
    ligneTableau(quoi + formater(", p50 (%.0f accounts created/s)", creees / secondes),
                 formater("%.1f ms", centile(pendant, 0.5)), base + ", p50",
                 formater("%.1f ms", centile(auRepos, 0.5)), centile(pendant, 0.5) / centile(auRepos, 0.5));
    ligneTableau(quoi + ", p99", formater("%.1f ms", centile(pendant, 0.99)), base + ", p99",
                 formater("%.1f ms", centile(auRepos, 0.99)), centile(pendant, 0.99) / centile(auRepos, 0.99));
}

void mesurerInactives(Banc &banc, int n, int secondes)
{
    const Charge seul = chargerServeur(banc, 1, secondes);
    const long repos = banc.serveur->rssKio();
    const auto debut = Horloge::now();
    // Consecutive logins go to different accounts and addresses: a server checks
    // only a few keys a second per account, and per address and account, so
    // logins that queue on one account would measure that rate, not the memory.
    const int comptes = (n + connexionsParCompte - 1) / connexionsParCompte;
    const int adresses = (n + connexionsParAdresse - 1) / connexionsParAdresse;
    Connexions inactives = connecter(
        banc, n, [comptes](int i) { return numeroCompte(compteInactif(i % comptes * connexionsParCompte)); },
        [&](int i) { return banc.ouvrir(Bloc::Inactives, i % adresses); });
    const double connexionMs = ms(Horloge::now() - debut);
    // From now on the server must leave them be.
    for (auto &connexion : inactives) {
        connexion->surReponse = [](const QString &) {};
        connexion->surEchec = [](const std::string &raison) {
            throw EchecBanc("an idle connection ended: " + raison);
        };
    }
    const long rss = banc.serveur->rssKio();
    const Charge charge = chargerServeur(banc, 1, secondes);
    const double parConnexion = double(rss - repos) / n;
    fprintf(stderr,
            "  %d idle connections in %.0f ms; 1 client: %.0f transfers/s with them, %.0f/s without; server RSS "
            "%ld KiB (%ld KiB without)\n",
            n, connexionMs, charge.parSeconde, seul.parSeconde, rss, repos);
    ligneTableau("server transfers with 1 client while " + std::to_string(n)
                     + " idle authenticated connections are held"
                     + formater(" (p50 %.1f ms, ", charge.p50) + formater("p99 %.1f ms)", charge.p99),
                 formater("%.0f /s", charge.parSeconde), "the same with none (measured just before)",
                 formater("%.0f /s", seul.parSeconde), charge.parSeconde / seul.parSeconde);
    ligneTableau("server RSS with " + std::to_string(n) + " idle authenticated connections"
                     + formater(" (%.1f KiB each", parConnexion)
                     + formater(", all logged in within %.1f s)", connexionMs / 1000),
                 formater("%.1f MiB", rss / 1024.0), "server RSS with none", formater("%.1f MiB", repos / 1024.0),
                 double(rss) / repos);
    banc.fermer(inactives);
}

std::vector<std::string> optionsServeur(const std::string &programme, const QString &base)
{
    std::vector<std::string> options{"--port", "0", "--database", texte(base), "--idle-timeout", "3600"};
    // Newer servers limit connections per account and per address: this
    // benchmark stays under these, and says so explicitly.
    if (ServeurSousTest::connaitOption(programme, "--max-connections-per-account"))
        options.insert(options.end(), {"--max-connections-per-account", std::to_string(64)});
    if (ServeurSousTest::connaitOption(programme, "--max-connections-per-address"))
        options.insert(options.end(), {"--max-connections-per-address", std::to_string(256)});
    return options;
}

int executer(const QStringList &arguments)
{
    const std::string programme = texte(arguments.at(1));
    const int secondes = arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 3;
    std::vector<int> paliers = {10000};
    if (arguments.size() > 3) {
        paliers.clear();
        for (int i = 3; i < arguments.size(); ++i)
            paliers.push_back(std::max(1, arguments.at(i).toInt()));
    }
    const bool rapide = qEnvironmentVariableIntValue("QOVI_BENCH_QUICK") == 1;
    const int plusGrand = *std::max_element(paliers.begin(), paliers.end());
    leverLimiteDescripteurs(plusGrand);

    QTemporaryDir dossier(QDir::current().filePath(QStringLiteral("serveur-XXXXXX")));
    const QString base = dossier.filePath(QStringLiteral("bank.sqlite"));
    fprintf(stderr, "  creating the accounts...\n");
    preparerComptes(base, plusGrand);

    ServeurSousTest serveur(programme, optionsServeur(programme, base), texte(dossier.filePath("server.log")));
    Banc banc;
    banc.serveur = &serveur;
    banc.adresse = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), serveur.port());
    try {
        double attenteSansIdentifications = 0;
        mesurerVirements(banc, dossier, secondes, &attenteSansIdentifications);
        mesurerTempete(banc, attenteSansIdentifications);
        mesurerInondation(banc, rapide ? 20 : 100);
        for (int n : paliers)
            mesurerInactives(banc, n, secondes);
        serveur.verifierEnMarche();
    } catch (const EchecBanc &echec) {
        std::string message = echec.what();
        try {
            serveur.verifierEnMarche();
        } catch (const EchecBanc &fin) {
            message += std::string(" (") + fin.what() + ")";
        }
        throw EchecBanc(message + "\nthe server's log ends with:\n" + serveur.finJournal());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return lancerBanc(argc, argv, "SERVER [SECONDS [CONNECTIONS...]]", 2, executer);
}
