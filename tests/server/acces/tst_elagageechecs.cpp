// The wrong keys' table is kept small a little at a time: whatever it holds,
// one wrong key drops at most a few hundred rows, so that no statement holds
// the bank's other calls for long; the rows whose wrong keys still count
// stay, and the table goes back under its bound, soonest forgotten first.

#include "serveurdetest.h"

#include "server/acces/echecscles.h"
#include "server/acces/elagageechecs.h"
#include "server/banque/banque.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Rows written straight: prefixe followed by I, forgotten at debut + I, for
// I from 0 to nombre - 1.
QString remplir(const QString &prefixe, int nombre, qint64 debut)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                          " INSERT INTO key_failures (source, empty_at, last_at)"
                          " SELECT '%2' || i, %3 + i, %3 - 900000 FROM n")
        .arg(nombre - 1)
        .arg(prefixe)
        .arg(debut);
}

} // namespace

class TestElagageEchecs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data() { lignesBases(); }
    void init();
    void cleanup();

    void elagagePasAPas_data();
    void elagagePasAPas();

private:
    qint64 lignes(const QString &condition)
    {
        return base->nombre(QStringLiteral("SELECT COUNT(*) FROM key_failures WHERE %1").arg(condition));
    }
    qint64 maintenant() const { return QDateTime::currentMSecsSinceEpoch(); }

    std::unique_ptr<BaseDeTest> base;
    std::unique_ptr<Banque> banque;
};

void TestElagageEchecs::init()
{
    QFETCH_GLOBAL(QString, genreBase);
    if (genreBase == QLatin1String("postgresql") && adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    base = std::make_unique<BaseDeTest>(genreBase);
    QVERIFY(base->estPrete());
    banque = std::make_unique<Banque>();
    QVERIFY2(banque->ouvrir(base->url), qPrintable(banque->erreur()));
}

void TestElagageEchecs::cleanup()
{
    if (banque)
        banque->clore();
    banque.reset();
    base.reset();
}

void TestElagageEchecs::elagagePasAPas_data()
{
    // The rows forgotten already, and those still counting (forgotten in ten
    // minutes and more, before the test's own wrong keys).
    QTest::addColumn<int>("oubliees");
    QTest::addColumn<int>("comptees");

    QTest::newRow("old rows") << 200000 << 1000;
    QTest::newRow("more rows counting than the bound") << 0 << maxLignesEchecs + 3000;
}

void TestElagageEchecs::elagagePasAPas()
{
    QFETCH(int, oubliees);
    QFETCH(int, comptees);
    const qint64 depart = maintenant();
    QStringList remplissage;
    if (oubliees > 0)
        remplissage << remplir(QStringLiteral("s 10."), oubliees, depart - oubliees - 1000);
    remplissage << remplir(QStringLiteral("s 11."), comptees, depart + 10 * 60 * 1000);
    QVERIFY(base->executer(remplissage));
    const QString encore = QStringLiteral("source LIKE 's 11.%' AND empty_at > %1").arg(depart);
    QCOMPARE(lignes(encore), comptees);

    // One wrong key drops a few hundred rows at most.
    EchecsCles echecs;
    std::vector<qint64> durees;
    const auto echec = [&] {
        QElapsedTimer chrono;
        chrono.start();
        echecs.compter(*banque, QStringLiteral("0123456789AB"), QStringLiteral("127.0.0.9"));
        durees.push_back(chrono.elapsed());
    };
    echec();
    const qint64 total = oubliees + comptees + 2;
    const QString toutes = QStringLiteral("1 = 1");
    const qint64 apresUn = lignes(toutes);
    QVERIFY2(apresUn >= total - maxOubliesParEchec && (oubliees == 0 || apresUn < total),
             qPrintable(QStringLiteral("%1 rows left of %2").arg(apresUn).arg(total)));

    // Each next one drops as few, until the old rows are gone and the table
    // is within its bound (found a few thousand rows at a time, first).
    const qint64 enTrop = qMax<qint64>(oubliees, total - maxLignesEchecs);
    const qint64 pasMaximum = enTrop / maxOubliesParEchec + 200;
    const auto fini = [&] {
        return lignes(QStringLiteral("empty_at <= %1").arg(maintenant())) == 0 && lignes(toutes) <= maxLignesEchecs;
    };
    constexpr int parTour = 50;
    qint64 avant = apresUn;
    for (int pas = 1; !fini(); pas += parTour) {
        QVERIFY2(pas < pasMaximum, qPrintable(QStringLiteral("%1 rows left after %2 steps").arg(avant).arg(pas)));
        for (int i = 0; i < parTour; ++i)
            echec();
        const qint64 apres = lignes(toutes);
        QVERIFY2(avant - apres <= parTour * maxOubliesParEchec,
                 qPrintable(QStringLiteral("%1 rows dropped").arg(avant - apres)));
        avant = apres;
    }

    // What still counts stays, but for what the bound left out: the soonest forgotten.
    const qint64 restantes = lignes(encore);
    QCOMPARE(restantes, qMin<qint64>(comptees, maxLignesEchecs - 2));
    const QString etendue = QStringLiteral("SELECT MAX(empty_at) - MIN(empty_at) + 1 FROM key_failures WHERE %1");
    QCOMPARE(base->nombre(etendue.arg(encore)), restantes);
    QCOMPARE(lignes(QStringLiteral("source IN ('a 0123456789AB', 's 127.0.0.9')")), 2);

    std::sort(durees.begin(), durees.end());
    qInfo().noquote() << QStringLiteral("%1 wrong keys: median %2 ms, longest %3 ms")
                             .arg(durees.size())
                             .arg(durees[durees.size() / 2])
                             .arg(durees.back());
}

QTEST_GUILESS_MAIN(TestElagageEchecs)
#include "tst_elagageechecs.moc"
