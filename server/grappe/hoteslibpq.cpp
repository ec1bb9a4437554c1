/*
 * Splits a libpq connection string into one parameter set per host, finds which host name still
 * needs a lookup, and rewrites a set with the addresses found for it. host, hostaddr and port are
 * comma lists read position by position; every other setting is copied into each set.
 */
#include "server/grappe/hoteslibpq.h"

#include "server/reseau/resolution.h"

#include <QList>

#include <libpq-fe.h>

namespace {

// Values listed per host: one value stands for every host.
bool estParHote(const QByteArray &cle)
{
    return cle == "host" || cle == "hostaddr" || cle == "port";
}

QByteArray valeurDuHote(const QList<QByteArray> &valeurs, int hote)
{
    // A single value serves every host; a shorter list yields an empty value past its end, which
    // the caller then leaves out of that host's set.
    return valeurs.size() == 1 ? valeurs.first() : valeurs.value(hote);
}

QByteArray valeurDe(const ParametresLibpq &parametres, const QByteArray &cle)
{
    for (const auto &parametre : parametres) {
        if (parametre.first == cle)
            return parametre.second;
    }
    return QByteArray();
}

} // namespace

QVector<ParametresLibpq> parametresParHote(const QByteArray &conninfo)
{
    PQconninfoOption *options = PQconninfoParse(conninfo.constData(), nullptr);
    if (!options)
        return {};
    ParametresLibpq communs;
    QVector<QPair<QByteArray, QList<QByteArray>>> parHote;
    int nombreHotes = 1;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        const QByteArray cle(option->keyword);
        const QByteArray valeur(option->val);
        if (!estParHote(cle)) {
            communs.append({cle, valeur});
            continue;
        }
        const QList<QByteArray> valeurs = valeur.split(',');
        parHote.append({cle, valeurs});
        // Only host and hostaddr set the count: with host=a,b and port=5432 there are two sets,
        // both on port 5432, and a longer port list adds none.
        if (cle != "port")
            nombreHotes = qMax(nombreHotes, valeurs.size());
    }
    PQconninfoFree(options);
    QVector<ParametresLibpq> hotes;
    for (int hote = 0; hote < nombreHotes; ++hote) {
        ParametresLibpq parametres = communs;
        for (const auto &liste : qAsConst(parHote)) {
            const QByteArray valeur = valeurDuHote(liste.second, hote);
            if (!valeur.isEmpty())
                parametres.append({liste.first, valeur});
        }
        hotes.append(parametres);
    }
    return hotes;
}

QByteArray nomAChercher(const ParametresLibpq &parametres)
{
    const QByteArray hote = valeurDe(parametres, "host");
    // A hostaddr already given, or a host for which sansResolution holds, leaves nothing to look
    // up.
    if (!valeurDe(parametres, "hostaddr").isEmpty() || sansResolution(hote))
        return QByteArray();
    return hote;
}

ParametresLibpq avecAdresses(const ParametresLibpq &parametres, const QList<QByteArray> &adresses)
{
    ParametresLibpq complets;
    for (const auto &parametre : parametres) {
        if (parametre.first != "host") {
            complets.append(parametre);
            continue;
        }
        QList<QByteArray> noms;
        // The name is repeated once per address so that libpq pairs each hostaddr entry with it by
        // position: two addresses give host=n,n.
        for (int i = 0; i < adresses.size(); ++i)
            noms.append(parametre.second);
        complets.append({parametre.first, noms.join(',')});
    }
    complets.append({"hostaddr", adresses.join(',')});
    return complets;
}
