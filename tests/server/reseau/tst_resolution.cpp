// Host names are looked up on glibc's threads, the result handed to the
// caller's thread or to the loop; what needs no lookup is told apart, as
// libpq tells it. A resolver that never answers: tst_resolveurmuet.

#include "server/reseau/resolution.h"

#include <QTest>

#include <asio/io_context.hpp>

#include <chrono>

class TestResolution : public QObject
{
    Q_OBJECT

private slots:
    void sansResolution_data();
    void sansResolution();
    void resoudreEnAttendant();
    void rechercheSurLaBoucle();
};

void TestResolution::sansResolution_data()
{
    QTest::addColumn<QByteArray>("hote");
    QTest::addColumn<bool>("sans");
    QTest::newRow("IPv4") << QByteArray("127.0.0.1") << true;
    QTest::newRow("IPv6") << QByteArray("::1") << true;
    QTest::newRow("IPv6 with a scope") << QByteArray("fe80::1%1") << true;
    QTest::newRow("socket directory") << QByteArray("/var/run/postgresql") << true;
    QTest::newRow("abstract socket") << QByteArray("@qovi") << true;
    QTest::newRow("none") << QByteArray() << true;
    QTest::newRow("name") << QByteArray("localhost") << false;
    QTest::newRow("dotted name") << QByteArray("db1.example.org") << false;
    QTest::newRow("name that begins with digits") << QByteArray("10.0.0.1.example") << false;
}

void TestResolution::sansResolution()
{
    QFETCH(QByteArray, hote);
    QTEST(::sansResolution(hote), "sans");
}

// localhost is in /etc/hosts on every Debian machine: no resolver is asked.
void TestResolution::resoudreEnAttendant()
{
    const Resolution resolution = resoudre(QByteArray("localhost"), 10000);
    QCOMPARE(int(resolution.issue), int(Resolution::Issue::Trouvee));
    QVERIFY2(resolution.adresses.contains("127.0.0.1"), resolution.adresses.join(' ').constData());
    const QVector<Resolution> deux = resoudre(QList<QByteArray>{"localhost", "localhost"}, 10000);
    QCOMPARE(deux.size(), 2);
    for (const Resolution &une : deux)
        QCOMPARE(une.adresses, resolution.adresses);
    QVERIFY(!nomMuet("localhost"));
}

// Handed out on the loop, never within lancer; a lookup replaced by another is never handed out.
void TestResolution::rechercheSurLaBoucle()
{
    asio::io_context contexte;
    Recherche recherche(contexte);
    int remplacee = 0;
    QList<Resolution> recues;
    recherche.lancer("localhost", [&](const Resolution &) { ++remplacee; });
    recherche.lancer("localhost", [&](const Resolution &resolution) { recues.append(resolution); });
    QVERIFY(recues.isEmpty());
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recues.isEmpty() && std::chrono::steady_clock::now() < fin) {
        contexte.restart();
        contexte.run_for(std::chrono::milliseconds(50));
    }
    QCOMPARE(recues.size(), 1);
    QVERIFY(recues.first().adresses.contains("127.0.0.1"));
    QCOMPARE(remplacee, 0);
}

QTEST_GUILESS_MAIN(TestResolution)
#include "tst_resolution.moc"
