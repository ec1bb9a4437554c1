#ifndef VISITES_H
#define VISITES_H

#include "server/reseau/minuterie.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

class Liaison;

// One connection to the endpoint, from its arrival to its close.
struct Visite
{
    std::shared_ptr<Liaison> liaison;
    QString source;       // what its place counts against (see sourceDe)
    quint64 arrivee = 0;  // rank of arrival
    QByteArray recu;
    std::unique_ptr<Minuterie> delai;
    bool repondue = false;
};

// The visit that leaves so that a newcomer has a place, and why (the reason
// counted in the metrics), or none while a place is free.
struct Remplacement
{
    std::shared_ptr<Visite> visite;
    const char *motif = nullptr;
};

// The places of the visits under way: at most maxVisites, and at most
// maxVisitesParSource from one source, so that one address cannot take them
// all. A newcomer always gets one: it takes the place of a visit of its own
// source when that source holds its share, else, with none free, of any
// source (partAvant says which). A probe, whose request comes at once, is
// then answered whatever the clients that trickle theirs do.
class Visites
{
public:
    std::shared_ptr<Visite> trouver(Liaison *liaison) const { return parLiaison.value(liaison); }
    QList<std::shared_ptr<Visite>> toutes() const { return parLiaison.values(); }
    Remplacement placePour(const QString &source) const;
    void ajouter(const std::shared_ptr<Visite> &visite);
    bool retirer(Liaison *liaison);

private:
    std::shared_ptr<Visite> premiereAPartir(const QString &seulement) const;
    bool partAvant(const Visite &une, const Visite &autre) const;

    QHash<Liaison *, std::shared_ptr<Visite>> parLiaison;
    QHash<QString, int> placesParSource;
    quint64 arrivees = 0;
};

// The address whose places a connection from adresse counts against: an
// IPv6 host usually has a whole /64 to pick from, so its /64.
QString sourceDe(const QString &adresse);

// A few probes and scrapes from one address, and room for a dozen of them.
constexpr int maxVisites = 64;
constexpr int maxVisitesParSource = 8;

#endif
