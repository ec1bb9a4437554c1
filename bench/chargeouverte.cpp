/*
 * Drives an open-loop load over one asio context. connecter opens and logs in every user of each
 * new server, a few at a time per server, before charger is called. charger starts a chain of
 * timer waits that fire arrivals at exponential intervals until the end time; each arrival sends a
 * transfer on a random sender's connection and queues its arrival moment on that user, and
 * repondre pops those moments in order to time each answer. The callbacks share enVol, derniere
 * and point, and the destructor closes every connection and polls once so the handlers this
 * readies can run.
 */
#include "chargeouverte.h"

#include <chrono>

namespace {

// How many logins each server has pending at once: connecter starts this many chains, and each
// successful login starts the next one, so the count per server does not grow past four.
constexpr int identificationsEnVol = 4;
std::string texte(const QString &q) { return q.toStdString(); }

} // namespace

ChargeOuverte::ChargeOuverte(int parServeur, const QString &cle, std::function<void()> verifier)
    : parServeur(parServeur), cle(cle), verifier(std::move(verifier))
{
}

ChargeOuverte::~ChargeOuverte()
{
    // Closing comes before the context is destroyed; poll then runs the handlers this leaves
    // ready, without blocking.
    for (auto &utilisateur : utilisateurs) {
        if (utilisateur->connexion)
            utilisateur->connexion->fermer();
    }
    contexte.poll();
}

QString ChargeOuverte::compte(int serveur, int i)
{
    // Twelve upper-case hex digits, zero-padded: server 1, user 5 gives 0xC1005, written
    // 0000000C1005. The accounts stay distinct while i is under 0x1000.
    return QStringLiteral("%1").arg(0xC0000 + serveur * 0x1000 + i, 12, 16, QLatin1Char('0')).toUpper();
}

void ChargeOuverte::connecter(const std::vector<uint16_t> &nouveaux)
{
    const size_t avant = utilisateurs.size();
    // Starts at the count already connected, so entries of ports below serveurs are ignored and
    // only the new tail is logged in.
    for (size_t s = serveurs; s < nouveaux.size(); ++s) {
        ports.push_back(nouveaux[s]);
        aIdentifier.emplace_back();
        for (int i = 0; i < parServeur; ++i) {
            auto utilisateur = std::make_unique<Utilisateur>();
            utilisateur->compte = compte(int(s), i);
            utilisateur->serveur = int(s);
            utilisateur->indice = i;
            aIdentifier.back().push_back(utilisateur.get());
            utilisateurs.push_back(std::move(utilisateur));
        }
        for (int i = 0; i < identificationsEnVol; ++i)
            identifierSuivant(s);
    }
    serveurs = nouveaux.size();
    // identifies counts every login since construction, so this waits for the total over all
    // servers, while the message counts only the new users.
    attendre([&] { return identifies == utilisateurs.size(); }, 300,
             "the logins of " + std::to_string(utilisateurs.size() - avant) + " users");
}

void ChargeOuverte::identifierSuivant(size_t serveur)
{
    // An empty queue ends this chain; the other chains of the same server stop the same way.
    if (aIdentifier[serveur].empty())
        return;
    Utilisateur *utilisateur = aIdentifier[serveur].front();
    aIdentifier[serveur].pop_front();
    // One source address per user: a server limits connections per address.
    const unsigned i = sources++;
    const asio::ip::address_v4 source((127u << 24) | (8u << 16) | ((i / 250) << 8) | (1 + i % 250));
    const asio::ip::tcp::endpoint adresse(asio::ip::address_v4::loopback(), ports[serveur]);
    utilisateur->connexion = ConnexionBanc::ouvrir(contexte, source, adresse);
    ConnexionBanc *c = utilisateur->connexion.get();
    c->surOuverture = [this, c, utilisateur] {
        c->envoyer(QStringLiteral("c:") + utilisateur->compte + QLatin1Char(':') + cle);
    };
    // The first answer must be a balance line "m:", or the bench fails. The handler then replaces
    // itself with repondre, counts the login and starts the next user of the same server.
    c->surReponse = [this, c, utilisateur, serveur](const QString &reponse) {
        if (!reponse.startsWith(QLatin1String("m:")))
            throw EchecBanc("the login of " + texte(utilisateur->compte) + " got \"" + texte(reponse) + "\"");
        c->surReponse = [this, utilisateur](const QString &suite) { repondre(*utilisateur, suite); };
        ++identifies;
        identifierSuivant(serveur);
    };
}

void ChargeOuverte::repondre(Utilisateur &utilisateur, const QString &reponse)
{
    const auto maintenant = Horloge::now();
    // A notice "r:" is for the recipient and consumes no pending arrival, but it still moves
    // derniere, so late notices lengthen the measured duration.
    if (reponse.startsWith(QLatin1String("r:"))) {
        ++point.avisRecus;
        derniere = maintenant;
        return;
    }
    // The answer is matched to the oldest queued arrival of this user, first in, first out.
    if (utilisateur.arrivees.empty())
        throw EchecBanc(texte(utilisateur.compte) + " got \"" + texte(reponse) + "\" with no transfer sent");
    const Horloge::time_point arrivee = utilisateur.arrivees.front();
    utilisateur.arrivees.pop_front();
    --enVol;
    derniere = maintenant;
    // Any answer other than "s:" is a refusal: it is counted, the first one is kept as text, and
    // no latency is recorded.
    if (!reponse.startsWith(QLatin1String("s:"))) {
        if (point.premierRefus.empty())
            point.premierRefus = texte(reponse);
        ++point.refuses;
        return;
    }
    ++point.faits;
    // Measured from the scheduled arrival, not from the send, so a timer that fired late adds to
    // the latency.
    point.latences.push_back(ms(maintenant - arrivee));
}

PointOuvert ChargeOuverte::charger(double parSeconde, int secondes, double part)
{
    point = PointOuvert();
    // Reserves 20% above the expected count: 200 a second for 60 s gives 14,400 slots.
    point.latences.reserve(size_t(parSeconde * secondes * 1.2));
    // With one server there is no other server to send to, so the share is forced to zero.
    ailleurs = serveurs > 1 ? part : 0;
    // Gaps between arrivals follow an exponential law with mean 1/parSeconde seconds: at 200 a
    // second, 5 ms on average.
    intervalle = std::exponential_distribution<double>(parSeconde);
    const auto debut = Horloge::now();
    fin = debut + std::chrono::seconds(secondes);
    prochaine = debut;
    planifier();
    // Done once the sending window has passed and no transfer still awaits its answer; the limit
    // allows 120 s beyond the window.
    attendre([&] { return Horloge::now() >= fin && enVol == 0; }, secondes + 120, "the answers to the transfers");
    const auto limiteAvis = Horloge::now() + std::chrono::seconds(10);
    // Notices may trail the answers. The loop runs handlers 20 ms at a time and calls verifier
    // between slices; after 10 s it gives up without failing, leaving avisRecus below faits.
    while (point.avisRecus < point.faits && Horloge::now() < limiteAvis) {
        verifier();
        contexte.run_one_for(std::chrono::milliseconds(20));
    }
    point.secondes = std::chrono::duration<double>(derniere - debut).count();
    return point;
}

void ChargeOuverte::planifier()
{
    // No wait is armed at or past the end, which ends the chain.
    if (prochaine >= fin)
        return;
    minuterie.expires_at(prochaine);
    minuterie.async_wait([this](const asio::error_code &erreur) {
        if (erreur)
            return;
        // Every arrival due by now leaves at once, each with its own moment.
        const auto maintenant = Horloge::now();
        // Catches up after a late wake: if 3 arrivals fell due during a 15 ms stall, all 3 are
        // sent now, each stamped with its scheduled time, so the lag shows in their latencies.
        while (prochaine <= maintenant && prochaine < fin) {
            arriver(prochaine);
            // The exponential draw, in seconds, converted to the clock's ticks.
            prochaine += std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(intervalle(hasard)));
        }
        planifier();
    });
}

void ChargeOuverte::arriver(Horloge::time_point arrivee)
{
    const size_t n = serveurs * size_t(parServeur);
    // Every connected user on every server is equally likely to be the sender.
    Utilisateur &expediteur = *utilisateurs[std::uniform_int_distribution<size_t>(0, n - 1)(hasard)];
    const Utilisateur &recepteur = destinataire(expediteur);
    expediteur.arrivees.push_back(arrivee);
    ++enVol;
    ++point.envoyes;
    expediteur.connexion->envoyer(QStringLiteral("v:%1:%2:1:%3").arg(expediteur.compte, recepteur.compte, cle));
}

ChargeOuverte::Utilisateur &ChargeOuverte::destinataire(const Utilisateur &expediteur)
{
    int serveur = expediteur.serveur;
    // With probability ailleurs, picks a server other than the sender's by adding 1 to serveurs -
    // 1 and wrapping: with 3 servers and a sender on server 2, a draw of 0 gives (2+1+0)%3 = 0 and
    // a draw of 1 gives 1.
    if (ailleurs > 0 && std::bernoulli_distribution(ailleurs)(hasard))
        serveur = (serveur + 1 + std::uniform_int_distribution<int>(0, int(serveurs) - 2)(hasard)) % int(serveurs);
    const size_t premier = size_t(serveur) * size_t(parServeur);
    if (serveur != expediteur.serveur)
        return *utilisateurs[premier + std::uniform_int_distribution<size_t>(0, size_t(parServeur) - 1)(hasard)];
    // Another user of the same server than the sender.
    const size_t i = std::uniform_int_distribution<size_t>(0, size_t(parServeur) - 2)(hasard);
    return *utilisateurs[premier + (i >= size_t(expediteur.indice) ? i + 1 : i)];
}

void ChargeOuverte::attendre(const std::function<bool()> &fini, int secondes, const std::string &quoi)
{
    attendreBanc(contexte, fini, verifier, secondes, quoi);
}
