// The time `qovi-server check` takes per million transfers, on SQLite and on
// PostgreSQL, against the floor of reading the journal once in the same run:
// SELECT count(*), sum(amount) FROM transfers on the same database.
//
//   bench_verification FOLDER POSTGRESQL_URL [TRANSFERS]
//
// FOLDER takes the SQLite database; on PostgreSQL a database of its own is
// made beside the URL's and dropped at the end. TRANSFERS: 1,000,000 by
// default, 100,000 with QOVI_BENCH_QUICK=1. The journal is made by SQL in the
// database itself; its transfers leave every balance at its credit, so the
// books balance and the check reads everything and reports nothing.

#include "connexionbanc.h"
#include "maintenancebanc.h"
#include "tableau.h"

#include "server/banque/banque.h"
#include "server/banque/verification.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlQuery>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int nombreComptes = 1000;
constexpr qint64 creditParCompte = 1000000;

void executerSql(const QString &url, const QStringList &instructions)
{
    const QString nom = QStringLiteral("remplissage");
    {
        QString erreur;
        QSqlDatabase base = connexionBase(url, nom, &erreur);
        if (!base.open())
            throw EchecBanc("cannot open " + url.toStdString() + ": " + erreur.toStdString());
        QSqlQuery requete(base);
        // Making a million rows takes longer than a request's deadline.
        if (base.driverName() == QLatin1String("QPSQL"))
            requete.exec(QStringLiteral("SET statement_timeout = 0"));
        for (const QString &sql : instructions) {
            if (!requete.exec(sql))
                throw EchecBanc("the database refused \"" + sql.left(80).toStdString()
                                + "\": " + requete.lastError().text().toStdString());
        }
    }
    QSqlDatabase::removeDatabase(nom);
}

// Transfer i goes from account i mod K to the next one, its amount the same
// for the K transfers of a round: each account sends what it receives.
// Written by concatenation: SQLite's format "%012X" would be taken by QString::arg.
QStringList remplissage(bool postgres, qint64 virements)
{
    const auto numero = [postgres](const QString &i) {
        return postgres ? QStringLiteral("lpad(upper(to_hex(") + i + QStringLiteral(")), 12, '0')")
                        : QStringLiteral("printf('%012X', ") + i + QLatin1Char(')');
    };
    const auto suite = [postgres](qint64 nombre) {
        const QString fin = QString::number(nombre - 1);
        return postgres ? QStringLiteral("generate_series(0, ") + fin + QStringLiteral(") AS n(i)")
                        : QStringLiteral("(WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < ")
                              + fin + QStringLiteral(") SELECT i FROM s) AS n");
    };
    const QString comptes = QString::number(nombreComptes);
    const QString jour = QStringLiteral("'2026-12-13T00:00:00.000Z'");
    return {
        QStringLiteral("INSERT INTO accounts (account, key_hash, balance, created_at) SELECT ")
            + numero(QStringLiteral("i")) + QStringLiteral(", 'bench', ") + QString::number(creditParCompte)
            + QStringLiteral(", ") + jour + QStringLiteral(" FROM ") + suite(nombreComptes),
        QStringLiteral("INSERT INTO credits (account, amount, created_at) SELECT account, balance, created_at FROM accounts"),
        QStringLiteral("INSERT INTO transfers (sender, recipient, amount, created_at) SELECT ")
            + numero(QStringLiteral("i % ") + comptes) + QStringLiteral(", ")
            + numero(QStringLiteral("(i + 1) % ") + comptes) + QStringLiteral(", 1 + (i / ") + comptes
            + QStringLiteral(") % 5, ") + jour + QStringLiteral(" FROM ") + suite(virements),
        // Statistics and visibility set once, as on a database that has been served a while.
        postgres ? QStringLiteral("VACUUM ANALYZE transfers") : QStringLiteral("ANALYZE"),
    };
}

// The tables made as the server makes them, then the journal.
void preparer(const QString &url, bool postgres, qint64 virements)
{
    {
        Banque banque;
        if (!banque.ouvrir(url))
            throw EchecBanc("cannot make the tables: " + banque.erreur().toStdString());
    }
    executerSql(url, remplissage(postgres, virements));
}

double plancherMs(const QString &url)
{
    const Horloge::time_point debut = Horloge::now();
    const QString nom = QStringLiteral("plancher");
    {
        QString erreur;
        QSqlDatabase base = connexionBase(url, nom, &erreur);
        QSqlQuery requete(base);
        if (!base.open() || !requete.exec(QStringLiteral("SELECT count(*), sum(amount) FROM transfers"))
            || !requete.next())
            throw EchecBanc("the floor's query failed");
    }
    QSqlDatabase::removeDatabase(nom);
    return ms(Horloge::now() - debut);
}

double verificationMs(const QString &url, qint64 virements)
{
    const Horloge::time_point debut = Horloge::now();
    Livres livres;
    QString erreur;
    PanneBase panne = PanneBase::Injoignable;
    if (!verifierLivres(url, &livres, &erreur, &panne))
        throw EchecBanc("the check failed: " + erreur.toStdString());
    const double duree = ms(Horloge::now() - debut);
    if (!livres.equilibres() || livres.virements != virements || livres.comptes != nombreComptes)
        throw EchecBanc("the check did not find the books made for it");
    return duree;
}

// Alternated, so that the cache and the machine's load treat both alike; the medians.
void mesurer(const char *genre, const QString &url, qint64 virements, int tours)
{
    verificationMs(url, virements);
    plancherMs(url);
    std::vector<double> verifications, planchers;
    for (int tour = 0; tour < tours; ++tour) {
        planchers.push_back(plancherMs(url));
        verifications.push_back(verificationMs(url, virements));
    }
    const double parMillion = 1e6 / double(virements);
    const double verification = centile(verifications, 0.5) * parMillion;
    const double plancher = centile(planchers, 0.5) * parMillion;
    ligneTableau(std::string("`qovi-server check` on ") + genre + ", per million transfers ("
                     + std::to_string(virements) + " transfers, " + std::to_string(nombreComptes)
                     + " accounts, median of " + std::to_string(tours) + ")",
                 formater("%.0f ms", verification), "`SELECT count(*), sum(amount) FROM transfers`",
                 formater("%.0f ms", plancher), verification / plancher);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_verification FOLDER POSTGRESQL_URL [TRANSFERS]\n");
        return 2;
    }
    const bool rapide = qEnvironmentVariableIntValue("QOVI_BENCH_QUICK") == 1;
    const qint64 virements = argc > 3 ? std::atoll(argv[3]) : rapide ? 100000 : 1000000;
    const int tours = rapide ? 3 : 5;
    const QString sqlite = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("verification.sqlite"));
    const QString nomBase = QStringLiteral("qovi_bench_verification");
    QUrl postgres(QString::fromLocal8Bit(argv[2]));
    try {
        preparer(sqlite, false, virements);
        mesurer("SQLite", sqlite, virements, tours);

        maintenance(postgres.toString(), QStringLiteral("DROP DATABASE IF EXISTS %1").arg(nomBase));
        maintenance(postgres.toString(), QStringLiteral("CREATE DATABASE %1").arg(nomBase));
        const QString maintenanceUrl = postgres.toString();
        postgres.setPath(QLatin1Char('/') + nomBase);
        preparer(postgres.toString(), true, virements);
        mesurer("PostgreSQL", postgres.toString(), virements, tours);
        maintenance(maintenanceUrl, QStringLiteral("DROP DATABASE %1").arg(nomBase));
    } catch (const EchecBanc &echec) {
        std::fprintf(stderr, "bench_verification: %s\n", echec.what());
        return 1;
    }
    return 0;
}
