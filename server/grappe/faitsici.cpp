/*
 * Keeps keys oldest first, each stamped with the read count at noting, so both the size cap and
 * the age limit trim from the front.
 */
#include "server/grappe/faitsici.h"

#include <algorithm>

void FaitsIci::noter(const QString &cle)
{
    faits.push_back(Fait{cle, lectures});
    if (int(faits.size()) > faitsIciMax)
        faits.pop_front();
}

bool FaitsIci::retirer(const QString &cle)
{
    const auto trouve = std::find_if(faits.begin(), faits.end(), [&cle](const Fait &fait) { return fait.cle == cle; });
    if (trouve == faits.end())
        return false;
    faits.erase(trouve);
    return true;
}

void FaitsIci::lectureFaite()
{
    ++lectures;
    // With lectures at 10, keys noted at read 3 or earlier go.
    while (!faits.empty() && faits.front().lecture <= lectures - lecturesAvantOubli)
        faits.pop_front();
}
