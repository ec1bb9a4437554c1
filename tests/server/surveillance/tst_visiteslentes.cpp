// The endpoint for operators against clients that send their request a byte
// at a time and connect again whenever they are cut: health probes are still
// answered, one address cannot take every place, and HAProxy, with the
// shipped configuration, keeps the servers in service and the logins going.
// First, which visit gives its place to a newcomer, on the places alone.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "haproxyprive.h"
#include "postgresprive.h"
#include "serveurdetest.h"
#include "server/reseau/liaison.h"
#include "server/surveillance/visites.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

namespace {

// 127.0.0.1 to 127.0.0.derniere: as many machines as far as the server can tell.
QList<QHostAddress> adressesBouclage(int derniere)
{
    QList<QHostAddress> adresses;
    for (int i = 1; i <= derniere; ++i)
        adresses << QHostAddress(QStringLiteral("127.0.0.%1").arg(i));
    return adresses;
}

// Slow connections, parAdresse from each address given. A flood sends a
// request a byte at a time and never ends it, and opens each connection cut
// again at once, as the operators' did. Silent ones send nothing and are not
// opened again: with nothing of theirs unread when the server closes them,
// they always read what it told them.
class VisitesLentes : public QObject
{
public:
    enum class Allure { Flot, Muettes };

    VisitesLentes(quint16 port, const QList<QHostAddress> &adresses, int parAdresse, Allure allure = Allure::Flot)
        : port(port)
        , rouvrir(allure == Allure::Flot)
    {
        for (const QHostAddress &adresse : adresses) {
            for (int i = 0; i < parAdresse; ++i)
                ouvrir(adresse);
        }
        if (allure == Allure::Muettes)
            return;
        // The flood's pace, not a wait in the test.
        connect(&rythme, &QTimer::timeout, this, [this] { goutte(); });
        rythme.start(250);
    }

    // The sockets' handlers count in this object: they go while it is whole.
    ~VisitesLentes() override
    {
        const auto sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
        for (QTcpSocket *socket : sockets) {
            socket->disconnect();
            delete socket;
        }
    }

    int connectees() const
    {
        const auto sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
        return int(std::count_if(sockets.cbegin(), sockets.cend(),
                                 [](const QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; }));
    }

    // Those cut so far, and among them those told "408" (their deadline passed).
    int coupees() const { return coupeesJusquIci; }
    int expirees() const { return expireesJusquIci; }

private:
    void ouvrir(const QHostAddress &adresse)
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->bind(adresse)) {
            qWarning() << "cannot bind to" << adresse;
            delete socket;
            return;
        }
        const auto fin = [this, socket, adresse] {
            if (socket->state() != QAbstractSocket::UnconnectedState)
                return;
            ++coupeesJusquIci;
            if (socket->readAll().startsWith("HTTP/1.0 408 "))
                ++expireesJusquIci;
            socket->disconnect();
            socket->deleteLater();
            if (rouvrir)
                ouvrir(adresse);
        };
        connect(socket, &QTcpSocket::disconnected, this, fin);
        connect(socket, &QTcpSocket::errorOccurred, this, fin);
        socket->connectToHost(QHostAddress::LocalHost, port);
    }

    // One more byte of a header line that never ends.
    void goutte()
    {
        static const QByteArray debut = "GET /health HTTP/1.0\r\nX-Slow: ";
        const auto sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
        for (QTcpSocket *socket : sockets) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                continue;
            const int envoyes = socket->property("envoyes").toInt();
            socket->write(envoyes < debut.size() ? debut.mid(envoyes, 1) : QByteArray("a"));
            socket->setProperty("envoyes", envoyes + 1);
        }
    }

    quint16 port;
    bool rouvrir;
    QTimer rythme;
    int coupeesJusquIci = 0;
    int expireesJusquIci = 0;
};

// A health check as HAProxy makes one: its request sent as soon as the
// connection is up, its answer awaited with the loop running, so that the
// flood goes on meanwhile. The status, or 0 if none came.
int sonder(quint16 port, qint64 *dureeMs)
{
    QElapsedTimer chrono;
    chrono.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return 0;
    socket.write("GET /health HTTP/1.0\r\n\r\n");
    socket.flush();
    QByteArray recu;
    (void)QTest::qWaitFor(
        [&] {
            recu += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    recu += socket.readAll();
    *dureeMs = chrono.elapsed();
    return recu.startsWith("HTTP/1.0 ") ? recu.mid(9, 3).toInt() : 0;
}

double refusSurveillance(quint16 port, const char *motif)
{
    return scruter(port).value(QStringLiteral("qovi_monitor_refusals_total{reason=\"%1\"}").arg(QLatin1String(motif)),
                               -1);
}

// Visits in order of arrival, as "SOURCE" or "SOURCE answered", each count
// times: fixtures for the places.
QStringList visites(const QList<std::tuple<QString, int>> &groupes)
{
    QStringList liste;
    for (const auto &[visite, nombre] : groupes) {
        for (int i = 0; i < nombre; ++i)
            liste << visite;
    }
    return liste;
}

} // namespace

class TestVisitesLentes : public QObject
{
    Q_OBJECT

private slots:
    void placeDonnee_data();
    void placeDonnee();
    void placesRendues();
    void sources_data();
    void sources();
    void sondesSousLeFlot_data();
    void sondesSousLeFlot();
    void uneAdresseNePrendPasTout();
    void remplacementsSansFuite();
    void haproxyGardeLesServeurs();
};

void TestVisitesLentes::placeDonnee_data()
{
    QTest::addColumn<QStringList>("presentes");
    QTest::addColumn<QString>("nouvelle");
    QTest::addColumn<int>("partante");  // its rank among presentes, -1: none leaves
    QTest::addColumn<QString>("motif");
    const QString a = QStringLiteral("192.0.2.1"), b = QStringLiteral("192.0.2.2");
    const QString repondue = QStringLiteral(" answered");
    const int parSource = maxVisitesParSource;
    const auto source = [](int i) { return QStringLiteral("198.51.100.%1").arg(i); };
    // One place free: the first source holds one less than its share, the others their share.
    QList<std::tuple<QString, int>> presque{{source(0), parSource - 1}};
    for (int i = 1; i < maxVisites / parSource; ++i)
        presque.append({source(i), parSource});
    const QStringList pleines = visites(presque) + QStringList(source(0));

    QTest::newRow("a place free") << visites(presque) << b << -1 << QString();
    QTest::newRow("its address full: its oldest") << visites({{a, parSource}, {b, 2}}) << a << 0
                                                  << QStringLiteral("address-full");
    QTest::newRow("its address full: its answered one first")
        << visites({{a, 3}, {a + repondue, 1}, {a, parSource - 4}, {b + repondue, 1}}) << a << 3
        << QStringLiteral("address-full");
    QTest::newRow("all full: the oldest of the address holding the most")
        << visites(presque) + QStringList(b) << a << parSource - 1 << QStringLiteral("full");
    QTest::newRow("all full and its address full: its own oldest")
        << pleines << source(3) << parSource - 1 + 2 * parSource << QStringLiteral("address-full");
    QStringList uneRepondue = pleines;
    uneRepondue[maxVisites - 4] += repondue;
    QTest::newRow("all full: an answered one first, whatever its address")
        << uneRepondue << b << maxVisites - 4 << QStringLiteral("full");
}

// Connections that were never opened stand for the visits: the places only
// look at their sources, ranks and whether they were answered.
void TestVisitesLentes::placeDonnee()
{
    QFETCH(QStringList, presentes);
    QFETCH(QString, nouvelle);
    QFETCH(int, partante);
    QFETCH(QString, motif);
    asio::io_context contexte;
    Visites places;
    QList<std::shared_ptr<Visite>> dans;
    for (const QString &description : presentes) {
        auto visite = std::make_shared<Visite>();
        visite->liaison = std::make_shared<Liaison>(asio::ip::tcp::socket(contexte));
        visite->source = description.section(QLatin1Char(' '), 0, 0);
        visite->repondue = description.endsWith(QLatin1String(" answered"));
        places.ajouter(visite);
        dans << visite;
    }
    const Remplacement remplacement = places.placePour(nouvelle);
    QCOMPARE(int(dans.indexOf(remplacement.visite)), partante);
    QCOMPARE(QString::fromLatin1(remplacement.motif), motif);
}

// A visit replaced gives its place back: after many replacements from one
// address, it holds its share and no more; once its visits are over, it
// counts as holding none, so that when every place is taken, the one given
// up is of the address that holds the most now.
void TestVisitesLentes::placesRendues()
{
    asio::io_context contexte;
    Visites places;
    const auto arrivee = [&](const QString &source) {
        auto visite = std::make_shared<Visite>();
        visite->liaison = std::make_shared<Liaison>(asio::ip::tcp::socket(contexte));
        visite->source = source;
        const Remplacement remplacement = places.placePour(source);
        if (remplacement.visite && !places.retirer(remplacement.visite->liaison.get()))
            return false;
        places.ajouter(visite);
        return true;
    };
    const QString flot = QStringLiteral("192.0.2.1");
    for (int i = 0; i < 4 * maxVisites; ++i)
        QVERIFY(arrivee(flot));
    QCOMPARE(int(places.toutes().size()), maxVisitesParSource);
    for (const auto &visite : places.toutes())
        QVERIFY(places.retirer(visite->liaison.get()));
    QVERIFY(places.toutes().isEmpty());

    // One place of the flood's address again, then every other one taken:
    // one address holds its whole share, the others one less or two.
    const QString pleine = QStringLiteral("192.0.2.2");
    QVERIFY(arrivee(flot));
    for (int i = 0; i < maxVisitesParSource; ++i)
        QVERIFY(arrivee(pleine));
    for (int i = 0; places.toutes().size() < maxVisites; ++i)
        QVERIFY(arrivee(QStringLiteral("198.51.100.%1").arg(i / (maxVisitesParSource - 1))));
    const Remplacement remplacement = places.placePour(QStringLiteral("203.0.113.1"));
    QCOMPARE(QString::fromLatin1(remplacement.motif), QStringLiteral("full"));
    QVERIFY(remplacement.visite);
    QCOMPARE(remplacement.visite->source, pleine);
}

void TestVisitesLentes::sources_data()
{
    QTest::addColumn<QString>("une");
    QTest::addColumn<QString>("autre");
    QTest::addColumn<bool>("memeSource");
    QTest::newRow("IPv4, one address each") << "192.0.2.1" << "192.0.2.2" << false;
    QTest::newRow("IPv6, one /64") << "2001:db8:1:2::1" << "2001:db8:1:2:ffff:eeee:dddd:cccc" << true;
    QTest::newRow("IPv6, two /64") << "2001:db8:1:2::1" << "2001:db8:1:3::1" << false;
    QTest::newRow("IPv6 loopback and an IPv4 one") << "::1" << "127.0.0.1" << false;
}

// A host of IPv6 picks its address in its /64: the places count per /64.
void TestVisitesLentes::sources()
{
    QFETCH(QString, une);
    QFETCH(QString, autre);
    QFETCH(bool, memeSource);
    QCOMPARE(sourceDe(une) == sourceDe(autre), memeSource);
}

void TestVisitesLentes::sondesSousLeFlot_data()
{
    QTest::addColumn<int>("adresses");
    QTest::addColumn<int>("parAdresse");
    QTest::addColumn<QString>("motif");  // the refusals that the flood must have caused
    // The operators' flood: the probes come from its address.
    QTest::newRow("64 from the probes' address") << 1 << 64 << QStringLiteral("address-full");
    // More addresses than the places allow for their share each.
    QTest::newRow("16 from each of 13 addresses") << 13 << 16 << QStringLiteral("full");
}

void TestVisitesLentes::sondesSousLeFlot()
{
    QFETCH(int, adresses);
    QFETCH(int, parAdresse);
    QFETCH(QString, motif);
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;

    VisitesLentes flot(port, adressesBouclage(adresses), parAdresse);
    const int total = adresses * parAdresse;
    // Every place taken: connections are being cut.
    QVERIFY(QTest::qWaitFor([&] { return flot.coupees() >= total / 2; }, 15000));
    constexpr int sondes = 20;
    int repondues = 0;
    qint64 plusLente = 0;
    for (int i = 0; i < sondes; ++i) {
        qint64 duree = 0;
        if (sonder(port, &duree) == 200)
            ++repondues;
        plusLente = std::max(plusLente, duree);
    }
    qInfo("%d of %d probes answered 200 during the flood (the slowest in %lld ms); %d slow connections cut",
          repondues, sondes, plusLente, flot.coupees());
    QCOMPARE(repondues, sondes);
    QVERIFY(refusSurveillance(port, motif.toLatin1().constData()) > 0);
    QVERIFY(serveur.arreter());
}

// Silent connections from seven addresses, fewer than each one's share, then
// a flood from another: none of the first is cut before its deadline, since
// the flood only ever takes the places of its own.
void TestVisitesLentes::uneAdresseNePrendPasTout()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;

    const QList<QHostAddress> sept = adressesBouclage(9).mid(2);
    VisitesLentes temoins(port, sept, 7, VisitesLentes::Allure::Muettes);
    const int nombreTemoins = int(sept.size()) * 7;
    QVERIFY(QTest::qWaitFor([&] { return temoins.connectees() + temoins.coupees() == nombreTemoins; }, 15000));
    VisitesLentes flot(port, {QHostAddress(QStringLiteral("127.0.0.2"))}, 100);
    QVERIFY(QTest::qWaitFor([&] { return temoins.coupees() == nombreTemoins; }, 15000));
    qInfo("%d of %d silent connections from other addresses cut at their deadline; %d from the flood cut meanwhile",
          temoins.expirees(), nombreTemoins, flot.coupees());
    QCOMPARE(temoins.expirees(), nombreTemoins);
    QVERIFY(refusSurveillance(port, "address-full") > 0);
    QCOMPARE(refusSurveillance(port, "full"), 0.0);
    QVERIFY(serveur.arreter());
}

// Under a limit of 128 descriptors the endpoint holds a few dozen
// connections: a flood from one address, each connection replacing the
// oldest, makes several times that many replacements. Each gave its
// connection's place back, so probes are still answered.
void TestVisitesLentes::remplacementsSansFuite()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    serveur.enveloppe = QStringList{prlimit, QStringLiteral("--nofile=128:128"), QStringLiteral("--")};
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;

    VisitesLentes flot(port, {QHostAddress(QStringLiteral("127.0.0.2"))}, 2 * maxVisitesParSource);
    QVERIFY(QTest::qWaitFor([&] { return refusSurveillance(port, "address-full") >= 400; }, 60000));
    qint64 duree = 0;
    for (int i = 0; i < 5; ++i)
        QCOMPARE(sonder(port, &duree), 200);
    QVERIFY(serveur.arreter());
}

// Two servers on one PostgreSQL behind HAProxy, slow connections hammering
// their monitor ports from HAProxy's own address and others: HAProxy's checks
// are answered, both servers stay in service and new clients keep coming in.
void TestVisitesLentes::haproxyGardeLesServeurs()
{
    if (programmeHaproxy().isEmpty())
        QSKIP("needs haproxy: the haproxy program is not installed (Debian package haproxy)");
    PostgresPrive postgres;
    const QString manque = postgres.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    const QStringList options{QStringLiteral("--proxy-from"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--new-accounts-per-minute"), QStringLiteral("60000"),
                              QStringLiteral("--monitor-port"), QStringLiteral("0")};
    ProcessusServeur premier(postgres.url()), second(postgres.url());
    QVERIFY2(premier.demarrer(options), qPrintable(premier.journal()));
    QVERIFY2(second.demarrer(options), qPrintable(second.journal()));
    QTemporaryDir dossier;
    ProcessusLie processusHaproxy;
    const quint16 portFrontal = demarrerHaproxy(processusHaproxy, dossier.path(), {premier.port, second.port},
                                                {premier.portSurveillance, second.portSurveillance});
    QVERIFY2(portFrontal != 0, processusHaproxy.readAll().constData());

    const auto chez = [&](const QString &compte) { return serveurCreateur(premier, second, compte); };
    int numero = 0;
    std::vector<std::unique_ptr<ClientProtocole>> clients;
    // A new client through HAProxy; the server that took it (0: refused,
    // its connection closed when no server is in service).
    const auto entrer = [&] {
        const QString compte = QStringLiteral("E0%1").arg(++numero, 10, 16, QLatin1Char('0')).toUpper();
        clients.push_back(std::make_unique<ClientProtocole>());
        ClientProtocole &client = *clients.back();
        if (!client.connecter(portFrontal))
            return 0;
        client.envoyer(identifiants(compte, cleA));
        (void)QTest::qWaitFor([&] { return !client.reponses.isEmpty() || !client.estConnecte(); }, 10000);
        return client.reponses.value(0) == QLatin1String("n:") + compte ? chez(compte) : 0;
    };
    // Both take clients once HAProxy's checks passed.
    QVERIFY(QTest::qWaitFor([&] { return entrer() == 2; }, 15000));
    QVERIFY(QTest::qWaitFor([&] { return entrer() == 1; }, 15000));

    // The operators' flood on each monitor port, from HAProxy's address,
    // and a share from each of eight others.
    const QList<QHostAddress> autres = adressesBouclage(9).mid(1);
    VisitesLentes flotPremier(premier.portSurveillance, {QHostAddress(QHostAddress::LocalHost)}, 64);
    VisitesLentes flotSecond(second.portSurveillance, {QHostAddress(QHostAddress::LocalHost)}, 64);
    VisitesLentes autresPremier(premier.portSurveillance, autres, 8);
    VisitesLentes autresSecond(second.portSurveillance, autres, 8);
    QVERIFY(QTest::qWaitFor([&] { return flotPremier.coupees() >= 32 && flotSecond.coupees() >= 32; }, 15000));

    // Four a second: the shipped frontend refuses more than 60 new connections
    // in 10 s from one address. Forty take ten seconds, five times what
    // HAProxy needs to put a server whose checks fail out of service.
    constexpr int entrees = 40;
    int parServeur[3] = {0, 0, 0};
    QElapsedTimer chrono;
    chrono.start();
    for (int i = 0; i < entrees; ++i) {
        const qint64 prochaine = chrono.elapsed() + 250;
        ++parServeur[entrer()];
        (void)QTest::qWaitFor([&] { return chrono.elapsed() >= prochaine; });
    }
    const QByteArray journalHaproxy = processusHaproxy.readAll();
    qInfo("during the flood (%d slow connections cut): %d of %d logins through HAProxy, %d on the first server, "
          "%d on the second",
          flotPremier.coupees() + flotSecond.coupees() + autresPremier.coupees() + autresSecond.coupees(),
          entrees - parServeur[0], entrees, parServeur[1], parServeur[2]);
    QVERIFY2(!journalHaproxy.contains(" is DOWN"), journalHaproxy.constData());
    QCOMPARE(parServeur[0], 0);
    // leastconn: the clients stay connected, so they alternate while both are in service.
    QVERIFY(parServeur[1] >= entrees / 4 && parServeur[2] >= entrees / 4);

    processusHaproxy.terminate();
    processusHaproxy.waitForFinished(30000);
    clients.clear();
    QVERIFY(premier.arreter());
    QVERIFY(second.arreter());
}

QTEST_GUILESS_MAIN(TestVisitesLentes)
#include "tst_visiteslentes.moc"
