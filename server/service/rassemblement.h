#ifndef RASSEMBLEMENT_H
#define RASSEMBLEMENT_H

#include <QSet>
#include <QVector>

#include <chrono>

// Clients that keep paying send their next transfer as soon as the last one
// is answered. If the first of them back made a lot on its own, the others
// would make the next one, and the commits would alternate between small and
// large lots. So the next lot waits for the connections the last lot
// answered, a moment at most from the answers: the clients that come back
// together share one commit. A lone client, back at once, never waits.
class Rassemblement
{
public:
    using Horloge = std::chrono::steady_clock;

    // A lot that took dureeLot has just (maintenant) answered these connections.
    void attendre(const QVector<const void *> &connexions, std::chrono::microseconds dureeLot,
                  Horloge::time_point maintenant);
    // The connection is back with a transfer, or gone.
    void revenue(const void *connexion) { attendues.remove(connexion); }
    // Nobody is awaited any more.
    bool complet() const { return attendues.isEmpty(); }
    // The moment is over: the next lot goes with what it has.
    void renoncer() { attendues.clear(); }
    // How much of the moment is left; nothing once it is over.
    std::chrono::microseconds reste(Horloge::time_point maintenant) const;

private:
    QSet<const void *> attendues;
    Horloge::time_point echeance;
};

// Half the last lot's time, at most 2 ms: a transfer that no one else joins
// waits that long at worst, and the database is idle for at most a third of
// the time when most of the awaited clients are late.
std::chrono::microseconds attenteRassemblement(std::chrono::microseconds dureeLot);

#endif
