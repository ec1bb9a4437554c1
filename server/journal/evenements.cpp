/*
 * Builds the two stable line forms and writes them. journaliserRefus and journaliserEvenement
 * always count into the metrics first, then build the line only when the Info level is retained.
 */
#include "server/journal/evenements.h"

#include "server/journal/journal.h"
#include "server/mesures/mesures.h"

namespace {

QString ligne(int connexion, const char *quoi, const QString &adresse, const QString &compte, const QString &detail)
{
    // An empty address or account becomes "-", so each stays the word after its keyword; ligne(4,
    // "created", "", "bob", "") gives "#4 created from - account bob".
    QString texte = QStringLiteral("#%1 %2 from %3 account %4")
                        .arg(connexion)
                        .arg(QLatin1String(quoi), adresse.isEmpty() ? QStringLiteral("-") : adresse,
                             compte.isEmpty() ? QStringLiteral("-") : compte);
    if (!detail.isEmpty())
        texte += QLatin1Char(' ') + detail;
    return texte;
}

} // namespace

QString ligneRefus(int connexion, const char *motif, const QString &adresse, const QString &compte,
                   const QString &detail)
{
    // Motif "wrong-key" with detail "x" gives "#4 refused wrong-key from ADDRESS account - (x)";
    // an empty detail stays empty, so no "()" appears.
    return ligne(connexion, (QByteArrayLiteral("refused ") + motif).constData(), adresse, compte,
                 detail.isEmpty() ? detail : QLatin1Char('(') + detail + QLatin1Char(')'));
}

void journaliserRefus(int connexion, const char *motif, const QString &adresse, const QString &compte,
                      const QString &detail)
{
    compterRefus(motif);
    // Checked before building the line, so nothing is formatted only to be dropped.
    if (journalRetient(NiveauJournal::Info))
        journaliser(NiveauJournal::Info, ligneRefus(connexion, motif, adresse, compte, detail));
}

QString ligneEvenement(int connexion, const char *evenement, const QString &adresse, const QString &compte,
                       const QString &detail)
{
    return ligne(connexion, evenement, adresse, compte, detail);
}

void journaliserEvenement(int connexion, const char *evenement, const QString &adresse, const QString &compte,
                          const QString &detail)
{
    compterEvenement(evenement);
    if (journalRetient(NiveauJournal::Info))
        journaliser(NiveauJournal::Info, ligneEvenement(connexion, evenement, adresse, compte, detail));
}
