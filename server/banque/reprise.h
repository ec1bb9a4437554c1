#ifndef REPRISE_H
#define REPRISE_H

#include "server/banque/adressepostgres.h"
#include "server/reseau/minuterie.h"

#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <thread>

class Banque;
class Guichet;

// Opens the bank's connection again once it is found lost: PostgreSQL
// restarted or gone, the SQLite file moved away or replaced. Attempts follow
// each other after 0.25 s, doubling up to 5 s, timed by the server's loop and
// made on the bank's thread. For PostgreSQL a thread of its own first asks
// each host in turn whether it answers at all, so that a host that drops
// packets never holds the bank's other calls for the time-out of a
// connection; only then is the connection opened, on the host that answered
// first. A host that let the probe run out of time is asked last next time.
class Reprise
{
public:
    // banque is the one guichet serves; its loss is heard on the loop.
    Reprise(asio::io_context &contexte, Guichet &guichet, Banque &banque);
    ~Reprise();
    Reprise(const Reprise &) = delete;
    Reprise &operator=(const Reprise &) = delete;

    // The database, found again, was upgraded to a schema this server may not
    // run on: told why, on one line; nothing is tried again.
    std::function<void(const QString &raison)> surSchemaTropRecent;

private:
    // Which host took a probe's connection (-1: none), and which ran out of time.
    struct Sondage
    {
        int hote = -1;
        QVector<bool> muets;
    };

    void perdue();
    void essayer();
    void sonder();
    void sondee(const Sondage &sondage);
    void rouvrir(int hote);
    void surveillerFichier();
    static Sondage sonderHotes(const AdressePostgres &adresse, QVector<bool> muets);
    void reessayer();

    asio::io_context &contexte;
    Guichet &guichet;
    Banque &banque;
    const bool postgres;
    // Read once, before the bank's thread uses the connection.
    const AdressePostgres adresse;
    // Hosts whose last probe ran out of time: tried last.
    QVector<bool> muets;
    const QString fichier;
    Minuterie attente;
    Minuterie surveillance;
    int delaiMs = 0;
    std::thread sonde;
    // Results of the probe reach this object only while it exists.
    std::shared_ptr<Reprise *> jeton;
};

#endif
