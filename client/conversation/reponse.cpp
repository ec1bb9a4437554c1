/*
 * Turns one server reply into an EffetReponse without touching any window. The first two
 * characters choose the kind, the colon-separated fields supply the numbers and names, and each
 * balance change is worked out from the balance text shown now. A prefix that matches no kind
 * leaves the default: an ignored reply with an empty line.
 */
#include "client/conversation/reponse.h"

#include "client/history/historique.h"

#include <QStringList>

#include <limits>

namespace {

// Sums beyond 32 bits stick to the nearest bound, so the balance stays a
// number that the next reply and the transfer check can read.
QString soldeBorne(qint64 valeur)
{
    // Clamps a 64-bit sum into the 32-bit range: 2147483000 plus 1000 gives 2147483647, rather
    // than a text that lireNombre would later read as 0.
    const qint64 bas = std::numeric_limits<qint32>::min();
    const qint64 haut = std::numeric_limits<qint32>::max();
    return QString::number(qBound(bas, valeur, haut));
}

QString champ(const QStringList &champs, int indice)
{
    // A missing field reads as empty, so a short "r:" or "s:" reply still builds its line.
    return indice < champs.size() ? champs.at(indice) : QString();
}

} // namespace

int lireNombre(const QString &texte)
{
    bool lu = false;
    const int nombre = texte.toInt(&lu, 10);
    // Text that does not parse, including an empty or overflowing number, gives 0.
    return lu ? nombre : 0;
}

EffetReponse analyserReponse(const QString &texte, const QString &soldeActuel, const QString &compteInstalle)
{
    using Genre = EffetReponse::Genre;
    // split returns at least one element, so last() has something to return even for an empty
    // reply.
    const QStringList champs = texte.split(QLatin1Char(':'));
    // Most kinds take their value from the last field: "m:1500" gives a balance of 1500.
    const QString dernier = champs.last();
    const QStringRef genre = texte.leftRef(2);

    EffetReponse effet;
    if (genre == QLatin1String("a:")) {
        effet.genre = Genre::Refus;
        effet.ligne = QStringLiteral("Failed Authentication");
    } else if (genre == QLatin1String("e:")) {
        effet.genre = Genre::Echec;
        effet.ligne = QStringLiteral("failure of the transaction: ") + dernier + QStringLiteral(" is not connected");
    } else if (genre == QLatin1String("i:")) {
        effet.genre = Genre::Information;
        effet.ligne = dernier;
        effet.ligneEnTexteRiche = true;
    } else if (genre == QLatin1String("m:")) {
        effet.genre = Genre::Solde;
        effet.ligne = QStringLiteral("Welcome, your balance is ") + dernier + QStringLiteral(" qovi$");
        effet.changeSolde = true;
        effet.solde = dernier;
    } else if (genre == QLatin1String("n:")) {
        effet.genre = Genre::NouveauCompte;
        effet.ligne = QStringLiteral("Welcome, your account has just been created; your account number is : ") + dernier;
        effet.changeSolde = true;
        effet.solde = QStringLiteral("0");
        effet.compteCree = dernier;
        // The server names the files: they must not lead outside the working
        // directory, and the box must not name a key file that is not there.
        const QString compteFichiers = nomDeFichierSimple(dernier) ? dernier : compteInstalle;
        effet.fichierCle = compteFichiers + QStringLiteral(".key");
        effet.compteHistorique = compteFichiers;
        effet.corpsHistorique = QStringLiteral("-account creation-") + dernier;
    } else if (genre == QLatin1String("r:")) {
        const QString montant = champ(champs, 1);
        const QString expediteur = champ(champs, 2);
        effet.genre = Genre::Recu;
        effet.ligne = expediteur + QStringLiteral("  has sent you an amount of ") + montant + QStringLiteral(" qovi$");
        effet.changeSolde = true;
        // Widened to 64 bits before the addition, so two large 32-bit values cannot overflow; a
        // balance of 100 and "r:25:bob" give 125.
        effet.solde = soldeBorne(qint64(lireNombre(soldeActuel)) + lireNombre(montant));
        effet.compteHistorique = compteInstalle;
        effet.corpsHistorique = QStringLiteral("-received-") + montant + QStringLiteral("-from-") + expediteur;
    } else if (genre == QLatin1String("s:")) {
        const QString destinataire = champ(champs, 1);
        const QString montant = champ(champs, 2);
        effet.genre = Genre::Envoye;
        effet.ligne = QStringLiteral("The transfer of ") + montant + QStringLiteral(" qovi$ to ") + destinataire
            + QStringLiteral(" is made");
        effet.changeSolde = true;
        // The same rule for a sent transfer: a balance of 100 and "s:alice:30" give 70.
        effet.solde = soldeBorne(qint64(lireNombre(soldeActuel)) - lireNombre(montant));
        effet.compteHistorique = compteInstalle;
        effet.corpsHistorique = QStringLiteral("-sent-") + montant + QStringLiteral("-to-") + destinataire;
    }
    return effet;
}
