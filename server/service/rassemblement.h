#ifndef RASSEMBLEMENT_H
#define RASSEMBLEMENT_H

#include <QSet>
#include <QVector>

#include <chrono>

// Clients that keep paying send their next transfer as soon as the last one
// is answered. If the first of them back made a lot on its own, the others
// would make the next one, and the commits would alternate between small and
// large lots. So the next lot waits for the connections the last lot
// answered, a moment at most: the clients that come back together share one
// commit. A lone client, back at once, never waits.
class Rassemblement
{
public:
    // A lot that took duree has just answered these connections.
    void attendre(const QVector<const void *> &connexions, std::chrono::microseconds duree);
    // The connection is back with a transfer, or gone.
    void revenue(const void *connexion) { attendues.remove(connexion); }
    // Nobody is awaited any more.
    bool complet() const { return attendues.isEmpty(); }
    // The moment is over: the next lot goes with what it has.
    void renoncer() { attendues.clear(); }
    // How long the next lot may wait for them.
    std::chrono::microseconds delai() const { return attente; }

private:
    QSet<const void *> attendues;
    std::chrono::microseconds attente{0};
};

// Half the last lot's time, at most 2 ms: a transfer that no one else joins
// waits that long at worst, and the database is idle for at most a third of
// the time when most of the awaited clients are late.
std::chrono::microseconds attenteRassemblement(std::chrono::microseconds dureeLot);

#endif
