// A server given several PostgreSQL hosts in one URL works on the writable
// one, and after losing its primary goes on with the standby that took over:
// with a synchronous standby under Patroni, no transfer it confirmed is lost.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "patroniprive.h"
#include "postgresprive.h"
#include "serveurdetest.h"

#include "server/banque/adressebase.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// The first column of each row, read beside the server.
QVariantList lireColonne(const QString &url, const QString &sql)
{
    QVariantList valeurs;
    const QString nom = QStringLiteral("lecture-bascule");
    {
        QString erreur;
        QSqlDatabase base = connexionBase(url, nom, &erreur);
        QSqlQuery requete(base);
        if (base.open() && requete.exec(sql)) {
            while (requete.next())
                valeurs.append(requete.value(0));
        } else {
            qWarning() << base.lastError().text() << requete.lastError().text() << erreur;
            valeurs.append(QStringLiteral("error"));
        }
    }
    QSqlDatabase::removeDatabase(nom);
    return valeurs;
}

// The server's log without its line per connection and per transfer: what a failure needs to show.
QString evenementsRares(const QString &journal)
{
    QStringList rares;
    const auto lignes = journal.split(QLatin1Char('\n'));
    for (const QString &ligne : lignes) {
        if (!ligne.contains(QLatin1String(" transfer from ")) && !ligne.contains(QLatin1String(" connection from "))
            && !ligne.contains(QRegularExpression(QStringLiteral("#\\d+ refused "))))
            rares.append(ligne);
    }
    return rares.join(QLatin1Char('\n')).right(3000);
}

// Every client connection of the cluster cut, but the one that asks.
const QString coupureClients = QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity"
                                              " WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");

const QString incertain = QStringLiteral("i:The server lost its database while recording this transfer");

// Sends transfers of 1, 2, 3... to one recipient, the next as soon as the last
// is answered, so that each amount names its transfer; notes when each reply came.
class Expediteur : public QObject
{
public:
    Expediteur(const QString &compte, const QString &cle, const QElapsedTimer &horloge)
        : compte(compte)
        , cle(cle)
        , horloge(horloge)
    {
        connect(&client.socket, &QTcpSocket::readyRead, this, [this] { avancer(); });
    }

    void commencer(const QString &destinataire)
    {
        vers = destinataire;
        actif = true;
        avancer();
    }

    void arreter() { actif = false; }

    bool toutRecu() const { return client.reponses.size() - premiereReponse == envoyes; }

    // The amounts confirmed, and those answered as uncertain.
    QSet<qint64> montants(const QString &debut) const
    {
        QSet<qint64> trouves;
        for (int i = 0; i < envoyes && premiereReponse + i < client.reponses.size(); ++i) {
            if (client.reponses.at(premiereReponse + i).startsWith(debut))
                trouves.insert(i + 1);
        }
        return trouves;
    }

    // When the first "s:" after instant came, in ms on the test's clock; -1 if none.
    qint64 premierSApres(qint64 instant) const
    {
        for (int i = 0; i < temps.size(); ++i) {
            if (temps.at(i) > instant && client.reponses.value(premiereReponse + i).startsWith(QLatin1String("s:")))
                return temps.at(i);
        }
        return -1;
    }

    // When the first "s:" came after the first other reply after instant: the
    // transfers served again once the loss was found; -1 if none yet.
    qint64 premierSApresEchec(qint64 instant) const
    {
        for (int i = 0; i < temps.size(); ++i) {
            if (temps.at(i) > instant && !client.reponses.value(premiereReponse + i).startsWith(QLatin1String("s:")))
                return premierSApres(temps.at(i));
        }
        return -1;
    }

    ClientProtocole client;
    QString compte;
    QString cle;
    int premiereReponse = 0;

private:
    void avancer()
    {
        while (temps.size() < client.reponses.size() - premiereReponse)
            temps.append(horloge.elapsed());
        if (actif && toutRecu()) {
            ++envoyes;
            client.envoyer(QStringLiteral("v:%1:%2:%3:%4").arg(compte, vers).arg(envoyes).arg(cle));
        }
    }

    const QElapsedTimer &horloge;
    QString vers;
    bool actif = false;
    int envoyes = 0;
    QList<qint64> temps;
};

const QString compteD = QStringLiteral("D0D0D0D0D0D0");
const QString cleD = QStringLiteral("98765432109876543210");

// The TCP connections that process pid has open to port on 127.0.0.1, from /proc.
int connexionsVers(qint64 pid, quint16 port)
{
    QSet<QByteArray> inodes;
    const QDir descripteurs(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &lien : descripteurs.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString cible = lien.symLinkTarget().section(QLatin1Char('/'), -1);
        if (cible.startsWith(QLatin1String("socket:[")))
            inodes.insert(cible.mid(8).chopped(1).toLatin1());
    }
    QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray distante = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int nombre = 0;
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> champs = table.readLine().simplified().split(' ');
        if (champs.value(2) == distante && inodes.contains(champs.value(9)))
            ++nombre;
    }
    return nombre;
}

} // namespace

class TestBascule : public QObject
{
    Q_OBJECT

private slots:
    void premierHoteEcarte_data();
    void premierHoteEcarte();
    void standbyPromuALaMain_data();
    void standbyPromuALaMain();
    void standbyPrendLeRelais_data();
    void standbyPrendLeRelais();
};

// The first host down or read-only: the server works on the second.
void TestBascule::premierHoteEcarte_data()
{
    QTest::addColumn<bool>("lectureSeule");
    QTest::newRow("first host stopped") << false;
    QTest::newRow("first host read-only") << true;
}

void TestBascule::premierHoteEcarte()
{
    QFETCH(bool, lectureSeule);
    PostgresPrive premier, second;
    const QString motDePasse = QString::number(QRandomGenerator::global()->generate64(), 36);
    premier.choisirMotDePasse(motDePasse);
    second.choisirMotDePasse(motDePasse);
    if (lectureSeule)
        premier.regler(QStringLiteral("default_transaction_read_only=on"));
    QString manque = premier.preparer();
    if (manque.isEmpty())
        manque = second.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    if (!lectureSeule)
        QVERIFY2(premier.arreter(), qPrintable(premier.sortie));
    const QString url = QStringLiteral("postgresql://postgres:%1@127.0.0.1:%2,127.0.0.1:%3/postgres"
                                       "?target_session_attrs=read-write")
                            .arg(motDePasse)
                            .arg(premier.numeroPort())
                            .arg(second.numeroPort());

    ProcessusServeur serveur(url);
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));
    ClientProtocole a, b;
    QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediterSur(url, compteA, 100));
    QCOMPARE(a.demander(QStringLiteral("v:%1:%2:7:%3").arg(compteA, compteB, cleA)),
             QLatin1String("s:") + compteB + QLatin1String(":7"));
    QVERIFY(b.attendreCredit(QLatin1String("r:7:") + compteA) || b.reponses.contains(QLatin1String("r:7:") + compteA));

    QCOMPARE(lireColonne(second.url(), QStringLiteral("SELECT balance FROM accounts ORDER BY account")),
             (QVariantList{qint64(7), qint64(93)}));
    if (lectureSeule)
        QCOMPARE(lireColonne(premier.url(), QStringLiteral("SELECT to_regclass('accounts') IS NULL")),
                 QVariantList{true});
    QVERIFY2(!serveur.journal().contains(motDePasse), qPrintable(serveur.journal()));
    QVERIFY(serveur.arreter());
}

// Two servers on a primary and its synchronous standby, named in either order,
// under transfers from each server's clients to the other's: the primary's
// postmaster killed (refused at once) or its whole node gone silent (it takes
// connections and never answers), then the standby promoted by hand. Both
// servers serve again within seconds, whatever libpq does with its sockets
// between the hosts, and leave nothing open to the lost one. With the node
// silent, a second round: every connection of the servers cut on the new
// primary, they are back before any deadline of the silent host's could
// pass, since it goes last now on every connection, the bank's reopening
// included.
void TestBascule::standbyPromuALaMain_data()
{
    QTest::addColumn<bool>("primaireDAbord");
    QTest::addColumn<bool>("noeudMuet");
    QTest::newRow("primary first, postmaster killed") << true << false;
    QTest::newRow("standby first, postmaster killed") << false << false;
    QTest::newRow("primary first, node silent") << true << true;
    QTest::newRow("standby first, node silent") << false << true;
}

void TestBascule::standbyPromuALaMain()
{
    QFETCH(bool, primaireDAbord);
    QFETCH(bool, noeudMuet);
    PostgresPrive primaire, standby;
    QString manque = primaire.preparer();
    if (manque.isEmpty())
        manque = standby.preparerStandby(primaire);
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    // A synchronous standby: a commit is confirmed once the standby has it,
    // so no confirmed transfer is lost with the primary.
    lireColonne(primaire.url(), QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = '*'"));
    lireColonne(primaire.url(), QStringLiteral("SELECT pg_reload_conf()"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return lireColonne(primaire.url(), QStringLiteral("SELECT sync_state FROM pg_stat_replication"))
                   == QVariantList{QStringLiteral("sync")};
        },
        30000));
    const quint16 premierPort = primaireDAbord ? primaire.numeroPort() : standby.numeroPort();
    const quint16 secondPort = primaireDAbord ? standby.numeroPort() : primaire.numeroPort();
    const QString url = primaire.url().replace(QString::number(primaire.numeroPort()),
                                               QStringLiteral("%1,127.0.0.1:%2").arg(premierPort).arg(secondPort))
                        + QStringLiteral("?target_session_attrs=read-write");

    const QStringList options{QStringLiteral("--monitor-port"), QStringLiteral("0")};
    ProcessusServeur s1(url), s2(url);
    QVERIFY2(s1.demarrer(options), qPrintable(s1.journal()));
    QVERIFY2(s2.demarrer(options), qPrintable(s2.journal()));
    QElapsedTimer horloge;
    horloge.start();
    // A on the first server pays B on the second; C on the second pays D on the first.
    Expediteur a(compteA, cleA, horloge), c(compteC, cleC, horloge);
    ClientProtocole b, d;
    QVERIFY(identifierClient(b, s2.port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(identifierClient(d, s1.port, compteD, cleD, QLatin1String("n:") + compteD));
    for (auto [expediteur, port] : {qMakePair(&a, s1.port), qMakePair(&c, s2.port)}) {
        QVERIFY(identifierClient(expediteur->client, port, expediteur->compte, expediteur->cle,
                                 QLatin1String("n:") + expediteur->compte));
        expediteur->premiereReponse = expediteur->client.reponses.size();
        QVERIFY(crediterSur(primaire.url(), expediteur->compte, 10000000));
    }
    a.commencer(compteB);
    c.commencer(compteD);
    QVERIFY(QTest::qWaitFor([&] { return a.montants(QStringLiteral("s:")).size() >= 30
                                         && c.montants(QStringLiteral("s:")).size() >= 30; }, 30000));

    std::unique_ptr<Pause> pause;
    if (noeudMuet)
        pause = std::make_unique<Pause>(primaire.processus());
    else
        QCOMPARE(::kill(pid_t(primaire.pid()), SIGKILL), 0);
    // Promoted once both servers have found the loss, as an operator would.
    const QString perte = QStringLiteral("database notifications lost");
    QVERIFY2(QTest::qWaitFor([&] { return s1.journal().contains(perte) && s2.journal().contains(perte); }, 60000),
             qPrintable(evenementsRares(s1.journal())));
    QVERIFY2(standby.promouvoir(), qPrintable(standby.sortie));
    const qint64 promotion = horloge.elapsed();
    if (!QTest::qWaitFor([&] { return a.premierSApres(promotion) >= 0 && c.premierSApres(promotion) >= 0; }, 60000)) {
        qWarning().noquote() << evenementsRares(s1.journal()) << evenementsRares(s2.journal());
        QFAIL("no transfer between the servers confirmed within 60 s of the promotion");
    }
    const qint64 retour = qMax(a.premierSApres(promotion), c.premierSApres(promotion));
    qInfo("transfers between the servers confirmed again %lld ms after the promotion", retour - promotion);
    // A silent host costs each connection its deadline once: the listening
    // connection's, the bank's hung call's, then its probe's.
    QVERIFY2(retour - promotion < 15000, qPrintable(QString::number(retour - promotion)));
    QVERIFY(QTest::qWaitFor([&] { return obtenir(s1.portSurveillance, "/health").code == 200 && obtenir(s2.portSurveillance, "/health").code == 200; },
                            30000));
    if (noeudMuet) {
        const qint64 coupure = horloge.elapsed();
        QCOMPARE(lireColonne(standby.url(), coupureClients), QVariantList{true});
        if (!QTest::qWaitFor([&] { return a.premierSApresEchec(coupure) >= 0 && c.premierSApresEchec(coupure) >= 0; },
                             60000)) {
            qWarning().noquote() << evenementsRares(s1.journal()) << evenementsRares(s2.journal());
            QFAIL("no transfer between the servers confirmed within 60 s of the second loss");
        }
        const qint64 secondRetour = qMax(a.premierSApresEchec(coupure), c.premierSApresEchec(coupure)) - coupure;
        qInfo("second round: transfers between the servers confirmed again %lld ms after their connections were cut",
              secondRetour);
        // A reconnection, and less than the silent host's shortest deadline (the probe's 2 s) on top of it.
        QVERIFY2(secondRetour < 2500, qPrintable(QString::number(secondRetour)));
    }
    a.arreter();
    c.arreter();
    QVERIFY(QTest::qWaitFor([&] { return a.toutRecu() && c.toutRecu(); }, 30000));

    // The recipients stayed connected: never told that they were not.
    for (const Expediteur *expediteur : {&a, &c})
        QVERIFY(expediteur->montants(QStringLiteral("e:")).isEmpty());
    // Nothing of the lost primary is left open, even by a server that it never answered again.
    for (ProcessusServeur *serveur : {&s1, &s2})
        QVERIFY2(QTest::qWaitFor([&] { return connexionsVers(serveur->pid(), primaire.numeroPort()) == 0; }, 30000),
                 qPrintable(QString::number(connexionsVers(serveur->pid(), primaire.numeroPort()))));

    // On the new primary: every confirmed transfer, no other than the uncertain ones.
    for (Expediteur *expediteur : {&a, &c}) {
        const QSet<qint64> confirmes = expediteur->montants(QStringLiteral("s:"));
        QSet<qint64> enBase;
        const QVariantList lus = lireColonne(
            standby.url(), QStringLiteral("SELECT amount FROM transfers WHERE sender = '%1'").arg(expediteur->compte));
        for (const QVariant &montant : lus)
            enBase.insert(montant.toLongLong());
        QVERIFY2(enBase.contains(confirmes),
                 qPrintable(QStringLiteral("%1 confirmed, %2 in the database").arg(confirmes.size()).arg(enBase.size())));
        QVERIFY(QSet<qint64>(confirmes).unite(expediteur->montants(incertain)).contains(enBase));
    }
    QCOMPARE(lireColonne(standby.url(), QStringLiteral("SELECT SUM(balance) - (SELECT SUM(amount) FROM credits) FROM accounts")),
             QVariantList{qint64(0)});
    // What an operator runs after a failover says the same.
    QVERIFY(livresEquilibres(standby.url()));
    QVERIFY(s1.arreter());
    QVERIFY(s2.arreter());
}

// The primary lost under load: Patroni promotes the standby, the server finds
// it within seconds, and every confirmed transfer is there. With the primary's
// whole machine lost, its Patroni too, only the third Raft member gives the
// standby's Patroni the majority it needs to take the leader's lock.
void TestBascule::standbyPrendLeRelais_data()
{
    QTest::addColumn<bool>("machineEntiere");
    QTest::newRow("primary's postmaster killed") << false;
    QTest::newRow("primary's whole node lost") << true;
}

void TestBascule::standbyPrendLeRelais()
{
    QFETCH(bool, machineEntiere);
    QElapsedTimer preparation;
    preparation.start();
    PatroniPrive patroni;
    const QString manque = patroni.preparer();
    if (!manque.isEmpty())
        QSKIP(qPrintable(manque));
    qInfo("Patroni's nodes ready in %lld ms", preparation.elapsed());
    ProcessusServeur serveur(patroni.url());
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));

    QElapsedTimer horloge;
    horloge.start();
    Expediteur a(compteA, cleA, horloge), c(compteC, cleC, horloge);
    ClientProtocole b;
    QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    for (Expediteur *expediteur : {&a, &c}) {
        QVERIFY(identifierClient(expediteur->client, serveur.port, expediteur->compte, expediteur->cle,
                                 QLatin1String("n:") + expediteur->compte));
        expediteur->premiereReponse = expediteur->client.reponses.size();
        QVERIFY(crediterSur(patroni.url(), expediteur->compte, 10000000));
    }
    a.commencer(compteB);
    c.commencer(compteB);
    QVERIFY(QTest::qWaitFor([&] { return a.montants(QStringLiteral("s:")).size() >= 50; }, 30000));

    const int ancien = patroni.chef();
    QVERIFY(ancien >= 0);
    if (machineEntiere) {
        QVERIFY(patroni.perdreMachine(ancien));
    } else {
        const qint64 pid = patroni.pidPostmaster(ancien);
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    }
    const qint64 perte = horloge.elapsed();
    QVERIFY2(QTest::qWaitFor([&] { const int chef = patroni.chef(); return chef >= 0 && chef != ancien; }, 60000),
             qPrintable(patroni.journaux()));
    const qint64 promotion = horloge.elapsed();
    if (!QTest::qWaitFor([&] { return a.premierSApres(promotion) >= 0 && c.premierSApres(promotion) >= 0; }, 30000)) {
        qWarning().noquote() << evenementsRares(serveur.journal()) << a.client.reponses.mid(a.client.reponses.size() - 5)
                             << c.client.reponses.mid(c.client.reponses.size() - 5);
        QFAIL("no transfer confirmed within 30 s of the promotion");
    }
    const qint64 retour = qMax(a.premierSApres(promotion), c.premierSApres(promotion));
    qInfo("standby promoted %lld ms after the primary's loss; first transfers confirmed %lld ms after the promotion",
          promotion - perte, retour - promotion);
    QVERIFY2(retour - promotion < 15000, qPrintable(QString::number(retour - promotion)));
    a.arreter();
    c.arreter();
    QVERIFY(QTest::qWaitFor([&] { return a.toutRecu() && c.toutRecu(); }, 30000));

    // On the new primary: every confirmed transfer, no other than the uncertain
    // ones, and balances that the credits and transfers account for.
    const QString nouveau = patroni.urlDe(patroni.chef());
    for (Expediteur *expediteur : {&a, &c}) {
        const QSet<qint64> confirmes = expediteur->montants(QStringLiteral("s:"));
        const QSet<qint64> incertains = expediteur->montants(incertain);
        QSet<qint64> enBase;
        const QVariantList lus = lireColonne(
            nouveau, QStringLiteral("SELECT amount FROM transfers WHERE sender = '%1'").arg(expediteur->compte));
        for (const QVariant &montant : lus)
            enBase.insert(montant.toLongLong());
        QVERIFY2(enBase.contains(confirmes),
                 qPrintable(QStringLiteral("%1 confirmed, %2 in the database").arg(confirmes.size()).arg(enBase.size())));
        QVERIFY(QSet<qint64>(confirmes).unite(incertains).contains(enBase));
        QCOMPARE(enBase.size(), lus.size());
    }
    const QString soldeAttendu =
        QStringLiteral("SELECT COUNT(*) FROM accounts a WHERE balance <> "
                       "COALESCE((SELECT SUM(amount) FROM credits WHERE account = a.account), 0)"
                       " + COALESCE((SELECT SUM(amount) FROM transfers WHERE recipient = a.account), 0)"
                       " - COALESCE((SELECT SUM(amount) FROM transfers WHERE sender = a.account), 0)");
    QCOMPARE(lireColonne(nouveau, soldeAttendu), QVariantList{qint64(0)});
    QCOMPARE(lireColonne(nouveau, QStringLiteral("SELECT SUM(balance) - (SELECT SUM(amount) FROM credits) FROM accounts")),
             QVariantList{qint64(0)});
    QVERIFY(livresEquilibres(nouveau));
    QVERIFY(serveur.arreter());
}

QTEST_GUILESS_MAIN(TestBascule)
#include "tst_bascule.moc"
