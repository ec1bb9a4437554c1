#include "pgbenchouvert.h"

#include "connexionbanc.h"
#include "cpupostgres.h"
#include "maintenancebanc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Client c pays from account premierCompte + 2c to the next one.
constexpr long premierCompte = 0xD0000;

double maintenantEpoque()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

PgbenchOuvert::PgbenchOuvert(const std::string &programme, const QString &url, const QString &dossier, int clients)
    : programme(programme), url(url), dossier(dossier), clients(clients)
{
    maintenance(url, QStringLiteral("INSERT INTO accounts (account, key_hash, balance, created_at)"
                                    " SELECT upper(lpad(to_hex(g), 12, '0')), 'x', 1000000000, 'now'"
                                    " FROM generate_series(%1, %2) AS g"
                                    " ON CONFLICT (account) DO UPDATE SET balance = 1000000000")
                         .arg(premierCompte)
                         .arg(premierCompte + 2 * clients - 1));
    script = QDir(dossier).filePath(QStringLiteral("transfer-rate.sql"));
    QFile fichier(script);
    const QByteArray texte =
        "\\set s " + QByteArray::number(qlonglong(premierCompte)) + " + 2 * :client_id\n"
        + transactionVirementPgbench();
    if (!fichier.open(QIODevice::WriteOnly) || fichier.write(texte) < 0)
        throw EchecBanc("cannot write the pgbench transfer script");
}

PlancherOuvert PgbenchOuvert::mesurer(double parSeconde, int secondes, pid_t postmaster) const
{
    const QString prefixe = QDir(dossier).filePath(QStringLiteral("rate%1").arg(qlonglong(parSeconde)));
    // A count of transactions, not a duration: pgbench's clock starts before its
    // clients connect (a password check each), which may take seconds here.
    const long parClient = std::max(1L, std::lround(parSeconde * (secondes + 1) / clients));
    // Prepared statements: the floor is PostgreSQL at its cheapest.
    const QString commande = QStringLiteral("'%1' -n -M prepared -f '%2' -c %3 -j 1 -t %4 --rate %5 -P 1 -l"
                                            " --log-prefix '%6' '%7' 2>&1")
                                 .arg(QString::fromStdString(programme), script)
                                 .arg(clients)
                                 .arg(parClient)
                                 .arg(parSeconde)
                                 .arg(prefixe, url);
    FILE *sortie = popen(commande.toLocal8Bit().constData(), "r");
    if (!sortie)
        throw EchecBanc("cannot run pgbench");
    std::string texteSortie;
    double debut = 0, fin = 0, cpuDebut = 0, cpuFin = 0;
    char ligne[1024];
    while (std::fgets(ligne, sizeof ligne, sortie)) {
        texteSortie += ligne;
        if (std::string(ligne).rfind("progress:", 0) != 0)
            continue;
        fin = maintenantEpoque();
        cpuFin = cpuPostgresSecondes(postmaster);
        if (debut == 0) {
            debut = fin;
            cpuDebut = cpuFin;
        }
    }
    if (pclose(sortie) != 0 || texteSortie.find("tps = ") == std::string::npos)
        throw EchecBanc("pgbench failed:\n" + texteSortie);
    if (fin <= debut)
        throw EchecBanc("pgbench gave fewer than two progress reports:\n" + texteSortie);
    PlancherOuvert plancher;
    lireJournal(prefixe, debut, fin, plancher);
    plancher.parSeconde = double(plancher.transactions) / (fin - debut);
    plancher.cpuPostgresUs = plancher.transactions ? (cpuFin - cpuDebut) * 1e6 / double(plancher.transactions) : 0;
    return plancher;
}

// Each line: client transaction latency(µs) script end(s) end(µs) lag(µs).
void PgbenchOuvert::lireJournal(const QString &prefixe, double debut, double fin, PlancherOuvert &plancher) const
{
    const QFileInfo base(prefixe);
    const QStringList journaux = base.dir().entryList({base.fileName() + QStringLiteral(".*")}, QDir::Files);
    if (journaux.isEmpty())
        throw EchecBanc("pgbench wrote no transaction log");
    for (const QString &nom : journaux) {
        const QString chemin = base.dir().filePath(nom);
        std::ifstream journal(chemin.toStdString());
        std::string ligne;
        while (std::getline(journal, ligne)) {
            std::istringstream champs(ligne);
            long client = 0, numero = 0, script = 0, secondesFin = 0, microsFin = 0;
            double latence = 0;
            if (!(champs >> client >> numero >> latence >> script >> secondesFin >> microsFin))
                continue;
            const double termine = double(secondesFin) + double(microsFin) / 1e6;
            // Only the steady part: after the clients' connections, before their end.
            if (termine <= debut || termine > fin)
                continue;
            ++plancher.transactions;
            plancher.latences.push_back(latence / 1000);
        }
        QFile::remove(chemin);
    }
}
