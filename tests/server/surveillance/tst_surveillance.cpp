// The endpoint for operators on the real server: its health follows the
// database, its metrics parse and move with the clients' requests, hostile
// HTTP clients cost the QoVi$ clients nothing; and HAProxy, with the shipped
// configuration, sends new clients away from a server whose database is gone.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "haproxyprive.h"
#include "postgresprive.h"
#include "serveurdetest.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QStringList optionsSurveillance{QStringLiteral("--idle-timeout"), QStringLiteral("1"),
                                      QStringLiteral("--monitor-port"), QStringLiteral("0")};

bool executerSur(const QString &url, const QStringList &instructions)
{
    bool fait = false;
    const QString nom = QStringLiteral("execution-surveillance");
    {
        QString erreur;
        QSqlDatabase base = connexionBase(url, nom, &erreur);
        fait = base.open();
        QSqlQuery requete(base);
        for (const QString &sql : instructions) {
            if (fait && !(fait = requete.exec(sql)))
                qWarning() << requete.lastError().text();
        }
        if (!base.isOpen())
            qWarning() << base.lastError().text() << erreur;
    }
    QSqlDatabase::removeDatabase(nom);
    return fait;
}

QString compteNumero(int rang)
{
    return QStringLiteral("D0%1").arg(rang, 10, 16, QLatin1Char('0')).toUpper();
}

} // namespace

class TestSurveillance : public QObject
{
    Q_OBJECT

private slots:
    void santeSqlite();
    void santePostgres();
    void santeSansLesAutres();
    void santeSansSonde();
    void mesures();
    void lotsComptes();
    void mesuresDesLeDebut();
    void clientsHostiles();
    void baseVerrouillee();
    void sondeSansReponse();
    void haproxyEvitePanne();

private:
    // 200 "ok", then 503 within seconds once perdre() has run, then 200 again
    // within seconds once retrouver() has.
    void suivreSante(ProcessusServeur &serveur, const std::function<bool()> &perdre,
                     const std::function<bool()> &retrouver);
};

void TestSurveillance::suivreSante(ProcessusServeur &serveur, const std::function<bool()> &perdre,
                                   const std::function<bool()> &retrouver)
{
    QVERIFY(serveur.portSurveillance != 0);
    const ReponseHttp sain = obtenir(serveur.portSurveillance, "/health");
    QCOMPARE(sain.code, 200);
    QCOMPARE(sain.corps, QByteArray("ok\n"));
    QVERIFY(perdre());
    QElapsedTimer chrono;
    chrono.start();
    ReponseHttp malade;
    QVERIFY2(QTest::qWaitFor([&] { return (malade = obtenir(serveur.portSurveillance, "/health")).code == 503; },
                             15000),
             qPrintable(serveur.journal()));
    qInfo("503 %lld ms after the database was lost: %s", chrono.elapsed(), malade.corps.trimmed().constData());
    QCOMPARE(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_healthy"), -1), 0.0);
    QVERIFY(malade.corps.startsWith("database"));
    QCOMPARE(malade.corps.count('\n'), 1);
    QVERIFY(retrouver());
    QVERIFY2(QTest::qWaitFor([&] { return obtenir(serveur.portSurveillance, "/health").code == 200; }, 30000),
             qPrintable(serveur.journal()));
    QCOMPARE(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_database_up")), 1.0);
    QCOMPARE(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_healthy"), -1), 1.0);
    QVERIFY(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_database_reconnections_total")) >= 1);
}

// The SQLite file moved away and back, as tst_reprise does.
void TestSurveillance::santeSqlite()
{
    QTemporaryDir dossier;
    QVERIFY(dossier.isValid());
    const QString chemin = dossier.filePath(QStringLiteral("server.sqlite"));
    ProcessusServeur serveur(chemin);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    QVERIFY(QDir(dossier.path()).mkdir(QStringLiteral("ailleurs")));
    const QString ailleurs = dossier.filePath(QStringLiteral("ailleurs"));
    suivreSante(
        serveur, [&] { return deplacerBaseSqlite(dossier.path(), ailleurs); },
        [&] { return deplacerBaseSqlite(ailleurs, dossier.path()); });
    QVERIFY(serveur.arreter());
}

// PostgreSQL stopped and started again, no client connected meanwhile.
void TestSurveillance::santePostgres()
{
    PostgresPrive postgres;
    const QString manque = postgres.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    ProcessusServeur serveur(postgres.url());
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    suivreSante(
        serveur, [&] { return postgres.arreter(); }, [&] { return postgres.demarrer(); });
    QCOMPARE(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_database_up")), 1.0);
    QCOMPARE(scruter(serveur.portSurveillance).value(QStringLiteral("qovi_healthy"), -1), 1.0);
    QVERIFY(serveur.arreter());
}

// The bank's connection works but the listening one cannot come back (the
// role may open no more connections): the server cannot hear the others, so
// transfers to their clients fail, and HAProxy must send clients elsewhere.
void TestSurveillance::santeSansLesAutres()
{
    PostgresPrive postgres;
    const QString manque = postgres.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    QVERIFY(executerSur(postgres.url(), {QStringLiteral("CREATE ROLE qovi LOGIN PASSWORD 'qovi'"),
                                         QStringLiteral("CREATE DATABASE qovi OWNER qovi")}));
    QString url = postgres.url();
    url.replace(QRegularExpression(QStringLiteral("//postgres:[^@]*@")), QStringLiteral("//qovi:qovi@"));
    url.replace(QRegularExpression(QStringLiteral("/postgres$")), QStringLiteral("/qovi"));
    ProcessusServeur serveur(url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    QCOMPARE(obtenir(serveur.portSurveillance, "/health").code, 200);

    QVERIFY(executerSur(postgres.url(), {QStringLiteral("ALTER ROLE qovi CONNECTION LIMIT 1"),
                                         QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                                        " WHERE application_name LIKE '%-avis'")}));
    ReponseHttp malade;
    QVERIFY2(QTest::qWaitFor([&] { return (malade = obtenir(serveur.portSurveillance, "/health")).code == 503; },
                             15000),
             qPrintable(serveur.journal()));
    QVERIFY2(malade.corps.startsWith("database notifications lost"), malade.corps.constData());

    QVERIFY(executerSur(postgres.url(), {QStringLiteral("ALTER ROLE qovi CONNECTION LIMIT -1")}));
    QVERIFY2(QTest::qWaitFor([&] { return obtenir(serveur.portSurveillance, "/health").code == 200; }, 30000),
             qPrintable(serveur.journal()));
    QVERIFY(serveur.arreter());
}

// Scraped, never probed: qovi_healthy follows the database all the same.
void TestSurveillance::santeSansSonde()
{
    QTemporaryDir dossier;
    QVERIFY(dossier.isValid());
    ProcessusServeur serveur(dossier.filePath(QStringLiteral("server.sqlite")));
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    const auto sante = [&] { return scruter(port).value(QStringLiteral("qovi_healthy"), -1); };
    QCOMPARE(sante(), 1.0);
    QVERIFY(QDir(dossier.path()).mkdir(QStringLiteral("ailleurs")));
    const QString ailleurs = dossier.filePath(QStringLiteral("ailleurs"));
    QVERIFY(deplacerBaseSqlite(dossier.path(), ailleurs));
    QVERIFY2(QTest::qWaitFor([&] { return sante() == 0; }, 15000), qPrintable(serveur.journal()));
    QVERIFY(deplacerBaseSqlite(ailleurs, dossier.path()));
    QVERIFY2(QTest::qWaitFor([&] { return sante() == 1; }, 30000), qPrintable(serveur.journal()));
    QVERIFY(serveur.arreter());
}

void TestSurveillance::mesures()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    const auto avant = scruter(port);
    QVERIFY(!avant.isEmpty());
    QCOMPARE(avant.value(QStringLiteral("qovi_database_up"), -1), 1.0);
    QCOMPARE(avant.value(QStringLiteral("qovi_connections_open"), -1), 0.0);

    ClientProtocole a, b, intrus;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(base, compteA, 100));
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:7:%3").arg(compteA, compteB, cleA)),
             QLatin1String("s:") + compteB + QLatin1String(":7"));
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:1000:%3").arg(compteA, compteB, cleA)),
             QStringLiteral("i:Your balance is insufficient for this transfer"));
    QCOMPARE(b.reponse(1), QLatin1String("r:7:") + compteA);
    QVERIFY(a.attendreCredit(QStringLiteral("r:100:QoVi$")));
    QVERIFY(intrus.connecter(serveur.port));
    QCOMPARE(intrus.demander(identifiants(compteA, cleB)), QStringLiteral("a:"));
    intrus.socket.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return scruter(port).value(QStringLiteral("qovi_connections_open")) == 2; }, 10000));

    const auto apres = scruter(port);
    QVERIFY(!apres.isEmpty());
    const auto ecart = [&](const char *nom) { return apres.value(QLatin1String(nom)) - avant.value(QLatin1String(nom)); };
    // What each request must have moved, and by how much.
    const std::vector<std::pair<const char *, double>> attendus{
        {"qovi_logins_total{outcome=\"new\"}", 2},
        {"qovi_logins_total{outcome=\"wrong-key\"}", 1},
        {"qovi_refusals_total{reason=\"wrong-key\"}", 1},
        {"qovi_transfers_total{outcome=\"done\"}", 1},
        {"qovi_transfers_total{outcome=\"insufficient-balance\"}", 1},
        {"qovi_refusals_total{reason=\"insufficient-balance\"}", 1},
        {"qovi_login_duration_seconds_count{outcome=\"new\"}", 2},
        {"qovi_login_duration_seconds_count{outcome=\"wrong-key\"}", 1},
        {"qovi_login_duration_seconds_count{outcome=\"accepted\"}", 0},
        {"qovi_transfer_duration_seconds_count", 2},
        {"qovi_transfer_lots_total", 2},
        {"qovi_notices_sent_total", 2},  // the credit's and the transfer's
    };
    for (const auto &[nom, valeur] : attendus)
        QVERIFY2(ecart(nom) == valeur, qPrintable(QStringLiteral("%1 moved by %2").arg(QLatin1String(nom)).arg(ecart(nom))));
    QVERIFY(ecart("qovi_transfer_duration_seconds_sum") > 0);
    QCOMPARE(apres.value(QStringLiteral("qovi_key_checks_pending")), 0.0);

    // HEAD: the headers alone; other methods and paths: refused, and said why.
    const ReponseHttp tete = demanderHttp(port, "HEAD /metrics HTTP/1.0\r\n\r\n");
    QCOMPARE(tete.code, 200);
    QVERIFY(tete.corps.isEmpty());
    QCOMPARE(demanderHttp(port, "POST /health HTTP/1.0\r\nContent-Length: 0\r\n\r\n").code, 405);
    QCOMPARE(obtenir(port, "/").code, 404);
    QCOMPARE(obtenir(port, "/health?full=1").code, 200);
    QVERIFY(serveur.arreter());
}

// Transfers that came while the database was held by a lock go in one lot
// once it is free: a lot is counted once, whatever it holds.
void TestSurveillance::lotsComptes()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    const QString comptes[] = {compteA, compteB, compteC};
    const QString cles[] = {cleA, cleB, cleC};
    ClientProtocole clients[3];
    for (int i = 0; i < 3; ++i) {
        QVERIFY(identifierClient(clients[i], serveur.port, comptes[i], cles[i], QLatin1String("n:") + comptes[i]));
        QVERIFY(crediter(base, comptes[i], 100));
        QVERIFY(clients[i].attendreCredit(QStringLiteral("r:100:QoVi$")));
    }
    const auto avant = scruter(port);
    const auto envoyer = [&](int i) {
        clients[i].envoyer(QStringLiteral("v:%1:%2:5:%3").arg(comptes[i], comptes[(i + 1) % 3], cles[i]));
    };

    const QString nom = QStringLiteral("verrou-lots");
    {
        QString erreur;
        QSqlDatabase connexion = connexionBase(base.url, nom, &erreur);
        QVERIFY2(connexion.open(), qPrintable(erreur));
        QSqlQuery verrou(connexion);
        QVERIFY(verrou.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        // The first lot waits for the lock; the next two transfers wait for it.
        envoyer(0);
        QVERIFY(QTest::qWaitFor(
            [&] { return scruter(port).value(QStringLiteral("qovi_database_calls_pending")) >= 1; }, 10000));
        envoyer(1);
        envoyer(2);
        // Already in the server's buffers: read before the loop answers a request that came after them.
        QVERIFY(obtenir(port, "/health").code != 0);
        QVERIFY(verrou.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(nom);
    for (int i = 0; i < 3; ++i) {
        // The answer, after the credit's notice and the one of the transfer received.
        QVERIFY(QTest::qWaitFor([&] { return clients[i].reponses.contains(QStringLiteral("s:%1:5").arg(comptes[(i + 1) % 3])); },
                                15000));
    }
    const auto apres = scruter(port);
    const auto ecart = [&](const QString &cle) { return apres.value(cle) - avant.value(cle); };
    QCOMPARE(ecart(QStringLiteral("qovi_transfers_total{outcome=\"done\"}")), 3.0);
    QCOMPARE(ecart(QStringLiteral("qovi_transfer_lots_total")), 2.0);
    QVERIFY(serveur.arreter());
}

// A fresh server already shows every outcome and reason at 0 (a rate needs a
// first sample), its version, and its process' own metrics; promtool finds
// nothing to say about the text.
void TestSurveillance::mesuresDesLeDebut()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const ReponseHttp scrape = obtenir(serveur.portSurveillance, "/metrics");
    QCOMPARE(scrape.code, 200);
    QString erreur;
    const auto valeurs = lireMesures(scrape.corps, &erreur);
    QVERIFY2(erreur.isEmpty(), qPrintable(erreur));

    // Every reason a refusal is logged or counted with, read from the server's sources.
    QStringList attendus;
    const QRegularExpression appel(QStringLiteral("\\b(journaliserRefus|journaliserRefusEtranger|compterRefus|refuser)\\(([^;]*)"));
    const QRegularExpression litteral(QStringLiteral("\"([a-z]+(?:-[a-z]+)*)\""));
    QDirIterator sources(qEnvironmentVariable("QOVI_SOURCE_DIR") + QStringLiteral("/server"), {QStringLiteral("*.cpp")},
                         QDir::Files, QDirIterator::Subdirectories);
    while (sources.hasNext()) {
        QFile fichier(sources.next());
        QVERIFY(fichier.open(QIODevice::ReadOnly));
        const QString texte = QString::fromUtf8(fichier.readAll());
        for (auto trouve = appel.globalMatch(texte); trouve.hasNext();) {
            const auto rang = trouve.next();
            // The reason: the journaliserRefus's second argument, the others' first one.
            const QStringList arguments = rang.captured(2).split(QLatin1Char(','));
            const bool deuxieme = rang.captured(1).startsWith(QLatin1String("journaliserRefus"));
            const QString motif = arguments.value(deuxieme ? 1 : 0);
            for (auto mot = litteral.globalMatch(motif); mot.hasNext();)
                attendus << QStringLiteral("qovi_refusals_total{reason=\"%1\"}").arg(mot.next().captured(1));
        }
    }
    QVERIFY2(attendus.size() > 15, qPrintable(attendus.join(QLatin1Char(' '))));
    // The outcomes the README lists.
    for (const char *issue :
         {"accepted", "new", "wrong-key", "busy", "account-creations", "malformed-credentials", "failed"})
        attendus << QStringLiteral("qovi_logins_total{outcome=\"%1\"}").arg(QLatin1String(issue));
    for (const char *issue : {"done", "failed", "uncertain", "insufficient-balance", "recipient-ceiling",
                              "unknown-recipient", "offline-recipient", "malformed-transfer", "foreign-transfer",
                              "not-authenticated"})
        attendus << QStringLiteral("qovi_transfers_total{outcome=\"%1\"}").arg(QLatin1String(issue));
    for (const char *motif : {"timeout", "address-full", "full"})
        attendus << QStringLiteral("qovi_monitor_refusals_total{reason=\"%1\"}").arg(QLatin1String(motif));
    for (const char *issue : {"accepted", "new", "wrong-key", "refused"})
        attendus << QStringLiteral("qovi_login_duration_seconds_count{outcome=\"%1\"}").arg(QLatin1String(issue));
    for (const QString &nom : qAsConst(attendus))
        QVERIFY2(valeurs.value(nom, -1) == 0, qPrintable(nom + QStringLiteral(" is not there at 0")));

    // The version --version tells.
    QProcess version;
    version.start(qEnvironmentVariable("QOVI_SERVER"), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(30000));
    const QString numero =
        QString::fromUtf8(version.readAllStandardOutput()).simplified().section(QLatin1Char(' '), -1);
    QVERIFY(!numero.isEmpty());
    QCOMPARE(valeurs.value(QStringLiteral("qovi_build_info{version=\"%1\"}").arg(numero), -1), 1.0);
    QCOMPARE(valeurs.value(QStringLiteral("qovi_healthy"), -1), 1.0);
    // The process' own, read from /proc: plausible for a server started just now.
    const double maintenant = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const double depart = valeurs.value(QStringLiteral("process_start_time_seconds"));
    QVERIFY2(depart > maintenant - 120 && depart <= maintenant + 1, qPrintable(QString::number(depart, 'f')));
    const double ouverts = valeurs.value(QStringLiteral("process_open_fds"));
    QVERIFY2(ouverts >= 4 && ouverts < valeurs.value(QStringLiteral("process_max_fds")),
             qPrintable(QString::number(ouverts)));
    QVERIFY(valeurs.value(QStringLiteral("process_resident_memory_bytes")) > 1e6);
    QVERIFY(valeurs.contains(QStringLiteral("process_cpu_seconds_total")));
    QVERIFY(serveur.arreter());

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("needs promtool: not installed (Debian package prometheus)");
    QProcess verification;
    verification.setProcessChannelMode(QProcess::MergedChannels);
    verification.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    verification.write(scrape.corps);
    verification.closeWriteChannel();
    QVERIFY(verification.waitForFinished(60000));
    const QByteArray remarques = verification.readAll();
    QVERIFY2(verification.exitCode() == 0 && remarques.trimmed().isEmpty(), remarques.constData());
}

// Another process holds SQLite's write lock: the transfer waits for it on the
// bank's thread, while a request that needs no database and the endpoint are
// answered at once; the transfer is answered once the lock is let go.
void TestSurveillance::baseVerrouillee()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(base, compteA, 100));
    QVERIFY(a.attendreCredit(QStringLiteral("r:100:QoVi$")));

    const QString nom = QStringLiteral("verrou-surveillance");
    {
        QString erreur;
        QSqlDatabase connexion = connexionBase(base.url, nom, &erreur);
        QVERIFY2(connexion.open(), qPrintable(erreur));
        QSqlQuery verrou(connexion);
        QVERIFY(verrou.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        a.envoyer(QStringLiteral("v:%1:%2:5:%3").arg(compteA, compteB, cleA));
        QVERIFY(QTest::qWaitFor(
            [&] { return scruter(port).value(QStringLiteral("qovi_database_calls_pending")) >= 1; }, 10000));

        QElapsedTimer attente;
        attente.start();
        ClientProtocole autre;
        QVERIFY(autre.connecter(serveur.port));
        autre.envoyerTexte(identifiants(compteC, cleC) + QLatin1String(":vers100"));
        QVERIFY(autre.reponse(0, 5000).startsWith(QLatin1String("i:This server speaks protocol version 101")));
        QVERIFY(obtenir(port, "/health").code != 0);
        QVERIFY2(attente.elapsed() < 1000, qPrintable(QString::number(attente.elapsed())));
        QVERIFY(a.reponses.size() == 1);  // still waiting for the lock
        QVERIFY(verrou.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(nom);
    // Let go within SQLite's busy time-out: made, and told to both.
    QCOMPARE(a.reponse(1, 10000), QLatin1String("s:") + compteB + QLatin1String(":5"));
    QCOMPARE(b.reponse(1, 5000), QLatin1String("r:5:") + compteA);
    QCOMPARE(scruter(port).value(QStringLiteral("qovi_database_calls_pending"), -1), 0.0);
    QVERIFY(serveur.arreter());
}

// The bank's thread held by writes that wait for SQLite's lock, one after
// another: the health probe queued behind them has no answer past its
// deadline, which /health says (503) without waiting for the probe.
void TestSurveillance::sondeSansReponse()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));

    const QString nom = QStringLiteral("verrou-sonde");
    {
        QString erreur;
        QSqlDatabase connexion = connexionBase(base.url, nom, &erreur);
        QVERIFY2(connexion.open(), qPrintable(erreur));
        QSqlQuery verrou(connexion);
        QVERIFY(verrou.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        // Each wrong key is counted in the database: a write that waits for
        // the lock (seconds each), from addresses of their own so that none is refused unchecked.
        ClientProtocole intrus[6];
        for (int i = 0; i < 6; ++i) {
            QVERIFY(intrus[i].connecterDepuis(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)), serveur.port));
            intrus[i].envoyer(identifiants(i % 2 ? compteA : compteB, QStringLiteral("99999888887777766666")));
        }
        QVERIFY(QTest::qWaitFor(
            [&] { return scruter(port).value(QStringLiteral("qovi_database_calls_pending")) >= 6; }, 10000));

        ReponseHttp malade;
        QVERIFY2(QTest::qWaitFor([&] { return (malade = obtenir(port, "/health")).code == 503; }, 15000),
                 qPrintable(malade.corps));
        QCOMPARE(malade.corps, QByteArray("database does not answer within 2000 ms\n"));
        QVERIFY(verrou.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(nom);
    QVERIFY(QTest::qWaitFor([&] { return obtenir(port, "/health").code == 200; }, 30000));
    QVERIFY(serveur.arreter());
}

// Whatever reaches the endpoint, the server stays up and goes on serving its clients.
void TestSurveillance::clientsHostiles()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(optionsSurveillance), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(base, compteA, 1000));

    const struct
    {
        const char *nom;
        QByteArray requete;
        int code;
    } cas[] = {
        {"garbage", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        {"no version", "GET /health\r\n\r\n", 400},
        {"huge header", "GET /health HTTP/1.0\r\nX-Long: " + QByteArray(100000, 'a') + "\r\n\r\n", 400},
        {"endless header", "GET /health HTTP/1.0\r\n" + QByteArray(8000, 'b'), 400},
        {"PROXY header", "PROXY TCP4 1.2.3.4 127.0.0.1 1 2\r\nGET /health HTTP/1.0\r\n\r\n", 400},
        {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 200},
    };
    for (const auto &un : cas)
        QVERIFY2(demanderHttp(port, un.requete).code == un.code, un.nom);

    // A client that sends nothing, or trickles, is cut after a second or so;
    // the silent one, which has nothing left unread, reads why.
    QTcpSocket muet, goutte;
    muet.connectToHost(QHostAddress::LocalHost, port);
    goutte.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(muet.waitForConnected(5000) && goutte.waitForConnected(5000));
    QElapsedTimer chrono;
    chrono.start();
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (goutte.state() == QAbstractSocket::ConnectedState)
                goutte.write("G");
            return muet.state() != QAbstractSocket::ConnectedState && goutte.state() != QAbstractSocket::ConnectedState;
        },
        20000));
    qInfo("silent and trickling clients cut after %lld ms", chrono.elapsed());
    QVERIFY(muet.readAll().startsWith("HTTP/1.0 408 Request Timeout\r\n"));

    // Many connections at once: most closed at once to make room, the others
    // at their deadline; the clients of the money service do not notice.
    std::vector<std::unique_ptr<QTcpSocket>> foule;
    for (int i = 0; i < 200; ++i) {
        foule.push_back(std::make_unique<QTcpSocket>());
        foule.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:3:%3").arg(compteA, compteB, cleA), 5000),
             QLatin1String("s:") + compteB + QLatin1String(":3"));
    ClientProtocole nouveau;
    QVERIFY(identifierClient(nouveau, serveur.port, compteC, cleC, QLatin1String("n:") + compteC));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(foule.cbegin(), foule.cend(),
                               [](const auto &s) { return s->state() == QAbstractSocket::UnconnectedState; });
        },
        15000));
    QCOMPARE(obtenir(port, "/health").code, 200);
    QVERIFY(serveur.arreter());
}

// Two servers on one PostgreSQL behind HAProxy; the second connects as a role
// of its own, which is then refused and its sessions ended: its database is
// gone for it alone. New clients must all reach the first within ~10 s, and
// the second must get clients again once its role may log in again.
void TestSurveillance::haproxyEvitePanne()
{
    const QString haproxy = programmeHaproxy();
    if (haproxy.isEmpty())
        QSKIP("needs haproxy: the haproxy program is not installed (Debian package haproxy)");
    PostgresPrive postgres;
    const QString manque = postgres.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    QUrl adresseSecond(postgres.url());
    adresseSecond.setUserName(QStringLiteral("qovi_second"));
    const QStringList options{QStringLiteral("--proxy-from"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--new-accounts-per-minute"), QStringLiteral("60000"),
                              QStringLiteral("--monitor-port"), QStringLiteral("0")};
    ProcessusServeur premier(postgres.url()), second(adresseSecond.toString());
    QVERIFY2(premier.demarrer(options), qPrintable(premier.journal()));
    // A member of the tables' owner: it may do all the first one does.
    QVERIFY(executerSur(postgres.url(), {QStringLiteral("CREATE ROLE qovi_second LOGIN PASSWORD '%1' IN ROLE postgres")
                                             .arg(adresseSecond.password())}));
    QVERIFY2(second.demarrer(options), qPrintable(second.journal()));

    QTemporaryDir dossier;
    ProcessusLie processusHaproxy;
    const quint16 portFrontal = demarrerHaproxy(processusHaproxy, dossier.path(), {premier.port, second.port},
                                                {premier.portSurveillance, second.portSurveillance});
    QVERIFY2(portFrontal != 0, processusHaproxy.readAll().constData());

    const auto chez = [&](const QString &compte) { return serveurCreateur(premier, second, compte); };
    int rang = 0;
    std::vector<std::unique_ptr<ClientProtocole>> clients;
    // A new client through HAProxy; the server that took it (0: refused).
    const auto entrer = [&] {
        const QString compte = compteNumero(++rang);
        clients.push_back(std::make_unique<ClientProtocole>());
        if (!clients.back()->connecter(portFrontal))
            return 0;
        const QString reponse = clients.back()->demander(identifiants(compte, cleA), 10000);
        return reponse == QLatin1String("n:") + compte ? chez(compte) : 0;
    };
    // Both take clients once HAProxy's checks passed.
    QVERIFY(QTest::qWaitFor([&] { return entrer() == 2; }, 15000));
    QVERIFY(QTest::qWaitFor([&] { return entrer() == 1; }, 15000));

    QVERIFY(executerSur(postgres.url(), {QStringLiteral("ALTER ROLE qovi_second NOLOGIN"),
                                          QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                                         " WHERE usename = 'qovi_second'")}));
    QElapsedTimer chrono;
    chrono.start();
    // New clients, one after the other for 15 s: the last one that did not
    // land on the first server came within ~10 s; after it, the second server
    // had ever fewer connections, so leastconn would have picked it were it
    // still in service.
    qint64 dernierAilleurs = 0;
    int surPremier = 0;
    while (!chrono.hasExpired(15000)) {
        // Four a second: the shipped frontend refuses more than 60 new connections in 10 s from one address.
        const qint64 prochain = chrono.elapsed() + 250;
        if (entrer() == 1) {
            ++surPremier;
        } else {
            dernierAilleurs = chrono.elapsed();
            surPremier = 0;
        }
        (void)QTest::qWaitFor([&] { return chrono.elapsed() >= prochain; });
    }
    qInfo("new clients all on the other server from %lld ms after the database was lost", dernierAilleurs);
    QVERIFY2(dernierAilleurs < 10000, qPrintable(second.journal()));
    QVERIFY2(surPremier >= 10, "the clients kept coming in since");
    QCOMPARE(obtenir(second.portSurveillance, "/health").code, 503);
    QVERIFY(processusHaproxy.readAll().contains("qovi2 is DOWN, reason: Layer7 wrong status, code: 503"));

    // Its database back, the second server gets new clients again (it has the fewest).
    QVERIFY(executerSur(postgres.url(), {QStringLiteral("ALTER ROLE qovi_second LOGIN")}));
    chrono.restart();
    QVERIFY2(QTest::qWaitFor([&] { return obtenir(second.portSurveillance, "/health").code == 200; }, 30000),
             qPrintable(second.journal()));
    qInfo("healthy again %lld ms after its role may log in", chrono.elapsed());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const qint64 prochain = chrono.elapsed() + 250;
                     const bool revenu = entrer() == 2;
                     (void)QTest::qWaitFor([&] { return chrono.elapsed() >= prochain; });
                     return revenu;
                 },
                 30000),
             qPrintable(second.journal()));
    qInfo("a new client on it again %lld ms after its role may log in", chrono.elapsed());

    processusHaproxy.terminate();
    processusHaproxy.waitForFinished(30000);
    clients.clear();
    QVERIFY(premier.arreter());
    QVERIFY(second.arreter());
}

QTEST_GUILESS_MAIN(TestSurveillance)
#include "tst_surveillance.moc"
