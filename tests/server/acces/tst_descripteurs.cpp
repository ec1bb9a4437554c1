// The server at its descriptor limit, started under prlimit: idle connections
// that have not logged in give way to newcomers, oldest first, so that an
// owner gets in during a flood of them; connections that have logged in are
// never closed for room, and when they alone hold the descriptors, newcomers
// wait until some close.

#include "clientprotocole.h"
#include "fouleoisive.h"
#include "serveurdetest.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

using Clients = std::vector<std::unique_ptr<ClientProtocole>>;

const QString ligneEviction = QStringLiteral("closing the oldest connections not logged in");

// The value of a counter on the endpoint for operators, or -1.
double lireCompteur(quint16 port, const QString &nom)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return -1;
    socket.write("GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n");
    (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    const QRegularExpression ligne(QStringLiteral("^%1 (\\S+)$").arg(nom), QRegularExpression::MultilineOption);
    const auto trouve = ligne.match(QString::fromUtf8(socket.readAll()));
    return trouve.hasMatch() ? trouve.captured(1).toDouble() : -1;
}

} // namespace

class TstDescripteurs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void initTestCase_data() { lignesBases(); }
    void cleanup();

    void oisivesCedentLaPlace();
    void plusAnciennesDAbord();
    void connectesGardentLeurPlace();

private:
    bool demarrer(int descripteurs, const QStringList &options);

    std::unique_ptr<BaseDeTest> base;
    std::unique_ptr<ProcessusServeur> serveur;
};

void TstDescripteurs::initTestCase()
{
    // This process holds more connections than the server has descriptors.
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limite);
    }
}

void TstDescripteurs::cleanup()
{
    if (base && base->estPrete() && serveur && !QTest::currentTestFailed())
        QCOMPARE(base->sommeSoldes(), base->sommeCredits());
    fermerBancServeur(base, serveur);
}

// The server limited to descripteurs open files; false when the test is skipped or cannot go on.
bool TstDescripteurs::demarrer(int descripteurs, const QStringList &options)
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty()) {
        QTest::qSkip("prlimit (util-linux) is not installed", __FILE__, __LINE__);
        return false;
    }
    ouvrirBancServeur(base, serveur, QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("30")} + options,
                      {prlimit, QStringLiteral("--nofile=%1:%1").arg(descripteurs), QStringLiteral("--")});
    return !QTest::currentTestFailed() && serveur;
}

// Idle connections from 40 addresses, each well under its limit per address,
// outnumber the server's descriptors and are opened again as soon as they are
// closed. The server closes the oldest that have not logged in, telling them
// why and logging it once: an owner logs in meanwhile within seconds (without
// room made, not before the flood's connections time out), and the
// connections logged in before keep working.
void TstDescripteurs::oisivesCedentLaPlace()
{
    const int descripteurs = 1024;
    if (!demarrer(descripteurs, {QStringLiteral("--monitor-port"), QStringLiteral("0")}))
        return;
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur->port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur->port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(*base, compteA, 100));

    // A quarter more than the descriptors: enough to fill them, few enough for a shared 2-core machine.
    const int adresses = 40;
    FouleOisive foule(serveur->port, adresses, (descripteurs + descripteurs / 4) / adresses);
    QVERIFY(foule.ouvrir());

    const int fermeesAvant = foule.fermees;
    ClientProtocole proprietaire;
    QElapsedTimer chrono;
    chrono.start();
    QVERIFY(proprietaire.connecter(serveur->port));
    QCOMPARE(proprietaire.demander(identifiants(compteB, cleB), 60000), QStringLiteral("m:0"));
    const qint64 attente = chrono.elapsed();
    qInfo().noquote() << QStringLiteral("owner logged in after %1 ms; %2 idle connections closed so far")
                             .arg(attente)
                             .arg(foule.fermees);
    QVERIFY2(attente < 15000, qPrintable(QStringLiteral("%1 ms").arg(attente)));
    // The flood went on: the server still closes its connections to make room.
    QVERIFY(QTest::qWaitFor([&] { return foule.fermees > fermeesAvant; }, 30000));

    // Logged in, they were left alone: nothing came but the answers to their own requests.
    QVERIFY(a.estConnecte() && b.estConnecte());
    QCOMPARE(a.demander(virement(compteA, compteB, 10, cleA)), QLatin1String("s:") + compteB + QLatin1String(":10"));
    QCOMPARE(b.reponse(1), QLatin1String("r:10:") + compteA);
    QCOMPARE(proprietaire.reponse(1), QLatin1String("r:10:") + compteA);
    QCOMPARE(a.reponses.size(), 2);
    QCOMPARE(b.reponses.size(), 2);

    // Closed with a word, logged once for the whole flood, and counted.
    QVERIFY2(foule.averties > 0, qPrintable(QStringLiteral("%1 closed").arg(foule.fermees)));
    QVERIFY(serveur->journalContient(ligneEviction));
    QCOMPARE(serveur->journal().count(ligneEviction), 1);
    const int averties = foule.averties;
    QVERIFY(lireCompteur(serveur->portSurveillance, QStringLiteral("qovi_connections_evicted_total")) >= averties);
}

// Idle connections opened one after the other up to the limit: each newcomer
// then closes the oldest that has not logged in, never the newest. (A reserve
// that closed the newest would keep the flood's oldest connections for good,
// and close the owner's own as soon as another came after it.)
void TstDescripteurs::plusAnciennesDAbord()
{
    if (!demarrer(96, {QStringLiteral("--monitor-port"), QStringLiteral("0")}))
        return;
    const quint16 surveillance = serveur->portSurveillance;
    Clients oisives;
    const auto fermees = [&] {
        QVector<int> rangs;
        for (std::size_t i = 0; i < oisives.size(); ++i) {
            if (!oisives[i]->estConnecte())
                rangs.append(int(i));
        }
        return rangs;
    };
    // Each one accepted before the next is opened, until one makes room.
    while (fermees().isEmpty()) {
        QVERIFY2(oisives.size() < 200, "no connection was ever closed to make room");
        oisives.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(oisives.back()->connecter(serveur->port));
        const double ouvertes = double(oisives.size());
        QVERIFY(QTest::qWaitFor(
            [&] { return !fermees().isEmpty() || lireCompteur(surveillance, QStringLiteral("qovi_connections_open")) >= ouvertes; },
            30000));
    }
    // Two more newcomers: the next oldest go, in their order.
    for (int encore = 0; encore < 2; ++encore) {
        const int avant = fermees().size();
        oisives.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(oisives.back()->connecter(serveur->port));
        QVERIFY(QTest::qWaitFor([&] { return fermees().size() > avant; }, 30000));
    }
    QCOMPARE(fermees(), (QVector<int>{0, 1, 2}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(oisives[std::size_t(i)]->reponse(), QStringLiteral("i:The server is busy, please try again in a moment"));
}

// Connections that have logged in fill the descriptors: none is closed to
// make room. The server stops accepting, keeps serving them, and takes the
// client left waiting once some close.
void TstDescripteurs::connectesGardentLeurPlace()
{
    if (!demarrer(96, {QStringLiteral("--new-accounts-per-minute"), QStringLiteral("100")}))
        return;
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur->port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur->port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(*base, compteA, 100));

    // One login after the other, over enough accounts that none is slowed down,
    // until one gets no answer: that one waits.
    Clients connectes;
    std::unique_ptr<ClientProtocole> enAttente;
    const auto arretee = [&] { return serveur->journal().contains(QLatin1String("not accepting connections")); };
    for (int i = 0; !enAttente; ++i) {
        QVERIFY2(i < 200, "the server never stopped accepting");
        const QString compte = QStringLiteral("F111%1").arg(i % 12, 8, 10, QLatin1Char('0'));
        auto client = std::make_unique<ClientProtocole>();
        QVERIFY(client->connecter(serveur->port));
        client->envoyer(identifiants(compte, cleC));
        QVERIFY(QTest::qWaitFor([&] { return !client->reponses.isEmpty() || arretee(); }, 30000));
        if (client->reponses.isEmpty()) {
            enAttente = std::move(client);
            break;
        }
        const QString reponse = client->reponses.first();
        QVERIFY2(reponse == QLatin1String("n:") + compte || reponse == QLatin1String("m:0"), qPrintable(reponse));
        connectes.push_back(std::move(client));
    }

    // The connections open are served as before, the newcomer still waits.
    QCOMPARE(a.demander(virement(compteA, compteB, 10, cleA)), QLatin1String("s:") + compteB + QLatin1String(":10"));
    QCOMPARE(b.reponse(1), QLatin1String("r:10:") + compteA);
    QVERIFY(enAttente->reponses.isEmpty());
    for (const auto &client : connectes)
        QVERIFY(client->estConnecte() && client->reponses.size() == 1);
    QVERIFY(!serveur->journal().contains(ligneEviction));

    // Those logged in let go: the newcomer is served.
    for (const auto &client : connectes)
        client->socket.abort();
    QVERIFY(QTest::qWaitFor([&] { return !enAttente->reponses.isEmpty(); }, 60000));
    QVERIFY2(enAttente->reponses.first().startsWith(QLatin1String("m:")), qPrintable(enAttente->reponses.first()));
    QVERIFY(serveur->journalContient(QStringLiteral("accepting connections again")));
    QCOMPARE(b.demander(virement(compteB, compteA, 4, cleB)), QLatin1String("s:") + compteA + QLatin1String(":4"));
    QCOMPARE(a.reponse(2), QLatin1String("r:4:") + compteB);
}

QTEST_GUILESS_MAIN(TstDescripteurs)
#include "tst_descripteurs.moc"
