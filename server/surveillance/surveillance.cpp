/*
 * Serves the operators' HTTP endpoint: each accepted connection becomes a Visite kept in Visites,
 * after any visit it displaces has been dropped. Received bytes pile up until lireDemandeHttp
 * finds a complete or invalid request; then one answer is sent and the connection ends after a
 * grace delay. A timer started on arrival answers 408 and cuts the connection if no request
 * completes in time. Every handler is keyed by the raw Liaison pointer and looks its visit up
 * again, so a call for a visit already removed or answered does nothing.
 */
#include "server/surveillance/surveillance.h"

#include "server/mesures/mesures.h"
#include "server/reseau/liaison.h"
#include "server/surveillance/http.h"


namespace {

const QByteArray typeTexte = "text/plain; charset=utf-8";
// What a client still sends after its answer is dropped for this long, so
// that it reads the answer instead of losing it to a reset.
constexpr int delaiFermetureMs = 1000;

} // namespace

Surveillance::Surveillance(asio::io_context &contexte, std::function<QString()> raisonIndisponible)
    : contexte(contexte)
    , ecoute(contexte)
    , raisonIndisponible(std::move(raisonIndisponible))
{
    ecoute.surConnexion = [this](std::shared_ptr<Liaison> liaison) { accueillir(std::move(liaison)); };
}

Surveillance::~Surveillance()
{
    for (const auto &visite : visites.toutes())
        visite->liaison->abandonner();
}

bool Surveillance::ecouter(const QString &adresse, quint16 port)
{
    return ecoute.ecouter(adresse, port);
}

void Surveillance::accueillir(std::shared_ptr<Liaison> liaison)
{
    auto visite = std::make_shared<Visite>();
    visite->source = sourceDe(liaison->adressePair());
    // The place is made before the newcomer is added, so the limits hold: a source already holding
    // 8 visits loses one of them first.
    congedier(visites.placePour(visite->source));
    // The callbacks capture this raw pointer rather than the shared_ptr, so they do not keep their
    // own connection alive.
    Liaison *cle = liaison.get();
    visite->liaison = std::move(liaison);
    visite->delai = std::make_unique<Minuterie>(contexte, [this, cle] { expirer(cle); });
    visite->delai->demarrer(delaiDemandeMs);
    cle->surDonnees = [this, cle](const char *octets, std::size_t taille) { recevoir(cle, octets, taille); };
    cle->surFermeture = [this, cle] { oublier(cle); };
    visites.ajouter(visite);
    cle->attendreDonnees(tailleMaxDemandeHttp + 1);
}

void Surveillance::recevoir(Liaison *liaison, const char *octets, std::size_t taille)
{
    const auto visite = visites.trouver(liaison);
    // Once answered, whatever the peer still sends during the close delay is ignored.
    if (!visite || visite->repondue)
        return;
    visite->recu.append(octets, int(taille));
    const DemandeHttp demande = lireDemandeHttp(visite->recu);
    switch (demande.etat) {
    case DemandeHttp::Etat::Incomplete:
        // The amount awaited shrinks with what is already held: with 100 bytes in, it is 4096 + 1
        // - 100 + 1 = 3998.
        liaison->attendreDonnees(std::size_t(tailleMaxDemandeHttp + 1 - visite->recu.size()) + 1);
        return;
    case DemandeHttp::Etat::Invalide:
        repondre(*visite, reponseHttp(400, typeTexte, "bad request\n"));
        return;
    case DemandeHttp::Etat::Complete:
        repondre(*visite, reponsePour(demande.methode, demande.chemin));
        return;
    }
}

QByteArray Surveillance::reponsePour(const QByteArray &methode, const QByteArray &chemin) const
{
    const bool tete = methode == "HEAD";
    if (chemin != "/health" && chemin != "/metrics")
        return reponseHttp(404, typeTexte, "not found: try /health or /metrics\n", !tete);
    if (methode != "GET" && !tete)
        return reponseHttp(405, typeTexte, "only GET and HEAD\n", true, "Allow: GET, HEAD\r\n");
    // With no callback the server counts as able to serve; /metrics asks too, so the health noted
    // by noterSante is fresh at each scrape.
    const QString raison = raisonIndisponible ? raisonIndisponible() : QString();
    if (chemin == "/metrics") {
        noterSante(raison.isEmpty());
        return reponseHttp(200, typeTexteMesures, texteMesures(), !tete);
    }
    if (raison.isEmpty())
        return reponseHttp(200, typeTexte, "ok\n", !tete);
    return reponseHttp(503, typeTexte, raison.toUtf8() + '\n', !tete);
}

void Surveillance::repondre(Visite &visite, const QByteArray &reponse)
{
    visite.repondue = true;
    // Stops the request timer, so expirer cannot send a 408 after this answer.
    visite.delai->arreter();
    visite.liaison->envoyer(reponse);
    visite.liaison->terminer(delaiFermetureMs);
}

// Told why, in case a person is at the other end, and closed at once: a slow
// client gets no grace to read, its place is free as soon as the close is told.
void Surveillance::expirer(Liaison *liaison)
{
    const auto visite = visites.trouver(liaison);
    if (!visite || visite->repondue)
        return;
    compterRefusSurveillance("timeout");
    visite->repondue = true;
    liaison->envoyer(reponseHttp(408, typeTexte, "request timeout\n"));
    liaison->couper();
}

// The place is free at once; the visit, no longer called, goes with its connection.
void Surveillance::congedier(const Remplacement &remplacement)
{
    if (!remplacement.visite)
        return;
    if (!remplacement.visite->repondue)
        compterRefusSurveillance(remplacement.motif);
    Liaison *liaison = remplacement.visite->liaison.get();
    liaison->abandonner();
    // Removed here so the newcomer can be added at once; if the close is reported later, oublier
    // finds nothing and does not free the place a second time.
    visites.retirer(liaison);
    ecoute.liberee();
}

void Surveillance::oublier(Liaison *liaison)
{
    if (!visites.retirer(liaison))
        return;
    ecoute.liberee();
}
