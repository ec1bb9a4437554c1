/*
 * Turns texts into length-prefixed frames and back, cutting frame bodies out of a device or a byte
 * buffer as bytes arrive. A caller keeps one tailleAttendue per connection and passes it to every
 * prendreCorpsTrame call, then decodes each body with lireTexteTrame.
 */
#include "wire/trame.h"

#include <QIODevice>
#include <QtEndian>

// The format is QDataStream's, written and read here directly: a stream per
// frame cost more than the rest of a reply's work.

namespace {

// The count that stands for a null text.
constexpr quint32 texteNul = 0xFFFFFFFF;

const uchar *octetsDe(const QByteArray &octets)
{
    return reinterpret_cast<const uchar *>(octets.constData());
}

} // namespace

QByteArray construireTrame(const QString &texte)
{
    if (texte.size() > tailleMaxTexteTrame)
        return QByteArray();

    // Each UTF-16 unit takes two bytes, so "ab" gives a 10-byte frame: length 8, count 4, then
    // four text bytes.
    const int octetsTexte = texte.size() * 2;
    QByteArray trame(2 + 4 + octetsTexte, Qt::Uninitialized);
    uchar *ecriture = reinterpret_cast<uchar *>(trame.data());
    qToBigEndian(quint16(4 + octetsTexte), ecriture);
    // A null text has size 0, so its frame is 6 bytes: length 4, then count 0xFFFFFFFF.
    qToBigEndian(texte.isNull() ? texteNul : quint32(octetsTexte), ecriture + 2);
    qToBigEndian<quint16>(texte.constData(), texte.size(), ecriture + 6);
    return trame;
}

bool prendreCorpsTrame(QIODevice &source, quint16 &tailleAttendue, QByteArray &corps)
{
    if (tailleAttendue == 0) {
        if (source.bytesAvailable() < 2)
            return false;
        uchar entete[2];
        source.read(reinterpret_cast<char *>(entete), 2);
        // The header is already consumed here, so tailleAttendue must survive until the body
        // arrives.
        tailleAttendue = qFromBigEndian<quint16>(entete);
    }
    if (source.bytesAvailable() < tailleAttendue)
        return false;

    corps = source.read(tailleAttendue);
    tailleAttendue = 0;
    return true;
}

bool prendreCorpsTrame(QByteArray &entree, quint16 &tailleAttendue, QByteArray &corps)
{
    int lus = 0;
    if (tailleAttendue == 0) {
        if (entree.size() < 2)
            return false;
        tailleAttendue = qFromBigEndian<quint16>(octetsDe(entree));
        lus = 2;
    }
    const bool complete = entree.size() - lus >= tailleAttendue;
    if (complete) {
        corps = entree.mid(lus, tailleAttendue);
        lus += tailleAttendue;
        tailleAttendue = 0;
    }
    // The header bytes are dropped even when the body is incomplete, so only tailleAttendue still
    // holds the length.
    entree.remove(0, lus);
    return complete;
}

QString lireTexteTrame(const QByteArray &corps)
{
    if (corps.size() < 4)
        return QString();
    const quint32 octetsTexte = qFromBigEndian<quint32>(octetsDe(corps));
    // A null marker, an odd count or a count that differs from the body size yields a null text.
    if (octetsTexte == texteNul || octetsTexte % 2 != 0 || octetsTexte != quint32(corps.size() - 4))
        return QString();
    QString texte(int(octetsTexte / 2), Qt::Uninitialized);
    qFromBigEndian<quint16>(octetsDe(corps) + 4, texte.size(), texte.data());
    return texte;
}
