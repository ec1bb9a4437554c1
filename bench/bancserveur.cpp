#include "bancserveur.h"

#include "tableau.h"

#include "server/banque/banque.h"

#include <algorithm>
#include <chrono>

namespace {

// Logins or account creations in flight at once when many connections open: the
// server checks at most 8 keys per core at once and answers the rest "busy", so
// no more than a one-core server takes (the derivations keep every core busy anyway).
constexpr int enVolMax = 8;

} // namespace

QString numeroCompte(int i)
{
    return QStringLiteral("%1").arg(i, 12, 16, QLatin1Char('0')).toUpper();
}

asio::ip::address_v4 adresseSource(Bloc bloc, int i)
{
    if (i >= 250 * 256)
        throw EchecBanc("out of source addresses in 127." + std::to_string(int(bloc)) + ".0.0/16");
    return asio::ip::address_v4((127u << 24) | (unsigned(bloc) << 16) | (unsigned(i / 250) << 8)
                                | unsigned(1 + i % 250));
}

bool estAccueil(const QString &reponse)
{
    return reponse.startsWith(QLatin1String("m:")) || reponse.startsWith(QLatin1String("n:"));
}

[[noreturn]] void refuser(const std::string &quoi, const QString &reponse)
{
    throw EchecBanc(quoi + " got \"" + texte(reponse) + "\""
                    + (reponse.startsWith(QLatin1String("i:")) ? " (a server limit? see the options it was given)"
                                                               : ""));
}

Connexions connecter(Banc &banc, int n, const std::function<QString(int)> &compte,
                     const std::function<std::shared_ptr<ConnexionBanc>(int)> &ouvrir)
{
    Connexions connexions;
    int acceptees = 0;
    std::function<void(int)> essayer;
    std::function<void()> suivante = [&] {
        connexions.push_back(nullptr);
        essayer(int(connexions.size()) - 1);
    };
    essayer = [&](int i) {
        const QString numero = compte(i);
        connexions[size_t(i)] = ouvrir(i);
        ConnexionBanc *c = connexions[size_t(i)].get();
        c->surOuverture = [c, numero] { c->envoyer(QStringLiteral("c:") + numero + QLatin1Char(':') + cle); };
        c->surReponse = [&, c, numero, i](const QString &reponse) {
            c->surReponse = nullptr;
            if (reponse.startsWith(QLatin1String("i:Too many keys are being checked"))) {
                // As the answer asks: again, a moment later, on a new connection.
                c->fermer();
                auto pause = std::make_shared<asio::steady_timer>(banc.contexte, std::chrono::milliseconds(100));
                pause->async_wait([&, i, pause](const asio::error_code &) { essayer(i); });
                return;
            }
            if (!estAccueil(reponse))
                refuser("the login of " + texte(numero), reponse);
            ++acceptees;
            if (int(connexions.size()) < n)
                suivante();
        };
    };
    while (int(connexions.size()) < std::min(n, enVolMax))
        suivante();
    // Each login may cost the server a key derivation: ten thousand take minutes,
    // so only a stall (no login answered for two minutes) is a failure.
    int vues = 0;
    auto progres = Horloge::now();
    banc.attendre(
        [&] {
            if (acceptees != vues) {
                vues = acceptees;
                progres = Horloge::now();
            } else if (Horloge::now() - progres > std::chrono::minutes(2)) {
                throw EchecBanc("no login answered for 2 minutes (" + std::to_string(acceptees) + " of "
                                + std::to_string(n) + " in)");
            }
            return acceptees == n;
        },
        24 * 3600, std::to_string(n) + " logins");
    return connexions;
}

void preparerComptes(const QString &base, int inactives)
{
    Banque banque;
    if (!banque.ouvrir(base))
        throw EchecBanc(texte(banque.erreur()));
    qint64 solde = 0;
    for (int i = 0; i <= 100; ++i) {
        if (banque.identifier(numeroCompte(i), cle, &solde) != Banque::Issue::Cree
            || banque.crediter(numeroCompte(i), 1000000000, &solde) != Banque::Issue::Fait)
            throw EchecBanc("cannot create the accounts: " + texte(banque.erreur()));
    }
    for (int i = 0; i < inactives; i += connexionsParCompte) {
        if (banque.identifier(numeroCompte(compteInactif(i)), cle, &solde) != Banque::Issue::Cree)
            throw EchecBanc("cannot create the accounts: " + texte(banque.erreur()));
    }
}
