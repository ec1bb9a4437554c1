/*
 * Keeps the connections the last lot answered and the moment after which the next lot stops
 * waiting for them.
 */
#include "server/service/rassemblement.h"

#include <algorithm>

void Rassemblement::attendre(const QVector<const void *> &connexions, std::chrono::microseconds dureeLot,
                             Horloge::time_point maintenant)
{
    attendues.clear();
    for (const void *connexion : connexions)
        attendues.insert(connexion);
    echeance = maintenant + attenteRassemblement(dureeLot);
}

std::chrono::microseconds Rassemblement::reste(Horloge::time_point maintenant) const
{
    if (attendues.isEmpty() || maintenant >= echeance)
        return std::chrono::microseconds(0);
    return std::chrono::ceil<std::chrono::microseconds>(echeance - maintenant);
}

std::chrono::microseconds attenteRassemblement(std::chrono::microseconds dureeLot)
{
    // For example, a 3 ms lot gives 1.5 ms, and a 10 ms lot is capped at 2 ms.
    return std::clamp(dureeLot / 2, std::chrono::microseconds(0), std::chrono::microseconds(2000));
}
