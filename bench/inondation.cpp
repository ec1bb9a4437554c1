#include "inondation.h"

#include <algorithm>

Inondation::Inondation(Banc &banc, int clients) : banc(banc)
{
    for (int i = 0; i < clients; ++i)
        lancer();
    banc.attendre([&] { return envoyees >= clients; }, 120, "the account-creating clients to connect");
}

int Inondation::arreter()
{
    arret = true;
    banc.attendre([&] { return enCours == 0; }, 600, "the creations under way");
    banc.fermer(connexions);
    return faites;
}

void Inondation::lancer()
{
    const int i = numero++;
    const QString compte = numeroCompte(0x200000 + i);
    auto connexion = banc.ouvrir(Bloc::Creations, i);
    connexions.push_back(connexion);
    ConnexionBanc *c = connexion.get();
    ++enCours;
    c->surOuverture = [this, c, compte] {
        c->envoyer(QStringLiteral("c:") + compte + QLatin1Char(':') + cle);
        ++envoyees;
    };
    c->surReponse = [this, c, compte](const QString &reponse) {
        // "Busy" comes at once beyond the keys a server checks at once: the
        // client goes on with another account, as the flood's purpose is load.
        const bool occupe = reponse.startsWith(QLatin1String("i:Too many keys are being checked"));
        if (!estAccueil(reponse) && !occupe)
            refuser("the creation of " + texte(compte), reponse);
        --enCours;
        faites += occupe ? 0 : 1;
        c->fermer();
        if (!arret)
            lancer();
    };
    if (connexions.size() > 4096) // forget the closed ones
        connexions.erase(std::remove_if(connexions.begin(), connexions.end(),
                                        [](const auto &x) { return x.use_count() == 1; }),
                         connexions.end());
}
