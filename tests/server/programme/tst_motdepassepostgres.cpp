// The PostgreSQL password stays off the command line: the service gives the
// server an address without it, and libpq finds it in PGPASSWORD or in a
// password file.

#include "serveurdetest.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class TestMotDePassePostgres : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sansMotDePasseDansLAdresse_data();
    void sansMotDePasseDansLAdresse();
};

// The whole test case is skipped with the sansPostgres message when adressePostgresDeTest()
// returns an empty string.
void TestMotDePassePostgres::initTestCase()
{
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
}

// Only the row with the password in neither PGPASSWORD nor a password file expects the server to
// refuse to start.
void TestMotDePassePostgres::sansMotDePasseDansLAdresse_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("accepte");

    QTest::newRow("PGPASSWORD") << QStringLiteral("variable") << true;
    QTest::newRow("password file") << QStringLiteral("fichier") << true;
    QTest::newRow("no password anywhere") << QStringLiteral("aucune") << false;
}

void TestMotDePassePostgres::sansMotDePasseDansLAdresse()
{
    QFETCH(QString, source);
    QFETCH(bool, accepte);

    BaseDeTest base(QStringLiteral("postgresql"));
    QVERIFY(base.estPrete());
    // The password is read from the test database's address and then cleared from it, so the
    // server gets the user name without the password; the check that it was not empty keeps the
    // test from passing with nothing to hide.
    QUrl adresse(base.url);
    const QString motDePasse = adresse.password();
    QVERIFY(!motDePasse.isEmpty());
    adresse.setPassword(QString());

    QTemporaryDir dossier;
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    // Any inherited PGPASSWORD is removed, so the file row and the no-password row cannot pass on
    // the runner's own environment.
    environnement.remove(QStringLiteral("PGPASSWORD"));
    // Never the user's own password file.
    const QString fichier = dossier.filePath(QStringLiteral("pgpass"));
    // For the rows other than "fichier" this file is never written, so libpq finds no password in
    // it.
    environnement.insert(QStringLiteral("PGPASSFILE"), fichier);
    if (source == QLatin1String("variable"))
        environnement.insert(QStringLiteral("PGPASSWORD"), motDePasse);
    if (source == QLatin1String("fichier")) {
        QFile pgpass(fichier);
        QVERIFY(pgpass.open(QIODevice::WriteOnly));
        // Lines of a libpq password file read host:port:database:user:password, and each * matches
        // any host, port or database.
        pgpass.write(QStringLiteral("*:*:*:%1:%2\n").arg(adresse.userName(), motDePasse).toUtf8());
        pgpass.close();
        // libpq ignores a password file that others may read.
        QVERIFY(pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }

    ProcessusServeur serveur(adresse.toString());
    // The environment must be set before demarrer(), because it only applies to a process started
    // after this call.
    serveur.processus.setProcessEnvironment(environnement);
    QCOMPARE(serveur.demarrer(), accepte);
    if (!accepte) {
        // It gave up starting: ended, with an error.
        QCOMPARE(serveur.processus.state(), QProcess::NotRunning);
        QVERIFY(serveur.processus.exitCode() > 0);
        QVERIFY2(serveur.journal().contains(QLatin1String("password")), qPrintable(serveur.journal()));
        return;
    }
    // On Linux, /proc/<pid>/cmdline holds the running server's arguments, and the password's bytes
    // must appear nowhere in them.
    QFile ligneDeCommande(QStringLiteral("/proc/%1/cmdline").arg(serveur.processus.processId()));
    QVERIFY(ligneDeCommande.open(QIODevice::ReadOnly));
    QVERIFY(!ligneDeCommande.readAll().contains(motDePasse.toUtf8()));
    QVERIFY(serveur.arreter());
}

QTEST_GUILESS_MAIN(TestMotDePassePostgres)
#include "tst_motdepassepostgres.moc"
