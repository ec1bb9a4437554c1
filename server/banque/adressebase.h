#ifndef ADRESSEBASE_H
#define ADRESSEBASE_H

#include <QSqlDatabase>
#include <QString>

// $STATE_DIRECTORY/server.sqlite under systemd, else
// ${XDG_DATA_HOME:-~/.local/share}/qovi/server.sqlite
QString adresseBaseParDefaut();

// A database connection (not yet open) named nom for adresse: a PostgreSQL URL
// postgresql://user[:password]@host[:port][,host[:port]...]/database[?options], sqlite:///absolute/path or
// a plain file path. Invalid (with erreur set) for an address it cannot use.
QSqlDatabase connexionBase(const QString &adresse, const QString &nom, QString *erreur);

// A postgresql:// or postgres:// URL: the database that several servers share.
bool estAdressePostgres(const QString &adresse);

// The database that adresse names, for the log: a SQLite file's absolute
// path, or a PostgreSQL URL's user, hosts and database without its password
// and options (which may hold one).
QString adresseSansSecret(const QString &adresse);

#endif
