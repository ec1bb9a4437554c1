// The server's bounds on key checks, watched through its gauge of pending
// checks: how many one address may have pending for an account, and the place
// a check gives back when its client hung up before its turn. The accounts'
// records are made slow to derive on purpose, so that the checks are still
// pending while the test looks at them.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include "server/banque/empreinte.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

namespace {

const QString occupe = QStringLiteral("i:Too many keys are being checked, please try again in a few seconds");
const QString mauvaiseCle = QStringLiteral("99999888887777766666");

// The gauge of key checks queued or running, read from the endpoint for
// operators; -1 without an answer.
double verificationsEnCours(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return -1;
    socket.write("GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n");
    QByteArray recu;
    QElapsedTimer chrono;
    chrono.start();
    while (socket.state() == QAbstractSocket::ConnectedState && !chrono.hasExpired(10000)) {
        socket.waitForReadyRead(100);
        recu += socket.readAll();
    }
    recu += socket.readAll();
    const QRegularExpression ligne(QStringLiteral("^qovi_key_checks_pending (\\S+)$"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch trouvee = ligne.match(QString::fromUtf8(recu));
    return trouvee.hasMatch() ? trouvee.captured(1).toDouble() : -1;
}

// A record whose derivation takes seconds of this machine's CPU: the same
// form as the server's own, with many more iterations, and a key that none matches.
QString empreinteLente()
{
    const QString sel = QString::fromLatin1(QByteArray(16, 's').toBase64());
    const QString derivee = QString::fromLatin1(QByteArray(32, 'd').toBase64());
    const auto empreinte = [&](qint64 iterations) {
        return QStringLiteral("pbkdf2-sha256$%1$%2$%3").arg(iterations).arg(sel, derivee);
    };
    constexpr qint64 essai = 100000;
    QElapsedTimer chrono;
    chrono.start();
    (void)verifierCle(mauvaiseCle, empreinte(essai));
    const qint64 ms = qMax<qint64>(1, chrono.elapsed());
    // About 2 s, far longer than anything the test does while they run.
    return empreinte(qMin<qint64>(essai * 2000 / ms, 2000000000));
}

} // namespace

class TestIdentification : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void verificationsParPaire_data();
    void verificationsParPaire();
    void clientPartiAvantSonTour();
    void placesRenduesAuDepart();

private:
    bool creerCompteLent(const QString &compte);
    bool occuperPuisCouper(const QString &prefixe);
    std::vector<std::unique_ptr<ClientProtocole>> lents;
    std::unique_ptr<ClientProtocole> demander(int source, const QString &compte, const QString &cle);

    std::unique_ptr<BaseDeTest> base;
    std::unique_ptr<ProcessusServeur> serveur;
};

void TestIdentification::init()
{
    base = std::make_unique<BaseDeTest>(QStringLiteral("sqlite"));
    QVERIFY(base->estPrete());
    serveur = std::make_unique<ProcessusServeur>(base->url);
    QVERIFY2(serveur->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("1"), QStringLiteral("--monitor-port"),
                                QStringLiteral("0")}),
             qPrintable(serveur->journal()));
}

void TestIdentification::cleanup()
{
    lents.clear();
    fermerBancServeur(base, serveur);
}

bool TestIdentification::creerCompteLent(const QString &compte)
{
    return base->executer({QStringLiteral("INSERT INTO accounts VALUES ('%1', '%2', 0, '2026-01-01T00:00:00Z')")
                               .arg(compte, empreinteLente())});
}

// Connects from 127.0.0.SOURCE and sends the credentials.
std::unique_ptr<ClientProtocole> TestIdentification::demander(int source, const QString &compte, const QString &cle)
{
    auto client = std::make_unique<ClientProtocole>();
    if (!client->connecterDepuis(QHostAddress(QStringLiteral("127.0.0.%1").arg(source)), serveur->port))
        return nullptr;
    client->envoyer(identifiants(compte, cle));
    return client;
}

void TestIdentification::verificationsParPaire_data()
{
    // sources: the loopback address (127.0.0.N) of each login for one account.
    QTest::addColumn<QList<int>>("sources");
    QTest::addColumn<int>("admises");

    QTest::newRow("two from one address") << QList<int>{1, 1} << 2;
    QTest::newRow("a third from the same address") << QList<int>{1, 1, 1} << 2;
    QTest::newRow("a third from another address") << QList<int>{1, 1, 2} << 3;
    QTest::newRow("a fifth for the account") << QList<int>{1, 1, 2, 2, 3} << 4;
}

// Logins sent at once for an account whose checks outlast the test: those
// within the bounds are pending, the others refused unchecked.
void TestIdentification::verificationsParPaire()
{
    QFETCH(QList<int>, sources);
    QFETCH(int, admises);

    const QString compte = QStringLiteral("5A0000000001");
    QVERIFY(creerCompteLent(compte));
    std::vector<std::unique_ptr<ClientProtocole>> clients;
    for (int source : sources) {
        clients.push_back(demander(source, compte, mauvaiseCle));
        QVERIFY(clients.back());
    }
    const int refusees = sources.size() - admises;
    const auto nombreOccupes = [&] {
        return int(std::count_if(clients.cbegin(), clients.cend(),
                                 [](const auto &client) { return client->reponses.value(0) == occupe; }));
    };
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return nombreOccupes() == refusees && verificationsEnCours(serveur->portSurveillance) == admises;
                 },
                 30000),
             qPrintable(QStringLiteral("%1 refused, %2 pending")
                            .arg(nombreOccupes())
                            .arg(verificationsEnCours(serveur->portSurveillance))));
    for (const auto &client : clients) {
        QVERIFY(client->reponses.isEmpty() || client->reponses.value(0) == occupe);
        // The checks not yet started are dropped with their clients.
        client->socket.abort();
    }
}

// Every worker is held by a slow check; two logins for another account queue
// behind them and their client hangs up. Once the workers are free, the two
// give their places back: the account's owner logs in from the same address.
// Every worker busy with a slow wrong key (two per account and address:
// accounts enough to hold them all), then two logins of the owner queued
// behind them and cut by their clients. The slow ones are kept open.
bool TestIdentification::occuperPuisCouper(const QString &prefixe)
{
    ClientProtocole proprietaire;
    if (!identifierClient(proprietaire, serveur->port, compteA, cleA, QLatin1String("n:") + compteA))
        return false;
    proprietaire.socket.abort();
    const int fils = QThread::idealThreadCount();
    for (int i = 0; i < fils; ++i) {
        const QString compte = prefixe + QStringLiteral("%1").arg(i / 2, 10, 10, QLatin1Char('0'));
        if (i % 2 == 0 && !creerCompteLent(compte))
            return false;
        lents.push_back(demander(1, compte, mauvaiseCle));
        if (!lents.back())
            return false;
    }
    const quint16 port = serveur->portSurveillance;
    if (!QTest::qWaitFor([&] { return verificationsEnCours(port) == fils; }, 30000))
        return false;
    ClientProtocole partis[2];
    for (ClientProtocole &client : partis) {
        if (!client.connecter(serveur->port))
            return false;
        client.envoyer(identifiants(compteA, cleA));
    }
    const bool enAttente = QTest::qWaitFor([&] { return verificationsEnCours(port) == fils + 2; }, 30000);
    for (ClientProtocole &client : partis)
        client.socket.abort();
    return enAttente;
}

void TestIdentification::clientPartiAvantSonTour()
{
    QVERIFY(occuperPuisCouper(QStringLiteral("5B")));
    const quint16 port = serveur->portSurveillance;

    QVERIFY2(QTest::qWaitFor([&] { return verificationsEnCours(port) == 0; }, 60000),
             qPrintable(QStringLiteral("%1 key checks still pending").arg(verificationsEnCours(port))));
    ClientProtocole proprietaire;
    QVERIFY(identifierClient(proprietaire, serveur->port, compteA, cleA, QStringLiteral("m:0")));
}

// The same queue behind slow checks: the two logins whose client hung up give
// their places back at once, not at their turn, so that the owner's next try
// from that address is checked rather than told "too many keys", while the
// slow checks still hold every worker.
void TestIdentification::placesRenduesAuDepart()
{
    QVERIFY(occuperPuisCouper(QStringLiteral("5C")));
    const quint16 port = serveur->portSurveillance;
    const int fils = QThread::idealThreadCount();
    const auto lentsFinis = [&] { return serveur->journal().contains(QLatin1String("refused wrong-key")); };
    QVERIFY(QTest::qWaitFor([&] { return lentsFinis() || verificationsEnCours(port) == fils; }, 30000));
    QVERIFY2(!lentsFinis(), "the places came back only once the workers were free");

    ClientProtocole retour;
    QVERIFY(retour.connecter(serveur->port));
    QCOMPARE(retour.demander(identifiants(compteA, cleA), 60000), QStringLiteral("m:0"));
}

QTEST_MAIN(TestIdentification)
#include "tst_identification.moc"
