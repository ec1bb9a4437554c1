#include "server/journal/lignesetrangers.h"

#include <QStringList>

#include <cstring>

LignesEtrangers::LignesEtrangers(const Reglage &reglage)
    : reglage(reglage)
{
}

bool LignesEtrangers::aEcrire(const QString &adresse, const char *motif, qint64 maintenant, int *taisues)
{
    *taisues = 0;
    avancer(maintenant);
    const bool cle = std::strcmp(motif, motifCle) == 0;
    int &ecrites = cle ? clesEcrites : autresEcrites;
    const int plafond = cle ? reglage.maxClesParPeriode : reglage.maxAutresParPeriode;
    Etat *etat = etatDe(adresse + QLatin1Char(' ') + QLatin1String(motif), maintenant);
    if ((etat && etat->jetons <= 0) || ecrites >= plafond) {
        if (etat)
            ++etat->taisues;
        taire(motif, maintenant);
        return false;
    }
    ++ecrites;
    if (etat) {
        --etat->jetons;
        *taisues = etat->taisues;
        etat->taisues = 0;
    }
    return true;
}

// Null when the memory is full of addresses heard from lately.
LignesEtrangers::Etat *LignesEtrangers::etatDe(const QString &cle, qint64 maintenant)
{
    auto etat = adresses.find(cle);
    if (etat != adresses.end()) {
        remplir(*etat, maintenant);
        return &*etat;
    }
    if (adresses.size() >= reglage.maxAdresses)
        elaguer(maintenant);
    if (adresses.size() >= reglage.maxAdresses)
        return nullptr;
    Etat nouvel;
    nouvel.depuis = maintenant;
    nouvel.jetons = reglage.rafaleParAdresse;
    return &*adresses.insert(cle, nouvel);
}

// One more line allowed for each period gone by, up to the burst.
void LignesEtrangers::remplir(Etat &etat, qint64 maintenant) const
{
    const qint64 periodes = (maintenant - etat.depuis) / reglage.periodeMs;
    if (periodes <= 0)
        return;
    etat.jetons = int(qMin<qint64>(reglage.rafaleParAdresse, etat.jetons + periodes));
    etat.depuis = etat.jetons == reglage.rafaleParAdresse ? maintenant : etat.depuis + periodes * reglage.periodeMs;
}

void LignesEtrangers::elaguer(qint64 maintenant)
{
    const qint64 calme = reglage.periodeMs * reglage.rafaleParAdresse;
    for (auto etat = adresses.begin(); etat != adresses.end();) {
        if (maintenant - etat->depuis >= calme)
            etat = adresses.erase(etat);
        else
            ++etat;
    }
}

void LignesEtrangers::avancer(qint64 maintenant)
{
    if (debutPeriode >= 0 && maintenant - debutPeriode < reglage.periodeMs)
        return;
    debutPeriode = maintenant;
    clesEcrites = 0;
    autresEcrites = 0;
}

void LignesEtrangers::taire(const char *motif, qint64 maintenant)
{
    if (taisuesEnTout == 0)
        premiereTaisue = maintenant;
    ++taisuesEnTout;
    ++taisuesParMotif[QByteArray(motif)];
}

QString LignesEtrangers::bilan(qint64 maintenant)
{
    if (taisuesEnTout == 0 || maintenant < bilanDu())
        return QString();
    QStringList parMotif;
    for (auto motif = taisuesParMotif.cbegin(); motif != taisuesParMotif.cend(); ++motif)
        parMotif.append(QStringLiteral("%1 %2").arg(motif.value()).arg(QString::fromLatin1(motif.key())));
    const QString texte = QStringLiteral("left out %1 lines of clients not logged in over %2 s: %3")
                              .arg(taisuesEnTout)
                              .arg(double(maintenant - premiereTaisue) / 1000, 0, 'f', 1)
                              .arg(parMotif.join(QLatin1String(", ")));
    taisuesParMotif.clear();
    taisuesEnTout = 0;
    avancer(maintenant);
    return texte;
}

qint64 LignesEtrangers::bilanDu() const
{
    return taisuesEnTout == 0 ? -1 : debutPeriode + reglage.periodeMs;
}
