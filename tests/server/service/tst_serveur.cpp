// The server program against a client built on the shared codec and frames:
// accounts, keys, transfers, refusals, bad input, time-outs and the admin
// commands, on SQLite and (when available) PostgreSQL.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include "server/protocole/connexionclient.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// A notice the client can show: "i:" and a sentence without a colon.
bool estAvis(const QString &reponse)
{
    // True for "i:" followed by a non-empty sentence whose only colon is the prefix's: "i:Try
    // later" passes, "i:" fails on length, "i:a:b" fails on the colon count. The busy notice below
    // passes too.
    return reponse.startsWith(QLatin1String("i:")) && reponse.size() > 2 && reponse.count(QLatin1Char(':')) == 1;
}

// Loopback addresses other than 127.0.0.1, one per client, as if each came from another machine.
QHostAddress adresseBouclage(int i)
{
    return QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250));
}

QString compteNumero(int i)
{
    // "FEED" plus the index in base 10, zero-padded to eight digits: i = 7 gives "FEED00000007",
    // twelve upper-case characters. That is the same length as the other twelve-character account
    // names in these tests, so each index is a distinct, well-formed account.
    return QStringLiteral("FEED%1").arg(i, 8, 10, QLatin1Char('0'));
}

using Foule = std::vector<std::unique_ptr<ClientProtocole>>;

int nombreRepondus(const Foule &foule)
{
    // Counts clients that received at least one answer of any kind, whether an acceptance, a
    // refusal or a notice.
    return int(std::count_if(foule.cbegin(), foule.cend(), [](const auto &client) { return !client->reponses.isEmpty(); }));
}

// The wrong keys answered as such ("a:"), not those refused unchecked ("i:").
int nombreRefusees(const Foule &foule)
{
    // value(0) gives an empty string for a client with no answer yet, so unanswered clients never
    // count here.
    return int(std::count_if(foule.cbegin(), foule.cend(),
                             [](const auto &client) { return client->reponses.value(0) == QLatin1String("a:"); }));
}

// Compared verbatim with answers in several tests. Any change to the server's wording has to be
// matched here.
const QString occupe = QStringLiteral("i:Too many keys are being checked, please try again in a few seconds");

} // namespace

// Each slot drives a real server process through ClientProtocole connections and the admin
// command, then reads the database to check balances, counts and log lines.
class TestServeur : public QObject
{
    Q_OBJECT

private slots:
    // Qt runs every test function once for each row that lignesBases adds here.
    void initTestCase_data() { lignesBases(); }
    // Called before every test function and data row, so each one starts with its own database and
    // server.
    void init();
    // Called after every test function, even a failed one, to check money is conserved and to tear
    // the bench down.
    void cleanup();

    void nouveauCompteEtCompteConnu();
    void mauvaiseCle_data();
    void mauvaiseCle();
    void identificationsSimultanees();
    void proprietaireJamaisEnferme();
    void devinettesRalenties_data();
    void devinettesRalenties();
    void devinettesPartagees();
    void reussiteNePardonnePas();
    void proprietaireDerriereLaMemeAdresse();
    void fermetureLibereAussitot();
    void devinettesSansCompteurs();
    void creationsLimitees();
    void creationsPartagees();
    void identificationPendantCreations();
    void virementPendantIdentifications();
    void requetesDansLOrdre();
    void identifiantsMalformes_data();
    void identifiantsMalformes();
    void requetesRejetees_data();
    void requetesRejetees();
    void virement();
    void virementRefuse_data();
    void virementRefuse();
    void virementAvantIdentification();
    void plafond();
    void tramesMalformees_data();
    void tramesMalformees();
    void inactivite();
    void administration();

private:
    // Wraps identifierClient with this server's port, so the expected first answer is checked on a
    // fresh login.
    bool identifier(ClientProtocole &client, const QString &compte, const QString &cle, const QString &attendu);
    // Runs the admin program against the same database URL the server uses, so its credits are
    // seen by the running server.
    ResultatCommande admin(const QStringList &arguments);
    // Reads one account's balance as a number through the test database, bypassing the server.
    qint64 solde(const QString &compte);
    bool connecterAilleurs(ClientProtocole &client, int i);

    // Owned by the test, filled by ouvrirBancServeur in init and released by fermerBancServeur in
    // cleanup. cleanup checks it for null and readiness before use.
    std::unique_ptr<BaseDeTest> base;
    std::unique_ptr<ProcessusServeur> serveur;
};

void TestServeur::init()
{
    // Fills both base and serveur. Tests that restart the server with other options stop this one
    // first.
    ouvrirBancServeur(base, serveur);
}

void TestServeur::cleanup()
{
    // Whatever happened, no money was made or lost.
    if (base && base->estPrete() && !QTest::currentTestFailed())
        QCOMPARE(base->sommeSoldes(), base->sommeCredits());
    // Stops the server and drops the database after the conservation check.
    fermerBancServeur(base, serveur);
}

bool TestServeur::connecterAilleurs(ClientProtocole &client, int i)
{
    // On success the client's socket is bound to the chosen loopback source before connecting.
    if (client.connecterDepuis(adresseBouclage(i), serveur->port))
        return true;
    // Logs the source address and the socket's error before returning false, so the caller's
    // QVERIFY failure has context.
    qWarning() << "cannot connect from" << adresseBouclage(i) << client.socket.errorString();
    return false;
}

bool TestServeur::identifier(ClientProtocole &client, const QString &compte, const QString &cle,
                             const QString &attendu)
{
    return identifierClient(client, serveur->port, compte, cle, attendu);
}

ResultatCommande TestServeur::admin(const QStringList &arguments)
{
    // "--database" and the URL go first, so each admin call only supplies the subcommand and its
    // arguments.
    return lancerCommande(QStringList{QStringLiteral("--database"), base->url} + arguments);
}

qint64 TestServeur::solde(const QString &compte)
{
    // The account is pasted into the SQL text. Callers pass only the test's fixed account names.
    return base->nombre(QStringLiteral("SELECT balance FROM accounts WHERE account = '%1'").arg(compte));
}

void TestServeur::nouveauCompteEtCompteConnu()
{
    // The first login with unknown credentials creates the account and answers "n:" followed by
    // its name.
    ClientProtocole premier;
    QVERIFY(identifier(premier, compteA, cleA, QLatin1String("n:") + compteA));
    ClientProtocole second;
    // A second session on the same account while the first is open is accepted, answering "m:" and
    // the balance.
    QVERIFY(identifier(second, compteA, cleA, QStringLiteral("m:0")));
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("1500")}).code, 0);
    ClientProtocole troisieme;
    // After the admin credit, a new login reports the new balance of 1500.
    QVERIFY(identifier(troisieme, compteA, cleA, QStringLiteral("m:1500")));
    QVERIFY(premier.estConnecte() && second.estConnecte());

    // The key is kept only as a salted hash, and never logged.
    const QVariantList empreintes = base->lire(QStringLiteral("SELECT key_hash FROM accounts"));
    // One row, since all three logins used the same account.
    QCOMPARE(empreintes.size(), 1);
    QVERIFY(!empreintes[0].toString().contains(cleA));
    // The stored value is tagged with its derivation scheme, "pbkdf2-sha256" followed by "$".
    QVERIFY(empreintes[0].toString().startsWith(QLatin1String("pbkdf2-sha256$")));
    // The account name does appear in the server's log; the next check shows the key does not.
    QVERIFY(serveur->journal().contains(compteA));
    QVERIFY(!serveur->journal().contains(cleA));
}

void TestServeur::mauvaiseCle_data()
{
    // Chooses whether the rightful login during the delay comes from the guesser's own address or
    // from 127.0.0.1.
    QTest::addColumn<bool>("memeAdresse");
    QTest::newRow("right key from another address") << false;
    QTest::newRow("right key from the guesser's address") << true;
}

void TestServeur::mauvaiseCle()
{
    QFETCH(bool, memeAdresse);
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));

    ClientProtocole intrus;
    QVERIFY(connecterAilleurs(intrus, 0));
    QElapsedTimer duree;
    duree.start();
    // envoyer does not wait for an answer, so the owner's login can be timed against the pending
    // refusal.
    intrus.envoyer(identifiants(compteA, cleB));
    QVERIFY(serveur->journalContient(QStringLiteral("refused wrong-key from %1 account %2")
                                         .arg(adresseBouclage(0).toString(), compteA)));

    // The right key is accepted while the wrong one waits for its answer.
    ClientProtocole pendantDelai;
    if (memeAdresse)
        QVERIFY(connecterAilleurs(pendantDelai, 0));
    else
        QVERIFY(pendantDelai.connecter(serveur->port));
    QCOMPARE(pendantDelai.demander(identifiants(compteA, cleA)), QStringLiteral("m:0"));

    // The refusal arrives only after the right key was accepted, so the wrong key's delay did not
    // block other logins.
    QCOMPARE(intrus.reponse(), QStringLiteral("a:"));
    // 900 ms rather than a full second leaves room for timer slack around the first wrong key's
    // delay.
    QVERIFY2(duree.elapsed() >= 900, "a wrong key is answered after a delay");
    // A refused key ends its connection; the server closes it after answering.
    QVERIFY(intrus.attendreFermeture());
    // The refusal touched neither the owner's open session nor the one opened during the delay.
    QVERIFY(proprietaire.estConnecte() && pendantDelai.estConnecte());
}

void TestServeur::identificationsSimultanees()
{
    // A new account from three connections at once: one creates it, the others find it.
    ClientProtocole memes[3];
    for (ClientProtocole &client : memes) {
        QVERIFY(client.connecter(serveur->port));
        client.envoyer(identifiants(compteC, cleC));
    }
    QStringList reponses;
    for (ClientProtocole &client : memes)
        reponses << client.reponse();
    // Sorting removes arrival order: "m:0" sorts before "n:", so the creating connection's answer
    // comes last.
    reponses.sort();
    QCOMPARE(reponses, QStringList({QStringLiteral("m:0"), QStringLiteral("m:0"), QLatin1String("n:") + compteC}));

    // Wrong keys sent at once: each is checked and counted, or refused
    // unchecked beyond the few checked at once; none is let through.
    const QString cles[] = {cleA, cleB, QStringLiteral("99999888887777766666")};
    ClientProtocole intrus[3];
    for (int i = 0; i < 3; ++i) {
        QVERIFY(intrus[i].connecter(serveur->port));
        intrus[i].envoyer(identifiants(compteC, cles[i]));
    }
    int refusees = 0;
    for (ClientProtocole &client : intrus) {
        // Waits up to 60 s for the first answer, since checked wrong keys are answered only after
        // a delay.
        const QString reponse = client.reponse(0, 60000);
        // Each answer is either a checked refusal or the busy notice; anything else, acceptance
        // included, fails.
        QVERIFY2(reponse == QLatin1String("a:") || reponse == occupe, qPrintable(reponse));
        refusees += reponse == QLatin1String("a:") ? 1 : 0;
        // Both outcomes end with the server closing the connection.
        QVERIFY(client.attendreFermeture());
    }
    // At least two of the three must be really checked, so at most one may be turned away as busy.
    QVERIFY(refusees >= 2);
    QCOMPARE(serveur->journal().count(QStringLiteral("refused wrong-key from 127.0.0.1 account %1").arg(compteC)),
             refusees);
    for (ClientProtocole &client : memes)
        QVERIFY(client.estConnecte());
    // And the right key from the same address is still accepted.
    ClientProtocole plusTard;
    QVERIFY(plusTard.connecter(serveur->port));
    // The 60 s limit leaves room for any delay this address's earlier wrong keys may add.
    QCOMPARE(plusTard.demander(identifiants(compteC, cleC), 60000), QStringLiteral("m:0"));
}

void TestServeur::proprietaireJamaisEnferme()
{
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    // A balance of 70 lets each later "m:70" prove the owner reached the right account.
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("70")}).code, 0);

    // Wrong keys for A keep coming from another address, a few of them
    // dropped as soon as sent; the owner logs in again and again meanwhile.
    Foule intrus;
    // Numbers every guess so each key differs: the first is "00000000000000000001", twenty digits.
    int essais = 0;
    // Drops guessers whose connection is gone, whether answered and closed or aborted, then
    // refills to eight. It returns false if a connection cannot be made.
    const auto relancer = [&] {
        intrus.erase(std::remove_if(intrus.begin(), intrus.end(), [](const auto &client) { return !client->estConnecte(); }),
                     intrus.end());
        while (intrus.size() < 8) {
            intrus.push_back(std::make_unique<ClientProtocole>());
            if (!connecterAilleurs(*intrus.back(), 0))
                return false;
            intrus.back()->envoyer(identifiants(compteA, QStringLiteral("%1").arg(++essais, 20, 10, QLatin1Char('0'))));
            // Guesses 4, 8, 12 and so on hang up right after sending, so the server also sees
            // abandoned checks.
            if (essais % 4 == 0)
                intrus.back()->socket.abort();
        }
        return true;
    };
    // Five rounds, each refilling the guessers first and then logging the owner in.
    for (int fois = 0; fois < 5; ++fois) {
        QVERIFY(relancer());
        ClientProtocole session;
        QVERIFY(identifier(session, compteA, cleA, QStringLiteral("m:70")));
        // Guessers still connected with no answer yet are still waiting. If at least one is left
        // when the owner is in, the owner overtook them instead of queuing.
        const int enAttente = int(std::count_if(intrus.cbegin(), intrus.cend(), [](const auto &client) {
            return client->estConnecte() && client->reponses.isEmpty();
        }));
        QVERIFY2(enAttente > 0, "the owner does not wait behind the wrong keys");
    }
    QVERIFY(serveur->journalContient(
        QStringLiteral("refused wrong-key from %1 account %2").arg(adresseBouclage(0).toString(), compteA)));
    QVERIFY(proprietaire.estConnecte());
    // The refused guesses left the balance untouched.
    QCOMPARE(solde(compteA), 70);
}

void TestServeur::devinettesRalenties_data()
{
    QTest::addColumn<int>("adresses");
    QTest::newRow("from one address") << 1;
    QTest::newRow("from 200 addresses") << 200;
}

void TestServeur::devinettesRalenties()
{
    QFETCH(int, adresses);
    // The neighbour uses index 0, which in both rows is an address the first guess also uses.
    ClientProtocole proprietaire, voisin;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    // B shares its address with the guesser, as behind one router.
    QVERIFY(connecterAilleurs(voisin, 0));
    // B is created from that shared address before any guess is sent.
    QCOMPARE(voisin.demander(identifiants(compteB, cleB)), QLatin1String("n:") + compteB);

    // 200 wrong keys for A at once: the answers are spread out over time, so
    // that waiting for them makes guessing slow.
    const int nombre = 200;
    // Holds every guesser, so no connection closes before the counts are read.
    Foule intrus;
    QElapsedTimer duree;
    duree.start();
    for (int i = 0; i < nombre; ++i) {
        intrus.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(connecterAilleurs(*intrus.back(), i % adresses));
        // Key i is i zero-padded to twenty digits, so all 200 keys differ.
        intrus.back()->envoyer(identifiants(compteA, QStringLiteral("%1").arg(i, 20, 10, QLatin1Char('0'))));
    }
    // Waits only for what is left of the first second since the guesses began, clamped at zero.
    // The wait returns true if five checked refusals arrive within that time.
    const bool rapides = QTest::qWaitFor([&] { return nombreRefusees(intrus) >= 5; }, int(qMax<qint64>(0, 1000 - duree.elapsed())));
    // Fails if five or more wrong keys were already refused within the first second.
    QVERIFY2(!rapides, qPrintable(QStringLiteral("%1 wrong keys answered within a second").arg(nombreRefusees(intrus))));
    // Whatever the number of addresses, only a few of them are checked at
    // all: the others are refused at once, unchecked.
    QTRY_COMPARE_WITH_TIMEOUT(nombreRepondus(intrus) - nombreRefusees(intrus) >= nombre / 2, true, 30000);
    // Counts every checked refusal the server logged. The busy refusals write no such line, as
    // identificationsSimultanees shows.
    const int verifiees = serveur->journal().count(QStringLiteral("refused wrong-key"));
    // Allows six checks at once plus six per started second: after 4.5 s, 4500 / 1000 is 4, so the
    // bound is 6 + 6 × 5 = 36.
    QVERIFY2(verifiees <= 6 + 6 * (duree.elapsed() / 1000 + 1), qPrintable(QString::number(verifiees)));

    // The owner is let in all the same, and B from the guesser's address.
    ClientProtocole session, sessionVoisin;
    QVERIFY(session.connecter(serveur->port));
    QCOMPARE(session.demander(identifiants(compteA, cleA), 5000), QStringLiteral("m:0"));
    QVERIFY(connecterAilleurs(sessionVoisin, 0));
    // B logs in from the guessers' shared address with up to two minutes to spare, and must still
    // be accepted.
    QCOMPARE(sessionVoisin.demander(identifiants(compteB, cleB), 120000), QStringLiteral("m:0"));
    // Fewer than half the guesses were answered as checked refusals; the rest were turned away
    // unchecked.
    QVERIFY(nombreRefusees(intrus) < nombre / 2);
}

// The owner's right key from the guesser's own address does not wipe out
// that address's wrong keys: the next guess weighs as much as before.
void TestServeur::reussiteNePardonnePas()
{
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    const auto deviner = [&](int rang) {
        ClientProtocole intrus;
        return connecterAilleurs(intrus, 0)
               && intrus.demander(identifiants(compteA, QStringLiteral("%1").arg(rang, 20, 10, QLatin1Char('0'))),
                                  60000)
                      == QLatin1String("a:");
    };
    QVERIFY(deviner(1));
    ClientProtocole session;
    QVERIFY(connecterAilleurs(session, 0));
    // The right key from the guesser's own address, between the two guesses.
    QCOMPARE(session.demander(identifiants(compteA, cleA)), QStringLiteral("m:0"));
    QVERIFY(deviner(2));
    // The counts in the second refusal read 2 for the account and 2 for the address, so the
    // success reset neither.
    QVERIFY2(serveur->journal().contains(QStringLiteral("refused wrong-key from %1 account %2 (2 recent for the "
                                                         "account, 2 from the address)")
                                             .arg(adresseBouclage(0).toString(), compteA)),
             qPrintable(serveur->journal()));
}

// Behind one shared address (a NAT, a proxy without the PROXY protocol),
// wrong keys for A keep coming while its owner logs in from the same
// address: each try is let in within seconds, never queued behind them.
void TestServeur::proprietaireDerriereLaMemeAdresse()
{
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    const QString devinette = QStringLiteral("refused wrong-key from %1").arg(adresseBouclage(1).toString());
    const auto devinettes = [&] { return serveur->journal().count(devinette); };
    Foule intrus;
    int essais = 0;
    QTimer cadence;
    connect(&cadence, &QTimer::timeout, this, [&] {
        intrus.push_back(std::make_unique<ClientProtocole>());
        if (connecterAilleurs(*intrus.back(), 1))
            intrus.back()->envoyer(identifiants(compteA, QStringLiteral("%1").arg(++essais, 20, 10, QLatin1Char('0'))));
    });
    // Three guesses a second: under the rate of an address the account logged in from.
    cadence.start(300);
    // The slowest login in milliseconds, including every retry after a busy notice.
    qint64 plusLong = 0;
    // Six logins, each waiting for at least one new checked guess first.
    for (int fois = 0; fois < 6; ++fois) {
        // Each login comes after at least one more guess was checked and refused.
        const int avant = devinettes();
        QVERIFY(QTest::qWaitFor([&] { return devinettes() > avant; }, 30000));
        // The owner does what the refusal asks: tries again once a check has ended.
        QElapsedTimer montre;
        montre.start();
        QString reponse;
        // Retries for up to 15 s, each time from a new connection from 127.0.1.2.
        while (montre.elapsed() < 15000) {
            ClientProtocole session;
            QVERIFY(connecterAilleurs(session, 1));
            // Snapshots the refusal count before asking, so the wait below looks for a check that
            // ended after the busy notice.
            const int refusees = devinettes();
            reponse = session.demander(identifiants(compteA, cleA), 15000);
            // Any answer other than the busy notice ends the retries, and the comparison then
            // requires it to be "m:0".
            if (!reponse.startsWith(QLatin1String("i:Too many keys")))
                break;
            // Waits up to 5 s for another check to end, then retries whether or not one did.
            if (!QTest::qWaitFor([&] { return devinettes() > refusees; }, 5000))
                qInfo("no check ended within 5 s; the owner tries again");
        }
        QCOMPARE(reponse, QStringLiteral("m:0"));
        // Measured from before the first attempt, so retries are counted in the time.
        plusLong = qMax(plusLong, montre.elapsed());
    }
    cadence.stop();
    qInfo("the owner's slowest login among the guesses: %lld ms", plusLong);
    // If the retries ran out on a busy notice, the comparison above already failed.
    QVERIFY2(plusLong < 15000, qPrintable(QString::number(plusLong)));
}

// A guesser that hangs up while its slowed-down answer waits frees its
// connection at once, not when the answer would have gone.
void TestServeur::fermetureLibereAussitot()
{
    // The owner's account is created first, so the guesses below are for an existing account.
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    for (int rang = 1; rang <= 3; ++rang) {
        ClientProtocole intrus;
        QVERIFY(connecterAilleurs(intrus, 0));
        intrus.envoyer(identifiants(compteA, QStringLiteral("%1").arg(rang, 20, 10, QLatin1Char('0'))));
        // Waits until the guess has been checked and counted, so its delayed answer is pending
        // before the hang-up.
        QVERIFY(serveur->journalContient(QStringLiteral("(%1 recent for the account").arg(rang), 30000));
        // Its answer waits 1, 2 then 4 s; it leaves at once.
        const int avant = serveur->journal().count(QStringLiteral(" closed"));
        // abort resets at once, without a graceful close.
        intrus.socket.abort();
        QElapsedTimer montre;
        montre.start();
        // Waits for one more " closed" line than before the hang-up.
        QVERIFY(QTest::qWaitFor([&] { return serveur->journal().count(QStringLiteral(" closed")) > avant; }, 30000));
        // 800 ms is shorter than even the first 1 s delay, so the close cannot have waited for the
        // answer.
        QVERIFY2(montre.elapsed() < 800, qPrintable(QString::number(montre.elapsed())));
    }
}

void TestServeur::devinettesPartagees()
{
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    // A second server process on the same database, so counters kept there are shared.
    ProcessusServeur autre(base->url);
    // On failure the message is the second server's log.
    QVERIFY2(autre.demarrer(), qPrintable(autre.journal()));

    // One wrong key here, one on the other server, one after this server's
    // restart: each is counted with all the ones before.
    const auto deviner = [&](ProcessusServeur &cible, int rang) {
        ClientProtocole intrus;
        if (!intrus.connecterDepuis(adresseBouclage(0), cible.port))
            return false;
        intrus.envoyer(identifiants(compteA, QStringLiteral("%1").arg(rang, 20, 10, QLatin1Char('0'))));
        // .arg(address, account) fills %1 and %2, then .arg(rang) fills both %3. Guess 2 on the
        // other server must read "2 recent for the account, 2 from the address", counting the
        // first server's guess.
        return cible.journalContient(QStringLiteral("refused wrong-key from %1 account %2 (%3 recent for the "
                                                    "account, %3 from the address)")
                                         .arg(adresseBouclage(0).toString(), compteA)
                                         .arg(rang));
    };
    QVERIFY2(deviner(*serveur, 1), qPrintable(serveur->journal()));
    QVERIFY2(deviner(autre, 2), qPrintable(autre.journal()));
    // The owner, from elsewhere, is let in at once all the same.
    ClientProtocole session;
    QVERIFY(session.connecter(autre.port));
    QCOMPARE(session.demander(identifiants(compteA, cleA)), QStringLiteral("m:0"));

    // A restart clears anything kept in memory; the third guess must still be counted as 3.
    QVERIFY(serveur->arreter());
    QVERIFY(serveur->demarrer());
    QVERIFY2(deviner(*serveur, 3), qPrintable(serveur->journal()));
    // Stops the extra server; cleanup handles the main one.
    QVERIFY(autre.arreter());
}

void TestServeur::devinettesSansCompteurs()
{
    // The account is created before the counters' table is dropped.
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));
    // The counters can be neither read nor written, the accounts still can.
    QVERIFY(base->executer({QStringLiteral("DROP TABLE key_failures")}));

    // A wrong key not counted for the other servers waits for the longest delay.
    ClientProtocole intrus;
    QVERIFY(connecterAilleurs(intrus, 0));
    intrus.envoyer(identifiants(compteA, cleB));
    QVERIFY(serveur->journalContient(QStringLiteral("refused wrong-key from %1 account %2").arg(adresseBouclage(0).toString(), compteA)));
    QVERIFY(serveur->journalContient(QStringLiteral("wrong keys cannot be counted in the database")));
    // No answer within 3 s: reponse gives a null string when nothing arrives in time. On failure
    // the message shows what did arrive.
    QVERIFY2(intrus.reponse(0, 3000).isNull(), qPrintable(intrus.reponses.value(0)));
    // The owner is let in at once all the same, from elsewhere.
    ClientProtocole session;
    QVERIFY(session.connecter(serveur->port));
    QCOMPARE(session.demander(identifiants(compteA, cleA)), QStringLiteral("m:0"));
    // The warning appears once; the owner's successful login did not log it again.
    QCOMPARE(serveur->journal().count(QStringLiteral("wrong keys cannot be counted")), 1);
}

// Counted before the account is made: creations sent together cannot all pass.
// (Few enough that the address's refusals are all logged: past 5 a second,
// its lines are bounded.)
void TestServeur::creationsLimitees()
{
    // Restarts with a one-second idle limit and a limit of three new accounts per minute.
    QVERIFY(serveur->arreter());
    QVERIFY(serveur->demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("1"),
                               QStringLiteral("--new-accounts-per-minute"), QStringLiteral("3")}));
    Foule ensemble;
    for (int i = 0; i < 7; ++i) {
        ensemble.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(ensemble.back()->connecter(serveur->port));
        ensemble.back()->envoyer(identifiants(compteNumero(i), cleA));
    }
    // Waits up to 60 s for every one of the seven to be answered.
    QVERIFY(QTest::qWaitFor([&] { return nombreRepondus(ensemble) == int(ensemble.size()); }, 60000));
    int creees = 0;
    for (int i = 0; i < 7; ++i) {
        // Only "n:" with the client's own account counts as a creation.
        const QString reponse = ensemble[size_t(i)]->reponses.value(0);
        creees += reponse == QLatin1String("n:") + compteNumero(i) ? 1 : 0;
        // Every answer is either a creation or the too-many-accounts notice.
        QVERIFY2(reponse.startsWith(QLatin1String("n:")) || reponse.contains(QLatin1String("Too many accounts")),
                 qPrintable(reponse));
    }
    // Exactly three pass, the per-minute limit, even though all seven arrived together.
    QCOMPARE(creees, 3);
    // The database agrees with the answers: only three rows were written.
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM accounts")), 3);

    ClientProtocole deTrop;
    QVERIFY(deTrop.connecter(serveur->port));
    // An eighth creation from the same address, after the seven, is refused too.
    const QString reponse = deTrop.demander(identifiants(compteC, cleC));
    QVERIFY2(estAvis(reponse) && reponse.contains(QLatin1String("Too many accounts")), qPrintable(reponse));
    // The refused connection is closed by the server.
    QVERIFY(deTrop.attendreFermeture());
    QVERIFY(serveur->journalContient(
        QStringLiteral("refused account-creations from 127.0.0.1 account %1").arg(compteC)));

    // Existing accounts still log in from there, and another address may create one.
    const auto cree = std::find_if(ensemble.cbegin(), ensemble.cend(), [](const auto &client) {
        // Finds one of the three clients whose creation passed.
        return client->reponses.value(0).startsWith(QLatin1String("n:"));
    });
    ClientProtocole connu;
    QVERIFY(identifier(connu, (*cree)->reponses.value(0).mid(2), cleA, QStringLiteral("m:0")));
    ClientProtocole ailleurs;
    QVERIFY(connecterAilleurs(ailleurs, 0));
    QCOMPARE(ailleurs.demander(identifiants(compteC, cleC)), QLatin1String("n:") + compteC);
}

// Every server on the database counts the same creations, and a restart forgets none.
void TestServeur::creationsPartagees()
{
    // The same limits are given to both servers.
    const QStringList options{QStringLiteral("--idle-timeout"), QStringLiteral("1"),
                              QStringLiteral("--new-accounts-per-minute"), QStringLiteral("3")};
    QVERIFY(serveur->arreter());
    QVERIFY(serveur->demarrer(options));
    ProcessusServeur second(base->url);
    QVERIFY2(second.demarrer(options), qPrintable(second.journal()));
    ClientProtocole clients[4];
    QVERIFY(identifierClient(clients[0], serveur->port, compteNumero(0), cleA, QLatin1String("n:") + compteNumero(0)));
    QVERIFY(identifierClient(clients[1], second.port, compteNumero(1), cleA, QLatin1String("n:") + compteNumero(1)));
    QVERIFY(identifierClient(clients[2], serveur->port, compteNumero(2), cleA, QLatin1String("n:") + compteNumero(2)));
    QVERIFY(clients[3].connecter(second.port));
    // The fourth, on the second server, is refused, so that server counted the other server's two
    // creations.
    QVERIFY(clients[3].demander(identifiants(compteC, cleC)).contains(QLatin1String("Too many accounts")));
    QVERIFY(second.journalContient(QStringLiteral("refused account-creations from 127.0.0.1 account %1").arg(compteC)));
    QVERIFY(second.arreter());

    // After a restart the limit still holds, so the count is not kept in memory only.
    QVERIFY(serveur->arreter());
    QVERIFY(serveur->demarrer(options));
    ClientProtocole apres;
    QVERIFY(apres.connecter(serveur->port));
    QVERIFY(apres.demander(identifiants(compteC, cleC)).contains(QLatin1String("Too many accounts")));
    // Three accounts in all; no refused creation wrote a row.
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM accounts")), 3);
}

void TestServeur::identificationPendantCreations()
{
    ClientProtocole proprietaire;
    QVERIFY(identifier(proprietaire, compteA, cleA, QLatin1String("n:") + compteA));

    // 300 new accounts at once, from as many addresses; a known account logs in meanwhile.
    const int nombre = 300;
    Foule foule;
    for (int i = 0; i < nombre; ++i) {
        foule.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(connecterAilleurs(*foule.back(), i));
        foule.back()->envoyer(identifiants(compteNumero(i), cleC));
    }
    ClientProtocole connu;
    QVERIFY(connu.connecter(serveur->port));
    // The known account must be answered within 5 s while the creations are pending.
    QCOMPARE(connu.demander(identifiants(compteA, cleA), 5000), QStringLiteral("m:0"));
    const auto crees = [&] {
        return int(std::count_if(foule.cbegin(), foule.cend(), [](const auto &client) {
            return client->reponses.value(0).startsWith(QLatin1String("n:"));
        }));
    };
    // Measured right after the known login, which must have come before most of the creations.
    const int creesAvant = crees();
    QVERIFY2(creesAvant < nombre / 2,
             qPrintable(QStringLiteral("%1 accounts created before a known login").arg(creesAvant)));

    // Beyond the derivations the server holds at once, a creation is refused
    // unchecked, told to try again, never queued.
    for (int i = 0; i < nombre; ++i) {
        // Up to two minutes for each answer: a creation or the busy notice, nothing else.
        const QString reponse = foule[size_t(i)]->reponse(0, 120000);
        QVERIFY2(reponse == QLatin1String("n:") + compteNumero(i) || reponse == occupe, qPrintable(reponse));
    }
    // At least one creation must have passed, or the test would prove nothing about serving them.
    QVERIFY(crees() > 0);
    // One more row than created accounts: compteA, made at the start.
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM accounts")), crees() + 1);
}

void TestServeur::virementPendantIdentifications()
{
    ClientProtocole a, b;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("100")}).code, 0);

    // Twenty new accounts at once (from as many addresses), each a key
    // derivation for the server; the first five leave without waiting for their answer.
    const int nombre = 20;
    // These first five hang up right after sending, leaving derivations with no one to answer.
    const int partis = 5;
    std::vector<std::unique_ptr<ClientProtocole>> foule;
    QStringList comptes;
    for (int i = 0; i < nombre; ++i) {
        comptes << compteNumero(i);
        foule.push_back(std::make_unique<ClientProtocole>());
        QVERIFY(connecterAilleurs(*foule.back(), i));
        foule.back()->envoyer(identifiants(comptes.last(), cleC));
    }
    // abort resets the connections without waiting for any answer.
    for (int i = 0; i < partis; ++i)
        foule[size_t(i)]->socket.abort();

    // Meanwhile an authenticated client is served, before the last of them.
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:10:%3").arg(compteA, compteB, cleA)),
             QLatin1String("s:") + compteB + QLatin1String(":10"));
    // Counts the answers the crowd had received by the time the transfer was confirmed.
    int identifies = 0;
    for (const auto &client : foule)
        identifies += client->reponses.size();
    // Fewer than the fifteen who stayed, so the transfer did not wait behind every derivation.
    QVERIFY2(identifies < nombre - partis, "a transfer waits for no key derivation");

    for (int i = partis; i < nombre; ++i) {
        const QString reponse = foule[size_t(i)]->reponse(0, 60000);
        // Each remaining client gets its creation or the busy notice.
        QVERIFY2(reponse == QLatin1String("n:") + comptes[i] || reponse == occupe, qPrintable(reponse));
    }
    QCOMPARE(solde(compteB), 10);
    // B's first answer was its login; the second is the notice of 10 received from A.
    QCOMPARE(b.reponse(1), QLatin1String("r:10:") + compteA);
}

void TestServeur::requetesDansLOrdre()
{
    ClientProtocole a, b;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("300")}).code, 0);

    // Credentials and transfers in one write, far more than the server reads
    // at once: the transfers wait for the answer to the credentials, and each
    // for the one before.
    ClientProtocole presse;
    QVERIFY(presse.connecter(serveur->port));
    // Builds frames by hand: the ":vers101" tag is appended, the text is scrambled, then framed,
    // so many requests can go in one write.
    const auto trame = [](const QString &requete) {
        return construireTrame(brouiller(requete + QLatin1String(":vers101")));
    };
    const auto virement = [&](const char *montant) {
        return trame(QStringLiteral("v:%1:%2:%3:%4").arg(compteA, compteB, QLatin1String(montant), cleA));
    };
    const int rafale = 150;
    // Credentials, then transfers of 60, 0 and 40, then 150 of 1, all in one buffer.
    QByteArray octets = trame(identifiants(compteA, cleA)) + virement("60") + virement("0") + virement("40");
    for (int i = 0; i < rafale; ++i)
        octets += virement("1");
    // Keeps the burst above this size, so it stays far more than the server reads at once.
    QVERIFY(octets.size() > 4 * 4098);
    presse.envoyerOctets(octets);

    // The login answer comes first, with the full 300 before any transfer.
    QCOMPARE(presse.reponse(0), QStringLiteral("m:300"));
    QCOMPARE(presse.reponse(1), QLatin1String("s:") + compteB + QLatin1String(":60"));
    // The zero transfer is answered with a notice, in its place between 60 and 40.
    QVERIFY2(estAvis(presse.reponse(2)), qPrintable(presse.reponse(2)));
    QCOMPARE(presse.reponse(3), QLatin1String("s:") + compteB + QLatin1String(":40"));
    // Answer 3 + 150 = 153 is the last 1 transfer, waited for up to 60 s.
    QCOMPARE(presse.reponse(3 + rafale, 60000), QLatin1String("s:") + compteB + QLatin1String(":1"));
    QCOMPARE(presse.reponses.count(QLatin1String("s:") + compteB + QLatin1String(":1")), rafale);
    // 300 − 60 − 40 − 150 = 50 left on A; B gets 60 + 40 + 150 = 250.
    QCOMPARE(solde(compteA), 300 - 100 - rafale);
    QCOMPARE(solde(compteB), 100 + rafale);
}

void TestServeur::identifiantsMalformes_data()
{
    QTest::addColumn<QString>("requete");
    // Each row is a credentials request with one field wrong; answered as a wrong key, creating
    // nothing.
    QTest::newRow("account too short") << QStringLiteral("c:0123456789A:") + cleA;
    QTest::newRow("account in lower case") << QStringLiteral("c:0123456789ab:") + cleA;
    QTest::newRow("key too short") << QStringLiteral("c:%1:123456789").arg(compteA);
    QTest::newRow("key not digits") << QStringLiteral("c:%1:1111122222333334444X").arg(compteA);
    QTest::newRow("key missing") << QStringLiteral("c:") + compteA;
    // Correct credentials with one more field appended are refused as well.
    QTest::newRow("extra field") << identifiants(compteA, cleA) + QStringLiteral(":x");
}

void TestServeur::identifiantsMalformes()
{
    QFETCH(QString, requete);
    ClientProtocole client;
    QVERIFY(client.connecter(serveur->port));
    // A malformed request gets the same "a:" as a wrong key.
    QCOMPARE(client.demander(requete), QStringLiteral("a:"));
    QVERIFY(client.attendreFermeture());
    // No account was created by any of these requests.
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM accounts")), 0);
}

void TestServeur::requetesRejetees_data()
{
    QTest::addColumn<QString>("texte");
    // Plain credentials without the version tag, sent raw by envoyerTexte.
    QTest::newRow("no version tag") << identifiants(compteA, cleA);
    QTest::newRow("other version") << identifiants(compteA, cleA) + QStringLiteral(":vers100");
    QTest::newRow("unknown kind") << QStringLiteral("x:%1:%2:vers101").arg(compteA, cleA);
    // An empty text, framed as it is.
    QTest::newRow("empty") << QString();
}

void TestServeur::requetesRejetees()
{
    QFETCH(QString, texte);
    ClientProtocole client;
    QVERIFY(client.connecter(serveur->port));
    client.envoyerTexte(texte);
    // Answered with a notice rather than "a:", then closed.
    QVERIFY2(estAvis(client.reponse()), qPrintable(client.reponse()));
    QVERIFY(client.attendreFermeture());
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM accounts")), 0);
}

void TestServeur::virement()
{
    ClientProtocole a, b, autreB;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    // A second B session, so the transfer's notice can be checked on both.
    QVERIFY(identifier(autreB, compteB, cleB, QStringLiteral("m:0")));
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("100")}).code, 0);

    // The sender's confirmation names the recipient and the amount.
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:30:%3").arg(compteA, compteB, cleA)),
             QLatin1String("s:") + compteB + QLatin1String(":30"));
    // Every open connection of the recipient hears of it.
    QCOMPARE(b.reponse(1), QLatin1String("r:30:") + compteA);
    QCOMPARE(autreB.reponse(1), QLatin1String("r:30:") + compteA);

    QCOMPARE(solde(compteA), 70);
    QCOMPARE(solde(compteB), 30);
    // One row per transfer.
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM transfers")), 1);
    ClientProtocole plusTard;
    // A later login sees the received 30 in its balance.
    QVERIFY(identifier(plusTard, compteB, cleB, QStringLiteral("m:30")));
}

void TestServeur::virementRefuse_data()
{
    QTest::addColumn<QString>("requete");
    QTest::addColumn<QString>("attendu");
    // Rows expecting "i:" accept any notice; only the recipient-not-connected row expects an exact
    // answer.
    const QString i = QStringLiteral("i:");
    const QString v = QStringLiteral("v:%1:%2:%3:%4");
    QTest::newRow("recipient not connected") << v.arg(compteA, compteC, QStringLiteral("10"), cleA)
                                             << QLatin1String("e:") + compteC;
    // 51 is one more than the 50 the test credits to A.
    QTest::newRow("balance insufficient") << v.arg(compteA, compteB, QStringLiteral("51"), cleA) << i;
    QTest::newRow("amount 0") << v.arg(compteA, compteB, QStringLiteral("0"), cleA) << i;
    QTest::newRow("amount not a number") << v.arg(compteA, compteB, QStringLiteral("ten"), cleA) << i;
    QTest::newRow("amount too big") << v.arg(compteA, compteB, QStringLiteral("1000000000"), cleA) << i;
    QTest::newRow("unknown recipient") << v.arg(compteA, QStringLiteral("DDDDDDDDDDDD"), QStringLiteral("10"), cleA) << i;
    QTest::newRow("to oneself") << v.arg(compteA, compteA, QStringLiteral("10"), cleA) << i;
    // A's session tries to send from B with B's key.
    QTest::newRow("another account as sender") << v.arg(compteB, compteA, QStringLiteral("10"), cleB) << i;
    QTest::newRow("another key") << v.arg(compteA, compteB, QStringLiteral("10"), cleB) << i;
    // The key field is missing.
    QTest::newRow("field missing") << QStringLiteral("v:%1:%2:10").arg(compteA, compteB) << i;
}

void TestServeur::virementRefuse()
{
    QFETCH(QString, requete);
    QFETCH(QString, attendu);
    ClientProtocole a, b, c;
    QVERIFY(identifier(c, compteC, cleC, QLatin1String("n:") + compteC));
    // C exists but is disconnected before the transfer, as the first row needs.
    c.socket.disconnectFromHost();
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(c.attendreFermeture());
    // Waits until the server logs the close, so C is really gone before the transfer is tried.
    QVERIFY(serveur->journalContient(QStringLiteral("#1 closed")));
    // A holds 50, so every refused row leaves exactly that.
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("50")}).code, 0);

    const QString reponse = a.demander(requete);
    if (attendu == QLatin1String("i:"))
        QVERIFY2(estAvis(reponse), qPrintable(reponse));
    else
        QCOMPARE(reponse, attendu);

    // Nothing moved, and the connection still serves.
    QCOMPARE(solde(compteA), 50);
    QCOMPARE(solde(compteB), 0);
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM transfers")), 0);
    // B got only its login answer: no received notice was sent.
    QCOMPARE(b.reponses.size(), 1);
    // The full 50 then goes through on the same connection, proving it still serves.
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:50:%3").arg(compteA, compteB, cleA)),
             QLatin1String("s:") + compteB + QLatin1String(":50"));
}

void TestServeur::virementAvantIdentification()
{
    ClientProtocole a, b;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("50")}).code, 0);

    ClientProtocole anonyme;
    QVERIFY(anonyme.connecter(serveur->port));
    // Valid fields and A's right key, but from a connection that never logged in.
    const QString reponse = anonyme.demander(QStringLiteral("v:%1:%2:10:%3").arg(compteA, compteB, cleA));
    QVERIFY2(estAvis(reponse), qPrintable(reponse));
    QCOMPARE(solde(compteA), 50);
    // Nothing moved, and B heard nothing.
    QCOMPARE(b.reponses.size(), 1);
}

void TestServeur::plafond()
{
    ClientProtocole a, b;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifier(b, compteB, cleB, QLatin1String("n:") + compteB));
    // 2147483647 is the largest 32-bit signed integer.
    QCOMPARE(admin({QStringLiteral("credit"), compteB, QStringLiteral("2147483647")}).code, 0);
    // One more unit would pass that cap, so the admin command fails.
    const ResultatCommande deTrop = admin({QStringLiteral("credit"), compteB, QStringLiteral("1")});
    QVERIFY(deTrop.code != 0);
    // The error is a single line naming the cap.
    QCOMPARE(deTrop.erreurs.trimmed().count(QLatin1Char('\n')), 0);
    QVERIFY(deTrop.erreurs.contains(QLatin1String("2147483647")));

    QCOMPARE(admin({QStringLiteral("credit"), compteA, QStringLiteral("10")}).code, 0);
    // 5 more to B would pass the cap, so the transfer is refused with a notice.
    const QString reponse = a.demander(QStringLiteral("v:%1:%2:5:%3").arg(compteA, compteB, cleA));
    QVERIFY2(estAvis(reponse), qPrintable(reponse));
    QCOMPARE(solde(compteA), 10);
    QCOMPARE(solde(compteB), 2147483647);
    // 2147483647 + 10 = 2147483657: only accepted credits are recorded, and their sum is kept
    // wider than 32 bits.
    QCOMPARE(base->nombre(QStringLiteral("SELECT SUM(amount) FROM credits")), 2147483657);
}

void TestServeur::tramesMalformees_data()
{
    // motif: what the last notice says; empty where the server drops unread
    // bytes, since the notice may then be lost in the connection's reset.
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<QString>("motif");
    // The notice for a frame read whole but not understood mentions the expected version.
    const QString version = QStringLiteral("version 101");
    // Bytes that are not a frame; the server drops them unread, so no notice is required.
    QTest::newRow("garbage") << QByteArray("\xff\xfe garbage that is no frame at all", 34) << QString();
    // A three-byte body, too short to be a string.
    QTest::newRow("body not a string") << QByteArray("\x00\x03\x01\x02\x03", 5) << version;
    QTest::newRow("null string") << QByteArray("\x00\x04\xff\xff\xff\xff", 6) << version;
    // A frame with an empty body.
    QTest::newRow("empty frame") << QByteArray("\x00\x00", 2) << version;
    // A well-framed string that does not unscramble into a request.
    QTest::newRow("text that does not unscramble") << construireTrame(QStringLiteral("ZZZZ\x01\x02 nothing")) << version;
    // A header announcing more than the allowed body, refused from the header alone.
    QTest::newRow("oversized frame announced") << QByteArray("\x13\x88\x00\x00", 4) << QStringLiteral("too long");
    // The largest body is read, and answered on what it says; one byte more is not.
    QByteArray corpsMax;
    QDataStream flot(&corpsMax, QIODevice::WriteOnly);
    // QDataStream writes a QString as a four-byte length and two bytes per character, so
    // (tailleMaxCorps − 4) / 2 characters fill a body of tailleMaxCorps bytes when tailleMaxCorps
    // is even.
    flot << QString((tailleMaxCorps - 4) / 2, QLatin1Char('v'));
    QTest::newRow("largest body") << trameBrute(corpsMax) << version;
    // A two-byte big-endian header for tailleMaxCorps + 1, then only two body bytes: refused from
    // the header.
    QTest::newRow("one byte over the largest body")
        << QByteArray(1, char((tailleMaxCorps + 1) >> 8)) + char((tailleMaxCorps + 1) & 0xFF) + corpsMax.left(2)
        << QStringLiteral("too long");
    // 1100 characters plus the tag make a body past the limit, sent whole; the server drops the
    // rest unread.
    QTest::newRow("oversized frame sent")
        << construireTrame(brouiller(QString(1100, QLatin1Char('v')) + QLatin1String(":vers101"))) << QString();
    // The header announces more than is sent, so the server waits and then gives up with a notice
    // about time.
    QTest::newRow("frame left unfinished") << QByteArray("\x00\x64\x00\x00\x00\x60\x00\x41", 8)
                                           << QStringLiteral("in time");
}

void TestServeur::tramesMalformees()
{
    QFETCH(QByteArray, octets);
    QFETCH(QString, motif);
    ClientProtocole temoin, fautif;
    // The witness logs in first and must still be served afterwards.
    QVERIFY(identifier(temoin, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(identifier(fautif, compteA, cleA, QLatin1String("n:") + compteA));

    fautif.envoyerOctets(octets);
    // Every malformed input ends the connection.
    QVERIFY(fautif.attendreFermeture());
    // At most the login answer and one notice.
    QVERIFY(fautif.reponses.size() <= 2);
    if (fautif.reponses.size() == 2)
        QVERIFY2(estAvis(fautif.reponses[1]), qPrintable(fautif.reponses[1]));
    // Rows with a pattern require it in the second answer.
    if (!motif.isEmpty())
        QVERIFY2(fautif.reponses.value(1).contains(motif), qPrintable(fautif.reponses.value(1)));

    // Everybody else is served as before.
    QVERIFY(temoin.estConnecte());
    // A zero transfer is refused with a notice, which proves B's connection is still served.
    QVERIFY(estAvis(temoin.demander(QStringLiteral("v:%1:%2:0:%3").arg(compteB, compteA, cleB))));
    ClientProtocole nouveau;
    // New logins are still served too.
    QVERIFY(identifier(nouveau, compteC, cleC, QLatin1String("n:") + compteC));
}

void TestServeur::inactivite()
{
    ClientProtocole identifie, silencieux;
    QVERIFY(identifier(identifie, compteA, cleA, QLatin1String("n:") + compteA));
    QElapsedTimer duree;
    duree.start();
    // Connects and never sends credentials.
    QVERIFY(silencieux.connecter(serveur->port));
    QVERIFY2(estAvis(silencieux.reponse()), qPrintable(silencieux.reponse()));
    QVERIFY(silencieux.attendreFermeture());
    // The notice and close come no sooner than about one second after connecting.
    QVERIFY(duree.elapsed() >= 900);

    // The time-out is for credentials only: an authenticated client may stay silent.
    QVERIFY(identifie.estConnecte());
    // The authenticated client, silent all that time, still gets a notice for a zero transfer.
    QVERIFY(estAvis(identifie.demander(QStringLiteral("v:%1:%2:0:%3").arg(compteA, compteB, cleA))));
}

void TestServeur::administration()
{
    ClientProtocole a;
    QVERIFY(identifier(a, compteA, cleA, QLatin1String("n:") + compteA));

    const ResultatCommande credit = admin({QStringLiteral("credit"), compteA, QStringLiteral("25")});
    QCOMPARE(credit.code, 0);
    // The command's output mentions the amount credited.
    QVERIFY2(credit.sortie.contains(QLatin1String("25")), qPrintable(credit.sortie));
    // The account name in lower case is accepted, crediting the same account.
    QCOMPARE(admin({QStringLiteral("credit"), compteA.toLower(), QStringLiteral("5")}).code, 0);

    const ResultatCommande liste = admin({QStringLiteral("accounts")});
    QCOMPARE(liste.code, 0);
    // A header line and one line per account.
    const QStringList lignes = liste.sortie.trimmed().split(QLatin1Char('\n'));
    QCOMPARE(lignes.size(), 2);
    // simplified() collapses the column spacing: A with 25 + 5 = 30.
    QCOMPARE(lignes[1].simplified(), compteA + QLatin1String(" 30"));

    // B was never created in this test. 2147483648 is one past the 32-bit cap, and "XYZ" is no
    // valid account name.
    const QStringList refus[] = {
        {QStringLiteral("credit"), compteB, QStringLiteral("5")},  // no such account
        {QStringLiteral("credit"), compteA, QStringLiteral("0")},
        {QStringLiteral("credit"), compteA, QStringLiteral("-5")},
        {QStringLiteral("credit"), compteA, QStringLiteral("abc")},
        {QStringLiteral("credit"), compteA, QStringLiteral("2147483648")},
        {QStringLiteral("credit"), QStringLiteral("XYZ"), QStringLiteral("5")},
        {QStringLiteral("credit"), compteA},
    };
    for (const QStringList &arguments : refus) {
        const ResultatCommande resultat = admin(arguments);
        // Each refusal exits with a positive code.
        QVERIFY2(resultat.code > 0, qPrintable(arguments.join(QLatin1Char(' '))));
        // Each refusal is a single error line with the program's prefix.
        QVERIFY2(resultat.erreurs.startsWith(QLatin1String("qovi-server: ")), qPrintable(resultat.erreurs));
        QCOMPARE(resultat.erreurs.trimmed().count(QLatin1Char('\n')), 0);
    }
    // The refused credits changed nothing: 30 from two accepted credits.
    QCOMPARE(solde(compteA), 30);
    QCOMPARE(base->nombre(QStringLiteral("SELECT COUNT(*) FROM credits")), 2);
}

// Qt's non-GUI main with a core application, so the QTimer and the test's waits run on an event
// loop.
QTEST_GUILESS_MAIN(TestServeur)
#include "tst_serveur.moc"
