/*
 * Counts recent events per source as a draining bucket. Each source keeps videA, the instant its
 * count reaches zero, and the count is the time left before videA in whole periods, rounded up.
 * Entries sit in a list ordered by last count, with a hash from source to list position: compter
 * moves an entry to the back, evicts the front when full, and first drops drained entries from the
 * front.
 */
#include "server/acces/compteursrecents.h"

#include <QHostAddress>

CompteursRecents::CompteursRecents(int maxSources, qint64 periodeMs)
    : maxSources(qMax(1, maxSources))
    , periodeMs(qMax<qint64>(1, periodeMs))
{
}

void CompteursRecents::changerPeriode(qint64 periode)
{
    // Stored videA values were advanced in steps of the old period, so every entry is dropped.
    periodeMs = qMax<qint64>(1, periode);
    ordre.clear();
    index.clear();
}

int CompteursRecents::compter(const QString &source, qint64 maintenant, int poids)
{
    elaguer(maintenant);
    Compteur compteur{source, maintenant, maintenant};
    const auto trouve = index.find(source);
    if (trouve != index.end()) {
        // A drained entry left behind a live front restarts from now, not from its past videA.
        compteur.videA = qMax(maintenant, trouve.value()->videA);
        ordre.erase(trouve.value());
        index.erase(trouve);
    } else if (int(ordre.size()) >= maxSources) {
        index.remove(ordre.front().source);
        ordre.pop_front();
    }
    // Example: periodeMs 250, poids 2, old videA now+100 gives now+600, so nombre returns
    // (600+249)/250 = 3.
    compteur.videA += periodeMs * qMax(1, poids);
    ordre.push_back(compteur);
    index.insert(source, std::prev(ordre.end()));
    return nombre(source, maintenant);
}

int CompteursRecents::nombre(const QString &source, qint64 maintenant) const
{
    const Compteur *compteur = trouver(source, maintenant);
    if (!compteur)
        return 0;
    return int((compteur->videA - maintenant + periodeMs - 1) / periodeMs);
}

qint64 CompteursRecents::dernier(const QString &source, qint64 maintenant) const
{
    const Compteur *compteur = trouver(source, maintenant);
    return compteur ? compteur->dernier : 0;
}

const CompteursRecents::Compteur *CompteursRecents::trouver(const QString &source, qint64 maintenant) const
{
    const auto trouve = index.constFind(source);
    // Entries behind a live front can be drained yet still indexed; they read as absent.
    if (trouve == index.constEnd() || trouve.value()->videA <= maintenant)
        return nullptr;
    return &*trouve.value();
}

// Drops the sources whose events are all forgotten, from the least recently
// counted on, up to the first one still remembered: the rest go when they
// reach the front, or when room is needed.
void CompteursRecents::elaguer(qint64 maintenant)
{
    while (!ordre.empty() && ordre.front().videA <= maintenant) {
        index.remove(ordre.front().source);
        ordre.pop_front();
    }
}

qint64 delaiApresEchecs(int echecs)
{
    if (echecs <= 0)
        return 0;
    // 1 failure gives 1 s, 2 gives 2 s, up to 60 s from 7 on; capping the shift at 6 keeps INT_MAX
    // from overflowing.
    return qMin<qint64>(qint64(1000) << qMin(echecs - 1, 6), 60000);
}

QString sourceDeAdresse(const QString &adresse)
{
    QHostAddress hote(adresse);
    bool v4 = false;
    const quint32 ipv4 = hote.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ipv4).toString();
    if (hote.protocol() != QAbstractSocket::IPv6Protocol)
        return adresse;
    Q_IPV6ADDR octets = hote.toIPv6Address();
    // Zeroing bytes 8 to 15 keeps only the /64 prefix.
    for (int i = 8; i < 16; ++i)
        octets[i] = 0;
    return QHostAddress(octets).toString() + QLatin1String("/64");
}
