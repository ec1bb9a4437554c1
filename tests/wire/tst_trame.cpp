/*
 * Checks the frame format by building frames and reading them back: a 2-byte big-endian length,
 * then a string as a 4-byte byte count and UTF-16 units. The bytes arrive through Arrivee either
 * in pieces or several frames at once, and are read from a QBuffer or from a QByteArray. Between
 * calls to prendreCorpsTrame, taille keeps the length of a header already read, and it goes back
 * to 0 once the body has been taken. lireTexteTrame then turns a body into its text.
 */
#include "wire/trame.h"

#include <QtTest>

namespace {

// What the test sends piece by piece, as a socket would, taken either from
// a device (the client's way) or from the bytes received (the server's).
class Arrivee
{
public:
    // surOctets comes from the current row's test data, so an Arrivee can only be built in a test
    // whose data has the bool column "surOctets", as sources_data gives.
    Arrivee()
        : surOctets(*static_cast<bool *>(QTest::qData("surOctets", QMetaType::Bool)))
    {
        tampon.open(QIODevice::ReadOnly);
    }
    void recevoir(const QByteArray &octets)
    {
        // Bytes are appended to the buffer while it is open, so the device keeps its read position
        // and only the new bytes are still unread. recus gets the same bytes for the byte-array
        // path.
        tampon.buffer().append(octets);
        recus.append(octets);
    }
    bool prendre(quint16 &taille, QByteArray &corps)
    {
        // The same taille and corps serve both paths, so each data row checks that the two
        // overloads keep the same partial state.
        return surOctets ? prendreCorpsTrame(recus, taille, corps) : prendreCorpsTrame(tampon, taille, corps);
    }

private:
    const bool surOctets;
    QBuffer tampon;
    QByteArray recus;
};

} // namespace

class TstTrame : public QObject
{
    Q_OBJECT

private slots:
    void construireTrame_data();
    void construireTrame();
    void longueurDeTrame_data();
    void longueurDeTrame();
    void texteTropLong();
    void sources_data();
    void corpsEnPlusieursMorceaux_data() { sources_data(); }
    void corpsEnPlusieursMorceaux();
    void deuxTramesALaSuite_data() { sources_data(); }
    void deuxTramesALaSuite();
    void trameDeLongueurNulle_data() { sources_data(); }
    void trameDeLongueurNulle();
    void lireTexteTrame_data();
    void lireTexteTrame();
};

void TstTrame::construireTrame_data()
{
    QTest::addColumn<QString>("texte");
    QTest::addColumn<QByteArray>("trame");

    // The length 0x000A is 10, which is 4 bytes of count plus 6 bytes for three UTF-16 units. The
    // count 0x00000006 is the string's byte count.
    QTest::newRow("abc") << "abc" << QByteArray::fromHex("000A00000006006100620063");
    QTest::newRow("empty text") << "" << QByteArray::fromHex("000400000000");
    // A null text is marked by the count FFFFFFFF and carries no units. An empty text has the
    // count 0 instead.
    QTest::newRow("null text") << QString() << QByteArray::fromHex("0004FFFFFFFF");
    QTest::newRow("unit above U+00FF") << QString(QChar(0x20AC)) << QByteArray::fromHex("00060000000220AC");
}

void TstTrame::construireTrame()
{
    QFETCH(QString, texte);
    QFETCH(QByteArray, trame);

    // The frames are compared as hex text so that a failure shows the bytes readably.
    QCOMPARE(::construireTrame(texte).toHex(' '), trame.toHex(' '));
}

void TstTrame::longueurDeTrame_data()
{
    QTest::addColumn<int>("unites");

    for (int unites : {1, 43, 172, 1000, 32764, tailleMaxTexteTrame})
        QTest::addRow("%d units", unites) << unites;
}

// The length field counts the bytes after it: always the frame's size minus 2.
void TstTrame::longueurDeTrame()
{
    QFETCH(int, unites);

    const QByteArray trame = ::construireTrame(QString(unites, QLatin1Char('x')));
    QCOMPARE(trame.size(), 6 + 2 * unites);
    // The length is big-endian: the high byte comes first.
    const int longueur = (quint8(trame[0]) << 8) | quint8(trame[1]);
    QCOMPARE(longueur, trame.size() - 2);
}

void TstTrame::texteTropLong()
{
    QCOMPARE(tailleMaxTexteTrame, 32765);
    const QByteArray plusGrande = ::construireTrame(QString(32765, QLatin1Char('x')));
    // The largest text gives a frame of 6 + 2 × 32765 = 65536 bytes. Its length field is 65534
    // (FFFE), the largest even value a quint16 can hold.
    QCOMPARE(plusGrande.size(), 65536);
    QCOMPARE(plusGrande.left(2), QByteArray::fromHex("FFFE"));
    // One unit more would not fit in the length field, so the frame comes back empty.
    QVERIFY(::construireTrame(QString(32766, QLatin1Char('x'))).isEmpty());
}

void TstTrame::sources_data()
{
    QTest::addColumn<bool>("surOctets");
    QTest::newRow("device") << false;
    QTest::newRow("bytes") << true;
}

void TstTrame::corpsEnPlusieursMorceaux()
{
    const QByteArray trame = ::construireTrame(QStringLiteral("abc"));
    Arrivee arrivee;
    quint16 taille = 0;
    QByteArray corps;

    // With only one header byte, nothing is taken and taille stays 0.
    arrivee.recevoir(trame.left(1));
    QVERIFY(!arrivee.prendre(taille, corps));
    QCOMPARE(taille, quint16(0));

    arrivee.recevoir(trame.mid(1, 1));
    QVERIFY(!arrivee.prendre(taille, corps));
    // The second byte completes the header: taille is the announced length of 10.
    QCOMPARE(taille, quint16(10));

    // This brings 7 of the 12 bytes, so 5 body bytes are still missing.
    arrivee.recevoir(trame.mid(2, 5));
    QVERIFY(!arrivee.prendre(taille, corps));
    QCOMPARE(taille, quint16(10)); // the header is not read twice
    QVERIFY(corps.isEmpty());

    arrivee.recevoir(trame.mid(7));
    QVERIFY(arrivee.prendre(taille, corps));
    QCOMPARE(corps, trame.mid(2));
    // Taking the body resets taille, so the next call starts by reading a new header.
    QCOMPARE(taille, quint16(0));
    QVERIFY(!arrivee.prendre(taille, corps));
}

void TstTrame::deuxTramesALaSuite()
{
    const QByteArray premiere = ::construireTrame(QStringLiteral("premier"));
    const QByteArray seconde = ::construireTrame(QStringLiteral("second"));
    Arrivee arrivee;
    arrivee.recevoir(premiere + seconde);
    quint16 taille = 0;
    QByteArray corps;

    QVERIFY(arrivee.prendre(taille, corps));
    QCOMPARE(::lireTexteTrame(corps), QStringLiteral("premier"));
    QVERIFY(arrivee.prendre(taille, corps));
    QCOMPARE(::lireTexteTrame(corps), QStringLiteral("second"));
    QVERIFY(!arrivee.prendre(taille, corps));
    QCOMPARE(taille, quint16(0));
}

void TstTrame::trameDeLongueurNulle()
{
    Arrivee arrivee;
    // A header of 0000 announces an empty body, and it still counts as a taken frame. The test
    // also checks that it replaces the stale contents of corps and that the frame after it is read
    // normally.
    arrivee.recevoir(QByteArray::fromHex("0000") + ::construireTrame(QStringLiteral("suite")));
    quint16 taille = 0;
    QByteArray corps = "old";

    QVERIFY(arrivee.prendre(taille, corps));
    QVERIFY(corps.isEmpty());
    QVERIFY(::lireTexteTrame(corps).isEmpty());
    QVERIFY(arrivee.prendre(taille, corps));
    QCOMPARE(::lireTexteTrame(corps), QStringLiteral("suite"));
}

void TstTrame::lireTexteTrame_data()
{
    QTest::addColumn<QByteArray>("corps");
    QTest::addColumn<QString>("texte");
    QTest::addColumn<bool>("nul");

    QTest::newRow("well-formed") << QByteArray::fromHex("00000006006100620063") << "abc" << false;
    QTest::newRow("empty text") << QByteArray::fromHex("00000000") << "" << false;
    QTest::newRow("null text") << QByteArray::fromHex("FFFFFFFF") << "" << true;
    // Three bytes cannot hold whole UTF-16 units.
    QTest::newRow("odd byte count") << QByteArray::fromHex("00000003006100") << "" << false;
    QTest::newRow("announces more than it has") << QByteArray::fromHex("0000000800610062") << "" << false;
    QTest::newRow("trailing extra bytes") << QByteArray::fromHex("000000020061FF") << "" << false;
    QTest::newRow("shorter than a count") << QByteArray::fromHex("0000") << "" << false;
    QTest::newRow("no bytes") << QByteArray() << "" << false;
}

// A body that is not exactly one well-formed string reads as an empty text.
void TstTrame::lireTexteTrame()
{
    QFETCH(QByteArray, corps);
    QFETCH(QString, texte);
    QFETCH(bool, nul);

    const QString lu = ::lireTexteTrame(corps);
    QCOMPARE(lu, texte);
    // Only the FFFFFFFF count gives a null string. The other failing bodies give an empty text
    // that compares equal to "".
    if (nul)
        QVERIFY(lu.isNull());
}

QTEST_GUILESS_MAIN(TstTrame)
#include "tst_trame.moc"
