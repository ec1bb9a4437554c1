#ifndef SQLITE_H
#define SQLITE_H

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// What only SQLite needs: its file, its error codes, its write-ahead log.

// Created before SQLite sees it, so that the file (and its -wal and -shm
// companions, which take its mode) is readable by the owner only. False, with
// erreur naming the path and the cause, for a folder, a file that cannot be
// read, or one that cannot be created; definitif when the path or the
// permissions are wrong, which no restart mends.
bool creerFichierPrive(const QString &chemin, QString *erreur, bool *definitif);

// The codes are SQLite's extended result codes, as the driver gives them.
bool refusDEcritureSqlite(const QString &code);
bool occupeeSqlite(const QString &code);
// The file is no SQLite database, or a damaged one: no restart mends it.
bool refusDefinitifSqlite(const QString &code);
// After the write-ahead log could not be set up: why this user cannot, when
// it is a permission (the folder, where the -wal and -shm files are made, or
// those files themselves), on one line; else empty.
QString droitsManquantsSqlite(const QString &chemin);
// Why the database at chemin cannot be used, on one line that names it.
QString echecSqlite(const QString &chemin, const QSqlError &erreur);
bool connexionPerdueSqlite(const QSqlError &erreur, const QSqlDatabase &base);

// SQLite: the file open here is no longer the one at the database's path
// (moved, removed or replaced): what is written here would not be found there.
bool fichierDeplace(const QSqlDatabase &base);

// The write-ahead log and its index stay on disk when the last connection
// closes. A server started again on a full disk then finds them: the index
// could not be created without room, and without it nothing can be read.
bool garderJournalSqlite(const QSqlDatabase &base, QString *erreur);

// Switches the connection to the write-ahead log; requete then holds the mode
// that SQLite gives, or its error.
bool passerEnWal(QSqlQuery &requete);

#endif
