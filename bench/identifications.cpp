#include "identifications.h"

using namespace std::chrono_literals;

Identifications::Identifications(Banc &banc, Extremite cible, std::function<QString(int)> compte,
                                 std::function<Adresse(int)> source, std::chrono::milliseconds pause)
    : banc(banc), cible(cible), compte(std::move(compte)), source(std::move(source)), pause(pause),
      minuterie(banc.contexte)
{
}

void Identifications::mesurer(int n, const std::string &quoi)
{
    voulues = n;
    suivante();
    banc.attendre([this] { return int(latences.size()) == voulues; }, 600,
                  std::to_string(n) + " logins " + quoi + " (" + std::to_string(reprises) + " tries again so far)");
}

void Identifications::suivante()
{
    debut = Horloge::now();
    essayer();
}

void Identifications::essayer()
{
    const int rang = int(latences.size());
    const QString numero = compte(rang);
    connexion = ConnexionBanc::ouvrir(banc.contexte, source(rang), cible);
    ConnexionBanc *c = connexion.get();
    c->surOuverture = [c, numero] { c->envoyer(QStringLiteral("c:") + numero + QLatin1Char(':') + cle); };
    c->surReponse = [this, c, numero](const QString &reponse) {
        c->fermer();
        if (reponse.startsWith(QLatin1String("i:")))
            return encore();
        if (!reponse.startsWith(QLatin1String("m:")))
            throw EchecBanc("the login of " + texte(numero) + " got " + apercu(reponse));
        latences.push_back(ms(Horloge::now() - debut));
        if (int(latences.size()) < voulues)
            banc.plusTard(minuterie, pause, [this] { suivante(); });
    };
    c->surEchec = [this](const std::string &) { encore(); };
}

void Identifications::encore()
{
    ++reprises;
    banc.plusTard(minuterie, 1s, [this] { essayer(); });
}
