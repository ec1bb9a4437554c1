#ifndef ECOUTE_H
#define ECOUTE_H

// reseau/: the network on Asio: listening, one TCP connection (liaison), timers on
// the loop (minuterie), the process's descriptor limit. Uses Asio and Qt Core only.

#include "server/reseau/minuterie.h"

#include <QString>

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>

class Liaison;

// The listening socket. It accepts connections as long as the process has
// descriptors to spare, keeping a reserve for the database, the threads and
// the log. Near the limit, or when the system refuses a descriptor, it asks
// its owner to close connections that can go (faireDeLaPlace); when none
// can, it leaves newcomers waiting in the kernel's queue until others close.
class Ecoute
{
public:
    explicit Ecoute(asio::io_context &contexte);
    ~Ecoute();
    Ecoute(const Ecoute &) = delete;
    Ecoute &operator=(const Ecoute &) = delete;

    bool ecouter(const QString &adresse, quint16 port);
    QString erreur() const { return derniereErreur; }
    asio::ip::tcp::endpoint extremite() const;
    // Listening, and not held back by the descriptor limit.
    bool accepte() const { return accepteur.is_open() && !suspendue; }

    // Each connection accepted; the server tells of its end through liberee().
    std::function<void(std::shared_ptr<Liaison>)> surConnexion;
    void liberee();
    // Asked for room: closes at most n connections at once (each one's
    // liberee() follows) and returns how many it closed.
    std::function<int(int n)> faireDeLaPlace;

private:
    void accepterSuivante();
    void acceptee(const asio::error_code &erreur, asio::ip::tcp::socket socket);
    void connexionEnAttente(const asio::error_code &erreur);
    bool liberer(int nombre);
    void suspendre(const QString &raison);
    void reprendre();
    int occupees() const { return ouvertes - enFermeture; }
    int marge() const;

    asio::ip::tcp::acceptor accepteur;
    Minuterie minuterieReprise;
    QString derniereErreur;
    int ouvertes = 0;
    // Closed to make room, their liberee() not come yet: their descriptors are free already.
    int enFermeture = 0;
    int plafond = 0;
    bool enAttente = false;   // an accept, or a wait for a connection, is pending
    bool suspendue = false;
    bool episode = false;     // the stop is logged, the return not yet
    bool manque = false;      // making room is logged, and the count has not dropped back since
    int niveauManque = 0;     // connections counted when room was last made
};

#endif
