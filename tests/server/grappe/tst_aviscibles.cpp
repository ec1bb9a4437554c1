// Each notice goes only where it is needed: a transfer between two clients
// of one server notifies no one, one to a client of another server notifies
// that server once, on its own channel, whatever the journal already holds.
// An arrival on another server ordered against a lot in either order: the
// money is in the welcome's balance or told after it, once.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include "server/banque/adressebase.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// What a client was told of money it received, in order.
QStringList recus(const ClientProtocole &client)
{
    QStringList liste;
    for (const QString &reponse : client.reponses) {
        if (reponse.startsWith(QLatin1String("r:")))
            liste.append(reponse);
    }
    return liste;
}

// A connection of the test's own, kept open: it listens, or holds a lock.
class ConnexionTenue
{
public:
    ConnexionTenue(const QString &url, const QString &nom)
        : nom(nom)
    {
        QString erreur;
        base = connexionBase(url, nom, &erreur);
        ouverte = base.open();
        if (!ouverte)
            qWarning() << base.lastError().text() << erreur;
    }
    ~ConnexionTenue()
    {
        base.close();
        base = QSqlDatabase();
        QSqlDatabase::removeDatabase(nom);
    }
    bool executer(const QString &sql)
    {
        QSqlQuery requete(base);
        if (requete.exec(sql))
            return true;
        qWarning() << sql << requete.lastError().text();
        return false;
    }
    QStringList lire(const QString &sql)
    {
        QSqlQuery requete(base);
        QStringList valeurs;
        if (!requete.exec(sql))
            qWarning() << sql << requete.lastError().text();
        while (requete.next())
            valeurs.append(requete.value(0).toString());
        return valeurs;
    }

    QString nom;
    QSqlDatabase base;
    bool ouverte = false;
};

// The notices on the channels listened to, in the order they came.
class Ecouteur : public QObject
{
public:
    explicit Ecouteur(ConnexionTenue &connexion)
        : connexion(connexion)
    {
        connect(connexion.base.driver(), &QSqlDriver::notification, this,
                [this](const QString &canal, QSqlDriver::NotificationSource, const QVariant &charge) {
                    recus.append(canal + QLatin1Char(' ') + charge.toString().section(QLatin1Char(':'), 0, 3));
                });
    }
    bool ecouter(const QString &canal) { return connexion.base.driver()->subscribeToNotification(canal); }
    QStringList sur(const QString &canal) const
    {
        QStringList liste;
        for (const QString &recu : recus) {
            if (recu.startsWith(canal + QLatin1Char(' ')))
                liste.append(recu);
        }
        return liste;
    }

    ConnexionTenue &connexion;
    QStringList recus;
};

} // namespace

class TestAvisCibles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void unAvisParVirementAilleurs();
    void arriveePendantUnLot_data();
    void arriveePendantUnLot();

private:
    QString canal(int serveur);
    qint64 solde(const QString &compte);

    std::unique_ptr<BaseDeTest> base;
    std::vector<std::unique_ptr<ProcessusServeur>> serveurs;
};

void TestAvisCibles::init()
{
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    base = std::make_unique<BaseDeTest>(QStringLiteral("postgresql"));
    QVERIFY(base->estPrete());
    for (int i = 0; i < 2; ++i) {
        serveurs.push_back(std::make_unique<ProcessusServeur>(base->url));
        QVERIFY2(serveurs.back()->demarrer(), qPrintable(serveurs.back()->journal()));
    }
}

void TestAvisCibles::cleanup()
{
    if (base && base->estPrete() && !QTest::currentTestFailed())
        QCOMPARE(base->sommeSoldes(), base->sommeCredits());
    const bool arretes = arreterServeurs(serveurs);
    base.reset();
    QVERIFY2(arretes, "the servers stop cleanly on SIGTERM");
}

// A server's channel, found by the account that the test logged in there.
QString TestAvisCibles::canal(int serveur)
{
    const QString compte = serveur == 0 ? compteA : compteB;
    const QVariantList canaux = base->lire(QStringLiteral("SELECT s.channel FROM servers AS s JOIN presence AS p"
                                                          " ON p.server = s.id WHERE p.account = '%1'")
                                               .arg(compte));
    return canaux.size() == 1 ? canaux[0].toString() : QString();
}

qint64 TestAvisCibles::solde(const QString &compte)
{
    return base->nombre(QStringLiteral("SELECT balance FROM accounts WHERE account = '%1'").arg(compte));
}

void TestAvisCibles::unAvisParVirementAilleurs()
{
    ClientProtocole a, c, b;
    QVERIFY(identifierClient(a, serveurs[0]->port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(c, serveurs[0]->port, compteC, cleC, QLatin1String("n:") + compteC));
    QVERIFY(identifierClient(b, serveurs[1]->port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(*base, compteA, 1000));
    QVERIFY(a.attendreCredit(QStringLiteral("r:1000:QoVi$")));
    // A journal that already holds transfers, each to a client of the same server.
    for (int i = 1; i <= 5; ++i)
        QCOMPARE(a.demander(virement(compteA, compteC, i, cleA)), QStringLiteral("s:%1:%2").arg(compteC).arg(i));

    ConnexionTenue connexion(base->url, QStringLiteral("ecoute-test"));
    QVERIFY(connexion.ouverte);
    Ecouteur ecouteur(connexion);
    const QString canalA = canal(0);
    const QString canalB = canal(1);
    QVERIFY(!canalA.isEmpty() && !canalB.isEmpty() && canalA != canalB);
    QVERIFY(ecouteur.ecouter(canalA) && ecouteur.ecouter(canalB) && ecouteur.ecouter(QStringLiteral("qovi_money")));

    // Same server: no notice. To the other server: one, on its channel.
    QCOMPARE(a.demander(virement(compteA, compteC, 7, cleA)), QStringLiteral("s:%1:7").arg(compteC));
    QCOMPARE(a.demander(virement(compteA, compteB, 11, cleA)), QStringLiteral("s:%1:11").arg(compteB));
    QVERIFY(b.attendreReponse(QStringLiteral("r:11:") + compteA));
    QVERIFY(QTest::qWaitFor([&] { return !ecouteur.recus.isEmpty(); }, 15000));
    // The next one marks the end of what the first could have sent.
    QCOMPARE(a.demander(virement(compteA, compteB, 13, cleA)), QStringLiteral("s:%1:13").arg(compteB));
    QVERIFY(QTest::qWaitFor([&] { return ecouteur.recus.size() >= 2; }, 15000));
    QVERIFY(b.attendreReponse(QStringLiteral("r:13:") + compteA));
    QCOMPARE(ecouteur.sur(canalB).size(), 2);
    QVERIFY2(ecouteur.sur(canalB).at(0).endsWith(QStringLiteral(":%1:11").arg(compteB)), qPrintable(ecouteur.recus.join(',')));
    QVERIFY2(ecouteur.sur(canalB).at(1).endsWith(QStringLiteral(":%1:13").arg(compteB)), qPrintable(ecouteur.recus.join(',')));
    QVERIFY2(ecouteur.sur(canalA).isEmpty(), qPrintable(ecouteur.recus.join(',')));
    QVERIFY2(ecouteur.sur(QStringLiteral("qovi_money")).isEmpty(), qPrintable(ecouteur.recus.join(',')));
    QCOMPARE(recus(c).size(), 6);
}

void TestAvisCibles::arriveePendantUnLot_data()
{
    QTest::addColumn<bool>("lotDabord");
    QTest::newRow("the lot holds the row first") << true;
    QTest::newRow("the arrival commits first") << false;
}

// The recipient is on server 0; a second connection of it arrives on server
// 1 while a transfer to it is committed by someone else (the test, as a lot).
void TestAvisCibles::arriveePendantUnLot()
{
    QFETCH(bool, lotDabord);
    ClientProtocole a, b, autreB;
    QVERIFY(identifierClient(a, serveurs[0]->port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(b, serveurs[0]->port, compteB, cleB, QLatin1String("n:") + compteB));
    QVERIFY(crediter(*base, compteA, 100));
    QVERIFY(a.attendreCredit(QStringLiteral("r:100:QoVi$")));

    ConnexionTenue lot(base->url, QStringLiteral("lot-test"));
    QVERIFY(lot.ouverte);
    QVERIFY(lot.executer(QStringLiteral("BEGIN")));
    if (lotDabord) {
        QVERIFY(lot.executer(QStringLiteral("SELECT 1 FROM accounts WHERE account IN ('%1', '%2') ORDER BY account"
                                            " FOR UPDATE")
                                 .arg(compteA, compteB)));
        // Its arrival waits for the row.
        QVERIFY(autreB.connecter(serveurs[1]->port));
        autreB.envoyer(identifiants(compteB, cleB));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return base->nombre(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                                   " AND query LIKE '%qovi_arrive%'"))
                       == 1;
            },
            30000));
    } else {
        QVERIFY(identifierClient(autreB, serveurs[1]->port, compteB, cleB, QStringLiteral("m:0")));
    }
    QVERIFY(lot.executer(QStringLiteral("SELECT qovi_transfer_lot(ARRAY['%1'], ARRAY['%2'], ARRAY[40::BIGINT], 'now')")
                             .arg(compteA, compteB)));
    QVERIFY(lot.executer(QStringLiteral("COMMIT")));

    const QString recu = QStringLiteral("r:40:") + compteA;
    QVERIFY(b.attendreReponse(recu));
    // A transfer through the servers afterwards: what came before it has come.
    QCOMPARE(a.demander(virement(compteA, compteB, 1, cleA)), QStringLiteral("s:%1:1").arg(compteB));
    const QString fin = QStringLiteral("r:1:") + compteA;
    QVERIFY(autreB.attendreReponse(fin));
    const QString accueil = autreB.reponse(0);
    if (lotDabord) {
        QCOMPARE(accueil, QStringLiteral("m:40"));
        QCOMPARE(recus(autreB), QStringList{fin});
    } else {
        QCOMPARE(accueil, QStringLiteral("m:0"));
        QCOMPARE(recus(autreB), (QStringList{recu, fin}));
    }
    QCOMPARE(solde(compteB), 41);
}

QTEST_MAIN(TestAvisCibles)
#include "tst_aviscibles.moc"
