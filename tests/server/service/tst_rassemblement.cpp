#include "server/service/rassemblement.h"

#include <QtTest>

using namespace std::chrono_literals;

class TestRassemblement : public QObject
{
    Q_OBJECT

private slots:
    void attente_data();
    void attente();
    void retours();
};

void TestRassemblement::attente_data()
{
    QTest::addColumn<qint64>("dureeLot");
    QTest::addColumn<qint64>("attendue");
    QTest::newRow("nothing measured") << qint64(0) << qint64(0);
    QTest::newRow("a fast lot: half its time") << qint64(700) << qint64(350);
    QTest::newRow("a slow lot: 2 ms at most") << qint64(40000) << qint64(2000);
    QTest::newRow("a clock that went back") << qint64(-5) << qint64(0);
}

void TestRassemblement::attente()
{
    QFETCH(qint64, dureeLot);
    QFETCH(qint64, attendue);
    QCOMPARE(attenteRassemblement(std::chrono::microseconds(dureeLot)).count(), attendue);
}

// The next lot waits until every connection just answered is back or gone,
// for a moment counted from the answers; a later lot's connections replace
// those of the one before.
void TestRassemblement::retours()
{
    int a = 0, b = 0, c = 0;
    const Rassemblement::Horloge::time_point t0;
    Rassemblement rassemblement;
    QVERIFY(rassemblement.complet());
    QCOMPARE(rassemblement.reste(t0), 0us);

    rassemblement.attendre({&a, &b}, 1000us, t0);
    QCOMPARE(rassemblement.reste(t0), 500us);
    rassemblement.revenue(&c);
    QVERIFY(!rassemblement.complet());
    rassemblement.revenue(&a);
    QVERIFY(!rassemblement.complet());
    QCOMPARE(rassemblement.reste(t0 + 200us), 300us);
    rassemblement.revenue(&b);
    QVERIFY(rassemblement.complet());
    QCOMPARE(rassemblement.reste(t0 + 200us), 0us);

    // A transfer that comes long after the answers does not wait for the late ones.
    rassemblement.attendre({&a}, 1000us, t0);
    QCOMPARE(rassemblement.reste(t0 + 10s), 0us);

    rassemblement.attendre({&c}, 100us, t0);
    rassemblement.revenue(&c);
    QVERIFY(rassemblement.complet());
    rassemblement.attendre({&a, &b}, 100us, t0);
    rassemblement.renoncer();
    QVERIFY(rassemblement.complet());
}

QTEST_APPLESS_MAIN(TestRassemblement)
#include "tst_rassemblement.moc"
