/*
 * Writes the lines of clients not logged in under a bound. One mutex guards the LignesEtrangers,
 * the pointer to the live JournalEtrangers and its prevu flag. Each line goes through admettre,
 * which writes any summary due, asks whether this address and reason may have a line, and passes
 * the time of the next summary to the JournalEtrangers so it is written even if no other line
 * comes. The text itself is built and written after the lock is released.
 */
#include "server/journal/etrangers.h"

#include "server/journal/evenements.h"
#include "server/journal/lignesetrangers.h"
#include "server/mesures/mesures.h"

#include <QDebug>
#include <QElapsedTimer>

#include <chrono>
#include <mutex>

namespace {

// Each address's burst covers a person's few tries; the server's caps keep a
// flood's lines to a few kilobytes a second (see the README's log paragraph).
constexpr LignesEtrangers::Reglage reglage{65536, 1000, 5, 10, 10};

// Held by every function below that touches lignes, journalEtrangers or prevu.
std::mutex verrou;
LignesEtrangers lignes(reglage);
JournalEtrangers *journalEtrangers = nullptr;

qint64 maintenant()
{
    // Initialised once, at the first call; every instant is in milliseconds since then, on a
    // monotonic clock.
    static QElapsedTimer horloge = [] {
        QElapsedTimer depart;
        depart.start();
        return depart;
    }();
    return horloge.elapsed();
}

QString avecTaisues(const QString &detail, int taisues)
{
    // With detail "x" and taisues 3 this gives "x; 3 more from the address not logged since its
    // last such line".
    if (taisues <= 0)
        return detail;
    const QString compte = QStringLiteral("%1 more from the address not logged since its last such line").arg(taisues);
    return detail.isEmpty() ? compte : detail + QStringLiteral("; ") + compte;
}

// Under the lock: writes the summary due, and says whether the line goes.
bool admettre(const QString &adresse, const char *motif, int *taisues)
{
    const qint64 instant = maintenant();
    const QString bilan = lignes.bilan(instant);
    if (!bilan.isEmpty())
        qWarning().noquote() << bilan;
    const bool ecrite = lignes.aEcrire(adresse, motif, instant, taisues);
    // du is an instant on the same clock; a negative value means no summary is due, and a due time
    // already past becomes a zero delay in prevoir.
    const qint64 du = lignes.bilanDu();
    if (du >= 0 && journalEtrangers)
        journalEtrangers->prevoir(du - instant);
    return ecrite;
}

} // namespace

void journaliserRefusEtranger(int connexion, const char *motif, const QString &adresse, const QString &compte,
                              const QString &detail)
{
    // Counted before the bound, so the metrics see every refusal, including those left out of the
    // log.
    compterRefus(motif);
    int taisues = 0;
    {
        std::lock_guard<std::mutex> garde(verrou);
        if (!admettre(adresse, motif, &taisues))
            return;
    }
    qInfo().noquote() << ligneRefus(connexion, motif, adresse, compte, avecTaisues(detail, taisues));
}

bool journaliserConnexionEtrangere(int connexion, const QString &adresse, const QString &suite)
{
    int taisues = 0;
    {
        std::lock_guard<std::mutex> garde(verrou);
        if (!admettre(adresse, "connection", &taisues))
            return false;
    }
    QString texte = QStringLiteral("#%1 connection from %2 %3").arg(connexion).arg(adresse, suite);
    // The count goes in parentheses after the port, for example "#7 connection from ADDRESS port
    // PORT (2 more from ...)".
    if (taisues > 0)
        texte += QStringLiteral(" (%1)").arg(avecTaisues(QString(), taisues));
    qInfo().noquote() << texte;
    return true;
}

JournalEtrangers::JournalEtrangers(asio::io_context &contexte)
    : minuterie(contexte)
{
    std::lock_guard<std::mutex> garde(verrou);
    journalEtrangers = this;
}

JournalEtrangers::~JournalEtrangers()
{
    std::lock_guard<std::mutex> garde(verrou);
    journalEtrangers = nullptr;
}

void JournalEtrangers::prevoir(qint64 dansMs)
{
    // Only one wait is armed at a time; a call while armed is ignored, even if its due time is
    // sooner.
    if (prevu)
        return;
    prevu = true;
    minuterie.expires_after(std::chrono::milliseconds(qMax<qint64>(0, dansMs)));
    minuterie.async_wait([this](const asio::error_code &erreur) {
        // A cancelled wait, as when the timer is destroyed, ends with an error and writes nothing.
        if (!erreur)
            ecrireBilan();
    });
}

void JournalEtrangers::ecrireBilan()
{
    std::lock_guard<std::mutex> garde(verrou);
    // Cleared first so that prevoir below can arm the timer again.
    prevu = false;
    const qint64 instant = maintenant();
    const QString bilan = lignes.bilan(instant);
    if (!bilan.isEmpty())
        qWarning().noquote() << bilan;
    else if (lignes.bilanDu() >= 0)
        prevoir(lignes.bilanDu() - instant);
}
