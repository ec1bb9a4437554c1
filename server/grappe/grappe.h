#ifndef GRAPPE_H
#define GRAPPE_H

// grappe/: the servers that share one database: presence on PostgreSQL, the
// credits' watch on SQLite, the money they announce. Uses reseau/, banque/,
// protocole/ (the request's account form).

#include "server/grappe/avis.h"

#include <QString>

#include <functional>
#include <optional>

// What one server needs from the others serving the same database: where
// the accounts are connected, and the money that reaches its own clients
// through someone else (another server, or a credit written by the admin
// command).
class Grappe
{
public:
    enum class Presence { Ailleurs, Absent, Inconnue };

    // What an arrival read in the database, ordered with every movement of
    // the account's money: its balance, and the last ids of the journals
    // then. The money announced with a greater id is not in that balance.
    struct Accueil
    {
        qint64 solde = 0;
        qint64 dernierVirement = 0;
        qint64 dernierCredit = 0;
        bool contient(const AvisArgent &avis) const
        {
            return avis.numero <= (avis.genre == AvisArgent::Genre::Credit ? dernierCredit : dernierVirement);
        }
    };

    virtual ~Grappe() = default;

    // Hands money announced by others to the connections of its account on this server.
    std::function<void(const AvisArgent &avis)> distribuer;

    // Called once an account's connection is accepted; suite, once the money
    // announced until now is handed out: then the connection joins the others
    // and its reply goes out, so that this money is not counted on top of the
    // balance that the reply gives. With an Accueil, the reply gives its
    // balance and the connection is handed only what came after it.
    virtual void arrivee(const QString &compte, std::function<void(const std::optional<Accueil> &)> suite) = 0;
    // The account's last connection here has closed.
    virtual void depart(const QString &compte) = 0;
    // Whether the account, not connected here, is connected to another
    // server: told to suite, on the loop, without waiting for the database.
    virtual void chercher(const QString &compte, std::function<void(Presence)> suite) = 0;
    // A transfer about to be committed here to an account connected here,
    // which this server tells itself: said before the commit, since what
    // this server reads back from the database may follow the commit before
    // the transfer's answer does.
    virtual void prevuIci(const QString &destinataire, qint64 montant, const QString &source)
    {
        (void)destinataire, (void)montant, (void)source;
    }
    // Empty while this server hears the others, else why not, on one line:
    // transfers to their clients are refused meanwhile.
    virtual QString raisonSourde() const { return QString(); }
    // One of those that was not made, or not surely.
    virtual void renonceIci(const QString &destinataire, qint64 montant, const QString &source)
    {
        (void)destinataire, (void)montant, (void)source;
    }
    // How many servers serve the database now, this one included: what is
    // bounded for the whole service is shared between them. The last count
    // known while the database cannot be asked; 1 for a server alone.
    virtual int serveurs() const { return 1; }
};

// A name of its own for this server process, for its database connections.
QString nouvelleOrigine();

// adresse with the application name origine for a PostgreSQL database, so
// that the triggers can tell which server wrote a row; other addresses as they are.
QString adresseAvecOrigine(const QString &adresse, const QString &origine);

#endif
