/*
 * Gathers what only the SQLite backend needs: the database file created with owner-only
 * permissions before SQLite opens it, the driver's extended result codes sorted into write
 * refusals, busy, permanent or lost-connection cases, permission failures on the -wal and -shm
 * companions explained, and file controls on the raw handle. poigneeSqlite is the shared way to
 * that handle; fichierDeplace and garderJournalSqlite give up when the driver offers none.
 */
#include "server/banque/sqlite.h"

#include <QFile>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Null unless the connection is valid and its driver's handle has the type name "sqlite3*"; the
// QVariant then holds that pointer, which is read out of its data.
sqlite3 *poigneeSqlite(const QSqlDatabase &base)
{
    if (!base.isValid() || !base.driver())
        return nullptr;
    const QVariant poignee = base.driver()->handle();
    if (!poignee.isValid() || qstrcmp(poignee.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(poignee.constData());
}

} // namespace

// SQLite itself would only say "unable to open database file", whatever the cause.
bool creerFichierPrive(const QString &chemin, QString *erreur, bool *definitif)
{
    const QFileInfo fichier(chemin);
    *definitif = true;
    if (fichier.isDir()) {
        *erreur = QStringLiteral("%1 is a folder, not a database file").arg(chemin);
        return false;
    }
    const bool existe = fichier.exists();
    // Read only: a file made read-only is opened, and refused later for what it is.
    const int descripteur = ::open(QFile::encodeName(chemin).constData(),
                                   existe ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descripteur >= 0) {
        ::close(descripteur);
        return true;
    }
    // errno is kept before the calls below can change it. Missing or unreachable paths, denied
    // permissions, loops and overlong names are marked definitif; any other cause, such as a full
    // disk, leaves it false so a later try may succeed.
    const int cause = errno;
    *definitif = cause == ENOENT || cause == ENOTDIR || cause == EACCES || cause == EPERM || cause == ELOOP
                 || cause == ENAMETOOLONG || cause == EISDIR;
    const QString dossier = fichier.absolutePath();
    // ENOENT while the parent folder is absent is told as that folder missing, e.g.
    // /srv/qovi/bank.db without /srv/qovi.
    if (cause == ENOENT && !QFileInfo(dossier).exists())
        *erreur = QStringLiteral("cannot create %1: its folder %2 does not exist").arg(chemin, dossier);
    else
        *erreur = QStringLiteral("cannot %1 %2: %3")
                      .arg(existe ? QStringLiteral("read") : QStringLiteral("create"), chemin,
                           QString::fromLocal8Bit(std::strerror(cause)));
    return false;
}

bool refusDEcritureSqlite(const QString &code)
{
    // The low byte of an extended code is its primary code, so SQLITE_IOERR_WRITE counts here as
    // SQLITE_IOERR.
    switch (code.toInt() & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

bool occupeeSqlite(const QString &code)
{
    const int primaire = code.toInt() & 0xFF;
    return primaire == SQLITE_BUSY || primaire == SQLITE_LOCKED;
}

bool refusDefinitifSqlite(const QString &code)
{
    const int primaire = code.toInt() & 0xFF;
    return primaire == SQLITE_NOTADB || primaire == SQLITE_CORRUPT;
}

QString droitsManquantsSqlite(const QString &chemin)
{
    const QString dossier = QFileInfo(chemin).absolutePath();
    // -wal is checked before -shm and the first problem is returned; a missing companion needs a
    // writable, searchable folder, an existing one read and write access to itself.
    for (const QLatin1String suffixe : {QLatin1String("-wal"), QLatin1String("-shm")}) {
        const QString compagnon = chemin + suffixe;
        if (!QFileInfo::exists(compagnon)) {
            if (::access(QFile::encodeName(dossier).constData(), W_OK | X_OK) != 0)
                return QStringLiteral("cannot create %1: its folder %2 is not writable by this user")
                    .arg(compagnon, dossier);
        } else if (::access(QFile::encodeName(compagnon).constData(), R_OK | W_OK) != 0) {
            return QStringLiteral("%1 is not writable by this user").arg(compagnon);
        }
    }
    return QString();
}

QString echecSqlite(const QString &chemin, const QSqlError &erreur)
{
    const int primaire = erreur.nativeErrorCode().toInt() & 0xFF;
    if (primaire == SQLITE_NOTADB)
        return QStringLiteral("%1 is not a SQLite database").arg(chemin);
    if (primaire == SQLITE_CORRUPT)
        return QStringLiteral("%1 is a damaged SQLite database: %2").arg(chemin, erreur.databaseText().simplified());
    return QStringLiteral("cannot use %1: %2").arg(chemin, erreur.text().simplified());
}

bool connexionPerdueSqlite(const QSqlError &erreur, const QSqlDatabase &base)
{
    const int numero = erreur.nativeErrorCode().toInt();
    // Compared whole, before masking: its primary code is SQLITE_READONLY, which alone is no lost
    // connection.
    if (numero == SQLITE_READONLY_DBMOVED)
        return true;
    switch (numero & 0xFF) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
        return true;
    default:
        // Any other code counts as lost only when the connection is no longer open.
        return !base.isOpen();
    }
}

bool fichierDeplace(const QSqlDatabase &base)
{
    sqlite3 *connexion = poigneeSqlite(base);
    int deplace = 0;
    // No handle, or a failed file control, reads as not moved.
    if (!connexion || sqlite3_file_control(connexion, "main", SQLITE_FCNTL_HAS_MOVED, &deplace) != SQLITE_OK)
        return false;
    return deplace != 0;
}

bool garderJournalSqlite(const QSqlDatabase &base, QString *erreur)
{
    sqlite3 *connexion = poigneeSqlite(base);
    if (!connexion) {
        *erreur = QStringLiteral("the SQLite driver gives no handle");
        return false;
    }
    int garder = 1;
    if (sqlite3_file_control(connexion, "main", SQLITE_FCNTL_PERSIST_WAL, &garder) == SQLITE_OK)
        return true;
    *erreur = QString::fromUtf8(sqlite3_errmsg(connexion));
    return false;
}

// Servers started together on a new file: while one switches it and writes
// its tables, another's switch may be told "busy" at once, without SQLite's
// own wait. It waits as long as SQLite would (its busy time-out, adressebase.cpp).
bool passerEnWal(QSqlQuery &requete)
{
    const QDeadlineTimer fin(5000);
    // Only busy or locked answers are retried, every 20 ms until 5 s have passed; any other error
    // returns false at once, left in requete.
    while (!requete.exec(QStringLiteral("PRAGMA journal_mode=WAL"))) {
        if (!occupeeSqlite(requete.lastError().nativeErrorCode()) || fin.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return requete.next();
}
