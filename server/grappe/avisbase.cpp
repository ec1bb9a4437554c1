#include "server/grappe/avisbase.h"

#include "server/banque/avispostgres.h"
#include "server/banque/postgres.h"
#include "server/reseau/sentinelle.h"

#include <QDebug>

#include <asio/post.hpp>

#include <libpq-fe.h>

#include <vector>

#include <poll.h>

namespace {

constexpr int attenteMinMs = 250;
constexpr int attenteMaxMs = 5000;
constexpr int delaiConnexionMs = 3000;

QByteArray messageErreur(PGconn *connexion)
{
    return connexion ? QByteArray(PQerrorMessage(connexion)).simplified() : QByteArray("out of memory");
}

// Worded as the watchdog's line, which says the same of the bank's connection.
QByteArray sansReponse()
{
    return QByteArray("the database did not answer within ") + QByteArray::number(delaiBaseMs) + " ms";
}

// libpq's view of text parameters: valeurs must outlive it.
std::vector<const char *> pointeurs(const QVector<QByteArray> &valeurs)
{
    std::vector<const char *> liste;
    liste.reserve(size_t(valeurs.size()));
    for (const QByteArray &valeur : valeurs)
        liste.push_back(valeur.constData());
    return liste;
}

void lireLignes(const PGresult *resultat, QVector<QVector<QByteArray>> *lignes)
{
    lignes->clear();
    for (int ligne = 0; ligne < PQntuples(resultat); ++ligne) {
        QVector<QByteArray> champs;
        for (int champ = 0; champ < PQnfields(resultat); ++champ)
            champs.append(QByteArray(PQgetvalue(resultat, ligne, champ), PQgetlength(resultat, ligne, champ)));
        lignes->append(champs);
    }
}

// libpq's view of a host's parameters, each list ending in null: parametres must outlive it.
struct Tableaux
{
    explicit Tableaux(const ParametresLibpq &parametres)
    {
        for (const auto &parametre : parametres) {
            cles.push_back(parametre.first.constData());
            valeurs.push_back(parametre.second.constData());
        }
        cles.push_back(nullptr);
        valeurs.push_back(nullptr);
    }
    std::vector<const char *> cles;
    std::vector<const char *> valeurs;
};

} // namespace

AvisBase::AvisBase(asio::io_context &contexte, const QByteArray &conninfo, const QByteArray &canal)
    : contexte(contexte)
    , conninfo(conninfo)
    , hotes(parametresParHote(conninfo))
    , muets(hotes.size(), false)
    // Quoted: a server's own channel is its name, which holds dashes.
    , instructionEcoute("LISTEN \"" + canal + '"')
    , recherche(contexte)
    , descripteur(contexte)
    , reprise(contexte, [this] { reconnecter(); })
    , delaiConnexion(contexte, [this] { delaiDepasse(); })
    , delaiInstruction(contexte, [this] { perdre(sansReponse()); })
    , attenteMs(attenteMinMs)
    , jeton(std::make_shared<AvisBase *>(this))
{
}

AvisBase::~AvisBase()
{
    jeton.reset();
    lacherDescripteur();
    if (connexion)
        PQfinish(connexion);
}

void AvisBase::demarrer()
{
    connecterMaintenant();
    attendreReponses();
}

// At start-up the database has just answered the bank: waiting for it here
// means that the server listens only once it hears the others. Its names are
// looked up within the same deadline as later, off the loop; libpq bounds
// each connection by the address's connect_timeout.
void AvisBase::connecterMaintenant()
{
    noterNomsMuets();
    QByteArray raison = "the database address cannot be read";
    for (const int hote : ordreHotes(muets)) {
        ParametresLibpq parametres = hotes.at(hote);
        const QByteArray nom = nomAChercher(parametres);
        if (!nom.isEmpty()) {
            const Resolution resolution = resoudre(nom, delaiConnexionMs);
            if (resolution.issue != Resolution::Issue::Trouvee) {
                muets[hote] = resolution.issue == Resolution::Issue::Expiree;
                raison = raisonEchecNom(nom, resolution, delaiConnexionMs);
                continue;
            }
            parametres = avecAdresses(parametres, resolution.adresses);
        }
        if (connecterHoteMaintenant(parametres)) {
            connectee();
            return;
        }
        raison = messageErreur(connexion);
        PQfinish(connexion);
        connexion = nullptr;
    }
    perdre(raison);
}

bool AvisBase::connecterHoteMaintenant(const ParametresLibpq &parametres)
{
    const Tableaux tableaux(parametres);
    connexion = PQconnectdbParams(tableaux.cles.data(), tableaux.valeurs.data(), 0);
    journaliserAvisPostgres(connexion);
    return PQstatus(connexion) == CONNECTION_OK;
}

// A name that the bank's connection, or this one, could not look up in time goes last.
void AvisBase::noterNomsMuets()
{
    for (int hote = 0; hote < hotes.size(); ++hote) {
        const QByteArray nom = nomAChercher(hotes.at(hote));
        if (!nom.isEmpty() && nomMuet(nom))
            muets[hote] = true;
    }
}

// Later, without stopping the loop: the database may be far or gone. The
// hosts that answered last time go first, so that a host that swallows
// connections delays the others once per round at most.
void AvisBase::reconnecter()
{
    noterNomsMuets();
    tour = ordreHotes(muets);
    positionTour = 0;
    essayerHote();
}

// The host's deadline covers the lookup of its name, made off the loop.
void AvisBase::essayerHote()
{
    if (tour.isEmpty()) {
        perdre("the database address cannot be read");
        return;
    }
    delaiConnexion.demarrer(delaiConnexionMs);
    const ParametresLibpq &parametres = hotes.at(tour.at(positionTour));
    const QByteArray nom = nomAChercher(parametres);
    if (nom.isEmpty()) {
        connecterHote(parametres);
        return;
    }
    recherche.lancer(nom, [this, nom](const Resolution &resolution) {
        if (resolution.issue != Resolution::Issue::Trouvee) {
            hoteEchoue(raisonEchecNom(nom, resolution, delaiConnexionMs), false);
            return;
        }
        connecterHote(avecAdresses(hotes.at(tour.at(positionTour)), resolution.adresses));
    });
}

void AvisBase::connecterHote(const ParametresLibpq &parametres)
{
    const Tableaux tableaux(parametres);
    connexion = PQconnectStartParams(tableaux.cles.data(), tableaux.valeurs.data(), 0);
    journaliserAvisPostgres(connexion);
    if (!connexion || PQstatus(connexion) == CONNECTION_BAD) {
        hoteEchoue(messageErreur(connexion), false);
        return;
    }
    sonder(PGRES_POLLING_WRITING);
}

// Without a connection yet, the name's lookup is what ran out of time.
void AvisBase::delaiDepasse()
{
    if (connexion) {
        hoteEchoue("the connection timed out", true);
        return;
    }
    recherche.expirer();
    hoteEchoue(raisonEchecNom(nomAChercher(hotes.at(tour.at(positionTour))), Resolution{}, delaiConnexionMs), true);
}

// The next host of the round at once; after the last, the round failed.
void AvisBase::hoteEchoue(const QByteArray &raison, bool muet)
{
    if (!tour.isEmpty())
        muets[tour.at(positionTour)] = muet;
    delaiConnexion.arreter();
    recherche.abandonner();
    lacherDescripteur();
    if (connexion)
        PQfinish(connexion);
    connexion = nullptr;
    if (++positionTour < tour.size()) {
        essayerHote();
        return;
    }
    perdre(raison);
}

void AvisBase::sonder(int etat)
{
    switch (etat) {
    case PGRES_POLLING_OK:
        delaiConnexion.arreter();
        if (!tour.isEmpty())
            muets[tour.at(positionTour)] = false;
        connectee();
        return;
    case PGRES_POLLING_READING:
    case PGRES_POLLING_WRITING:
        if (!suivreDescripteur()) {
            hoteEchoue(messageErreur(connexion), false);
            return;
        }
        attendre(etat == PGRES_POLLING_READING);
        return;
    default:
        hoteEchoue(messageErreur(connexion), false);
        return;
    }
}

// Watched afresh after every step of libpq's: between the addresses of a
// host it closes its socket and opens another, which may get the same
// number. Closing took the old one out of the loop's watch, so the number
// alone says nothing: it is always registered again.
bool AvisBase::suivreDescripteur()
{
    const int socket = PQsocket(connexion);
    if (socket < 0)
        return false;
    lacherDescripteur();
    asio::error_code erreur;
    descripteur.assign(socket, erreur);
    if (erreur)
        return false;
    surveillerPrise(socket);
    return true;
}

void AvisBase::lacherDescripteur()
{
    if (!descripteur.is_open())
        return;
    oublierPrise(descripteur.native_handle());
    descripteur.release();
}

void AvisBase::attendre(bool lecture)
{
    const std::weak_ptr<AvisBase *> garde = jeton;
    const auto genre = lecture ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    descripteur.async_wait(genre, [garde](const asio::error_code &erreur) {
        const auto vivant = garde.lock();
        if (!vivant || erreur)
            return;
        AvisBase *avis = *vivant;
        if (!avis->connexion)
            return;
        if (avis->etablie)
            avis->lire();
        else
            avis->sonder(PQconnectPoll(avis->connexion));
    });
}

// LISTEN goes first, through the same queue: nothing else is sent before it.
void AvisBase::connectee()
{
    if (!suivreDescripteur()) {
        perdre(messageErreur(connexion));
        return;
    }
    etablie = true;
    file.push_front(Instruction{instructionEcoute, {}, [this](int nombre, const Lignes &) { ecouter(nombre); }});
    if (envoyerSuivante())
        attendre(true);
}

void AvisBase::ecouter(int nombre)
{
    if (nombre < 0) {
        perdre("LISTEN failed");
        return;
    }
    ecoute = true;
    attenteMs = attenteMinMs;
    if (perdue)
        qInfo("database notifications are back");
    perdue = false;
    if (surConnexion)
        surConnexion();
}

void AvisBase::lire()
{
    if (lireDisponible())
        attendre(true);
}

// False when the connection is lost.
bool AvisBase::lireDisponible()
{
    if (!PQconsumeInput(connexion)) {
        perdre(messageErreur(connexion));
        return false;
    }
    distribuer();
    if (connexion)
        recueillir();
    if (!connexion)
        return false;
    if (PQstatus(connexion) != CONNECTION_OK) {
        perdre(messageErreur(connexion));
        return false;
    }
    return true;
}

// At start-up only: what the first connection sends is answered before the
// server takes clients, so that it hears the others from its first client on.
void AvisBase::attendreReponses()
{
    while (connexion && (enVol || !file.empty())) {
        pollfd attente{PQsocket(connexion), POLLIN, 0};
        if (::poll(&attente, 1, delaiBaseMs) <= 0) {
            perdre(sansReponse());
            return;
        }
        if (!lireDisponible())
            return;
    }
}

void AvisBase::distribuer()
{
    while (PGnotify *avis = PQnotifies(connexion)) {
        const QByteArray charge(avis->extra);
        PQfreemem(avis);
        if (surAvis)
            surAvis(charge);
        // surAvis may have lost the connection.
        if (!connexion)
            return;
    }
}

void AvisBase::executer(const char *sql, const QVector<QByteArray> &valeurs, Suite suite)
{
    if (!ecoute) {
        echouerPlusTard(std::move(suite));
        return;
    }
    file.push_back(Instruction{QByteArray(sql), valeurs, std::move(suite)});
    envoyerSuivante();
}

// The next statement, once the last one has its result; false when the connection is lost.
bool AvisBase::envoyerSuivante()
{
    if (enVol || file.empty())
        return true;
    const Instruction &suivante = file.front();
    const std::vector<const char *> parametres = pointeurs(suivante.valeurs);
    if (!PQsendQueryParams(connexion, suivante.sql.constData(), int(parametres.size()), nullptr, parametres.data(),
                           nullptr, nullptr, 0)) {
        perdre(messageErreur(connexion));
        return false;
    }
    enVol = true;
    nombreLu = -1;
    lignesLues.clear();
    delaiInstruction.demarrer(delaiBaseMs);
    return true;
}

// The results read so far; each finished statement's suite is called in turn.
void AvisBase::recueillir()
{
    while (connexion && enVol && !PQisBusy(connexion)) {
        if (PGresult *resultat = PQgetResult(connexion)) {
            garder(resultat);
            continue;
        }
        enVol = false;
        delaiInstruction.arreter();
        const Instruction faite = std::move(file.front());
        file.pop_front();
        const Lignes lignes = std::exchange(lignesLues, {});
        faite.suite(nombreLu, lignes);
        // The suite may have lost the connection, or sent more.
        if (connexion && !envoyerSuivante())
            return;
        distribuer();
    }
}

void AvisBase::garder(PGresult *resultat)
{
    switch (PQresultStatus(resultat)) {
    case PGRES_TUPLES_OK:
        nombreLu = PQntuples(resultat);
        lireLignes(resultat, &lignesLues);
        break;
    case PGRES_COMMAND_OK:
        nombreLu = QByteArray(PQcmdTuples(resultat)).toInt();
        break;
    default:
        nombreLu = -1;
        qWarning().noquote() << "database presence statement failed:" << messageErreur(connexion);
        break;
    }
    PQclear(resultat);
}

int AvisBase::executerMaintenant(const char *sql, const QVector<QByteArray> &valeurs)
{
    if (!ecoute)
        return -1;
    // The statement on its way, if any, ends first.
    while (PGresult *reste = PQgetResult(connexion))
        PQclear(reste);
    const std::vector<const char *> parametres = pointeurs(valeurs);
    PGresult *resultat = PQexecParams(connexion, sql, int(parametres.size()), nullptr, parametres.data(), nullptr,
                                      nullptr, 0);
    const int nombre = PQresultStatus(resultat) == PGRES_COMMAND_OK ? QByteArray(PQcmdTuples(resultat)).toInt() : -1;
    PQclear(resultat);
    return nombre;
}

// Whatever waited for an answer gets -1, on the loop.
void AvisBase::echouerEnAttente()
{
    enVol = false;
    delaiInstruction.arreter();
    std::deque<Instruction> echouees;
    echouees.swap(file);
    for (Instruction &instruction : echouees)
        echouerPlusTard(std::move(instruction.suite));
}

// -1 to suite, on the loop and never within the caller's call.
void AvisBase::echouerPlusTard(Suite suite)
{
    asio::post(contexte, [garde = std::weak_ptr<AvisBase *>(jeton), suite = std::move(suite)] {
        if (garde.lock())
            suite(-1, {});
    });
}

void AvisBase::perdre(const QByteArray &raison)
{
    if (!perdue)
        qWarning().noquote() << "database notifications lost, connecting again:" << raison;
    perdue = true;
    ecoute = false;
    etablie = false;
    delaiConnexion.arreter();
    recherche.abandonner();
    echouerEnAttente();
    lacherDescripteur();
    if (connexion)
        PQfinish(connexion);
    connexion = nullptr;
    reprise.demarrer(attenteMs);
    attenteMs = qMin(attenteMs * 2, attenteMaxMs);
}
