// Two servers on one PostgreSQL that falters: paused, its listening backend
// ended, stopped. Clients are answered within seconds all along, connected
// recipients are never taken as gone, no notice is lost or told twice, the
// reconnections wait longer and longer, and the connections find out a silent
// peer in seconds rather than TCP's hours.

#include "clientprotocole.h"
#include "postgresprive.h"
#include "serveurdetest.h"

#include "server/banque/adressebase.h"
#include "server/grappe/presencepostgres.h"
#include "server/reseau/sentinelle.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {

int nombreDe(const QStringList &reponses, const QString &debut)
{
    return int(std::count_if(reponses.cbegin(), reponses.cend(),
                             [&](const QString &reponse) { return reponse.startsWith(debut); }));
}

// Two servers on the private cluster, A logged in on the first, B on the second.
struct Grappe2
{
    explicit Grappe2(const QString &url)
        : premier(url)
        , second(url)
    {
    }

    bool demarrer()
    {
        return premier.demarrer({}) && second.demarrer({})
               && identifierClient(a, premier.port, compteA, cleA, QLatin1String("n:") + compteA)
               && identifierClient(b, second.port, compteB, cleB, QLatin1String("n:") + compteB);
    }

    ProcessusServeur premier;
    ProcessusServeur second;
    ClientProtocole a;
    ClientProtocole b;
};

} // namespace

class TestPanneBase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void pauseDeLaBase();
    void virementSuspendu();
    void ecouteInterrompue();
    void delaisDesConnexions();
    void reconnexionsEspacees();
    void arretPendantPause();

private:
    std::unique_ptr<PostgresPrive> postgres;
};

void TestPanneBase::init()
{
    postgres = std::make_unique<PostgresPrive>();
    const QString manque = postgres->preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
}

// Longer than the heartbeat's bound, then PostgreSQL paused under load.
void TestPanneBase::pauseDeLaBase()
{
    Grappe2 grappe(postgres->url());
    QVERIFY(grappe.demarrer());
    QVERIFY(crediterSur(postgres->url(), compteA, 1000000));
    ClientProtocole &a = grappe.a;

    // A heartbeat that is renewed keeps B reachable past the bound.
    QElapsedTimer duree;
    duree.start();
    while (duree.elapsed() < (limitePoulsS + 3) * 1000) {
        QCOMPARE(a.demander(virement(compteA, compteB, 1, cleA), 5000), QStringLiteral("s:%1:1").arg(compteB));
        QTest::qWait(200);
    }

    // Paused: every request answered within the deadline and a little, never "e:".
    Pause pausePg(processusGrappe(pid_t(postgres->pid())));
    // B's server, held as long, comes back after the first one: until it has
    // renewed its heartbeat, only the pause makes that heartbeat old.
    Pause pauseSecond({pid_t(grappe.second.processus.processId())});
    QElapsedTimer pause;
    pause.start();
    qint64 plusLente = 0;
    {
        // While the first transfer waits for the paused database, the loop does not.
        const int rang = a.reponses.size();
        a.envoyer(virement(compteA, compteB, 1, cleA));
        QElapsedTimer attente;
        attente.start();
        ClientProtocole autre;
        QVERIFY(autre.connecter(grappe.premier.port));
        autre.envoyerTexte(identifiants(compteC, cleC) + QLatin1String(":vers100"));
        QVERIFY(autre.reponse(0, 5000).startsWith(QLatin1String("i:This server speaks protocol version 101")));
        QVERIFY2(attente.elapsed() < 1000, qPrintable(QString::number(attente.elapsed())));
        const QString reponse = a.reponse(rang, 10000);
        QVERIFY2(!reponse.isEmpty() && !reponse.startsWith(QLatin1String("e:")), qPrintable(reponse));
    }
    bool versionRefuseeVite = false;
    while (pause.elapsed() < 15000) {
        QElapsedTimer attente;
        attente.start();
        const QString reponse = a.demander(virement(compteA, compteB, 1, cleA), 10000);
        plusLente = qMax(plusLente, attente.elapsed());
        QVERIFY2(!reponse.isEmpty() && !reponse.startsWith(QLatin1String("e:")), qPrintable(reponse));
        // Once the loss is found, what needs no database is answered at once.
        if (pause.elapsed() > 6000 && !versionRefuseeVite) {
            ClientProtocole autre;
            QVERIFY(autre.connecter(grappe.premier.port));
            attente.restart();
            autre.envoyerTexte(identifiants(compteC, cleC) + QLatin1String(":vers100"));
            QVERIFY(autre.reponse(0, 5000).startsWith(QLatin1String("i:This server speaks protocol version 101")));
            QVERIFY2(attente.elapsed() < 1000, qPrintable(QString::number(attente.elapsed())));
            versionRefuseeVite = true;
        }
        QTest::qWait(100);
    }
    pausePg.reprendre();
    qInfo("slowest answer while PostgreSQL was paused: %lld ms", plusLente);
    QVERIFY2(plusLente < 5500, qPrintable(QString::number(plusLente)));
    // Said once: a pause is one event, whatever the number of requests it fails.
    QVERIFY(grappe.premier.journalContient(QStringLiteral("the database did not answer within")));
    QCOMPARE(grappe.premier.journal().count(QStringLiteral("the database did not answer within")), 1);

    // Back within seconds; B, connected all along, is reachable at once.
    QElapsedTimer retour;
    retour.start();
    QString reponse;
    QVERIFY(QTest::qWaitFor(
        [&] {
            reponse = a.demander(virement(compteA, compteB, 1, cleA), 10000);
            return !reponse.startsWith(QLatin1String("i:"));
        },
        20000));
    QCOMPARE(reponse, QStringLiteral("s:%1:1").arg(compteB));
    qInfo("first transfer confirmed %lld ms after PostgreSQL resumed", retour.elapsed());
    QVERIFY2(retour.elapsed() < 12000, qPrintable(QString::number(retour.elapsed())));
    pauseSecond.reprendre();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(a.demander(virement(compteA, compteB, 1, cleA), 5000), QStringLiteral("s:%1:1").arg(compteB));

    // Every confirmed transfer is there; B heard of each one made, once.
    const int confirmes = nombreDe(a.reponses, QStringLiteral("s:"));
    const int incertains = nombreDe(a.reponses, QStringLiteral("i:The server lost its database while recording"));
    const qint64 faits = interroger(postgres->url(), QStringLiteral("SELECT COUNT(*) FROM transfers")).toLongLong();
    QVERIFY2(faits >= confirmes && faits <= confirmes + incertains,
             qPrintable(QStringLiteral("%1 made, %2 confirmed, %3 uncertain").arg(faits).arg(confirmes).arg(incertains)));
    QVERIFY(QTest::qWaitFor([&] { return grappe.b.reponses.size() >= 1 + faits; }, 10000));
    QTest::qWait(500);
    QCOMPARE(grappe.b.reponses.size(), 1 + faits);
}

// Both accounts connected to one server: the transfer needs no presence
// statement and goes straight to the bank's thread, whose commit then hangs
// on the paused database until the watchdog cuts that connection.
void TestPanneBase::virementSuspendu()
{
    ProcessusServeur serveur(postgres->url());
    QVERIFY2(serveur.demarrer({}), qPrintable(serveur.journal()));
    ClientProtocole a, c;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(c, serveur.port, compteC, cleC, QLatin1String("n:") + compteC));
    QVERIFY(crediterSur(postgres->url(), compteA, 100));
    QCOMPARE(a.demander(virement(compteA, compteC, 1, cleA)), QStringLiteral("s:%1:1").arg(compteC));

    Pause pausePg(processusGrappe(pid_t(postgres->pid())));
    const QString reponse = a.demander(virement(compteA, compteC, 1, cleA), 15000);
    QVERIFY2(!reponse.isEmpty() && !reponse.startsWith(QLatin1String("e:")),
             "a transfer held by a paused database is answered once its connection is cut");
    QVERIFY(serveur.journalContient(QStringLiteral("the bank's connections are cut")));
}

// The listening connection of B's server ended several times while transfers
// flow to B from the other server and from its own: every notice reaches B
// once, in the order of the transfers.
void TestPanneBase::ecouteInterrompue()
{
    Grappe2 grappe(postgres->url());
    QVERIFY(grappe.demarrer());
    ClientProtocole c;
    QVERIFY(identifierClient(c, grappe.second.port, compteC, cleC, QLatin1String("n:") + compteC));
    QVERIFY(crediterSur(postgres->url(), compteA, 1000000));
    QVERIFY(crediterSur(postgres->url(), compteC, 1000000));
    const int nombre = 600;
    const int rafale = 30;
    int coupures = 0;
    QStringList attendusDeC;
    for (int montant = 1; montant <= nombre; montant += rafale) {
        for (int i = montant; i < montant + rafale; ++i)
            grappe.a.envoyer(virement(compteA, compteB, i, cleA));
        // Told to B by its own server at once: never again after a reconnection.
        QCOMPARE(c.demander(virement(compteC, compteB, montant, cleC), 5000),
                 QStringLiteral("s:%1:%2").arg(compteB).arg(montant));
        attendusDeC.append(QStringLiteral("r:%1:%2").arg(montant).arg(compteC));
        if (montant % 150 == 1) {
            // B's server's listener back from the last time, then ended under the flow.
            const QString ecoute = QStringLiteral(" FROM pg_stat_activity WHERE application_name ="
                                                  " (SELECT server FROM presence WHERE account = '%1') || '-avis'")
                                       .arg(compteB);
            QVERIFY(QTest::qWaitFor(
                [&] { return interroger(postgres->url(), QStringLiteral("SELECT COUNT(*)") + ecoute).toInt() == 1; },
                20000));
            QCOMPARE(interroger(postgres->url(), QStringLiteral("SELECT COUNT(pg_terminate_backend(pid))") + ecoute)
                         .toInt(),
                     1);
            ++coupures;
        }
        QVERIFY(QTest::qWaitFor([&] { return grappe.a.reponses.size() >= 1 + montant + rafale - 1; }, 20000));
    }
    QStringList attendus;
    for (int montant = 1; montant <= nombre; ++montant) {
        if (grappe.a.reponses.value(montant) == QStringLiteral("s:%1:%2").arg(compteB).arg(montant))
            attendus.append(QStringLiteral("r:%1:%2").arg(montant).arg(compteA));
    }
    QCOMPARE(attendus.size(), nombre);
    const qint64 faits = interroger(postgres->url(), QStringLiteral("SELECT COUNT(*) FROM transfers")).toLongLong();
    QCOMPARE(faits, qint64(attendus.size() + attendusDeC.size()));
    QVERIFY(QTest::qWaitFor([&] { return grappe.b.reponses.size() >= 1 + faits; }, 20000));
    // One more, once the listener has stayed: what would come twice comes before it.
    QCOMPARE(grappe.a.demander(virement(compteA, compteB, nombre + 1, cleA), 5000),
             QStringLiteral("s:%1:%2").arg(compteB).arg(nombre + 1));
    const QString fin = QStringLiteral("r:%1:%2").arg(nombre + 1).arg(compteA);
    QVERIFY(QTest::qWaitFor([&] { return grappe.b.reponses.contains(fin); }, 20000));
    QCOMPARE(grappe.b.reponses.size(), 1 + faits + 1);
    QCOMPARE(grappe.b.reponses.last(), fin);
    const QStringList recus = grappe.b.reponses.mid(1, int(faits));
    QCOMPARE(recus.filter(QLatin1Char(':') + compteA), attendus);
    QCOMPARE(recus.filter(QLatin1Char(':') + compteC), attendusDeC);
    QVERIFY(grappe.second.journal().count(QLatin1String("database notifications are back")) >= coupures);
}

// Each connection to PostgreSQL probes a silent peer after seconds, not hours.
void TestPanneBase::delaisDesConnexions()
{
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        QSKIP("needs ss (iproute2) to read the sockets' keepalive timers");
    ProcessusServeur serveur(postgres->url());
    QVERIFY(serveur.demarrer({}));
    const QString port = QString::number(QUrl(postgres->url()).port());
    QProcess commande;
    commande.start(ss, {QStringLiteral("-tnopH"), QStringLiteral("state"), QStringLiteral("established"),
                        QStringLiteral("( dport = :%1 )").arg(port)});
    QVERIFY(commande.waitForFinished(10000));
    const QString sortie = QString::fromLocal8Bit(commande.readAllStandardOutput());
    const QString pid = QStringLiteral("pid=%1,").arg(serveur.processus.processId());
    const QRegularExpression minuterie(QStringLiteral("timer:\\(keepalive,([0-9.]+)(ms|sec|min)"));
    int connexions = 0;
    const auto lignes = sortie.split(QLatin1Char('\n'));
    for (const QString &ligne : lignes) {
        if (!ligne.contains(pid))
            continue;
        ++connexions;
        const auto trouve = minuterie.match(ligne);
        QVERIFY2(trouve.hasMatch(), qPrintable(ligne));
        const double valeur = trouve.captured(1).toDouble();
        const double secondes = trouve.captured(2) == QLatin1String("min")  ? valeur * 60
                                : trouve.captured(2) == QLatin1String("ms") ? valeur / 1000
                                                                            : valeur;
        QVERIFY2(secondes <= 10, qPrintable(ligne));
    }
    // The bank's connection and the listener's.
    QVERIFY2(connexions >= 2, qPrintable(sortie));
    QVERIFY(serveur.arreter());
}

// PostgreSQL stopped, and in its place a host that ends every session at once:
// the attempts to reconnect space out instead of hammering it.
void TestPanneBase::reconnexionsEspacees()
{
    ProcessusServeur serveur(postgres->url());
    QVERIFY(serveur.demarrer({}));
    QVERIFY(postgres->arreter());
    QTcpServer remplacant;
    QVERIFY(remplacant.listen(QHostAddress::LocalHost, quint16(QUrl(postgres->url()).port())));
    int tentatives = 0;
    connect(&remplacant, &QTcpServer::newConnection, &remplacant, [&] {
        while (QTcpSocket *session = remplacant.nextPendingConnection()) {
            ++tentatives;
            session->abort();
            session->deleteLater();
        }
    });
    // The bank finds its connection lost at its next use: a login.
    ClientProtocole c;
    QVERIFY(c.connecter(serveur.port));
    QVERIFY(c.demander(identifiants(compteC, cleC), 5000).startsWith(QLatin1String("i:")));
    QVERIFY(serveur.journalContient(QStringLiteral("database connection lost")));
    const int depart = tentatives;
    QTest::qWait(12000);
    const int pendant = tentatives - depart;
    qInfo("%d sessions opened in 12 s of outage", pendant);
    // Doubling from 0.25 s to 5 s makes about 5 attempts for each of its two
    // connections in 12 s; every 0.25 s, one connection alone would make about 48.
    QVERIFY2(pendant > 0 && pendant <= 25, qPrintable(QString::number(pendant)));
}

QTEST_GUILESS_MAIN(TestPanneBase)
// A server asked to stop while its database is paused ends within the
// deadline: its last statements (taking its rows away) are cut like any other.
void TestPanneBase::arretPendantPause()
{
    Grappe2 grappe(postgres->url());
    QVERIFY(grappe.demarrer());
    Pause pausePg(processusGrappe(pid_t(postgres->pid())));
    QElapsedTimer duree;
    duree.start();
    grappe.premier.processus.terminate();
    const bool fini = grappe.premier.processus.waitForFinished(30000);
    const qint64 ecoule = duree.elapsed();
    pausePg.reprendre();
    QVERIFY2(fini, "the server did not stop within 30 s while its database was paused");
    qInfo("stopped in %lld ms while the database was paused", ecoule);
    QVERIFY2(ecoule < 3 * delaiBaseMs, qPrintable(QString::number(ecoule)));
    QCOMPARE(grappe.premier.processus.exitStatus(), QProcess::NormalExit);
}

#include "tst_pannebase.moc"
