/*
 * Reopens the bank's connection after a loss. The bank's loss callback posts perdue onto the loop,
 * which starts the retry timer at once. For SQLite, essayer reopens directly; for PostgreSQL it
 * starts a probe thread, which tries each host alone and posts its result to sondee. A failed
 * attempt goes through reessayer, which doubles the delay. Posted work reaches the object through
 * a weak_ptr to jeton, so it finds nothing once the destructor has reset it; for SQLite a second
 * timer checks the file every second.
 */
#include "server/banque/reprise.h"

#include "server/banque/banque.h"
#include "server/banque/guichet.h"
#include "server/banque/postgres.h"
#include "server/banque/sqlite.h"
#include "server/reseau/resolution.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QPair>

#include <asio/post.hpp>

namespace {

// From zero, qBound lifts 0 × 2 to 250; then 500, 1000, 2000, 4000, and 8000 is cut to 5000, where
// it stays.
constexpr int premierDelaiMs = 250;
constexpr int dernierDelaiMs = 5000;
// SQLite says nothing when its file is moved away: it is looked at this often.
constexpr int surveillanceMs = 1000;
// How long a probe waits for each host.
constexpr int delaiSondeS = 2;

} // namespace

Reprise::Reprise(asio::io_context &contexte, Guichet &guichet, Banque &banque)
    : contexte(contexte)
    , guichet(guichet)
    , banque(banque)
    , postgres(banque.estPostgres())
    , adresse(banque.adressePostgres())
    , muets(adresse.hotes.size(), false)
    , fichier(banque.connexion().databaseName())
    , attente(contexte, [this] { essayer(); })
    , surveillance(contexte, [this] { surveillerFichier(); })
    , jeton(std::make_shared<Reprise *>(this))
{
    // Found on the bank's thread, handled on the loop.
    banque.quandPerdue([&boucle = contexte, temoin = std::weak_ptr<Reprise *>(jeton)] {
        asio::post(boucle, [temoin] {
            if (const auto vivante = temoin.lock())
                (*vivante)->perdue();
        });
    });
    if (!postgres)
        surveillance.demarrer(surveillanceMs);
}

Reprise::~Reprise()
{
    // The callback is cleared first so the bank's thread posts no new loss, and resetting jeton
    // leaves already posted tasks nothing to call.
    banque.quandPerdue({});
    jeton.reset();
    if (sonde.joinable())
        sonde.join();
}

// libpq's shortest time-out per host: the thread is joined when the server stops.
Reprise::Sondage Reprise::sonderHotes(const AdressePostgres &adresse, QVector<bool> muets)
{
    // Static, so each probe connection gets a name of its own in Qt's registry, whichever Reprise
    // made it.
    static QAtomicInt compteur;
    Sondage sondage;
    // A name that the bank's own opening could not look up in time goes last too.
    for (int hote = 0; hote < muets.size(); ++hote)
        muets[hote] = muets.at(hote) || nomMuet(adresse.hotes.value(hote).toUtf8());
    const QVector<int> ordre = ordreHotes(muets);
    for (const int hote : ordre) {
        QStringList echecsNoms;
        bool expiree = false;
        const AdressePostgres seul = adresseResolue(hoteSeul(adresse, hote), delaiSondeS * 1000, &echecsNoms, &expiree);
        const QString nom = QStringLiteral("qovi-sonde-%1").arg(compteur.fetchAndAddRelaxed(1));
        QElapsedTimer duree;
        duree.start();
        bool repond = false;
        // Empty when the name lookup failed: the host then counts as not answering.
        if (!seul.hotes.isEmpty()) {
            QSqlDatabase sonde = basePostgres(seul, nom);
            sonde.setConnectOptions(sonde.connectOptions() + QStringLiteral(";connect_timeout=%1").arg(delaiSondeS));
            repond = sonde.open();
            sonde.close();
        }
        // Only after the QSqlDatabase above has gone out of scope can its name be removed.
        QSqlDatabase::removeDatabase(nom);
        // With a 2 s limit, a host that refuses at once is not muted; one silent for at least 1900
        // ms is.
        muets[hote] = expiree || (!repond && duree.hasExpired(delaiSondeS * 1000 - 100));
        if (repond) {
            sondage.hote = hote;
            break;
        }
    }
    sondage.muets = muets;
    return sondage;
}

void Reprise::perdue()
{
    // Reset so that the first retry after a new loss waits 250 ms.
    delaiMs = 0;
    attente.demarrer(0);
}

void Reprise::essayer()
{
    if (postgres)
        sonder();
    else
        rouvrir(0);
}

void Reprise::sonder()
{
    // Assigning over a joinable std::thread would terminate the program, so the previous probe is
    // joined first.
    if (sonde.joinable())
        sonde.join();
    // Copies of adresse and muets are taken, so the thread reads no member of this object.
    sonde = std::thread([&boucle = contexte, temoin = std::weak_ptr<Reprise *>(jeton), quoi = adresse,
                         muets = muets] {
        const Sondage sondage = sonderHotes(quoi, muets);
        asio::post(boucle, [temoin, sondage] {
            if (const auto vivante = temoin.lock())
                (*vivante)->sondee(sondage);
        });
    });
}

void Reprise::sondee(const Sondage &sondage)
{
    muets = sondage.muets;
    if (sondage.hote >= 0)
        rouvrir(sondage.hote);
    else
        reessayer();
}

// A database that a newer server upgraded beyond what this one may run is
// never served again by this one: retrying would refuse every client for good.
void Reprise::rouvrir(int hote)
{
    guichet.confier(
        [hote](Banque &banque) {
            // A bank that is no longer lost counts as open without a new attempt.
            const bool ouverte = !banque.estPerdue() || banque.rouvrir(hote);
            const bool tropRecente = !ouverte && banque.panne() == PanneBase::SchemaTropRecent;
            return qMakePair(ouverte, tropRecente ? banque.erreur() : QString());
        },
        [this](const QPair<bool, QString> &issue) {
            if (issue.first)
                return;
            // Without a handler, a too-recent schema falls through to retrying like any failure.
            if (!issue.second.isEmpty() && surSchemaTropRecent) {
                surSchemaTropRecent(issue.second);
                return;
            }
            reessayer();
        });
}

void Reprise::reessayer()
{
    attente.demarrer(delaiMs = qBound(premierDelaiMs, delaiMs * 2, dernierDelaiMs));
}

void Reprise::surveillerFichier()
{
    guichet.confier(
        [fichier = fichier](Banque &banque) {
            // Skipped while the bank is lost, since a reopening is already under way.
            if (!banque.estPerdue() && fichierDeplace(banque.connexion()))
                banque.signalerPerte(QStringLiteral("%1 was moved, removed or replaced").arg(fichier));
            return true;
        },
        [this](bool) { surveillance.demarrer(surveillanceMs); });
}
