// The server's counts of recent events per source (wrong keys, new
// accounts): how they grow, fade and stay within their memory, and the
// delays and sources derived from them.

#include "server/acces/compteursrecents.h"

#include <QRegularExpression>
#include <QTest>

// Drives CompteursRecents, delaiApresEchecs and sourceDeAdresse through table-driven Qt tests,
// each _data function feeding rows to the test of the same name.
class TestCompteursRecents : public QObject
{
    Q_OBJECT

private slots:
    void compter_data();
    void compter();
    void delais_data();
    void delais();
    void sources_data();
    void sources();
};

void TestCompteursRecents::compter_data()
{
    // evenements: "source@ms" counted in order, "source@ms*n" counted as n at
    // once; attendus: "source@ms=count"; period 1000 ms.
    QTest::addColumn<int>("maxSources");
    QTest::addColumn<QStringList>("evenements");
    QTest::addColumn<QStringList>("attendus");
    // taille is how many sources should still be held at the last event's time; compter then adds
    // a witness and expects one more, capped at maxSources.
    QTest::addColumn<int>("taille");

    QTest::newRow("one event lasts one period") << 10 << QStringList{"a@0"}
                                                << QStringList{"a@0=1", "a@999=1", "a@1000=0", "b@0=0"} << 1;
    // Three events at 0 lose one per 1000 ms: 2 remain at 1500, 1 at 2999, none from 3000.
    QTest::newRow("events pile up and fade one per period")
        << 10 << QStringList{"a@0", "a@0", "a@0"} << QStringList{"a@0=3", "a@1500=2", "a@2999=1", "a@3000=0"} << 1;
    // The two events at 0 have faded by 2000, so the event at 5000 starts again from 1.
    QTest::newRow("after a quiet spell counting starts over")
        << 10 << QStringList{"a@0", "a@0", "a@5000"} << QStringList{"a@5000=1", "a@5999=1", "a@6000=0"} << 1;
    // Four events from 0 to 1500: one period has passed since the first, so one has faded, leaving
    // 3 rather than 4.
    QTest::newRow("a steady source keeps its count")
        << 10 << QStringList{"a@0", "a@500", "a@1000", "a@1500"} << QStringList{"a@1500=3"} << 1;
    QTest::newRow("sources counted apart") << 10 << QStringList{"a@0", "b@0", "b@10"}
                                           << QStringList{"a@10=1", "b@10=2"} << 2;
    // a holds 2 events yet is dropped when c arrives: with room for 2 sources, the one counted
    // longest ago goes, whatever its count.
    QTest::newRow("beyond the maximum the oldest source is dropped")
        << 2 << QStringList{"a@0", "a@0", "b@1", "c@2"} << QStringList{"a@2=0", "b@2=1", "c@2=1"} << 2;
    QTest::newRow("a source counted again is no longer the oldest")
        << 2 << QStringList{"a@0", "b@1", "a@2", "c@3"} << QStringList{"a@3=2", "b@3=0", "c@3=1"} << 2;
    QTest::newRow("forgotten sources take no room")
        << 10 << QStringList{"a@0", "b@0", "c@0", "d@5000"} << QStringList{"d@5000=1"} << 1;
    QTest::newRow("a weighted event lasts as many periods")
        << 10 << QStringList{"a@0*3"} << QStringList{"a@0=3", "a@2999=1", "a@3000=0"} << 1;
    QTest::newRow("weighted events pile up with the others")
        << 10 << QStringList{"a@0", "a@500*2"} << QStringList{"a@500=3", "a@2999=1", "a@3000=0"} << 1;
    // Both events, at 0 and 700, still count at 800; by 1999 one period's worth has faded, leaving
    // 1.
    QTest::newRow("the last event is remembered")
        << 10 << QStringList{"a@0", "a@700"} << QStringList{"a@800=2", "a@1999=1"} << 1;
}

void TestCompteursRecents::compter()
{
    QFETCH(int, maxSources);
    QFETCH(QStringList, evenements);
    QFETCH(QStringList, attendus);
    QFETCH(int, taille);

    // Room for maxSources sources, each counted event lasting one period of 1000 ms.
    CompteursRecents compteurs(maxSources, 1000);
    qint64 dernier = 0;
    for (const QString &evenement : evenements) {
        // "a@500*2" splits into a, 500 and 2; without a star the weight is 1.
        const QStringList parties = evenement.split(QRegularExpression(QStringLiteral("[@*]")));
        dernier = parties[1].toLongLong();
        const int poids = parties.size() > 2 ? parties[2].toInt() : 1;
        const int avant = compteurs.nombre(parties[0], dernier);
        // compter returns the count after adding the weight, and dernier then reports this event's
        // time as the source's latest.
        QCOMPARE(compteurs.compter(parties[0], dernier, poids), avant + poids);
        QCOMPARE(compteurs.dernier(parties[0], dernier), dernier);
    }
    for (const QString &attendu : attendus) {
        const QStringList parties = attendu.split(QRegularExpression(QStringLiteral("[@=]")));
        QVERIFY2(compteurs.nombre(parties[0], parties[1].toLongLong()) == parties[2].toInt(), qPrintable(attendu));
    }
    // Counting prunes what has faded.
    compteurs.compter(QStringLiteral("temoin"), dernier);
    // In the forgotten-sources row, a, b and c have faded by 5000, so d and the witness remain: 2.
    // In the maximum row, b and c are held and the witness pushes out b, still 2.
    QCOMPARE(compteurs.taille(), qMin(maxSources, taille + 1));
}

void TestCompteursRecents::delais_data()
{
    // Each failure doubles the delay from 1000 ms: n failures give 1000·2^(n-1), so 6 give 32000,
    // while the 7th would be 64000 and is held at 60000.
    QTest::addColumn<int>("echecs");
    QTest::addColumn<qint64>("delaiMs");
    QTest::newRow("none") << 0 << qint64(0);
    QTest::newRow("first") << 1 << qint64(1000);
    QTest::newRow("second doubles") << 2 << qint64(2000);
    QTest::newRow("sixth") << 6 << qint64(32000);
    QTest::newRow("seventh capped") << 7 << qint64(60000);
    // A huge failure count must still give the 60000 cap.
    QTest::newRow("far beyond") << 100000 << qint64(60000);
}

void TestCompteursRecents::delais()
{
    QFETCH(int, echecs);
    QFETCH(qint64, delaiMs);
    QCOMPARE(delaiApresEchecs(echecs), delaiMs);
}

void TestCompteursRecents::sources_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QString>("source");
    QTest::newRow("IPv4") << "203.0.113.7" << "203.0.113.7";
    // The IPv4-mapped form gives the plain IPv4 source, so both spellings of one client share a
    // count.
    QTest::newRow("IPv4 mapped in IPv6") << "::ffff:203.0.113.7" << "203.0.113.7";
    // IPv6 addresses are keyed by their first 64 bits, so every address in one /64, as in the next
    // row, counts as one source.
    QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:3:4:5:6" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 same /64") << "2001:db8:1:2:ffff::1" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 loopback") << "::1" << "::/64";
    // An empty string, which is no address, gives an empty source.
    QTest::newRow("not an address") << "" << "";
}

void TestCompteursRecents::sources()
{
    QFETCH(QString, adresse);
    QFETCH(QString, source);
    QCOMPARE(sourceDeAdresse(adresse), source);
}

// Runs the tests with a QCoreApplication, no GUI needed.
QTEST_GUILESS_MAIN(TestCompteursRecents)
#include "tst_compteursrecents.moc"
