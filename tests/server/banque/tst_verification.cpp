// qovi-server check: each kind of disagreement planted in a real database is
// named, with what the account should hold and what it holds; books that
// balance pass, also while a server moves money on them.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include <QTest>

namespace {

// Already wrapped in quotes, so it drops straight into a VALUES list; every planted row shares
// this one timestamp.
const QString jour = QStringLiteral("'2026-12-13T00:00:00.000Z'");

// Writes only the journal row and leaves both balances alone, so on its own it plants a transfer
// the balances never saw. Values are pasted into the text, not bound.
QString virement(const QString &de, const QString &vers, qint64 montant)
{
    return QStringLiteral("INSERT INTO transfers (sender, recipient, amount, created_at) VALUES ('%1', '%2', %3, %4)")
        .arg(de, vers)
        .arg(montant)
        .arg(jour);
}

// Moves one balance with no journal row; a negative amount debits. For example, mouvement(compteA,
// 7) takes A from 70 to 77.
QString mouvement(const QString &compte, qint64 montant)
{
    return QStringLiteral("UPDATE accounts SET balance = balance + %1 WHERE account = '%2'").arg(montant).arg(compte);
}

// A transfer as the server makes it: its journal row and both balances.
QStringList virementComplet(const QString &de, const QString &vers, qint64 montant)
{
    return {virement(de, vers, montant), mouvement(de, -montant), mouvement(vers, montant)};
}

// What the database would refuse, lifted for the planting: the balance's
// bounds ("bornes") or the journals' references to accounts ("references").
QStringList lever(const QString &quoi, bool postgres)
{
    if (quoi == QLatin1String("bornes"))
        return {postgres ? QStringLiteral("ALTER TABLE accounts DROP CONSTRAINT accounts_balance_check")
                         : QStringLiteral("PRAGMA ignore_check_constraints = ON")};
    // Any other value, including the empty string of the rows that lift nothing, gives an empty
    // list.
    if (quoi != QLatin1String("references"))
        return {};
    if (!postgres)
        return {QStringLiteral("PRAGMA foreign_keys = OFF")};
    // These are the default names PostgreSQL gives the foreign keys of the three journal columns
    // (table_column_fkey).
    return {QStringLiteral("ALTER TABLE transfers DROP CONSTRAINT transfers_sender_fkey"),
            QStringLiteral("ALTER TABLE transfers DROP CONSTRAINT transfers_recipient_fkey"),
            QStringLiteral("ALTER TABLE credits DROP CONSTRAINT credits_account_fkey")};
}

} // namespace

// Each row of ecarts builds a fresh database, so planted faults never carry over from one row to
// the next.
class TestVerification : public QObject
{
    Q_OBJECT

private slots:
    // Every slot runs once per database kind; init skips the PostgreSQL rows when no test server
    // address is set.
    void initTestCase_data() { lignesBases(); }
    void init();
    void ecarts_data();
    void ecarts();
    void pendantVirements();
    void baseSansLivres();

private:
    // Three accounts: A credited 100, B 200; A sent 30 to B, B 50 to C.
    bool preparerLivres(BaseDeTest &base);
};

void TestVerification::init()
{
    QFETCH_GLOBAL(QString, genreBase);
    if (genreBase == QLatin1String("postgresql") && adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
}

// The accounts command runs first so that the server makes its schema. The inserts and journal
// rows then give A = 100 − 30 = 70, B = 200 + 30 − 50 = 180 and C = 50, for a total of 300 over 2
// transfers. The first failing step makes the whole call return false.
bool TestVerification::preparerLivres(BaseDeTest &base)
{
    if (lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("accounts")}).code != 0)
        return false;
    QStringList comptes;
    for (const QString &compte : {compteA, compteB, compteC})
        comptes.append(QStringLiteral("INSERT INTO accounts (account, key_hash, balance, created_at) "
                                      "VALUES ('%1', 'x', 0, %2)")
                           .arg(compte, jour));
    return base.executer(comptes) && crediter(base, compteA, 100) && crediter(base, compteB, 200)
           && base.executer(virementComplet(compteA, compteB, 30) + virementComplet(compteB, compteC, 50));
}

void TestVerification::ecarts_data()
{
    // levee names what lever should lift, planter the faults to add, code the exit status, and
    // resume the summary expected on standard error (empty when the books balance).
    QTest::addColumn<QString>("levee");
    QTest::addColumn<QStringList>("planter");
    QTest::addColumn<int>("code");
    // Every line of the report, in the order of the account numbers.
    QTest::addColumn<QStringList>("lignes");
    QTest::addColumn<QString>("resume");

    // expected is credits + received − sent as read from the journal, and found is the stored
    // balance.
    const QString ecart = QStringLiteral("account %1: expected %2, found %3 (credits %4, received %5, sent %6)");
    const QString desaccord = QStringLiteral("the books do not balance: %1 of %2 accounts disagree with the journal, "
                                             "the balances total %3 and the credits %4");
    QTest::newRow("books that balance")
        << QString() << QStringList() << 0
        << QStringList{QStringLiteral("the books balance: 3 accounts, 2 transfers, total 300")} << QString();
    // Expected for A is 100 + 0 − 30 = 70, but 77 is stored, so the balances total 307 against 300
    // in credits; a disagreement exits with 65.
    QTest::newRow("a balance changed without its journal")
        << QString() << QStringList{mouvement(compteA, 7)} << 65
        << QStringList{ecart.arg(compteA, QStringLiteral("70"), QStringLiteral("77"), QStringLiteral("100"),
                                 QStringLiteral("0"), QStringLiteral("30"))}
        << desaccord.arg(1).arg(3).arg(307).arg(300);
    // Without its credit, B should hold 0 + 30 − 50 = −20 yet holds 180, and the credits fall to
    // 100.
    QTest::newRow("a credit lost from the journal")
        << QString() << QStringList{QStringLiteral("DELETE FROM credits WHERE account = '%1'").arg(compteB)} << 65
        << QStringList{ecart.arg(compteB, QStringLiteral("-20"), QStringLiteral("180"), QStringLiteral("0"),
                                 QStringLiteral("30"), QStringLiteral("50"))}
        << desaccord.arg(1).arg(3).arg(300).arg(100);
    // The second row for A→B makes B expect 200 + 60 − 50 = 210 and A expect 100 − 60 = 40. Both
    // totals stay at 300, so only the per-account check catches it. B's line comes first,
    // following the order of account numbers.
    QTest::newRow("a transfer journaled twice")
        << QString() << QStringList{virement(compteA, compteB, 30)} << 65
        << QStringList{ecart.arg(compteB, QStringLiteral("210"), QStringLiteral("180"), QStringLiteral("200"),
                                 QStringLiteral("60"), QStringLiteral("50")),
                       ecart.arg(compteA, QStringLiteral("40"), QStringLiteral("70"), QStringLiteral("100"),
                                 QStringLiteral("0"), QStringLiteral("60"))}
        << desaccord.arg(2).arg(3).arg(300).arg(300);
    // With the bounds lifted, A sends 75 out of 70: it holds −5, just as its journal says. The
    // line is still reported, with the negative balance named, and C's 125 agrees with its
    // journal.
    QTest::newRow("a negative balance, as its journal says")
        << QStringLiteral("bornes") << virementComplet(compteA, compteC, 75) << 65
        << QStringList{ecart.arg(compteA, QStringLiteral("-5"), QStringLiteral("-5"), QStringLiteral("100"),
                                 QStringLiteral("0"), QStringLiteral("105"))
                       + QStringLiteral(", a negative balance")}
        << desaccord.arg(1).arg(3).arg(300).arg(300);
    // A's credits reach 2147483700, and 2147483700 − 30 = 2147483670 is past the ceiling. The
    // totals, 300 + 2147483600 = 2147483900, need a 64-bit argument.
    QTest::newRow("a balance above the ceiling, as its journal says")
        << QStringLiteral("bornes")
        << QStringList{QStringLiteral("INSERT INTO credits (account, amount, created_at) VALUES ('%1', 2147483600, %2)")
                           .arg(compteA, jour),
                       mouvement(compteA, 2147483600)}
        << 65
        << QStringList{ecart.arg(compteA, QStringLiteral("2147483670"), QStringLiteral("2147483670"),
                                 QStringLiteral("2147483700"), QStringLiteral("0"), QStringLiteral("30"))
                       + QStringLiteral(", a balance above 2147483647")}
        << desaccord.arg(1).arg(3).arg(2147483900LL).arg(2147483900LL);
    // An account number that preparerLivres never creates; planting with it needs the references
    // lifted.
    const QString absent = QStringLiteral("0F0F0F0F0F0F");
    // A's debit of 10 matches its journal (100 − 40 = 60). The missing account should hold 10, and
    // the balances total 290 against 300.
    QTest::newRow("a transfer to an account that does not exist")
        << QStringLiteral("references") << QStringList{virement(compteA, absent, 10), mouvement(compteA, -10)} << 65
        << QStringList{ecart.arg(absent, QStringLiteral("10"), QStringLiteral("no such account"), QStringLiteral("0"),
                                 QStringLiteral("10"), QStringLiteral("0"))}
        << desaccord.arg(1).arg(3).arg(290).arg(300);
    // C's extra 5 matches its journal, so only the missing sender is named, expecting −5; the
    // balances total 305.
    QTest::newRow("a transfer from an account that does not exist")
        << QStringLiteral("references") << QStringList{virement(absent, compteC, 5), mouvement(compteC, 5)} << 65
        << QStringList{ecart.arg(absent, QStringLiteral("-5"), QStringLiteral("no such account"), QStringLiteral("0"),
                                 QStringLiteral("0"), QStringLiteral("5"))}
        << desaccord.arg(1).arg(3).arg(305).arg(300);
    // Deleting C drops the account count to 2 and the balance total to 250, while C's 50 received
    // stays in the journal.
    QTest::newRow("an account gone, its journal left")
        << QStringLiteral("references") << QStringList{QStringLiteral("DELETE FROM accounts WHERE account = '%1'").arg(compteC)}
        << 65
        << QStringList{ecart.arg(compteC, QStringLiteral("50"), QStringLiteral("no such account"), QStringLiteral("0"),
                                 QStringLiteral("50"), QStringLiteral("0"))}
        << desaccord.arg(1).arg(2).arg(250).arg(300);
}

void TestVerification::ecarts()
{
    QFETCH_GLOBAL(QString, genreBase);
    QFETCH(QString, levee);
    QFETCH(QStringList, planter);
    QFETCH(int, code);
    QFETCH(QStringList, lignes);
    QFETCH(QString, resume);

    BaseDeTest base(genreBase);
    QVERIFY(base.estPrete());
    QVERIFY(preparerLivres(base));
    // The lifting statements come ahead of the planting in one list, so the constraints are gone
    // before any fault is written.
    QVERIFY(base.executer(lever(levee, base.estPostgres()) + planter));

    const ResultatCommande resultat = lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("check")});
    QVERIFY2(resultat.code == code, qPrintable(resultat.sortie + resultat.erreurs));
    // Empty lines are skipped, so the report's trailing newline does not count as a line.
    QCOMPARE(resultat.sortie.split(QLatin1Char('\n'), Qt::SkipEmptyParts), lignes);
    // An empty summary means standard error must hold nothing at all.
    if (resume.isEmpty())
        QVERIFY2(resultat.erreurs.isEmpty(), qPrintable(resultat.erreurs));
    else
        QCOMPARE(resultat.erreurs, QStringLiteral("qovi-server: ") + resume + QLatin1Char('\n'));
}

// Checks made while a server moves money back and forth between two
// accounts each read one moment of the books: they balance every time.
void TestVerification::pendantVirements()
{
    QFETCH_GLOBAL(QString, genreBase);
    BaseDeTest base(genreBase);
    QVERIFY(base.estPrete());
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));
    ClientProtocole clientA, clientB;
    QVERIFY(identifierClient(clientA, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(clientB, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    // Each side starts at 100000, for a total of 200000. Over 3 rounds A sends at most 900 × 7 =
    // 6300, so no transfer ever runs short of money.
    QVERIFY(crediter(base, compteA, 100000));
    QVERIFY(crediter(base, compteB, 100000));

    constexpr int parTour = 300;
    for (int tour = 0; tour < 3; ++tour) {
        for (int i = 0; i < parTour; ++i) {
            // The amounts cycle through 1..7 and 1..5, so the two balances keep shifting while the
            // check reads them.
            clientA.envoyer(QStringLiteral("v:%1:%2:%3:%4").arg(compteA, compteB).arg(1 + i % 7).arg(cleA));
            clientB.envoyer(QStringLiteral("v:%1:%2:%3:%4").arg(compteB, compteA).arg(1 + i % 5).arg(cleB));
        }
        // The check runs while transfers are still in flight, so the transfer count varies; only
        // the account count and the total are fixed.
        const ResultatCommande resultat =
            lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("check")});
        QVERIFY2(resultat.code == 0, qPrintable(resultat.sortie + resultat.erreurs));
        QVERIFY2(resultat.sortie.startsWith(QLatin1String("the books balance: 2 accounts, "))
                     && resultat.sortie.endsWith(QLatin1String(" transfers, total 200000\n")),
                 qPrintable(resultat.sortie));
        // The client must reach 601 replies after round 0 and 1801 after round 2 before the next
        // round starts.
        QTRY_COMPARE_WITH_TIMEOUT(clientA.reponses.size(), 1 + (tour + 1) * 2 * parTour, 60000);
    }
    const ResultatCommande fin = lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("check")});
    // After the last wait, all 6 × 300 = 1800 transfers are journaled.
    QCOMPARE(fin.sortie, QStringLiteral("the books balance: 2 accounts, %1 transfers, total 200000\n").arg(6 * parTour));
    QVERIFY(serveur.arreter());
}

// A database that no server made (a wrong path or database name) has no
// books to check: a mistake to mend, which the check says without writing.
void TestVerification::baseSansLivres()
{
    QFETCH_GLOBAL(QString, genreBase);
    BaseDeTest base(genreBase);
    QVERIFY(base.estPrete());
    QVERIFY(base.executer({QStringLiteral("CREATE TABLE notes (line TEXT)")}));
    const ResultatCommande resultat = lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("check")});
    QCOMPARE(resultat.code, 78);
    // On PostgreSQL the message names the address as adresseSansSecret gives it; a SQLite database
    // is named by its path.
    const QString nommee = base.estPostgres() ? adresseSansSecret(base.url) : base.url;
    QCOMPARE(resultat.erreurs, QStringLiteral("qovi-server: cannot check the database: %1 holds no QoVi$ books "
                                              "(no table accounts, credits or transfers)\n")
                                   .arg(nommee));
    QCOMPARE(base.nombre(QStringLiteral("SELECT COUNT(*) FROM notes")), 0);
    const QString tables = base.estPostgres() ? QStringLiteral("SELECT COUNT(*) FROM information_schema.tables "
                                                               "WHERE table_schema = current_schema()")
                                              : QStringLiteral("SELECT COUNT(*) FROM sqlite_master");
    // notes is still the only table and is still empty, so the check made and wrote nothing.
    QCOMPARE(base.nombre(tables), 1);
}

QTEST_GUILESS_MAIN(TestVerification)
#include "tst_verification.moc"
