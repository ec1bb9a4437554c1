// Wrong keys for one account spread over several servers on one PostgreSQL
// database, from many addresses: the keys checked for the account stay at
// the service's rate (6 a second, 6 at once), not at that rate per server.
// The guesses come faster than that to every server; each waits for its
// answer, so that every guess is either checked (the servers log it) or
// refused unchecked ("i:").

#include "clientprotocole.h"
#include "serveurdetest.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

const QString victime = QStringLiteral("BADBAD000042");
const QString cleFausse = QStringLiteral("99999888887777766666");
constexpr int nombreDevinettes = 600;

// Guessers' addresses, which never logged in: 127.20.0.1 onwards, on loopback.
QHostAddress adresseDevineur(int i)
{
    return QHostAddress(QStringLiteral("127.20.%1.%2").arg(i / 250 % 4).arg(1 + i % 250));
}

bool estOccupe(const QString &reponse)
{
    return reponse.startsWith(QLatin1String("i:Too many keys are being checked"));
}

} // namespace

class TestDevinettesReparties : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void rythmeDuService_data();
    void rythmeDuService();

private:
    int verifiees();

    std::unique_ptr<BaseDeTest> base;
    std::vector<std::unique_ptr<ProcessusServeur>> serveurs;
    std::vector<std::unique_ptr<ClientProtocole>> devinettes;
};

void TestDevinettesReparties::initTestCase()
{
    // This process holds hundreds of connections itself.
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
        limite.rlim_cur = limite.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limite);
    }
}

void TestDevinettesReparties::cleanup()
{
    devinettes.clear();
    const bool arretes = arreterServeurs(serveurs);
    base.reset();
    QVERIFY2(arretes, "the servers stop cleanly on SIGTERM");
}

// The victim's keys that the servers checked, as their logs say: each in a
// line of its own, or among those a summary says were left out of the log.
int TestDevinettesReparties::verifiees()
{
    const QRegularExpression ligne(
        QStringLiteral("refused wrong-key from 127\\.20\\.\\S+ account %1 ").arg(victime));
    const QRegularExpression taisues(QStringLiteral(" left out \\d+ lines of clients not logged in over .* (\\d+) wrong-key"));
    int nombre = 0;
    for (auto &serveur : serveurs) {
        const QString journal = serveur->journal();
        nombre += journal.count(ligne);
        auto bilans = taisues.globalMatch(journal);
        while (bilans.hasNext())
            nombre += bilans.next().captured(1).toInt();
    }
    return nombre;
}

void TestDevinettesReparties::rythmeDuService_data()
{
    QTest::addColumn<int>("nombreServeurs");
    QTest::newRow("two servers") << 2;
    QTest::newRow("three servers") << 3;
}

void TestDevinettesReparties::rythmeDuService()
{
    QFETCH(int, nombreServeurs);
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    base = std::make_unique<BaseDeTest>(QStringLiteral("postgresql"));
    QVERIFY(base->estPrete());
    for (int i = 0; i < nombreServeurs; ++i) {
        serveurs.push_back(std::make_unique<ProcessusServeur>(base->url));
        QVERIFY2(serveurs.back()->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("60")}),
                 qPrintable(serveurs.back()->journal()));
    }
    ClientProtocole proprietaire;
    QVERIFY(identifierClient(proprietaire, serveurs[0]->port, victime, cleA, QLatin1String("n:") + victime));
    // Each server has counted the others at a heartbeat.
    const QString compte = QStringLiteral("servers on the database: %1,").arg(nombreServeurs);
    for (auto &serveur : serveurs)
        QVERIFY2(serveur->journalContient(compte), qPrintable(serveur->journal()));

    // One guess every tick, from the next address to the next server: far
    // more than the account's rate on each of them.
    QTimer minuterie;
    connect(&minuterie, &QTimer::timeout, this, [&] {
        const int i = int(devinettes.size());
        auto client = std::make_unique<ClientProtocole>();
        if (i == nombreDevinettes
            || !client->connecterDepuis(adresseDevineur(i), serveurs[size_t(i % nombreServeurs)]->port)) {
            minuterie.stop();
            return;
        }
        client->envoyer(identifiants(victime, cleFausse));
        devinettes.push_back(std::move(client));
    });
    QElapsedTimer fenetre;
    fenetre.start();
    minuterie.start(5);
    QVERIFY(QTest::qWaitFor([&] { return !minuterie.isActive(); }, 120000));
    QCOMPARE(int(devinettes.size()), nombreDevinettes);

    // Every guess is settled: refused at once, or checked and logged (its
    // "a:" comes later, slowed down on purpose).
    int occupees = 0;
    const auto reglees = [&] {
        occupees = 0;
        for (const auto &client : devinettes)
            occupees += !client->reponses.isEmpty() && estOccupe(client->reponses.first()) ? 1 : 0;
        return occupees + verifiees() >= nombreDevinettes;
    };
    QVERIFY2(QTest::qWaitFor(reglees, 60000),
             qPrintable(QStringLiteral("%1 refused, %2 checked").arg(occupees).arg(verifiees())));
    const qint64 dureeMs = fenetre.elapsed();
    const int cles = verifiees();
    QCOMPARE(occupees + cles, nombreDevinettes);
    qInfo().noquote() << QStringLiteral("%1 servers: %2 keys checked in %3 s (%4 a second); %5 refused unchecked")
                             .arg(nombreServeurs)
                             .arg(cles)
                             .arg(dureeMs / 1000.0, 0, 'f', 1)
                             .arg(cles * 1000.0 / dureeMs, 0, 'f', 1)
                             .arg(occupees);

    // Every check began within the window: at most 6 at once, then 6 a
    // second for the service, with a second's worth of slack. A bound per
    // server would give twice as many with two servers.
    const qint64 borne = 6 + 6 * dureeMs / 1000 + 6;
    QVERIFY2(cles <= borne,
             qPrintable(QStringLiteral("%1 checked in %2 ms, bound %3").arg(cles).arg(dureeMs).arg(borne)));
    QVERIFY2(cles >= 6, qPrintable(QString::number(cles)));

    // A server that stops leaves its share to the others at their next heartbeat.
    const QString moins = QStringLiteral("servers on the database: %1,").arg(nombreServeurs - 1);
    std::vector<int> avant;
    for (auto &serveur : serveurs)
        avant.push_back(serveur->journal().count(moins));
    const auto parti = std::move(serveurs.back());
    serveurs.pop_back();
    QVERIFY2(parti->arreter(), qPrintable(parti->journal()));
    for (size_t i = 0; i < serveurs.size(); ++i) {
        QVERIFY2(QTest::qWaitFor([&] { return serveurs[i]->journal().count(moins) > avant[i]; }, 15000),
                 qPrintable(serveurs[i]->journal()));
    }
}

QTEST_GUILESS_MAIN(TestDevinettesReparties)
#include "tst_devinettesreparties.moc"
