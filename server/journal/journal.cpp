/*
 * Receives Qt's messages and the server's own lines, formats those at a retained level and appends
 * them to a buffer under a mutex. Warnings and errors, lines with no loop set, and a buffer past
 * 64 KiB are written to stderr at once; otherwise one flush is posted on the loop, viderPrevu
 * keeping it to one per batch. A Journal ties the buffer to a loop for its lifetime and writes
 * what is left on destruction. Before installer, lines go to whatever Qt handler is in place.
 */
#include "server/journal/journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Beyond this much, lines are written without waiting for the loop.
constexpr int tailleMaxTampon = 64 * 1024;

// verrou guards the buffer, the loop pointer and viderPrevu.
std::mutex verrou;
QByteArray tampon;
asio::io_context *boucle = nullptr;
bool viderPrevu = false;
bool versJournald = false;
// Read without the lock, by every line: set once, before the loop runs.
std::atomic<NiveauJournal> niveauRetenu{NiveauJournal::Info};
// Set only after the handler is installed; until then journaliser hands lines to Qt.
std::atomic<bool> installe{false};

NiveauJournal niveauDe(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return NiveauJournal::Debogage;
    case QtInfoMsg:
        return NiveauJournal::Info;
    case QtWarningMsg:
        return NiveauJournal::Avertissement;
    default:
        // QtCriticalMsg and QtFatalMsg both fall here.
        return NiveauJournal::Erreur;
    }
}

// The journal's priorities, as sd-daemon.h spells them.
const char *prioriteJournald(NiveauJournal niveau)
{
    switch (niveau) {
    case NiveauJournal::Erreur:
        return "<3>";
    case NiveauJournal::Avertissement:
        return "<4>";
    case NiveauJournal::Info:
        return "<6>";
    case NiveauJournal::Debogage:
        break;
    }
    return "<7>";
}

const char *nomNiveau(NiveauJournal niveau)
{
    switch (niveau) {
    case NiveauJournal::Erreur:
        return "error ";
    case NiveauJournal::Avertissement:
        return "warning ";
    case NiveauJournal::Info:
        return "info ";
    case NiveauJournal::Debogage:
        break;
    }
    return "debug ";
}

void ecrire(const QByteArray &octets)
{
    const char *debut = octets.constData();
    qsizetype reste = octets.size();
    while (reste > 0) {
        // Partial writes are continued and EINTR retried; any other failure or a zero write drops
        // the rest of the buffer.
        const ssize_t ecrits = ::write(STDERR_FILENO, debut, size_t(reste));
        if (ecrits < 0 && errno == EINTR)
            continue;
        if (ecrits <= 0)
            return;
        debut += ecrits;
        reste -= ecrits;
    }
}

void ecrireTampon()
{
    ecrire(tampon);
    tampon.clear();
}

// A message pattern formats the whole date for every line, a sizeable part of
// what a transfer costs: the part that changes once a second is kept here.
QByteArray ligne(NiveauJournal niveau, const QString &message)
{
    if (versJournald) {
        QByteArray texte(prioriteJournald(niveau));
        texte.append(message.toLocal8Bit()).append('\n');
        return texte;
    }
    // thread_local, so each thread keeps its own cached prefix without taking the lock.
    thread_local qint64 seconde = -1;
    thread_local QByteArray debut;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    if (ms / 1000 != seconde) {
        seconde = ms / 1000;
        debut = QDateTime::fromSecsSinceEpoch(seconde).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.")).toLatin1();
    }
    char milliemes[8];
    // For 1234007 ms since the epoch, the prefix is for second 1234 and this adds "007 "; the 8
    // bytes hold three digits, a space and the terminator.
    std::snprintf(milliemes, sizeof milliemes, "%03d ", int(ms % 1000));
    QByteArray texte = debut;
    texte.append(milliemes).append(nomNiveau(niveau)).append(message.toLocal8Bit()).append('\n');
    return texte;
}

void consigner(NiveauJournal niveau, const QString &message)
{
    // Dropped before any formatting when its level compares past the retained one.
    if (niveau > niveauRetenu.load(std::memory_order_relaxed))
        return;
    // Formatted outside the lock, which then covers only the append and the choice of flush.
    const QByteArray texte = ligne(niveau, message);
    std::lock_guard<std::mutex> garde(verrou);
    tampon += texte;
    const bool urgent = niveau < NiveauJournal::Info;
    // Without a loop no posted flush would ever run, so the line is written now.
    if (urgent || !boucle || tampon.size() > tailleMaxTampon) {
        ecrireTampon();
        return;
    }
    // A flush is already posted and will take this line with the others.
    if (viderPrevu)
        return;
    viderPrevu = true;
    // Posted rather than called: vider takes the lock this function holds.
    asio::post(*boucle, [] { Journal::vider(); });
}

void recevoir(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    consigner(niveauDe(type), message);
}

// Before installation, Qt's handler (or a test's) has the line.
void transmettre(NiveauJournal niveau, const QString &message)
{
    switch (niveau) {
    case NiveauJournal::Erreur:
        qCritical().noquote() << message;
        return;
    case NiveauJournal::Avertissement:
        qWarning().noquote() << message;
        return;
    case NiveauJournal::Info:
        qInfo().noquote() << message;
        return;
    case NiveauJournal::Debogage:
        break;
    }
    qDebug().noquote() << message;
}

} // namespace

bool lireNiveauJournal(const QString &texte, NiveauJournal *niveau)
{
    if (texte == QLatin1String("error"))
        *niveau = NiveauJournal::Erreur;
    else if (texte == QLatin1String("warning"))
        *niveau = NiveauJournal::Avertissement;
    else if (texte == QLatin1String("notice") || texte == QLatin1String("info"))
        *niveau = NiveauJournal::Info;
    else if (texte == QLatin1String("debug"))
        *niveau = NiveauJournal::Debogage;
    else
        return false;
    return true;
}

bool stderrVersJournald()
{
    const QByteArray flux = qgetenv("JOURNAL_STREAM");
    const int deuxPoints = flux.indexOf(':');
    // JOURNAL_STREAM holds "device:inode"; no colon, or one at the start, means it is unusable.
    if (deuxPoints <= 0)
        return false;
    bool peripheriqueLu = false;
    bool inodeLu = false;
    const qulonglong peripherique = flux.left(deuxPoints).toULongLong(&peripheriqueLu);
    const qulonglong inode = flux.mid(deuxPoints + 1).toULongLong(&inodeLu);
    struct stat etat = {};
    if (!peripheriqueLu || !inodeLu || ::fstat(STDERR_FILENO, &etat) != 0)
        return false;
    // Both numbers must match stderr's, so a stderr redirected elsewhere keeps the plain
    // timestamped form.
    return qulonglong(etat.st_dev) == peripherique && qulonglong(etat.st_ino) == inode;
}

void Journal::installer(NiveauJournal niveau)
{
    {
        std::lock_guard<std::mutex> garde(verrou);
        niveauRetenu = niveau;
        versJournald = stderrVersJournald();
    }
    qInstallMessageHandler(recevoir);
    installe = true;
}

bool journalRetient(NiveauJournal niveau)
{
    // Before installation every level counts as retained, so callers build their lines for Qt's
    // handler.
    return !installe.load(std::memory_order_relaxed) || niveau <= niveauRetenu.load(std::memory_order_relaxed);
}

void journaliser(NiveauJournal niveau, const QString &message)
{
    if (installe.load(std::memory_order_relaxed))
        consigner(niveau, message);
    else
        transmettre(niveau, message);
}

Journal::Journal(asio::io_context &contexte)
{
    std::lock_guard<std::mutex> garde(verrou);
    // From now on, lines below warning wait in the buffer for a posted flush.
    boucle = &contexte;
}

Journal::~Journal()
{
    std::lock_guard<std::mutex> garde(verrou);
    // With the loop pointer cleared, any later line is written at once.
    boucle = nullptr;
    viderPrevu = false;
    ecrireTampon();
}

void Journal::vider()
{
    std::lock_guard<std::mutex> garde(verrou);
    // Cleared so the next line posts a new flush.
    viderPrevu = false;
    ecrireTampon();
}
