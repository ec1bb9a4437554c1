/*
 * Counts running joins per account, parks any join that would overlap a lot paying its account and
 * replays it once that lot ends, and keeps, per connection, where its starting balance was read.
 */
#include "server/service/arrivees.h"

void Arrivees::demander(const QString &compte, std::function<void()> depart)
{
    if (payesEnVol.contains(compte)) {
        differees[compte].append(std::move(depart));
        return;
    }
    ++enCours[compte];
    depart();
}

void Arrivees::terminee(const QString &compte)
{
    // The entry goes at zero or below, so attendue stops holding back transfers to the account.
    if (--enCours[compte] <= 0)
        enCours.remove(compte);
}

void Arrivees::lotCommence(const QSet<QString> &destinataires)
{
    payesEnVol = destinataires;
}

void Arrivees::lotTermine()
{
    payesEnVol.clear();
    // Taken out before replaying: with payesEnVol cleared, demander runs each depart now instead
    // of parking it again.
    const auto attente = std::exchange(differees, {});
    for (auto compte = attente.cbegin(); compte != attente.cend(); ++compte) {
        for (const auto &depart : compte.value())
            demander(compte.key(), depart);
    }
}

void Arrivees::accueillir(const void *connexion, const Grappe::Accueil &accueil)
{
    accueils.insert(connexion, accueil);
}

void Arrivees::oublier(const void *connexion)
{
    accueils.remove(connexion);
}

bool Arrivees::dejaCompte(const void *connexion, const AvisArgent &avis) const
{
    const auto accueil = accueils.constFind(connexion);
    return accueil != accueils.cend() && accueil->contient(avis);
}
