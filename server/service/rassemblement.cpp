#include "server/service/rassemblement.h"

#include <algorithm>

void Rassemblement::attendre(const QVector<const void *> &connexions, std::chrono::microseconds duree)
{
    attendues.clear();
    for (const void *connexion : connexions)
        attendues.insert(connexion);
    attente = attenteRassemblement(duree);
}

std::chrono::microseconds attenteRassemblement(std::chrono::microseconds dureeLot)
{
    return std::clamp(dureeLot / 2, std::chrono::microseconds(0), std::chrono::microseconds(2000));
}
