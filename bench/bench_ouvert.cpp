// The real qovi-server on PostgreSQL under an open loop, against pgbench under
// the same arrivals on the same cluster, in the same run: logged-in users on
// 1, 2 and 4 servers sharing one database send transfers arriving at random
// moments (Poisson) at fixed offered rates, each to a random other user who is
// connected and reads its "r:"; a share of them (half by default) to a user of
// another server. Per rate and number of servers: the achieved rate, the
// latency of "s:" from the arrival (p50, p99, p99.9), the CPU per transfer of
// the servers and of PostgreSQL, the transfers per lot, and the notices per
// transfer (from the servers' metrics: notifications heard from the database,
// "r:" handed out; and the "r:" that the recipients read). Just before each
// load, its floor: `pgbench --rate` running the transfer transaction with 100
// clients (the transfers' notices off: no server is told of pgbench's money).
// The CPU of PostgreSQL is its postmaster's, its reaped children's and its live
// children's; pgbench's is counted between its first and last progress reports.
//
//   bench_ouvert SERVER POSTGRES_URL POSTMASTER_PID [SECONDS [SHARE_ELSEWHERE]]
//   QOVI_BENCH_QUICK=1: 1000 transfers/s only, 50 users per server, 3 s per load,
//   pgbench once for all server counts.
//   QOVI_BENCH_RATES="500 1000 2000": the offered rates (per second).
//   QOVI_PGBENCH: the pgbench program (default: pgbench from PATH).
//
// Anything that stops a figure from being measured (a closed connection, a
// time-out, a server gone, pgbench failing) ends the run with a message and
// status 1; refused transfers and missing notices are counted and shown.

#include "chargeouverte.h"
#include "compteursserveur.h"
#include "cpupostgres.h"
#include "maintenancebanc.h"
#include "pgbenchouvert.h"
#include "serveursoustest.h"
#include "tableau.h"

#include "server/banque/banque.h"
#include "server/banque/empreinte.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Serveurs = std::vector<std::unique_ptr<ServeurSousTest>>;

const QString cle = QStringLiteral("12345678901234567890");
constexpr int serveursMax = 4;
constexpr int clientsPgbench = 100;

std::string texte(const QString &q) { return q.toStdString(); }

struct Reglage
{
    std::string programme;
    QString url;
    pid_t postmaster = 0;
    bool rapide = false;
    int secondes = 10;
    double ailleurs = 0.5;
    int parServeur = 250;
    std::vector<double> taux{500, 1000, 2000};
};

// The schema (made by Banque), then every user of every server at once, with
// one key record for all: a login checks it as any other.
void preparerComptes(const Reglage &reglage)
{
    {
        Banque banque;
        if (!banque.ouvrir(reglage.url))
            throw EchecBanc("cannot open the database: " + texte(banque.erreur()));
    }
    const QString empreinte = empreinteCle(cle);
    for (int s = 0; s < serveursMax; ++s) {
        const QString premier = ChargeOuverte::compte(s, 0);
        maintenance(reglage.url,
                    QStringLiteral("INSERT INTO accounts (account, key_hash, balance, created_at)"
                                   " SELECT upper(lpad(to_hex(g), 12, '0')), '%1', 1000000000, 'now'"
                                   " FROM generate_series(%2, %3) AS g"
                                   " ON CONFLICT (account) DO UPDATE SET key_hash = EXCLUDED.key_hash,"
                                   " balance = 1000000000")
                        .arg(empreinte)
                        .arg(premier.toLongLong(nullptr, 16))
                        .arg(premier.toLongLong(nullptr, 16) + reglage.parServeur - 1));
    }
}

double cpuServeurs(const Serveurs &serveurs)
{
    double total = 0;
    for (const auto &serveur : serveurs)
        total += serveur->cpuSecondes();
    return total;
}

double cpuBanc()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CompteursServeur compteurs(const std::vector<uint16_t> &ports)
{
    CompteursServeur total;
    total.avisBase = 0;
    for (uint16_t port : ports)
        total += lireCompteurs(port);
    return total;
}

// What one load cost, beside what it did.
struct Couts
{
    double serveursUs = 0, postgresUs = 0, bancUs = 0;
    CompteursServeur compteurs;
};

struct Mesure
{
    PointOuvert point;
    Couts couts;
};

Mesure charger(ChargeOuverte &charge, const Serveurs &serveurs, const std::vector<uint16_t> &ports,
               const Reglage &reglage, double parSeconde)
{
    const CompteursServeur avant = compteurs(ports);
    const double serveursAvant = cpuServeurs(serveurs), postgresAvant = cpuPostgresSecondes(reglage.postmaster),
                 bancAvant = cpuBanc();
    Mesure mesure;
    mesure.point = charge.charger(parSeconde, reglage.secondes, reglage.ailleurs);
    const double n = std::max(1.0, double(mesure.point.faits));
    mesure.couts.serveursUs = (cpuServeurs(serveurs) - serveursAvant) * 1e6 / n;
    mesure.couts.postgresUs = (cpuPostgresSecondes(reglage.postmaster) - postgresAvant) * 1e6 / n;
    mesure.couts.bancUs = (cpuBanc() - bancAvant) * 1e6 / n;
    mesure.couts.compteurs = compteurs(ports) - avant;
    return mesure;
}

// Turns the transfers' notices off or on for every server on the database.
void avisTransferts(const QString &url, bool actifs)
{
    maintenance(url, QStringLiteral("ALTER TABLE transfers %1 TRIGGER transfers_notify")
                         .arg(actifs ? QStringLiteral("ENABLE") : QStringLiteral("DISABLE")));
}

std::string parTransfert(double valeur, double faits)
{
    return valeur < 0 || faits <= 0 ? std::string("n/a") : formater("%.2f", valeur / faits);
}

void rapporter(const std::string &charge, const Mesure &mesure, const PlancherOuvert &plancher,
               const std::string &plancherNom, std::vector<std::string> &resume)
{
    const PointOuvert &p = mesure.point;
    const Couts &c = mesure.couts;
    const double faits = c.compteurs.virementsFaits;
    const double atteint = p.secondes > 0 ? double(p.faits) / p.secondes : 0;
    const std::string refus = p.refuses == 0 ? "none refused"
                                              : std::to_string(p.refuses) + " refused, first \"" + p.premierRefus + "\"";
    const long manquants = std::max(0L, p.faits - p.avisRecus);
    const std::string lot = c.compteurs.lots > 0 ? formater("%.2f", faits / c.compteurs.lots) : std::string("n/a");
    const std::string details =
        formater(" (achieved %.0f /s, ", atteint) + refus + formater("; p99 %.1f ms, ", centile(p.latences, 0.99))
        + formater("p99.9 %.1f ms)", centile(p.latences, 0.999));
    const std::string detailsPlancher = formater(" (achieved %.0f /s, ", plancher.parSeconde)
                                        + formater("p99.9 %.1f ms)", centile(plancher.latences, 0.999));
    const double p50 = centile(p.latences, 0.5), p50Plancher = centile(plancher.latences, 0.5);
    const double p99 = centile(p.latences, 0.99), p99Plancher = centile(plancher.latences, 0.99);
    ligneTableau(charge + ": latency of \"s:\" p50" + details, formater("%.2f ms", p50), plancherNom + ": p50" + detailsPlancher,
                 formater("%.2f ms", p50Plancher), p50Plancher > 0 ? p50 / p50Plancher : 0);
    ligneTableau(charge + ": latency of \"s:\" p99", formater("%.2f ms", p99), plancherNom + ": p99",
                 formater("%.2f ms", p99Plancher), p99Plancher > 0 ? p99 / p99Plancher : 0);
    ligneTableau(charge + ": PostgreSQL's CPU per transfer" + formater(" (the servers' %.0f µs, ", c.serveursUs)
                     + formater("%.2f× PostgreSQL's; ", c.postgresUs > 0 ? c.serveursUs / c.postgresUs : 0) + lot
                     + " transfers per lot; per transfer " + parTransfert(c.compteurs.avisBase, faits)
                     + " database notifications heard by the servers, " + parTransfert(c.compteurs.avisClients, faits)
                     + " \"r:\" handed out, " + formater("%.2f read by the recipients", p.faits ? double(p.avisRecus) / double(p.faits) : 0)
                     + (manquants ? ", " + std::to_string(manquants) + " missing" : std::string())
                     + formater("; load generator %.0f µs)", c.bancUs),
                 formater("%.0f µs", c.postgresUs), plancherNom + ": PostgreSQL's CPU per transaction",
                 formater("%.0f µs", plancher.cpuPostgresUs),
                 plancher.cpuPostgresUs > 0 ? c.postgresUs / plancher.cpuPostgresUs : 0);
    char ligne[512];
    std::snprintf(ligne, sizeof ligne,
                  "| %s | %.0f | %.1f / %.1f / %.1f ms | %.0f / %.0f µs | %s | %s / %s / %.2f | %.0f | %.1f / %.1f / %.1f ms | %.0f µs |",
                  charge.c_str(), atteint, p50, p99, centile(p.latences, 0.999), c.serveursUs, c.postgresUs, lot.c_str(),
                  parTransfert(c.compteurs.avisBase, faits).c_str(), parTransfert(c.compteurs.avisClients, faits).c_str(),
                  p.faits ? double(p.avisRecus) / double(p.faits) : 0, plancher.parSeconde, p50Plancher, p99Plancher,
                  centile(plancher.latences, 0.999), plancher.cpuPostgresUs);
    resume.push_back(ligne);
}

Reglage lireReglage(const QStringList &arguments)
{
    Reglage reglage;
    reglage.programme = texte(arguments.at(1));
    reglage.url = arguments.at(2);
    reglage.postmaster = pid_t(arguments.at(3).toLong());
    if (reglage.postmaster <= 0)
        throw EchecBanc("POSTMASTER_PID must be the cluster's postmaster process id");
    reglage.rapide = qEnvironmentVariableIntValue("QOVI_BENCH_QUICK") == 1;
    if (reglage.rapide) {
        reglage.secondes = 3;
        reglage.parServeur = 50;
        reglage.taux = {1000};
    }
    if (arguments.size() > 4)
        reglage.secondes = std::max(2, arguments.at(4).toInt());
    if (arguments.size() > 5)
        reglage.ailleurs = std::clamp(arguments.at(5).toDouble(), 0.0, 1.0);
    const QStringList taux = qEnvironmentVariable("QOVI_BENCH_RATES").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!taux.isEmpty()) {
        reglage.taux.clear();
        for (const QString &t : taux)
            reglage.taux.push_back(std::max(1.0, t.toDouble()));
    }
    return reglage;
}

std::string nomCharge(double parSeconde, int s, const Reglage &reglage)
{
    std::string nom = formater("open loop %.0f transfers/s, ", parSeconde) + std::to_string(s) + " server"
                      + (s > 1 ? "s" : "") + ", " + std::to_string(reglage.parServeur) + " users each";
    if (s > 1)
        nom += formater(", %.0f%% to another server's", reglage.ailleurs * 100);
    return nom;
}

int executer(const QStringList &arguments)
{
    const Reglage reglage = lireReglage(arguments);
    QTemporaryDir dossier(QDir::current().filePath(QStringLiteral("ouvert-XXXXXX")));
    const std::vector<std::string> options{"--port", "0", "--database", texte(reglage.url), "--idle-timeout", "3600",
                                           "--monitor-port", "0"};
    Serveurs serveurs;
    std::vector<uint16_t> ports;
    const auto demarrer = [&] {
        const QString journal = dossier.filePath(QStringLiteral("server-%1.log").arg(serveurs.size()));
        serveurs.push_back(std::make_unique<ServeurSousTest>(reglage.programme, options, texte(journal)));
        ports.push_back(serveurs.back()->portSurveillance());
    };
    fprintf(stderr, "  creating the accounts...\n");
    demarrer();
    preparerComptes(reglage);
    const PgbenchOuvert pgbench(texte(qEnvironmentVariable("QOVI_PGBENCH", QStringLiteral("pgbench"))), reglage.url,
                                dossier.path(), clientsPgbench);
    ChargeOuverte charge(reglage.parServeur, cle, [&serveurs] {
        for (auto &serveur : serveurs)
            serveur->verifierEnMarche();
    });
    std::vector<std::string> resume;
    std::map<double, PlancherOuvert> planchers;
    try {
        for (int s : {1, 2, 4}) {
            while (int(serveurs.size()) < s)
                demarrer();
            std::vector<uint16_t> portsClients;
            for (const auto &serveur : serveurs)
                portsClients.push_back(serveur->port());
            charge.connecter(portsClients);
            for (double parSeconde : reglage.taux) {
                // Just before each load: the machine's pace drifts. Once per rate in quick
                // mode: pgbench's 100 clients take seconds to connect here.
                if (!reglage.rapide || !planchers.count(parSeconde)) {
                    avisTransferts(reglage.url, false);
                    planchers[parSeconde] = pgbench.mesurer(parSeconde, reglage.secondes, reglage.postmaster);
                    avisTransferts(reglage.url, true);
                }
                const PlancherOuvert &plancher = planchers[parSeconde];
                const Mesure mesure = charger(charge, serveurs, ports, reglage, parSeconde);
                const std::string nom = nomCharge(parSeconde, s, reglage);
                fprintf(stderr, "  %s: %ld transfers, p50 %.2f ms; pgbench p50 %.2f ms\n", nom.c_str(),
                        mesure.point.faits, centile(mesure.point.latences, 0.5), centile(plancher.latences, 0.5));
                rapporter(nom, mesure, plancher,
                          formater("pgbench --rate %.0f, ", parSeconde) + std::to_string(clientsPgbench)
                              + " clients, the transfer transaction",
                          resume);
            }
        }
    } catch (const EchecBanc &echec) {
        throw EchecBanc(std::string(echec.what()) + "\nthe first server's log ends with:\n" + serveurs.front()->finJournal());
    }
    fprintf(stderr, "\n  | load | achieved /s | \"s:\" p50 / p99 / p99.9 | CPU per transfer, servers / PostgreSQL"
                    " | transfers per lot | per transfer: notifications heard / \"r:\" handed out / \"r:\" read"
                    " | pgbench --rate: achieved /s | p50 / p99 / p99.9 | PostgreSQL CPU per transaction |\n"
                    "  |---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &ligne : resume)
        fprintf(stderr, "  %s\n", ligne.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return lancerBanc(argc, argv, "SERVER POSTGRES_URL POSTMASTER_PID [SECONDS [SHARE_ELSEWHERE]]", 4, executer);
}
