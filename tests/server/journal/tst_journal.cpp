// The server's log as an administrator reads it: one line per event with the
// client's address in one place, levels, systemd's journal priorities, the
// shipped fail2ban filter run on the lines that the real server writes, and a
// flood of strangers that cannot grow it beyond its bound.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "serveurdetest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

const QHostAddress adresseClient(QStringLiteral("127.0.0.2"));

// Prints the socket's error text before returning false, because the QVERIFY at each call site
// only reports the expression that failed.
bool connecterDepuisClient(ClientProtocole &client, quint16 port)
{
    if (client.connecterDepuis(adresseClient, port))
        return true;
    qWarning() << "cannot connect from" << adresseClient << client.socket.errorString();
    return false;
}

// The README's bound on what strangers make the server log, a second.
constexpr qint64 octetsEtrangersParSeconde = 8000;

// Strangers as fast as they come, each from an address of its own (10.x.y.z,
// named by a PROXY header: the server trusts 127.0.0.1 as a proxy), each
// doing one thing that is logged when nothing bounds it: nothing at all, a
// malformed request, malformed credentials, a transfer before logging in,
// half a frame; and now and then a wrong key for an account, whose check it
// gives two seconds (its answer comes later and later).
class FouleEtrangere : public QObject
{
public:
    // The vector holds one unique_ptr per place, so each socket keeps a stable address that the
    // lambdas can capture as a raw pointer. Any reply from the server aborts the connection at
    // once, so no stranger waits for its answer.
    FouleEtrangere(quint16 port, int places, const QString &compte)
        : port(port)
        , compte(compte)
    {
        for (int i = 0; i < places; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = sockets.back().get();
            connect(socket, &QTcpSocket::connected, this, [this, socket] { envoyer(*socket); });
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->abort(); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                ++faites;
                // The reopen is queued through the event loop so that the socket is not aborted
                // and reconnected from inside its own disconnected signal.
                QMetaObject::invokeMethod(this, [this, socket] { ouvrir(*socket); }, Qt::QueuedConnection);
            });
        }
    }

    // Disconnecting this first stops the aborts below from counting strangers or queuing
    // reconnects while the object is being destroyed.
    ~FouleEtrangere() override
    {
        for (const auto &socket : sockets) {
            socket->disconnect(this);
            socket->abort();
        }
    }

    void commencer()
    {
        for (const auto &socket : sockets)
            ouvrir(*socket);
    }

    // Counts finished strangers, one per disconnect; the test polls it to pace the flood.
    int faites = 0;

private:
    // Each opening takes the next value of the shared counter, so a reused socket always plays a
    // new stranger with a new address.
    void ouvrir(QTcpSocket &socket)
    {
        socket.abort();
        socket.setProperty("rang", rang++);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void envoyer(QTcpSocket &socket)
    {
        const int i = socket.property("rang").toInt();
        const QString adresse = QStringLiteral("10.%1.%2.%3").arg(i / 62500 % 250).arg(i / 250 % 250).arg(1 + i % 250);
        // A PROXY v1 header naming the stranger; its source port is 1024 + i%60000, which keeps it
        // between 1024 and 61023.
        QByteArray octets = QStringLiteral("PROXY TCP4 %1 127.0.0.1 %2 50885\r\n").arg(adresse).arg(1024 + i % 60000).toLatin1();
        // Every case except the bare "hello" is sent through this helper, which appends the suffix
        // before scrambling and framing.
        const auto trame = [](const QString &texte) { return construireTrame(brouiller(texte + QLatin1String(":vers101"))); };
        // Ranks cycle through six behaviours. Rank%6 = 0 sends the header alone, 1 an unsuffixed
        // request, 2 malformed credentials, 3 a transfer before login, and 4 the first five bytes
        // of a frame. The rest send the header alone, except for rank%48 = 5 (so 5, 53, 101…).
        switch (i % 6) {
        case 0:
            break;
        case 1:
            octets += construireTrame(brouiller(QStringLiteral("hello")));
            break;
        case 2:
            octets += trame(QStringLiteral("c:xyz:abc"));
            break;
        case 3:
            octets += trame(QStringLiteral("v:%1:%1:5:%2").arg(compte, cleA));
            break;
        case 4:
            octets += trame(QStringLiteral("c:%1:%2").arg(compte, cleA)).left(5);
            break;
        default:
            if (i % 48 == 5) {
                // The key is "9" followed by the rank padded to 19 digits (rank 5 gives 9 then
                // eighteen zeros then 5), so no two attempts repeat. This socket stays open until
                // the answer arrives or two seconds pass.
                socket.write(octets + trame(identifiants(compte, QStringLiteral("9%1").arg(i, 19, 10, QLatin1Char('0')))));
                QTimer::singleShot(2000, &socket, [&socket] { socket.abort(); });
                return;
            }
            break;
        }
        // Every other stranger writes its bytes and half-closes at once, so the server sees the
        // end of the stream right behind them.
        socket.write(octets);
        socket.disconnectFromHost();
    }

    quint16 port;
    QString compte;
    // Shared by all sockets and never reset, so ranks keep growing for as long as the flood runs.
    int rang = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refusEtEvenements();
    void niveaux();
    void journald_data();
    void journald();
    void filtreFail2ban();
    void fouleBornee();

private:
    // Two accounts from adresseClient, A with a wrong key sent for it once.
    void preparerComptes(ClientProtocole &clientA, ClientProtocole &clientB);
    // Stops the server as an administrator would; its whole log.
    QString arreter();

    // Both are rebuilt for each test; arreter, niveaux and journald reset serveur early, so it may
    // already be null at cleanup.
    std::unique_ptr<BaseDeTest> base;
    std::unique_ptr<ProcessusServeur> serveur;
};

void TestJournal::init()
{
    base = std::make_unique<BaseDeTest>(QStringLiteral("sqlite"));
    serveur = std::make_unique<ProcessusServeur>(base->url);
}

void TestJournal::cleanup()
{
    fermerBancServeur(base, serveur);
}

// The log is read only after the stop so that it holds the final lines, such as "stopping". An
// empty string marks an unclean stop, so callers test isEmpty before using the text.
QString TestJournal::arreter()
{
    const bool arrete = serveur->arreter();
    const QString journal = serveur->journal();
    serveur.reset();
    if (!arrete)
        qWarning().noquote() << "the server did not stop cleanly:\n" << journal;
    return arrete ? journal : QString();
}

// A first login with a new key creates the account, answered "n:" plus its id. The longer timeout
// lets the wrong-key refusal arrive late. QVERIFY here only leaves this helper, so callers must
// check QTest::currentTestFailed.
void TestJournal::preparerComptes(ClientProtocole &clientA, ClientProtocole &clientB)
{
    QVERIFY(connecterDepuisClient(clientA, serveur->port));
    QCOMPARE(clientA.demander(identifiants(compteA, cleA)), QLatin1String("n:") + compteA);
    QVERIFY(connecterDepuisClient(clientB, serveur->port));
    QCOMPARE(clientB.demander(identifiants(compteB, cleB)), QLatin1String("n:") + compteB);
    ClientProtocole devin;
    QVERIFY(connecterDepuisClient(devin, serveur->port));
    QCOMPARE(devin.demander(identifiants(compteA, cleC), 60000), QStringLiteral("a:"));
}

// Every refusal names its reason, the client's address and the account in the
// same places; a credit and a transfer too; never a key.
void TestJournal::refusEtEvenements()
{
    // Each limit is set low so that one client can trip it. A one-second idle timeout closes muet;
    // two creations a minute refuse the third account; eight per address are overrun by foule; two
    // per account refuse troisiemeA.
    QVERIFY2(serveur->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("1"),
                                QStringLiteral("--new-accounts-per-minute"), QStringLiteral("2"),
                                QStringLiteral("--max-connections-per-address"), QStringLiteral("8"),
                                QStringLiteral("--max-connections-per-account"), QStringLiteral("2")}),
             qPrintable(serveur->journal()));
    ClientProtocole clientA, clientB;
    preparerComptes(clientA, clientB);
    if (QTest::currentTestFailed())
        return;

    const QString inconnu = QStringLiteral("C0FFEE0000FF");
    // In order, these provoke unknown-recipient, insufficient-balance (the balance is still 0),
    // foreign-transfer (B's key on A's transfer) and malformed-transfer (amount "abc").
    QCOMPARE(clientA.demander(virement(compteA, inconnu, 5, cleA)).left(2), QStringLiteral("i:"));
    QCOMPARE(clientA.demander(virement(compteA, compteB, 5, cleA)).left(2), QStringLiteral("i:"));
    QCOMPARE(clientA.demander(virement(compteA, compteB, 5, cleB)).left(2), QStringLiteral("i:"));
    QCOMPARE(clientA.demander(QStringLiteral("v:%1:%2:abc:%3").arg(compteA, compteB, cleA)).left(2),
             QStringLiteral("i:"));
    clientB.socket.disconnectFromHost();
    QVERIFY(clientB.attendreFermeture());
    // The server notices B's departure asynchronously, so the transfer is retried for up to 15 s
    // until it is refused with "e:" plus B's id, which logs offline-recipient.
    QTRY_COMPARE_WITH_TIMEOUT(clientA.demander(virement(compteA, compteB, 5, cleA)), QLatin1String("e:") + compteB,
                              15000);

    // Each of these clients triggers exactly one refusal from the expected list, in the order
    // sent.
    ClientProtocole malforme, requeteNue, muet, deTrop, troisiemeCompte, avant;
    QVERIFY(connecterDepuisClient(malforme, serveur->port));
    QCOMPARE(malforme.demander(QStringLiteral("c:xyz:abc")), QStringLiteral("a:"));
    QVERIFY(connecterDepuisClient(requeteNue, serveur->port));
    requeteNue.envoyerTexte(QStringLiteral("hello"));
    QVERIFY(requeteNue.attendreFermeture());
    QVERIFY(connecterDepuisClient(avant, serveur->port));
    QCOMPARE(avant.demander(virement(compteA, compteB, 5, cleA)).left(2), QStringLiteral("i:"));
    QVERIFY(connecterDepuisClient(muet, serveur->port));
    QVERIFY(muet.attendreFermeture());
    QVERIFY(connecterDepuisClient(troisiemeCompte, serveur->port));
    // compteA and compteB already used this minute's two creations, so the third account is
    // refused.
    QCOMPARE(troisiemeCompte.demander(identifiants(compteC, cleC)).left(2), QStringLiteral("i:"));
    ClientProtocole secondeA, troisiemeA;
    QVERIFY(connecterDepuisClient(secondeA, serveur->port));
    QCOMPARE(secondeA.demander(identifiants(compteA, cleA)), QStringLiteral("m:0"));
    QVERIFY(connecterDepuisClient(troisiemeA, serveur->port));
    // clientA and secondeA already hold A's two connections, so this third one is refused.
    QCOMPARE(troisiemeA.demander(identifiants(compteA, cleA)).left(2), QStringLiteral("i:"));
    ClientProtocole foule[8];
    for (ClientProtocole &client : foule)
        QVERIFY(connecterDepuisClient(client, serveur->port));
    // These connections succeed at the TCP level even when refused, so the test waits on the log
    // line rather than on a reply.
    QTRY_VERIFY_WITH_TIMEOUT(serveur->journal().contains(QLatin1String("refused address-connections")), 15000);

    // Money: a credit from the command line, then a transfer.
    ClientProtocole retourB;
    // B comes back online so that the transfer below is not refused as offline-recipient; this
    // login uses connecter, not adresseClient.
    QVERIFY(retourB.connecter(serveur->port));
    QCOMPARE(retourB.demander(identifiants(compteB, cleB)), QStringLiteral("m:0"));
    // The command logs to its own stderr; A held 0, so a credit of 10 leaves 10, and the transfer
    // of 4 then succeeds.
    const ResultatCommande credit = lancerCommande(
        {QStringLiteral("--database"), base->url, QStringLiteral("credit"), compteA, QStringLiteral("10")});
    QCOMPARE(credit.code, 0);
    QVERIFY2(credit.erreurs.contains(QStringLiteral(" info credit from local account %1 amount 10 balance 10").arg(compteA)),
             qPrintable(credit.erreurs));
    QCOMPARE(clientA.demander(virement(compteA, compteB, 4, cleA)), QStringLiteral("s:%1:4").arg(compteB));

    const QString client = adresseClient.toString();
    // The wrong-key counts come from preparerComptes' single guess with cleC, made from the same
    // address.
    const QStringList attendues{
        QStringLiteral("created from %1 account %2").arg(client, compteA),
        QStringLiteral("authenticated from %1 account %2").arg(client, compteA),
        QStringLiteral("refused wrong-key from %1 account %2 (1 recent for the account, 1 from the address)")
            .arg(client, compteA),
        QStringLiteral("refused unknown-recipient from %1 account %2 (to %3)").arg(client, compteA, inconnu),
        QStringLiteral("refused insufficient-balance from %1 account %2 (amount 5 to %3)").arg(client, compteA, compteB),
        QStringLiteral("refused foreign-transfer from %1 account %2").arg(client, compteA),
        QStringLiteral("refused malformed-transfer from %1 account %2").arg(client, compteA),
        QStringLiteral("refused offline-recipient from %1 account %2 (to %3)").arg(client, compteA, compteB),
        QStringLiteral("refused malformed-credentials from %1 account -").arg(client),
        QStringLiteral("refused malformed-request from %1 account -").arg(client),
        QStringLiteral("refused not-authenticated from %1 account -").arg(client),
        QStringLiteral("refused idle-timeout from %1 account -").arg(client),
        QStringLiteral("refused account-creations from %1 account %2").arg(client, compteC),
        QStringLiteral("refused account-connections from %1 account %2").arg(client, compteA),
        QStringLiteral("refused address-connections from %1 account -").arg(client),
        QStringLiteral("transfer from %1 account %2 amount 4 to %3").arg(client, compteA, compteB),
    };
    // The transfer is the last event provoked, so the test waits for its line before reading the
    // whole log once.
    QVERIFY(serveur->journalContient(attendues.last()));
    const QString journal = serveur->journal();
    for (const QString &attendue : attendues)
        QVERIFY2(journal.contains(attendue), qPrintable(attendue + QLatin1String("\nnot in:\n") + journal));
    for (const QString &cle : {cleA, cleB, cleC})
        QVERIFY(!journal.contains(cle));
    // Outside systemd's journal, each line begins with the time and the level.
    const QRegularExpression forme(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} (info|warning) \\S"));
    const QStringList lignes = journal.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &ligne : lignes)
        QVERIFY2(forme.match(ligne).hasMatch(), qPrintable(ligne));
}

// Below the level asked for, events are not logged.
void TestJournal::niveaux()
{
    // Malformed credentials are logged at info, which is below warning, so even the refusal leaves
    // nothing and the log must be empty.
    QVERIFY2(serveur->demarrer({QStringLiteral("--log-level"), QStringLiteral("warning")}),
             qPrintable(serveur->journal()));
    ClientProtocole malforme;
    QVERIFY(malforme.connecter(serveur->port));
    QCOMPARE(malforme.demander(QStringLiteral("c:xyz:abc")), QStringLiteral("a:"));
    QVERIFY(serveur->arreter());
    QCOMPARE(serveur->journal(), QString());
    serveur.reset();

    const ResultatCommande faux = lancerCommande({QStringLiteral("--log-level"), QStringLiteral("loud")});
    // 64 is the sysexits usage error, and the message lists the accepted levels.
    QCOMPARE(faux.code, 64);
    QVERIFY2(faux.erreurs.contains(QLatin1String("--log-level needs error, warning, notice, info or debug")),
             qPrintable(faux.erreurs));
}

void TestJournal::journald_data()
{
    QTest::addColumn<bool>("fluxDuJournal");
    QTest::newRow("stderr is the journal's stream") << true;
    QTest::newRow("inherited from a parent whose stderr was the journal") << false;
}

// JOURNAL_STREAM names the journal's stream by device and inode: only when it
// is stderr do lines carry the journal's priorities instead of the time.
void TestJournal::journald()
{
    QFETCH(bool, fluxDuJournal);
    QTemporaryDir dossier;
    const QString fichier = dossier.filePath(QStringLiteral("stderr"));
    // The file must exist before stat can give its device and inode.
    QFile(fichier).open(QIODevice::WriteOnly);
    struct stat etat = {};
    QCOMPARE(::stat(QFile::encodeName(fichier).constData(), &etat), 0);
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    environnement.insert(QStringLiteral("JOURNAL_STREAM"),
                         QStringLiteral("%1:%2").arg(qulonglong(etat.st_dev)).arg(qulonglong(etat.st_ino) + (fluxDuJournal ? 0 : 1)));
    serveur->processus.setProcessEnvironment(environnement);
    // The server's stderr is the stat'ed file, so in the first row JOURNAL_STREAM matches it.
    serveur->processus.setStandardErrorFile(fichier);
    QVERIFY(serveur->demarrer());
    ClientProtocole malforme;
    QVERIFY(malforme.connecter(serveur->port));
    QCOMPARE(malforme.demander(QStringLiteral("c:xyz:abc")), QStringLiteral("a:"));
    QVERIFY(serveur->arreter());
    serveur.reset();
    // A failure to start is an error for the journal.
    QProcess echec;
    echec.setProcessEnvironment(environnement);
    // Append places the start failure after the server's own lines, which is why the checks below
    // use endsWith.
    echec.setStandardErrorFile(fichier, QIODevice::Append);
    echec.start(qEnvironmentVariable("QOVI_SERVER"), {QStringLiteral("--bogus")});
    QVERIFY(echec.waitForFinished(60000));
    QCOMPARE(echec.exitCode(), 64);

    QFile journal(fichier);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QString texte = QString::fromLocal8Bit(journal.readAll());
    const QString refus = QStringLiteral("#1 refused malformed-credentials from 127.0.0.1 account -\n");
    if (fluxDuJournal) {
        // <6> and <3> are syslog's info and error priorities, written in place of the timestamp
        // and level.
        QVERIFY2(texte.contains(QLatin1String("<6>") + refus), qPrintable(texte));
        QVERIFY2(texte.contains(QLatin1String("<6>stopping\n")), qPrintable(texte));
        // No time of day may appear when priorities are used.
        QVERIFY2(!texte.contains(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d"))), qPrintable(texte));
        QVERIFY2(texte.endsWith(QLatin1String("\n<3>qovi-server: Unknown option 'bogus' (see --help)\n")),
                 qPrintable(texte));
    } else {
        QVERIFY2(!texte.contains(QLatin1String("<6>")), qPrintable(texte));
        QVERIFY2(texte.contains(QLatin1String(" info ") + refus), qPrintable(texte));
        QVERIFY2(texte.endsWith(QLatin1String("\nqovi-server: Unknown option 'bogus' (see --help)\n")),
                 qPrintable(texte));
    }
}

// The shipped filter matches the wrong keys that the real server logs, with
// their address, and nothing else; a line that counts others left out of the
// log too.
void TestJournal::filtreFail2ban()
{
    const QString regex = QStandardPaths::findExecutable(QStringLiteral("fail2ban-regex"));
    if (regex.isEmpty())
        QSKIP("needs fail2ban: fail2ban-regex is not installed");
    // A 30-second idle timeout keeps the guessing connections open through the loop, and port 0
    // for monitoring lets the server choose one, read back from portSurveillance.
    QVERIFY2(serveur->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("30"), QStringLiteral("--monitor-port"),
                                QStringLiteral("0")}),
             qPrintable(serveur->journal()));
    ClientProtocole clientA, clientB;
    preparerComptes(clientA, clientB);
    ClientProtocole deuxieme;
    QVERIFY(deuxieme.connecter(serveur->port));
    QCOMPARE(deuxieme.demander(identifiants(compteB, cleA), 60000), QStringLiteral("a:"));

    // Wrong keys from one address, each until the server has counted it
    // (checked, or refused unchecked), until the log has left some out and
    // says so in the address's next line.
    const auto comptees = [&] {
        // An attempt counts once it has been checked as a wrong key or refused as busy, so the sum
        // of the two counters grows by one per attempt.
        const auto mesures = scruter(serveur->portSurveillance);
        return mesures.value(QStringLiteral("qovi_refusals_total{reason=\"wrong-key\"}"))
               + mesures.value(QStringLiteral("qovi_refusals_total{reason=\"busy\"}"));
    };
    const QRegularExpression taisues(
        QStringLiteral("refused wrong-key from 127\\.0\\.0\\.3 .*more from the address not logged since its last such line\\)$"),
        QRegularExpression::MultilineOption);
    // Kept alive in the vector so that every guessing connection stays open until the server
    // stops.
    std::vector<std::unique_ptr<ClientProtocole>> devins;
    // Guesses are made one at a time until the address's line reports suppressed guesses, with at
    // most 100 tries.
    for (int i = 0; !serveur->journal().contains(taisues); ++i) {
        QVERIFY2(i < 100, qPrintable(serveur->journal()));
        const double avant = comptees();
        devins.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(devins.back()->connecterDepuis(QHostAddress(QStringLiteral("127.0.0.3")), serveur->port));
        devins.back()->envoyer(identifiants(compteB, QStringLiteral("9%1").arg(i, 19, 10, QLatin1Char('0'))));
        QVERIFY(QTest::qWaitFor([&] { return comptees() > avant; }, 30000));
    }
    const QString texte = arreter();
    QVERIFY(!texte.isEmpty());

    QTemporaryDir dossier;
    const QString fichier = dossier.filePath(QStringLiteral("qovi-server.log"));
    QFile journal(fichier);
    QVERIFY(journal.open(QIODevice::WriteOnly));
    journal.write(texte.toLocal8Bit());
    journal.close();
    const QString filtre = qEnvironmentVariable("QOVI_SOURCE_DIR")
                           + QStringLiteral("/packaging/fail2ban/filter.d/qovi-server.conf");
    QProcess processus;
    processus.start(regex, {QStringLiteral("--print-all-matched"), fichier, filtre});
    QVERIFY(processus.waitForFinished(120000));
    const QString sortie = QString::fromLocal8Bit(processus.readAllStandardOutput());
    QCOMPARE(processus.exitCode(), 0);
    // Every line must be read, none ignored, and exactly the wrong-key lines matched, including
    // the line with the count of suppressed guesses.
    const int lignes = texte.count(QLatin1Char('\n'));
    const int cles = texte.count(QLatin1String(" refused wrong-key from "));
    QVERIFY2(sortie.contains(QStringLiteral("Lines: %1 lines, 0 ignored, %2 matched").arg(lignes).arg(cles)),
             qPrintable(sortie));
    QVERIFY2(sortie.contains(QLatin1String("127.0.0.2")) && sortie.contains(QLatin1String("127.0.0.1"))
                 && sortie.contains(QLatin1String("127.0.0.3")) && sortie.contains(QLatin1String("more from the address")),
             qPrintable(sortie));
}

// A flood of strangers from thousands of addresses grows the log by no more
// than its bound, which says what it left out; an owner's login and transfer
// meanwhile are logged as ever, and wrong keys still leave lines that fail2ban reads.
void TestJournal::fouleBornee()
{
    QVERIFY2(serveur->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("1"), QStringLiteral("--proxy-from"),
                                QStringLiteral("127.0.0.1")}),
             qPrintable(serveur->journal()));
    ClientProtocole clientA, clientB;
    QVERIFY(connecterDepuisClient(clientA, serveur->port));
    QCOMPARE(clientA.demander(identifiants(compteA, cleA)), QLatin1String("n:") + compteA);
    QVERIFY(connecterDepuisClient(clientB, serveur->port));
    QCOMPARE(clientB.demander(identifiants(compteB, cleB)), QLatin1String("n:") + compteB);
    // A's session is dropped so that the owner's login later in the flood is A's only connection,
    // while clientB stays on to receive the transfer.
    clientA.socket.abort();
    QVERIFY(crediter(*base, compteA, 100));

    // Only what the flood adds is measured against the bound.
    const qint64 avant = serveur->journal().toLocal8Bit().size();
    QElapsedTimer chrono;
    chrono.start();
    FouleEtrangere foule(serveur->port, 32, compteA);
    foule.commencer();
    // Enough that, unbounded, its lines would be several times the bound.
    const int connexions = 3000;
    // The owner logs in and transfers halfway through the flood, with long timeouts for a busy
    // server.
    QVERIFY(QTest::qWaitFor([&] { return foule.faites >= connexions / 2; }, 120000));
    ClientProtocole proprietaire;
    QVERIFY(connecterDepuisClient(proprietaire, serveur->port));
    QCOMPARE(proprietaire.demander(identifiants(compteA, cleA), 30000), QStringLiteral("m:100"));
    QCOMPARE(proprietaire.demander(virement(compteA, compteB, 5, cleA), 30000), QStringLiteral("s:%1:5").arg(compteB));
    QVERIFY(QTest::qWaitFor([&] { return foule.faites >= connexions; }, 120000));
    // Rounded up: for example, 12,400 ms gives 13 s, for a bound of 8000 × 14 = 112,000 bytes.
    const qint64 secondes = (chrono.elapsed() + 999) / 1000;
    const qint64 octets = serveur->journal().toLocal8Bit().size() - avant;
    qInfo().noquote() << QStringLiteral("%1 strangers in %2 s: %3 bytes of log, %4 a second")
                             .arg(foule.faites)
                             .arg(secondes)
                             .arg(octets)
                             .arg(octets / secondes);
    // Each full second and the one under way.
    QVERIFY2(octets <= octetsEtrangersParSeconde * (secondes + 1), qPrintable(serveur->journal().right(4000)));
    // Strangers average fewer than 25 bytes of log each; for 3000 strangers that is under 75,000
    // bytes.
    QVERIFY(qint64(foule.faites) * 100 > 4 * octets);

    const QString client = adresseClient.toString();
    const QString journal = serveur->journal();
    QVERIFY(journal.contains(QStringLiteral("authenticated from %1 account %2\n").arg(client, compteA)));
    QVERIFY(journal.contains(QStringLiteral("transfer from %1 account %2 amount 5 to %3\n").arg(client, compteA, compteB)));
    // The flood's wrong keys still leave lines with their 10.x address, for fail2ban.
    QVERIFY(journal.contains(QRegularExpression(QStringLiteral("refused wrong-key from 10\\.\\S+ account %1 \\(").arg(compteA))));
    QVERIFY(journal.contains(QRegularExpression(QStringLiteral(" warning left out \\d+ lines of clients not logged in over "))));
}

// Sockets and timers need an event loop but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
