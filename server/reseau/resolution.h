#ifndef RESOLUTION_H
#define RESOLUTION_H

#include <QByteArray>
#include <QList>
#include <QVector>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

// Host names looked up by glibc on threads of its own (getaddrinfo_a), never
// on the caller's: with a resolver that never answers, glibc waits the
// timeout × attempts of resolv.conf (10 s by default), longer than any of the
// server's deadlines. The caller waits as long as its own deadline says; a
// lookup it gave up ends unheard on glibc's thread.
struct Resolution
{
    enum class Issue { Trouvee, Introuvable, Expiree };
    Issue issue = Issue::Expiree;
    // Numeric addresses, in the resolver's order, each once.
    QList<QByteArray> adresses;
    // Why the name was not found, in the resolver's words.
    QByteArray erreur;
};

// A host that needs no lookup: a numeric address, a Unix socket's directory
// (or an abstract one, @name), or none at all.
bool sansResolution(const QByteArray &hote);

// Why nom was not looked up, on one line for the log (delaiMs: the deadline it ran out of).
QByteArray raisonEchecNom(const QByteArray &nom, const Resolution &resolution, int delaiMs);

// Waits at most delaiMs on the calling thread.
Resolution resoudre(const QByteArray &nom, int delaiMs);
// The names looked up together, each within the same delaiMs.
QVector<Resolution> resoudre(const QList<QByteArray> &noms, int delaiMs);

// Whether the last lookup of nom that someone waited for ran out of time,
// with no answer since: a name to try last.
bool nomMuet(const QByteArray &nom);

// One lookup at a time for the server's loop; the deadline is its owner's.
class Recherche
{
public:
    explicit Recherche(asio::io_context &contexte);
    ~Recherche();
    Recherche(const Recherche &) = delete;
    Recherche &operator=(const Recherche &) = delete;

    // suite gets the result on the loop, never within this call, unless the
    // lookup is given up first (by another lancer, abandonner, expirer or
    // this object's end).
    void lancer(const QByteArray &nom, std::function<void(const Resolution &)> suite);
    void abandonner();
    // Given up because its deadline passed: the name is silent (nomMuet).
    void expirer();

private:
    struct Destinataire;

    asio::io_context &contexte;
    QByteArray nom;
    std::shared_ptr<Destinataire> destinataire;
};

#endif
