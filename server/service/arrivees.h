#ifndef ARRIVEES_H
#define ARRIVEES_H

#include "server/grappe/grappe.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>

// The accounts whose connection is joining this server, ordered with its own
// lots: an arrival reads the account's balance, so it starts only once no
// lot on its way pays the account, and no transfer to the account goes into
// a lot before it is done. A local transfer is then either in that balance or
// told to the connection after its join, never both, never neither. What the
// other servers move is ordered in the database (Grappe::Accueil).
class Arrivees
{
public:
    // depart runs now, or once the lot on its way that pays compte is done.
    void demander(const QString &compte, std::function<void()> depart);
    void terminee(const QString &compte);
    // Whether a transfer to compte must wait for its arrival.
    bool attendue(const QString &compte) const { return enCours.contains(compte) || differees.contains(compte); }

    void lotCommence(const QSet<QString> &destinataires);
    void lotTermine();

    // Where the balance that a connection was given was read.
    void accueillir(const void *connexion, const Grappe::Accueil &accueil);
    void oublier(const void *connexion);
    bool dejaCompte(const void *connexion, const AvisArgent &avis) const;

private:
    QHash<QString, int> enCours;
    QHash<QString, QVector<std::function<void()>>> differees;
    QSet<QString> payesEnVol;
    QHash<const void *, Grappe::Accueil> accueils;
};

#endif
