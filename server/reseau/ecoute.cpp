#include "server/reseau/ecoute.h"

#include "server/reseau/descripteurs.h"
#include "server/reseau/liaison.h"

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace {

// Descriptors kept for everything but the connections: the database's
// files or sockets, the log, a connection being refused.
constexpr int reserveDescripteurs = 32;
// Accepting starts again once this share of the connections allowed is free,
// so that a server held at its limit does not log every connection.
constexpr int fractionReprise = 16;
// How long to wait when the system itself has no descriptor or memory to give.
constexpr int delaiManqueMs = 200;
// Closed at once when the system refuses a descriptor: room for the next
// connections and for what the process opens meanwhile.
constexpr int placeManque = 8;

bool estSysteme(const asio::error_code &erreur, std::initializer_list<int> valeurs)
{
    if (erreur.category() != asio::system_category())
        return false;
    return std::find(valeurs.begin(), valeurs.end(), erreur.value()) != valeurs.end();
}

bool manqueDescripteurs(const asio::error_code &erreur)
{
    return estSysteme(erreur, {EMFILE, ENFILE});
}

bool manqueMemoire(const asio::error_code &erreur)
{
    return estSysteme(erreur, {ENOBUFS, ENOMEM});
}

} // namespace

Ecoute::Ecoute(asio::io_context &contexte)
    : accepteur(contexte)
    , minuterieReprise(contexte, [this] { reprendre(); })
{
}

Ecoute::~Ecoute()
{
    asio::error_code ignoree;
    accepteur.close(ignoree);
}

bool Ecoute::ecouter(const QString &adresse, quint16 port)
{
    asio::error_code erreur;
    const asio::ip::address ip = asio::ip::make_address(adresse.toStdString(), erreur);
    const asio::ip::tcp::endpoint extremite(ip, port);
    if (!erreur)
        accepteur.open(extremite.protocol(), erreur);
    if (!erreur)
        accepteur.set_option(asio::socket_base::reuse_address(true), erreur);
    if (!erreur)
        accepteur.bind(extremite, erreur);
    if (!erreur)
        accepteur.listen(asio::socket_base::max_listen_connections, erreur);
    if (erreur) {
        derniereErreur = QString::fromStdString(erreur.message());
        asio::error_code ignoree;
        accepteur.close(ignoree);
        return false;
    }
    plafond = qMax(1, limiteDescripteurs() - descripteursOuverts() - reserveDescripteurs);
    accepterSuivante();
    return true;
}

asio::ip::tcp::endpoint Ecoute::extremite() const
{
    asio::error_code ignoree;
    return accepteur.local_endpoint(ignoree);
}

// A close that counted as room made already changes nothing more; another
// one may be counted late, once the last of those comes.
void Ecoute::liberee()
{
    --ouvertes;
    if (enFermeture > 0)
        --enFermeture;
    if (manque && occupees() <= niveauManque - marge())
        manque = false;
    if (suspendue && !minuterieReprise.estActive() && occupees() <= plafond - marge())
        reprendre();
}

// How far the count of connections drops before a stop or a shortage is over.
int Ecoute::marge() const
{
    return qMax(1, plafond / fractionReprise);
}

// At the limit, room is made only for a connection that is there.
void Ecoute::accepterSuivante()
{
    if (enAttente || suspendue || !accepteur.is_open())
        return;
    enAttente = true;
    if (occupees() >= plafond) {
        accepteur.async_wait(asio::socket_base::wait_read,
                             [this](const asio::error_code &erreur) { connexionEnAttente(erreur); });
        return;
    }
    accepteur.async_accept([this](const asio::error_code &erreur, asio::ip::tcp::socket socket) {
        acceptee(erreur, std::move(socket));
    });
}

// Without connections that can go, the newcomers wait in the kernel's queue.
void Ecoute::connexionEnAttente(const asio::error_code &erreur)
{
    enAttente = false;
    if (erreur == asio::error::operation_aborted || !accepteur.is_open())
        return;
    if (occupees() >= plafond && !liberer(occupees() - plafond + 1)) {
        suspendre(QStringLiteral("%1 connections open, near the limit of %2 descriptors")
                      .arg(ouvertes)
                      .arg(limiteDescripteurs()));
        return;
    }
    accepterSuivante();
}

void Ecoute::acceptee(const asio::error_code &erreur, asio::ip::tcp::socket socket)
{
    enAttente = false;
    if (erreur == asio::error::operation_aborted || !accepteur.is_open())
        return;
    // The connection stays in the kernel's queue: taken on the next try.
    if (manqueDescripteurs(erreur) && liberer(placeManque)) {
        accepterSuivante();
        return;
    }
    if (manqueDescripteurs(erreur) || manqueMemoire(erreur)) {
        suspendre(QStringLiteral("the system refused a descriptor (%1)").arg(QString::fromStdString(erreur.message())));
        minuterieReprise.demarrer(delaiManqueMs);
        return;
    }
    if (!erreur) {
        ++ouvertes;
        if (episode) {
            episode = false;
            qInfo().noquote() << QStringLiteral("accepting connections again (%1 open)").arg(ouvertes);
        }
        if (surConnexion)
            surConnexion(Liaison::creer(std::move(socket)));
    }
    accepterSuivante();
}

// The descriptors of the connections closed are free at once. Logged once
// until the count of connections drops well below where room was last made,
// however many are closed meanwhile.
bool Ecoute::liberer(int nombre)
{
    const int fermees = faireDeLaPlace ? faireDeLaPlace(nombre) : 0;
    if (fermees <= 0)
        return false;
    niveauManque = occupees();
    enFermeture += fermees;
    if (!manque) {
        manque = true;
        qWarning().noquote() << QStringLiteral("near the limit of %1 descriptors: closing the oldest connections "
                                               "not logged in to make room")
                                    .arg(limiteDescripteurs());
    }
    return true;
}

// Logged once for each time the server stops accepting, however long it lasts.
void Ecoute::suspendre(const QString &raison)
{
    suspendue = true;
    if (episode)
        return;
    episode = true;
    qWarning().noquote() << QStringLiteral("not accepting connections: %1").arg(raison);
}

void Ecoute::reprendre()
{
    if (!suspendue)
        return;
    suspendue = false;
    accepterSuivante();
}
