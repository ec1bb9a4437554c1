// The transfers a server told its own clients are known until the journal's
// floor is surely past them: a loss of the listening connection a few
// seconds later, however many transfers came meanwhile, never tells them twice.

#include "server/grappe/faitsici.h"

#include <QTest>

class TestFaitsIci : public QObject
{
    Q_OBJECT

private slots:
    void gardesJusquauPlancher_data();
    void gardesJusquauPlancher();
    void nombreSansEffet();
};

void TestFaitsIci::gardesJusquauPlancher_data()
{
    QTest::addColumn<int>("lectures");
    QTest::addColumn<bool>("connu");
    QTest::newRow("none") << 0 << true;
    QTest::newRow("the floor may still be below it") << lecturesAvantOubli - 1 << true;
    QTest::newRow("the floor is past it") << lecturesAvantOubli << false;
}

void TestFaitsIci::gardesJusquauPlancher()
{
    QFETCH(int, lectures);
    QFETCH(bool, connu);
    FaitsIci faits;
    faits.noter(QStringLiteral("B:10:A"));
    for (int i = 0; i < lectures; ++i)
        faits.lectureFaite();
    QCOMPARE(faits.retirer(QStringLiteral("B:10:A")), connu);
    QVERIFY(!faits.retirer(QStringLiteral("B:10:A")));
}

// Many transfers between two reads do not push the first one out.
void TestFaitsIci::nombreSansEffet()
{
    FaitsIci faits;
    faits.noter(QStringLiteral("premier"));
    for (int i = 0; i < 10000; ++i)
        faits.noter(QStringLiteral("B:%1:A").arg(i));
    faits.lectureFaite();
    QVERIFY(faits.retirer(QStringLiteral("premier")));
    QCOMPARE(faits.taille(), 10000);
}

QTEST_GUILESS_MAIN(TestFaitsIci)
#include "tst_faitsici.moc"
