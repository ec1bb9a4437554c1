// The bounds on the lines of clients that have not logged in, on a clock the
// test sets: a burst per address and reason then one a period, the server's
// caps per period (the wrong keys apart), the counts of what was left out.

#include "server/journal/lignesetrangers.h"

#include <QTest>

namespace {

constexpr LignesEtrangers::Reglage reglage{100, 1000, 3, 4, 6};

struct Ligne
{
    qint64 instant;
    QString adresse;
    const char *motif;
};

} // namespace

Q_DECLARE_METATYPE(QVector<Ligne>)

class TestLignesEtrangers : public QObject
{
    Q_OBJECT

private slots:
    void bornes_data();
    void bornes();
    void taisuesRacontees();
    void bilan();
    void memoirePleine();
};

void TestLignesEtrangers::bornes_data()
{
    QTest::addColumn<QVector<Ligne>>("lignes");
    // Which of them are written, in order.
    QTest::addColumn<QVector<bool>>("ecrites");

    const QString a = QStringLiteral("192.0.2.1");
    const QString b = QStringLiteral("192.0.2.2");
    QTest::newRow("a burst per address and reason")
        << QVector<Ligne>{{0, a, "idle-timeout"}, {1, a, "idle-timeout"}, {2, a, "idle-timeout"}, {3, a, "idle-timeout"},
                          {4, a, "connection"}}
        << QVector<bool>{true, true, true, false, true};
    QTest::newRow("then one a period")
        << QVector<Ligne>{{0, a, "connection"}, {0, a, "connection"}, {0, a, "connection"}, {999, a, "connection"},
                          {1000, a, "connection"}, {1500, a, "connection"}, {2100, a, "connection"}}
        << QVector<bool>{true, true, true, false, true, false, true};
    QTest::newRow("a quiet address has its burst again")
        << QVector<Ligne>{{0, a, "connection"}, {0, a, "connection"}, {0, a, "connection"}, {3000, a, "connection"},
                          {3000, a, "connection"}, {3000, a, "connection"}, {3000, a, "connection"}}
        << QVector<bool>{true, true, true, true, true, true, false};
    QTest::newRow("the server's cap, whatever the addresses")
        << QVector<Ligne>{{0, a, "connection"}, {0, b, "connection"}, {1, QStringLiteral("192.0.2.3"), "connection"},
                          {2, QStringLiteral("192.0.2.4"), "connection"}, {3, QStringLiteral("192.0.2.5"), "connection"},
                          {4, QStringLiteral("192.0.2.6"), "busy"}, {5, QStringLiteral("192.0.2.7"), "busy"},
                          {1000, QStringLiteral("192.0.2.8"), "busy"}}
        << QVector<bool>{true, true, true, true, true, true, false, true};
    QTest::newRow("wrong keys have a cap of their own")
        << QVector<Ligne>{{0, a, "connection"}, {0, b, "connection"}, {0, a, "busy"}, {0, b, "busy"}, {0, a, "oversized-frame"},
                          {0, b, "oversized-frame"}, {0, a, "wrong-key"}, {0, b, "wrong-key"}, {0, a, "wrong-key"},
                          {0, b, "wrong-key"}, {0, QStringLiteral("192.0.2.9"), "wrong-key"}}
        << QVector<bool>{true, true, true, true, true, true, true, true, true, true, false};
}

void TestLignesEtrangers::bornes()
{
    QFETCH(QVector<Ligne>, lignes);
    QFETCH(QVector<bool>, ecrites);
    LignesEtrangers bornes(reglage);
    QVector<bool> obtenues;
    for (const Ligne &ligne : lignes) {
        int taisues = 0;
        obtenues.append(bornes.aEcrire(ligne.adresse, ligne.motif, ligne.instant, &taisues));
    }
    QCOMPARE(obtenues, ecrites);
}

// An address's next line tells how many of its own were left out, by the
// address's bound or the server's, and only those of the same reason.
void TestLignesEtrangers::taisuesRacontees()
{
    LignesEtrangers bornes(reglage);
    const QString a = QStringLiteral("192.0.2.1");
    int taisues = -1;
    for (int i = 0; i < 3; ++i)
        QVERIFY(bornes.aEcrire(a, "connection", 0, &taisues));
    QCOMPARE(taisues, 0);
    for (int i = 0; i < 4; ++i)
        QVERIFY(!bornes.aEcrire(a, "connection", 10, &taisues));
    // The server's cap: 6 other lines a period, 3 of them a's.
    for (int i = 0; i < 3; ++i)
        QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.%1").arg(2 + i), "busy", 20, &taisues));
    QVERIFY(!bornes.aEcrire(QStringLiteral("192.0.2.9"), "busy", 20, &taisues));
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.9"), "busy", 1000, &taisues));
    QCOMPARE(taisues, 1);
    QVERIFY(bornes.aEcrire(a, "connection", 1000, &taisues));
    QCOMPARE(taisues, 4);
    QVERIFY(bornes.aEcrire(a, "idle-timeout", 1000, &taisues));
    QCOMPARE(taisues, 0);
}

// A summary once the period that left lines out is over, by reason; none when
// nothing was.
void TestLignesEtrangers::bilan()
{
    LignesEtrangers bornes(reglage);
    int taisues = 0;
    QCOMPARE(bornes.bilanDu(), qint64(-1));
    for (int i = 0; i < 10; ++i)
        (void)bornes.aEcrire(QStringLiteral("192.0.2.1"), i % 2 ? "connection" : "unfinished-frame", 100, &taisues);
    QCOMPARE(bornes.bilanDu(), qint64(1100));
    QCOMPARE(bornes.bilan(1099), QString());
    QCOMPARE(bornes.bilan(1100),
             QStringLiteral("left out 4 lines of clients not logged in over 1.0 s: 2 connection, 2 unfinished-frame"));
    QCOMPARE(bornes.bilanDu(), qint64(-1));
    QCOMPARE(bornes.bilan(5000), QString());
}

// Past its memory, the bound per address gives way and the server's caps alone hold.
void TestLignesEtrangers::memoirePleine()
{
    LignesEtrangers bornes({2, 1000, 1, 4, 4});
    int taisues = 0;
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.1"), "connection", 0, &taisues));
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.2"), "connection", 0, &taisues));
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.3"), "connection", 0, &taisues));
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.3"), "connection", 0, &taisues));
    QVERIFY(!bornes.aEcrire(QStringLiteral("192.0.2.3"), "connection", 0, &taisues));
    // The quiet ones are forgotten: a new address has its own bound again.
    QVERIFY(bornes.aEcrire(QStringLiteral("192.0.2.4"), "connection", 1000, &taisues));
    QVERIFY(!bornes.aEcrire(QStringLiteral("192.0.2.4"), "connection", 1000, &taisues));
}

QTEST_APPLESS_MAIN(TestLignesEtrangers)
#include "tst_lignesetrangers.moc"
