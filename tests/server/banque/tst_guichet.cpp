// The bank's thread: calls made one at a time in the order handed over, and
// the gauge of those not yet answered, which counts the queued ones too: it
// is what grows while the database hangs.

#include "server/banque/banque.h"
#include "server/banque/guichet.h"
#include "server/mesures/mesures.h"

#include <QRegularExpression>
#include <QTest>

#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <vector>

namespace {

long long appelsEnAttente()
{
    const QRegularExpression ligne(QStringLiteral("^qovi_database_calls_pending (-?\\d+)$"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch trouvee = ligne.match(QString::fromUtf8(texteMesures()));
    return trouvee.hasMatch() ? trouvee.captured(1).toLongLong() : -1;
}

} // namespace

class TestGuichet : public QObject
{
    Q_OBJECT

private slots:
    void fileDAttente();
};

// A first call held on the bank's thread, three handed over behind it: all
// four are pending, and the three run in the order given once it lets go.
void TestGuichet::fileDAttente()
{
    asio::io_context boucle;
    Banque banque;
    std::vector<int> ordre; // written on the bank's thread only, read once all answered
    int repondus = 0;
    Guichet guichet(boucle, banque);
    // Declared after the Guichet: a failed check drops them first, which lets
    // the held call go before the Guichet waits for it.
    std::promise<void> commence;
    std::promise<void> relache;
    std::shared_future<void> relacheFutur = relache.get_future().share();

    guichet.confier(
        [&commence, relacheFutur](Banque &) {
            commence.set_value();
            relacheFutur.wait();
            return 0;
        },
        [&repondus](int) { ++repondus; });
    QCOMPARE(commence.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    for (int i = 1; i <= 3; ++i)
        guichet.confier(
            [&ordre, i](Banque &) {
                ordre.push_back(i);
                return i;
            },
            [&repondus](int) { ++repondus; });

    QCOMPARE(appelsEnAttente(), 4LL);

    relache.set_value();
    QVERIFY(QTest::qWaitFor(
        [&] {
            boucle.restart();
            boucle.poll();
            return repondus == 4;
        },
        30000));
    QCOMPARE(ordre, (std::vector<int>{1, 2, 3}));
    QCOMPARE(appelsEnAttente(), 0LL);
    guichet.arreter();
}

QTEST_GUILESS_MAIN(TestGuichet)
#include "tst_guichet.moc"
