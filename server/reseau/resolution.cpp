/*
 * Name lookups through glibc's getaddrinfo_a, each finishing on a glibc thread. resoudre starts
 * every lookup, blocks on a condition variable until all finish or the delay passes, and marks the
 * unfinished names as silent in a process-wide set; a late completion clears that mark unless
 * glibc itself timed out. Recherche is the non-blocking form: its result is posted to the Asio
 * loop through a Destinataire whose callback abandonner empties under its lock. sansResolution
 * tells whether a host needs no lookup at all.
 */
#include "server/reseau/resolution.h"

#include <QSet>

#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

namespace {

// Names whose lookup was given up before it ended; the lock is needed because glibc's threads and
// the callers both read and write the set.
struct Muets
{
    std::mutex verrou;
    QSet<QByteArray> noms;
};

// Never destroyed: a lookup may end on glibc's thread while the program exits.
Muets &muets()
{
    static Muets *const tous = new Muets;
    return *tous;
}

void noterMuet(const QByteArray &nom, bool muet)
{
    const std::lock_guard<std::mutex> garde(muets().verrou);
    if (muet)
        muets().noms.insert(nom);
    else
        muets().noms.remove(nom);
}

// One lookup handed to glibc: it must live until glibc has finished with it.
struct Demande
{
    QByteArray nom;
    addrinfo indices{};
    // bloc points into nom and indices, so a Demande must stay where it was allocated until
    // glibc's notification has run.
    gaicb bloc{};
    std::function<void(const Resolution &)> finie;
};

// Converts each entry to numeric text, skipping entries getnameinfo rejects and dropping
// duplicates while keeping the first order.
QList<QByteArray> adressesNumeriques(const addrinfo *liste)
{
    QList<QByteArray> adresses;
    for (const addrinfo *element = liste; element; element = element->ai_next) {
        char texte[NI_MAXHOST];
        if (getnameinfo(element->ai_addr, element->ai_addrlen, texte, sizeof texte, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QByteArray adresse(texte);
        if (!adresses.contains(adresse))
            adresses.append(adresse);
    }
    return adresses;
}

Resolution lireResultat(gaicb &bloc, int code)
{
    Resolution resultat;
    if (code == 0) {
        resultat.adresses = adressesNumeriques(bloc.ar_result);
        // A lookup that succeeds but yields no convertible address still counts as Introuvable.
        resultat.issue = resultat.adresses.isEmpty() ? Resolution::Issue::Introuvable : Resolution::Issue::Trouvee;
        if (resultat.adresses.isEmpty())
            resultat.erreur = "no usable address";
        return resultat;
    }
    resultat.issue = Resolution::Issue::Introuvable;
    resultat.erreur = gai_strerror(code);
    return resultat;
}

// On a thread that glibc starts once the lookup is over.
void terminee(sigval valeur)
{
    // Takes back ownership of the Demande released in lancerRecherche; it is freed when this
    // function returns, after finie has run.
    const std::unique_ptr<Demande> demande(static_cast<Demande *>(valeur.sival_ptr));
    const Resolution resultat = lireResultat(demande->bloc, gai_error(&demande->bloc));
    if (demande->bloc.ar_result)
        freeaddrinfo(demande->bloc.ar_result);
    // glibc's own time-out says nothing new of a name that someone gave up on.
    if (gai_error(&demande->bloc) != EAI_AGAIN)
        noterMuet(demande->nom, false);
    demande->finie(resultat);
}

// finie is called once, on a thread of glibc's, or at once when glibc cannot take the lookup.
void lancerRecherche(const QByteArray &nom, std::function<void(const Resolution &)> finie)
{
    auto demande = std::make_unique<Demande>();
    demande->nom = nom;
    demande->indices.ai_family = AF_UNSPEC;
    demande->indices.ai_socktype = SOCK_STREAM;
    demande->bloc.ar_name = demande->nom.constData();
    demande->bloc.ar_request = &demande->indices;
    demande->finie = std::move(finie);
    sigevent avis{};
    avis.sigev_notify = SIGEV_THREAD;
    avis.sigev_notify_function = terminee;
    avis.sigev_value.sival_ptr = demande.get();
    gaicb *liste[] = {&demande->bloc};
    const int code = getaddrinfo_a(GAI_NOWAIT, liste, 1, &avis);
    // Released whether or not glibc accepted it; on success terminee frees it.
    Demande *lancee = demande.release();
    if (code == 0)
        return;
    // Left allocated: glibc may have queued the lookup without the means to tell its end.
    Resolution echec;
    echec.issue = Resolution::Issue::Introuvable;
    echec.erreur = gai_strerror(code);
    lancee->finie(echec);
}

} // namespace

// True for an empty host, one starting with '/' or '@', or one that AI_NUMERICHOST parses as a
// numeric address.
bool sansResolution(const QByteArray &hote)
{
    if (hote.isEmpty() || hote.startsWith('/') || hote.startsWith('@'))
        return true;
    addrinfo indices{};
    indices.ai_flags = AI_NUMERICHOST;
    addrinfo *liste = nullptr;
    if (getaddrinfo(hote.constData(), nullptr, &indices, &liste) != 0)
        return false;
    freeaddrinfo(liste);
    return true;
}

bool nomMuet(const QByteArray &nom)
{
    const std::lock_guard<std::mutex> garde(muets().verrou);
    return muets().noms.contains(nom);
}

Resolution resoudre(const QByteArray &nom, int delaiMs)
{
    return resoudre(QList<QByteArray>{nom}, delaiMs).value(0);
}

QVector<Resolution> resoudre(const QList<QByteArray> &noms, int delaiMs)
{
    // Shared with the callbacks, so a lookup finishing after this function has returned still
    // writes into live state.
    struct Attente
    {
        std::mutex verrou;
        std::condition_variable fin;
        int restantes = 0;
        QVector<Resolution> resultats;
        QVector<bool> finies;
    };
    const auto attente = std::make_shared<Attente>();
    attente->restantes = noms.size();
    attente->resultats.resize(noms.size());
    attente->finies.resize(noms.size());
    for (int numero = 0; numero < noms.size(); ++numero) {
        lancerRecherche(noms.at(numero), [attente, numero](const Resolution &resultat) {
            const std::lock_guard<std::mutex> garde(attente->verrou);
            attente->resultats[numero] = resultat;
            attente->finies[numero] = true;
            if (--attente->restantes == 0)
                attente->fin.notify_all();
        });
    }
    std::unique_lock<std::mutex> garde(attente->verrou);
    // Returns on timeout or once all are done; with three names and two answered in time,
    // restantes is 1 and the third entry stays a default Resolution.
    attente->fin.wait_for(garde, std::chrono::milliseconds(delaiMs), [&] { return attente->restantes == 0; });
    // Copied while the lock is still held, so a late callback cannot write into the vector as it
    // is read.
    QVector<Resolution> resultats = attente->resultats;
    for (int numero = 0; numero < noms.size(); ++numero) {
        if (!attente->finies.at(numero))
            noterMuet(noms.at(numero), true);
    }
    return resultats;
}

// Shared with glibc's thread: suite is emptied once the lookup is given up.
struct Recherche::Destinataire
{
    // Destinataire: suite is cleared under verrou, so a glibc thread never posts once abandonner
    // has returned.
    std::mutex verrou;
    std::function<void(const Resolution &)> suite;
};

Recherche::Recherche(asio::io_context &contexte)
    : contexte(contexte)
{
}

Recherche::~Recherche()
{
    abandonner();
}

void Recherche::lancer(const QByteArray &nom, std::function<void(const Resolution &)> suite)
{
    // Starting a new lookup drops the previous one's callback; its late result is discarded.
    abandonner();
    this->nom = nom;
    destinataire = std::make_shared<Destinataire>();
    destinataire->suite = std::move(suite);
    lancerRecherche(nom, [&boucle = contexte, recu = destinataire](const Resolution &resultat) {
        // Under the lock: once abandonner has returned, nothing more is posted to a loop that may be gone.
        const std::lock_guard<std::mutex> garde(recu->verrou);
        if (!recu->suite)
            return;
        asio::post(boucle, [recu, resultat] {
            std::function<void(const Resolution &)> suite;
            {
                const std::lock_guard<std::mutex> garde(recu->verrou);
                // Exchanged under the lock, so suite runs at most once, and not at all if
                // abandoned between the post and its run.
                suite = std::exchange(recu->suite, nullptr);
            }
            if (suite)
                suite(resultat);
        });
    });
}

void Recherche::abandonner()
{
    if (!destinataire)
        return;
    {
        const std::lock_guard<std::mutex> garde(destinataire->verrou);
        destinataire->suite = nullptr;
    }
    // Only this side's reference is dropped; the glibc callback keeps its own until it runs.
    destinataire.reset();
}

void Recherche::expirer()
{
    // Marks the name silent whenever a Destinataire is still held, then drops the callback.
    if (destinataire)
        noterMuet(nom, true);
    abandonner();
}

// Builds the failure text: Expiree reports the delay, e.g. "within 2000 ms"; any other issue
// reports glibc's error text.
QByteArray raisonEchecNom(const QByteArray &nom, const Resolution &resolution, int delaiMs)
{
    if (resolution.issue == Resolution::Issue::Expiree)
        return "the name " + nom + " was not looked up within " + QByteArray::number(delaiMs) + " ms";
    return "the name " + nom + " cannot be looked up: " + resolution.erreur;
}
