/*
 * Runs three loads on a Banc and measures them from the client side, each through answer handlers
 * on the bench's connections and a banc.attendre that returns once a condition holds.
 * chargerServeur keeps one transfer in flight per client in a closed loop.
 * transfererPendantIdentifications times one client's back-to-back transfers while a crowd of new
 * accounts logs in at once. identificationsConnues starts logins of existing accounts on a timer.
 * Each function closes its connections before returning and hands any unexpected answer to
 * refuser.
 */
#include "chargesserveur.h"

#include "tableau.h"

#include <algorithm>

Charge chargerServeur(Banc &banc, int k, int secondes)
{
    // k + 1 connections: client k exists so that account k, the last sender's recipient, is logged
    // in and can read its notices; it never sends.
    Connexions clients = connecter(banc, k + 1, numeroCompte, [&](int i) { return banc.ouvrir(Bloc::Virements, i); });
    std::vector<double> latences;
    std::vector<Horloge::time_point> envoi(static_cast<size_t>(k));
    const auto debut = Horloge::now();
    const auto fin = debut + std::chrono::seconds(secondes);
    int enCours = 0;
    // One send time per client is enough, because a client has at most one transfer in flight.
    auto envoyer = [&](int i) {
        envoi[size_t(i)] = Horloge::now();
        ++enCours;
        clients[size_t(i)]->envoyer(QStringLiteral("v:%1:%2:1:%3").arg(numeroCompte(i), numeroCompte(i + 1), cle));
    };
    for (int i = 0; i <= k; ++i) {
        clients[size_t(i)]->surReponse = [&, i](const QString &reponse) {
            // Notices go to the recipient; every client but the first also gets them from client i
            // - 1, and they are skipped here.
            if (reponse.startsWith(QLatin1String("r:")))
                return;
            // Client k never sends, so any answer other than a notice on it goes to refuser, as
            // does any answer other than "s:" on a sender.
            if (i == k || !reponse.startsWith(QLatin1String("s:")))
                refuser("a transfer from " + texte(numeroCompte(i)), reponse);
            --enCours;
            latences.push_back(ms(Horloge::now() - envoi[size_t(i)]));
            // After the end time a client stops sending, so enCours falls to zero as the last
            // answers arrive.
            if (Horloge::now() < fin)
                envoyer(i);
        };
    }
    for (int i = 0; i < k; ++i)
        envoyer(i);
    banc.attendre([&] { return Horloge::now() >= fin && enCours == 0; }, secondes + 120,
                  "the answers to " + std::to_string(k) + " clients' transfers");
    Charge charge;
    // Answers per second over the whole run, the drain after the end included: 12,000 answers in
    // 10.5 s give about 1,143 a second.
    charge.parSeconde = double(latences.size()) / (ms(Horloge::now() - debut) / 1000);
    charge.p50 = centile(latences, 0.50);
    charge.p99 = centile(latences, 0.99);
    // The maximum is 0 when no answer came.
    charge.max = latences.empty() ? 0 : *std::max_element(latences.begin(), latences.end());
    banc.fermer(clients);
    return charge;
}

Tempete transfererPendantIdentifications(Banc &banc, int n)
{
    // Two known accounts: 0 sends to 1, and 1's notices are swallowed by the empty handler below.
    Connexions paire = connecter(banc, 2, numeroCompte, [&](int i) { return banc.ouvrir(Bloc::Virements, i); });
    std::vector<double> latences;
    Horloge::time_point envoi;
    bool fini = false;
    int enCours = 0;
    auto envoyer = [&] {
        envoi = Horloge::now();
        ++enCours;
        paire[0]->envoyer(QStringLiteral("v:%1:%2:1:%3").arg(numeroCompte(0), numeroCompte(1), cle));
    };
    paire[0]->surReponse = [&](const QString &reponse) {
        if (!reponse.startsWith(QLatin1String("s:")))
            refuser("a transfer during the logins", reponse);
        --enCours;
        latences.push_back(ms(Horloge::now() - envoi));
        if (!fini)
            envoyer();
    };
    paire[1]->surReponse = [](const QString &) {};

    // All at once, each from its own address: a server may limit creations per address.
    Connexions foule;
    // Counts welcomes and busy answers alike, so the wait below ends once every new login has had
    // one answer or the other.
    int identifies = 0;
    const auto debut = Horloge::now();
    for (int i = 0; i < n; ++i) {
        foule.push_back(banc.ouvrir(Bloc::Tempete, i));
        ConnexionBanc *c = foule.back().get();
        // New account numbers start at 0x100000, above the pair's accounts 0 and 1.
        const QString numero = numeroCompte(0x100000 + i);
        c->surOuverture = [c, numero] { c->envoyer(QStringLiteral("c:") + numero + QLatin1Char(':') + cle); };
        // Beyond the keys a server checks at once, the answer is "busy" at once:
        // an answer too, which is what the storm is about.
        c->surReponse = [&identifies, c, numero](const QString &reponse) {
            // The server's busy refusal is recognised by its text prefix.
            const bool occupe = reponse.startsWith(QLatin1String("i:Too many keys are being checked"));
            if (!estAccueil(reponse) && !occupe)
                refuser("the creation of " + texte(numero), reponse);
            if (occupe)
                c->fermer(); // the server closes it after that answer
            ++identifies;
        };
    }
    envoyer();
    banc.attendre([&] { return identifies == n; }, 600, std::to_string(n) + " new accounts' logins");
    Tempete tempete;
    // Measured from before the first connection was opened to the last login answer.
    tempete.identificationsMs = ms(Horloge::now() - debut);
    // Stops the sender's loop; the transfer already in flight is still waited for before the pair
    // closes.
    fini = true;
    banc.attendre([&] { return enCours == 0; }, 120, "the last transfer");
    tempete.attenteMax = latences.empty() ? 0 : *std::max_element(latences.begin(), latences.end());
    // The transfers answered during the storm and the drain that follows.
    tempete.virements = int(latences.size());
    banc.fermer(foule);
    banc.fermer(paire);
    return tempete;
}

std::vector<double> identificationsConnues(Banc &banc, int n, std::chrono::milliseconds intervalle)
{
    std::vector<double> latences;
    Connexions connexions;
    asio::steady_timer minuterie(banc.contexte);
    // Each call opens one connection and arms the timer for the next one, whatever the earlier
    // logins have answered, until n have started.
    std::function<void()> suivante = [&] {
        const int i = int(connexions.size());
        // Cycles over 32 known accounts: login 40 uses account 40 % 32 = 8 and passes 40 % 50 = 40
        // to ouvrir.
        const QString compte = numeroCompte(i % 32);
        const auto debut = Horloge::now();
        connexions.push_back(banc.ouvrir(Bloc::Connus, i % 50));
        ConnexionBanc *c = connexions.back().get();
        c->surOuverture = [c, compte] { c->envoyer(QStringLiteral("c:") + compte + QLatin1Char(':') + cle); };
        // The latency spans the connection and the key check, from before the open to the "m:"
        // line; the connection is then closed at once.
        c->surReponse = [&, c, compte, debut](const QString &reponse) {
            if (!reponse.startsWith(QLatin1String("m:")))
                refuser("the login of the known account " + texte(compte), reponse);
            latences.push_back(ms(Horloge::now() - debut));
            c->fermer();
        };
        // Returning here leaves the timer unarmed, which ends the chain after n logins.
        if (int(connexions.size()) == n)
            return;
        minuterie.expires_after(intervalle);
        // Any error, cancellation included, stops the chain.
        minuterie.async_wait([&](const asio::error_code &erreur) {
            if (!erreur)
                suivante();
        });
    };
    suivante();
    banc.attendre([&] { return int(latences.size()) == n; }, 600, std::to_string(n) + " logins of known accounts");
    banc.fermer(connexions);
    return latences;
}
