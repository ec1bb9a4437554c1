// Upgrades in place: a server of the previous release keeps serving beside a
// new one on the schema the new one made, through a loss of its database
// connection, and money goes both ways between their clients; a server that
// finds, on reconnecting, a schema it may not run on says so in one line
// naming both versions and exits 78 instead of refusing its clients for good.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include "server/banque/schema.h"

#include <QProcess>
#include <QTest>

#include <memory>
#include <sysexits.h>
#include <vector>

namespace {

// Sends the transfer until a server back on its database makes it.
bool virementDesQuePossible(ClientProtocole &client, const QString &requete, const QString &attendu)
{
    return QTest::qWaitFor([&] { return client.demander(requete) == attendu; }, 60000);
}

// Every connection of the test's database but the one asking, as a restart
// of PostgreSQL or a failover would cut them.
bool couperConnexions(BaseDeTest &base)
{
    return base.executer({QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                         " WHERE datname = current_database() AND pid <> pg_backend_pid()")});
}

} // namespace

class TestMiseAJour : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ancienServeurASesCotes();
    void schemaTropRecentAuRetour();

private:
    std::unique_ptr<BaseDeTest> base;
    std::vector<std::unique_ptr<ProcessusServeur>> serveurs;
};

void TestMiseAJour::init()
{
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    base = std::make_unique<BaseDeTest>(QStringLiteral("postgresql"));
    QVERIFY(base->estPrete());
}

void TestMiseAJour::cleanup()
{
    if (base && base->estPrete() && !QTest::currentTestFailed())
        QCOMPARE(base->sommeSoldes(), base->sommeCredits());
    arreterServeurs(serveurs);
    base.reset();
}

void TestMiseAJour::ancienServeurASesCotes()
{
    QProcess construction;
    construction.start(QStringLiteral("bash"), {qEnvironmentVariable("QOVI_SOURCE_DIR")
                                                    + QStringLiteral("/scripts/previous-release.sh"),
                                                QStringLiteral("--cached"), qEnvironmentVariable("QOVI_PREVIOUS_RELEASE")});
    construction.waitForFinished(60000);
    const QString ancien = QString::fromLocal8Bit(construction.readAllStandardOutput()).trimmed();
    if (construction.exitCode() != 0 || ancien.isEmpty())
        QSKIP(qPrintable(QStringLiteral("needs the previous release's server: ")
                         + QString::fromLocal8Bit(construction.readAllStandardError()).trimmed()));

    serveurs.push_back(std::make_unique<ProcessusServeur>(base->url));
    serveurs.back()->programme = ancien;
    QVERIFY2(serveurs.back()->demarrer(), qPrintable(serveurs.back()->journal()));
    QCOMPARE(base->nombre(QStringLiteral("SELECT MAX(version) FROM schema_version")), 7);
    serveurs.push_back(std::make_unique<ProcessusServeur>(base->url));
    QVERIFY2(serveurs.back()->demarrer(), qPrintable(serveurs.back()->journal()));
    // The number the previous release reads, and the mark beside it.
    QCOMPARE(base->nombre(QStringLiteral("SELECT MAX(version) FROM schema_version")), 7);
    QCOMPARE(base->nombre(QStringLiteral("SELECT MAX(version) FROM schema_level")), versionSchemaConnue());

    ClientProtocole surAncien, surNouveau;
    QVERIFY(identifierClient(surAncien, serveurs[0]->port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(surNouveau, serveurs[1]->port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(*base, compteA, 100));
    QVERIFY(surAncien.attendreCredit(QStringLiteral("r:100:QoVi$")));
    QVERIFY(crediter(*base, compteB, 100));
    QVERIFY(surNouveau.attendreCredit(QStringLiteral("r:100:QoVi$")));

    QCOMPARE(surAncien.demander(virement(compteA, compteB, 10, cleA)), QStringLiteral("s:%1:10").arg(compteB));
    QVERIFY(surNouveau.attendreReponse(QStringLiteral("r:10:") + compteA));
    QCOMPARE(surNouveau.demander(virement(compteB, compteA, 5, cleB)), QStringLiteral("s:%1:5").arg(compteA));
    QVERIFY(surAncien.attendreReponse(QStringLiteral("r:5:") + compteB));

    // Both find the database again and go on serving.
    QVERIFY(couperConnexions(*base));
    QVERIFY2(virementDesQuePossible(surAncien, virement(compteA, compteB, 3, cleA), QStringLiteral("s:%1:3").arg(compteB)),
             qPrintable(serveurs[0]->journal()));
    QVERIFY(surNouveau.attendreReponse(QStringLiteral("r:3:") + compteA));
    QVERIFY2(virementDesQuePossible(surNouveau, virement(compteB, compteA, 2, cleB), QStringLiteral("s:%1:2").arg(compteA)),
             qPrintable(serveurs[1]->journal()));
    QVERIFY(surAncien.attendreReponse(QStringLiteral("r:2:") + compteB));
    QCOMPARE(base->nombre(QStringLiteral("SELECT balance FROM accounts WHERE account = '%1'").arg(compteA)), 100 - 10 + 5 - 3 + 2);
}

void TestMiseAJour::schemaTropRecentAuRetour()
{
    serveurs.push_back(std::make_unique<ProcessusServeur>(base->url));
    ProcessusServeur &serveur = *serveurs.back();
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));
    ClientProtocole client;
    QVERIFY(identifierClient(client, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));

    // A release to come, which no server of this one may run beside.
    const int future = versionSchemaConnue() + 1;
    QVERIFY(base->executer({QStringLiteral("UPDATE schema_level SET version = %1, readable_from = %1").arg(future),
                            QStringLiteral("UPDATE schema_version SET version = %1").arg(future)}));
    QVERIFY(couperConnexions(*base));
    // The bank finds its connection lost at its next call: a login.
    ClientProtocole suivant;
    QVERIFY(suivant.connecter(serveur.port));
    suivant.envoyer(identifiants(compteB, cleB));

    QVERIFY2(serveur.processus.waitForFinished(60000), qPrintable(serveur.journal()));
    QCOMPARE(serveur.processus.exitCode(), EX_CONFIG);
    const QString ligne = QStringLiteral("the database has schema version %1, which servers of version %1 and later "
                                         "run on; this server knows up to %2")
                              .arg(future)
                              .arg(versionSchemaConnue());
    QVERIFY2(serveur.journal().contains(ligne), qPrintable(serveur.journal()));
    QVERIFY(client.attendreFermeture());
    serveurs.clear();
}

QTEST_MAIN(TestMiseAJour)
#include "tst_miseajour.moc"
