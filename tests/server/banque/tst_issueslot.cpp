// The outcomes of a PostgreSQL lot as the function returns them in binary (a
// SMALLINT[]): read only when there is exactly one known code per transfer.

#include "server/banque/lotpostgres.h"

#include <QtTest>

namespace {

// One dimension of codes, as PostgreSQL sends a SMALLINT[] in binary: the
// dimensions, a null flag, the element type (21), then the length and lower
// bound of the dimension, then each element's length (2) and value.
QByteArray tableau(const QVector<int> &codes, int typeElement = 21, int longueurElement = 2)
{
    QByteArray octets;
    const auto entier = [&octets](qint32 valeur) {
        char tampon[4];
        qToBigEndian(valeur, tampon);
        octets.append(tampon, 4);
    };
    entier(codes.isEmpty() ? 0 : 1);
    entier(0);
    entier(typeElement);
    if (codes.isEmpty())
        return octets;
    entier(codes.size());
    entier(1);
    for (const int code : codes) {
        entier(longueurElement);
        char tampon[2];
        qToBigEndian(qint16(code), tampon);
        octets.append(tampon, 2);
    }
    return octets;
}

} // namespace

class TstIssuesLot : public QObject
{
    Q_OBJECT

private slots:
    void lireIssuesLot_data();
    void lireIssuesLot();
};

void TstIssuesLot::lireIssuesLot_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<int>("nombre");
    QTest::addColumn<bool>("lu");

    QTest::newRow("one code per transfer") << tableau({0, 1, 2, 3}) << 4 << true;
    QTest::newRow("an empty lot") << tableau({}) << 0 << true;
    QTest::newRow("fewer codes than transfers") << tableau({0, 1}) << 3 << false;
    QTest::newRow("more codes than transfers") << tableau({0, 1}) << 1 << false;
    QTest::newRow("an unknown code") << tableau({0, 4}) << 2 << false;
    QTest::newRow("a negative code") << tableau({-1}) << 1 << false;
    QTest::newRow("another element type") << tableau({0}, 23) << 1 << false;
    QTest::newRow("a null element") << tableau({0}, 21, -1) << 1 << false;
    QTest::newRow("cut short") << tableau({0, 1}).chopped(1) << 2 << false;
    QTest::newRow("nothing") << QByteArray() << 0 << false;
}

void TstIssuesLot::lireIssuesLot()
{
    QFETCH(QByteArray, octets);
    QFETCH(int, nombre);
    QFETCH(bool, lu);

    QVector<int> codes;
    QCOMPARE(::lireIssuesLot(octets.constData(), octets.size(), nombre, &codes), lu);
    if (lu && nombre == 4)
        QCOMPARE(codes, (QVector<int>{0, 1, 2, 3}));
}

QTEST_GUILESS_MAIN(TstIssuesLot)
#include "tst_issueslot.moc"
