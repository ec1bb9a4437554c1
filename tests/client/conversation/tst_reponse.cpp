/*
 * Tests the pure parsing of one server reply and of a number as text, with no window and no
 * connection. Each analyserReponse row gives a reply, the balance text before it and the
 * installation's account number, and checks the returned effect: its kind, its log line, whether
 * that line is rich text, the balance after, the created account and the history record with its
 * target file. The lireNombre rows fix which texts count as a 32-bit number; every other text
 * reads as 0, which the balance rows rely on.
 */
#include "client/conversation/reponse.h"

#include <QtTest>

#include <limits>

// Registering the enum lets it be a QTest data column and go through QFETCH.
Q_DECLARE_METATYPE(EffetReponse::Genre)

namespace {
// Passed as the installation's account to every analyserReponse call; rows whose record goes to
// the installation's own history file expect this name.
const QString compteInstalle = QStringLiteral("112233445566");
// Balance text shown before any m: reply; lireNombre reads it as 0, so an r: of 250 arriving first
// leaves a balance of 250.
const QString soldeInitial = QStringLiteral("- - - - - -");
} // namespace

class TstReponse : public QObject
{
    Q_OBJECT

private slots:
    void analyserReponse_data();
    void analyserReponse();
    void lireNombre_data();
    void lireNombre();
};

// The columns follow the effect's fields in order; balance rows show the arithmetic, for example
// 1500 + 250 gives 1750, then 1750 - 40 gives 1710.
void TstReponse::analyserReponse_data()
{
    using G = EffetReponse::Genre;
    QTest::addColumn<QString>("reponse");
    QTest::addColumn<QString>("soldeAvant");
    QTest::addColumn<EffetReponse::Genre>("genre");
    QTest::addColumn<QString>("ligne");
    QTest::addColumn<bool>("riche");
    QTest::addColumn<QString>("soldeApres");
    QTest::addColumn<QString>("compteCree");
    QTest::addColumn<QString>("fichier"); // names the history file; empty: no record
    QTest::addColumn<QString>("corps");

    // Short name for the installation's account in the fichier column.
    const QString moi = compteInstalle;
    // The three examples, one after the other.
    QTest::newRow("m:1500") << "m:1500" << soldeInitial << G::Solde << "Welcome, your balance is 1500 qovi$" << false
                     << "1500" << "" << "" << "";
    QTest::newRow("r: received") << "r:250:0A1B2C3D4E5F" << "1500" << G::Recu
                          << "0A1B2C3D4E5F  has sent you an amount of 250 qovi$" << false << "1750" << "" << moi
                          << "-received-250-from-0A1B2C3D4E5F";
    QTest::newRow("s: sent") << "s:1F2E3D4C5B6A:40" << "1750" << G::Envoye
                      << "The transfer of 40 qovi$ to 1F2E3D4C5B6A is made" << false << "1710" << "" << moi
                      << "-sent-40-to-1F2E3D4C5B6A";

    // Missing and odd fields.
    QTest::newRow("m: empty") << "m:" << "1500" << G::Solde << "Welcome, your balance is  qovi$" << false << "" << ""
                       << "" << "";
    // Only the last field counts: in m:1:2 the balance becomes 2.
    QTest::newRow("m: last field") << "m:1:2" << "1500" << G::Solde << "Welcome, your balance is 2 qovi$" << false << "2"
                            << "" << "" << "";
    QTest::newRow("m: not a number, shown as is") << "m:abc" << "1500" << G::Solde << "Welcome, your balance is abc qovi$"
                                           << false << "abc" << "" << "" << "";
    QTest::newRow("m: markup stays literal") << "m:<b>x</b>" << "1500" << G::Solde
                                      << "Welcome, your balance is <b>x</b> qovi$" << false << "<b>x</b>" << ""
                                      << "" << "";
    // Both the empty amount and the placeholder read as 0, so the balance becomes "0" while the
    // line and record keep empty fields.
    QTest::newRow("r: alone") << "r:" << soldeInitial << G::Recu << "  has sent you an amount of  qovi$" << false << "0"
                       << "" << moi << "-received--from-";
    QTest::newRow("r: before any m:") << "r:250:0A1B2C3D4E5F" << soldeInitial << G::Recu
                               << "0A1B2C3D4E5F  has sent you an amount of 250 qovi$" << false << "250" << ""
                               << moi << "-received-250-from-0A1B2C3D4E5F";
    // 12abc reads as 0, so the balance stays 100, yet the line and record keep the amount as sent.
    QTest::newRow("r: amount not a number") << "r:12abc:S" << "100" << G::Recu << "S  has sent you an amount of 12abc qovi$"
                                     << false << "100" << "" << moi << "-received-12abc-from-S";
    // " 12 " reads as 12, so 100 becomes 112, while the text keeps its blanks.
    QTest::newRow("r: amount with blanks") << "r: 12 :S" << "100" << G::Recu << "S  has sent you an amount of  12  qovi$"
                                    << false << "112" << "" << moi << "-received- 12 -from-S";
    QTest::newRow("r: extra fields ignored") << "r:5:S:extra" << "100" << G::Recu << "S  has sent you an amount of 5 qovi$"
                                      << false << "105" << "" << moi << "-received-5-from-S";
    // Nothing refuses a transfer above the balance: 100 - 150 gives -50.
    QTest::newRow("s: above the balance") << "s:1F2E3D4C5B6A:150" << "100" << G::Envoye
                                   << "The transfer of 150 qovi$ to 1F2E3D4C5B6A is made" << false << "-50" << ""
                                   << moi << "-sent-150-to-1F2E3D4C5B6A";
    QTest::newRow("s: alone") << "s:" << "100" << G::Envoye << "The transfer of  qovi$ to  is made" << false << "100" << ""
                       << moi << "-sent--to-";

    // The balance stays within 32 bits.
    const QString max = QString::number(std::numeric_limits<qint32>::max());
    // Sums past either 32-bit bound stop at that bound rather than wrapping.
    const QString min = QString::number(std::numeric_limits<qint32>::min());
    QTest::newRow("r: clamps at the maximum") << "r:1:S" << max << G::Recu << "S  has sent you an amount of 1 qovi$" << false
                                       << max << "" << moi << "-received-1-from-S";
    QTest::newRow("r: max + max") << "r:" + max + ":S" << max << G::Recu
                           << "S  has sent you an amount of " + max + " qovi$" << false << max << "" << moi
                           << "-received-" + max + "-from-S";
    QTest::newRow("s: clamps at the minimum") << "s:R:1" << min << G::Envoye << "The transfer of 1 qovi$ to R is made"
                                       << false << min << "" << moi << "-sent-1-to-R";
    // 0 minus -2147483648 would be 2147483648, one past the maximum, so the balance stops at
    // 2147483647.
    QTest::newRow("s: minus the minimum") << "s:R:" + min << "0" << G::Envoye
                                   << "The transfer of " + min + " qovi$ to R is made" << false << max << "" << moi
                                   << "-sent-" + min + "-to-R";

    // Ignored replies change nothing.
    for (const char *texte : {"x:1", "A:", " a:", "", "m", "a"})
        QTest::addRow("ignored '%s'", texte)
            << texte << "1500" << G::Ignoree << QString() << false << "1500" << "" << "" << "";

    // Notices and refusals.
    QTest::newRow("i: with colons") << "i:a:b:<b>c</b>" << "1500" << G::Information << "<b>c</b>" << true << "1500" << ""
                             << "" << "";
    // Failures leave the balance and write no record.
    QTest::newRow("e:") << "e:X" << "1500" << G::Echec << "failure of the transaction: X is not connected" << false
                 << "1500" << "" << "" << "";
    // As with m:, the last field is the one named.
    QTest::newRow("e: last field") << "e:a:X" << "1500" << G::Echec << "failure of the transaction: X is not connected"
                            << false << "1500" << "" << "" << "";
    QTest::newRow("a:") << "a:" << "1500" << G::Refus << "Failed Authentication" << false << "1500" << "" << "" << "";
    // Any text after a: gives the same fixed line.
    QTest::newRow("a: with text") << "a:nope" << "1500" << G::Refus << "Failed Authentication" << false << "1500" << ""
                           << "" << "";

    // Account creation: the record goes to the announced account's file,
    // unless that name would lead outside the working directory.
    const QString creation = QStringLiteral("Welcome, your account has just been created; your account number is : ");
    // Creation sets the balance to "0" and writes the record to the new account's own file.
    QTest::newRow("n:") << "n:0A1B2C3D4E5F" << soldeInitial << G::NouveauCompte << creation + "0A1B2C3D4E5F" << false << "0"
                 << "0A1B2C3D4E5F" << "0A1B2C3D4E5F" << "-account creation-0A1B2C3D4E5F";
    // Names with a slash, a backslash or a dot-only name send the record to the installation's
    // file, though the line and compteCree keep the name as sent.
    for (const char *compte : {"../x", "a/b", "a\\b", "..", "."})
        QTest::addRow("n:%s", compte)
            << QStringLiteral("n:") + compte << "1500" << G::NouveauCompte << creation + compte << false << "0"
            << compte << moi << QStringLiteral("-account creation-") + compte;
    // An empty name also falls back to the installation's file.
    QTest::newRow("n: empty") << "n:" << "1500" << G::NouveauCompte << creation << false << "0" << "" << moi
                       << "-account creation-";
}

// The balance before the reply is given as text, so each row sets it without any earlier reply.
void TstReponse::analyserReponse()
{
    QFETCH(QString, reponse);
    QFETCH(QString, soldeAvant);
    QFETCH(EffetReponse::Genre, genre);
    QFETCH(QString, ligne);
    QFETCH(bool, riche);
    QFETCH(QString, soldeApres);
    QFETCH(QString, compteCree);
    QFETCH(QString, fichier);
    QFETCH(QString, corps);

    const EffetReponse effet = ::analyserReponse(reponse, soldeAvant, compteInstalle);
    QCOMPARE(effet.genre, genre);
    QCOMPARE(effet.ligne, ligne);
    QCOMPARE(effet.ligneEnTexteRiche, riche);
    // When the effect leaves the balance alone, the balance before must equal the expected one, so
    // rows that expect no change are checked too.
    QCOMPARE(effet.changeSolde ? effet.solde : soldeAvant, soldeApres);
    QCOMPARE(effet.compteCree, compteCree);
    QCOMPARE(effet.corpsHistorique, corps);
    // The target file is only meaningful when a record is written; rows without one leave fichier
    // empty.
    if (!corps.isEmpty())
        QCOMPARE(effet.compteHistorique, fichier);
}

// Whole-text parsing: any character besides the number and surrounding blanks makes the result 0.
void TstReponse::lireNombre_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<int>("nombre");

    QTest::newRow("blanks around") << " 12 " << 12;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("digits then letters") << "12abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("placeholder") << soldeInitial << 0;
    QTest::newRow("negative") << "-5" << -5;
    QTest::newRow("plus sign") << "+7" << 7;
    // One past the maximum gives 0, not a clamped value; only sums are clamped.
    QTest::newRow("above 32 bits") << "2147483648" << 0;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    QTest::newRow("smallest") << "-2147483648" << std::numeric_limits<int>::min();
    // Only decimal digits count, so a 0x prefix gives 0.
    QTest::newRow("hexadecimal") << "0x10" << 0;
}

void TstReponse::lireNombre()
{
    QFETCH(QString, texte);
    QFETCH(int, nombre);

    QCOMPARE(::lireNombre(texte), nombre);
}

// The parser needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TstReponse)
#include "tst_reponse.moc"
