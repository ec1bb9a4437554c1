#include "server/acces/nonidentifiees.h"

#include "server/mesures/mesures.h"
#include "server/protocole/connexionclient.h"

void NonIdentifiees::ajouter(ConnexionClient *connexion)
{
    parAnciennete.emplace_hint(parAnciennete.end(), connexion->numero(), connexion);
}

void NonIdentifiees::retirer(ConnexionClient *connexion)
{
    parAnciennete.erase(connexion->numero());
}

// One already closing (its close not yet told) frees nothing and is only dropped.
int NonIdentifiees::evincer(int nombre)
{
    int fermees = 0;
    while (fermees < nombre && !parAnciennete.empty()) {
        ConnexionClient *connexion = parAnciennete.begin()->second;
        parAnciennete.erase(parAnciennete.begin());
        if (connexion->evincer(QStringLiteral("i:The server is busy, please try again in a moment")))
            ++fermees;
    }
    compterEvincees(fermees);
    return fermees;
}
