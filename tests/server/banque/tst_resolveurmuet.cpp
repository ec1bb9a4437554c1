// A server whose PostgreSQL address names a host by a name that its resolver
// never answers (glibc would wait 10 s for each lookup), beside a host given
// by its address: the server's loop answers at once whatever the lookups do,
// and start-up and recovery keep to the per-host deadline. The server runs in
// a mount namespace of its own, where /etc/resolv.conf names a loopback
// address whose port 53 reads every query and answers none.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "postgresprive.h"
#include "serveurdetest.h"

#include "server/banque/postgres.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

namespace {

// Not in /etc/hosts, under a top-level domain that is never delegated: only DNS could answer.
const QString nomMuet = QStringLiteral("base-muette.qovi.test");

// The time a host may take, lookup included, and what the machine's load may add to it.
constexpr int delaiHoteMs = delaiConnexionPostgresS * 1000;
constexpr int margeMs = 5000;

// Every client connection of the cluster cut, but the one that asks.
const QString coupureClients = QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity"
                                              " WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");

QString virementDeAVersB(int montant)
{
    return QStringLiteral("v:%1:%2:%3:%4").arg(compteA, compteB).arg(montant).arg(cleA);
}

// A resolver that reads every query and answers none, and a resolv.conf that names it.
class ResolveurMuet
{
public:
    // Empty once it listens and a process can be given it; else why not, as a QSKIP message begins.
    QString preparer()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root: a resolver listens on port 53 and resolv.conf is bind-mounted");
        const QHostAddress adresse(QStringLiteral("127.53.%1.%2")
                                       .arg(QRandomGenerator::global()->bounded(1, 255))
                                       .arg(QRandomGenerator::global()->bounded(1, 255)));
        if (!socket.bind(adresse, 53))
            return QStringLiteral("needs a loopback address's port 53: ") + socket.errorString();
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) {
                socket.receiveDatagram(512);
                ++requetes;
            }
        });
        QFile fichier(dossier.filePath(QStringLiteral("resolv.conf")));
        if (!dossier.isValid() || !fichier.open(QIODevice::WriteOnly)
            || fichier.write(QByteArray("nameserver ") + adresse.toString().toLatin1() + '\n') < 0)
            return QStringLiteral("needs a temporary folder for resolv.conf");
        fichier.close();
        QProcess essai;
        essai.setProcessChannelMode(QProcess::MergedChannels);
        essai.start(QStringLiteral("unshare"), enveloppe() + QStringList{QStringLiteral("true")});
        if (!essai.waitForFinished(30000) || essai.exitStatus() != QProcess::NormalExit || essai.exitCode() != 0)
            return QStringLiteral("needs a mount namespace (unshare -m, mount --bind): ")
                   + QString::fromLocal8Bit(essai.readAll()).simplified();
        return QString();
    }

    // unshare's arguments: the program that follows runs with this resolver.
    QStringList enveloppe() const
    {
        return {QStringLiteral("-m"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\""), QStringLiteral("sh"),
                dossier.filePath(QStringLiteral("resolv.conf"))};
    }

    // The queries read so far: proof that the server asked it.
    int requetes = 0;

private:
    QTemporaryDir dossier;
    QUdpSocket socket;
};

// How long a request that needs no database waits for its answer: a login in
// a version this server does not speak, on a connection of its own.
qint64 attenteSansBase(quint16 port)
{
    QElapsedTimer attente;
    attente.start();
    ClientProtocole client;
    if (!client.connecter(port))
        return -1;
    client.envoyerTexte(identifiants(compteC, cleC) + QLatin1String(":vers100"));
    if (!client.reponse(0, 30000).startsWith(QLatin1String("i:This server speaks protocol version 101")))
        return -1;
    return attente.elapsed();
}

} // namespace

class TestResolveurMuet : public QObject
{
    Q_OBJECT

private slots:
    void nomSansReponse();
};

// The name first, then the database's own address: the name costs start-up
// one deadline at most; while PostgreSQL is down, every reconnection round
// looks the name up again, and the loop still answers at once; once it is
// back, the server serves again within one wait between rounds and one
// deadline. Its connections cut, it reconnects on the address at once: the
// name that never answered goes last.
void TestResolveurMuet::nomSansReponse()
{
    ResolveurMuet resolveur;
    QString manque = resolveur.preparer();
    PostgresPrive postgres;
    if (manque.isEmpty())
        manque = postgres.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    QString url = postgres.url();
    const QString hotes = QStringLiteral("@%1:%2,127.0.0.1:").arg(nomMuet).arg(postgres.numeroPort());
    url.replace(QStringLiteral("@127.0.0.1:"), hotes);
    ProcessusServeur serveur(url);
    serveur.enveloppe = QStringList{QStringLiteral("unshare")} + resolveur.enveloppe();

    QElapsedTimer demarrage;
    demarrage.start();
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    qInfo("started in %lld ms with a name that its resolver never answers", demarrage.elapsed());
    QVERIFY2(demarrage.elapsed() < delaiHoteMs + margeMs, qPrintable(serveur.journal()));
    QVERIFY(QTest::qWaitFor([&] { return resolveur.requetes > 0; }, 10000));
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediterSur(postgres.url(), compteA, 100));
    QCOMPARE(a.demander(virementDeAVersB(1)), QStringLiteral("s:%1:1").arg(compteB));

    // Each round of reconnection tries the address, refused, then the name:
    // over several rounds, the loop never waits for a lookup.
    QVERIFY2(postgres.arreter(), qPrintable(postgres.sortie));
    QVERIFY(a.demander(virementDeAVersB(1)).startsWith(QLatin1String("i:")));
    const int requetesAvant = resolveur.requetes;
    QElapsedTimer panne;
    panne.start();
    qint64 plusLongue = 0;
    while (panne.elapsed() < 2 * delaiHoteMs + 2000) {
        const qint64 attente = attenteSansBase(serveur.port);
        QVERIFY2(attente >= 0, qPrintable(serveur.journal()));
        plusLongue = qMax(plusLongue, attente);
        QTest::qWait(100);
    }
    qInfo("longest wait for an answer that needs no database while the name was looked up: %lld ms", plusLongue);
    QVERIFY2(plusLongue < 1000, qPrintable(QString::number(plusLongue)));
    QVERIFY2(resolveur.requetes > requetesAvant, "the name was looked up again meanwhile");

    QVERIFY2(postgres.demarrer(), qPrintable(postgres.sortie));
    QElapsedTimer retour;
    retour.start();
    QString reponse;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     reponse = a.demander(virementDeAVersB(1), 30000);
                     return reponse.startsWith(QLatin1String("s:"));
                 },
                 60000),
             qPrintable(reponse + QLatin1Char('\n') + serveur.journal()));
    qInfo("first transfer confirmed %lld ms after PostgreSQL was back", retour.elapsed());
    // At most the longest wait between two rounds (5 s), then the address at once.
    QVERIFY2(retour.elapsed() < 5000 + delaiHoteMs + margeMs, qPrintable(serveur.journal()));
    QVERIFY(QTest::qWaitFor([&] { return obtenir(serveur.portSurveillance, "/health").code == 200; }, 30000));

    QCOMPARE(interroger(postgres.url(), coupureClients), QVariant(true));
    QElapsedTimer coupure;
    coupure.start();
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     reponse = a.demander(virementDeAVersB(1), 30000);
                     return reponse.startsWith(QLatin1String("s:"));
                 },
                 60000),
             qPrintable(reponse + QLatin1Char('\n') + serveur.journal()));
    QVERIFY(QTest::qWaitFor([&] { return obtenir(serveur.portSurveillance, "/health").code == 200; }, 30000));
    qInfo("served and heard again %lld ms after its connections were cut", coupure.elapsed());
    // Less than the name's deadline: the probe's (2 s) or the listening connection's (3 s).
    QVERIFY2(coupure.elapsed() < 2000, qPrintable(serveur.journal()));
    QVERIFY2(serveur.arreter(), qPrintable(serveur.journal()));
}

QTEST_GUILESS_MAIN(TestResolveurMuet)
#include "tst_resolveurmuet.moc"
