#ifndef BANCATTAQUES_H
#define BANCATTAQUES_H

// What bench_attaques' loads share: the event loop and the processes it checks
// on, the accounts and the source addresses of owners, guessers and idle connections.

#include "connexionbanc.h"
#include "haproxybanc.h"
#include "serveursoustest.h"
#include "tableau.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Connexions = std::vector<std::shared_ptr<ConnexionBanc>>;
using Adresse = asio::ip::address_v4;
using Extremite = asio::ip::tcp::endpoint;

inline const QString cle = QStringLiteral("12345678901234567890");

QString numeroCompte(int i);

// Accounts: the owners of the attacked accounts, then the others that log in.
enum Compte {
    ProprietaireLent,
    ProprietaireRapide,
    ProprietaireProxy,
    Victime,
    ProprietaireOisives,
    ProprietaireDescripteurs,
    Autres
};
constexpr int nombreAutres = 32;

// 127.b.x.y, one per i (no .0 or .255 host part).
Adresse adresse(int bloc, int i);
// Owners and other accounts each from an address of their own; guessers and idle connections apart.
inline Adresse adresseProprietaire(Compte compte) { return adresse(20, int(compte)); }
inline Adresse adresseAutre(int i) { return adresse(21, i); }
inline Adresse adresseDevin(int i) { return adresse(10, i); }
inline Adresse adresseOisive(int i) { return adresse(22, i); }

inline std::string texte(const QString &q) { return q.toStdString(); }

// The event loop and the processes it checks on while it waits.
struct Banc
{
    asio::io_context contexte;
    asio::executor_work_guard<asio::io_context::executor_type> travail = asio::make_work_guard(contexte);
    ServeurSousTest *serveur = nullptr;
    HaproxyBanc *haproxy = nullptr;
    Extremite direct;

    void attendre(const std::function<bool()> &fini, int secondes, const std::string &quoi)
    {
        attendreBanc(
            contexte, fini,
            [this] {
                serveur->verifierEnMarche();
                if (haproxy)
                    haproxy->verifierEnMarche();
            },
            secondes, quoi);
    }

    // Runs the loop for a while (the attack's warm-up).
    void laisser(Horloge::duration duree)
    {
        const auto fin = Horloge::now() + duree;
        attendre([fin] { return Horloge::now() >= fin; }, 3600, "the end of a pause");
    }

    void plusTard(asio::steady_timer &minuterie, Horloge::duration delai, std::function<void()> suite)
    {
        minuterie.expires_after(delai);
        minuterie.async_wait([suite = std::move(suite)](const asio::error_code &erreur) {
            if (!erreur)
                suite();
        });
    }
};

// The start of an answer, quoted, for a failure message.
inline std::string apercu(const QString &reponse) { return "\"" + texte(reponse.left(80)) + "\""; }

// The owners' and the other accounts, in base.
void preparerComptes(const QString &base);

#endif
