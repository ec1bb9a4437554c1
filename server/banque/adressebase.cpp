#include "server/banque/adressebase.h"

#include "server/banque/adressepostgres.h"
#include "server/banque/postgres.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Qt's drivers come in packages of their own, only recommended by Qt's: name
// the one to install rather than let Qt list the drivers it has.
bool piloteDisponible(const QString &pilote, QString *erreur)
{
    if (QSqlDatabase::isDriverAvailable(pilote))
        return true;
    const bool postgres = pilote == QLatin1String("QPSQL");
    *erreur = QStringLiteral("the Qt database driver for %1 (%2) is missing: install the package %3")
                  .arg(postgres ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite"), pilote,
                       postgres ? QStringLiteral("libqt5sql5-psql") : QStringLiteral("libqt5sql5-sqlite"));
    return false;
}

} // namespace

QString adresseBaseParDefaut()
{
    // Under systemd, the service's own state directory (the first when it names several).
    const QString etat = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!etat.isEmpty())
        return etat + QStringLiteral("/server.sqlite");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/qovi/server.sqlite");
}

QSqlDatabase connexionBase(const QString &adresse, const QString &nom, QString *erreur)
{
    const QUrl url(adresse);
    const QString schema = adresse.contains(QLatin1String("://")) ? url.scheme() : QString();
    if (estAdressePostgres(adresse)) {
        AdressePostgres lue;
        if (!lireAdressePostgres(adresse, &lue, erreur) || !piloteDisponible(QStringLiteral("QPSQL"), erreur))
            return QSqlDatabase();
        return basePostgres(lue, nom);
    }

    QString chemin = adresse;
    if (schema == QLatin1String("sqlite")) {
        chemin = url.path();
        if (!url.host().isEmpty() || !QDir::isAbsolutePath(chemin)) {
            *erreur = QStringLiteral("a SQLite address reads sqlite:///absolute/path");
            return QSqlDatabase();
        }
    } else if (!schema.isEmpty()) {
        *erreur = QStringLiteral("unsupported database address scheme %1").arg(schema);
        return QSqlDatabase();
    }
    if (chemin.isEmpty()) {
        *erreur = QStringLiteral("empty database path");
        return QSqlDatabase();
    }
    if (!piloteDisponible(QStringLiteral("QSQLITE"), erreur))
        return QSqlDatabase();
    QSqlDatabase base = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), nom);
    base.setDatabaseName(chemin);
    base.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    return base;
}

bool estAdressePostgres(const QString &adresse)
{
    if (!adresse.contains(QLatin1String("://")))
        return false;
    // Not QUrl's scheme(): QUrl cannot read a list of hosts, and gives none for it.
    const QString schema = adresse.section(QLatin1String("://"), 0, 0);
    return schema == QLatin1String("postgresql") || schema == QLatin1String("postgres");
}

QString adresseSansSecret(const QString &adresse)
{
    if (estAdressePostgres(adresse)) {
        AdressePostgres lue;
        QString erreur;
        if (!lireAdressePostgres(adresse, &lue, &erreur))
            return adresse.section(QLatin1String("://"), 0, 0) + QStringLiteral("://(unreadable address)");
        QStringList hotes;
        for (int i = 0; i < lue.hotes.size(); ++i) {
            const QString &hote = lue.hotes.at(i);
            const QString nom = hote.isEmpty()                     ? QStringLiteral("(local socket)")
                                : hote.contains(QLatin1Char(':')) ? QLatin1Char('[') + hote + QLatin1Char(']')
                                                                   : hote;
            hotes.append(nom + QLatin1Char(':') + QString::number(lue.ports.value(i)));
        }
        const QString utilisateur = lue.utilisateur.isEmpty() ? QString() : lue.utilisateur + QLatin1Char('@');
        return QStringLiteral("postgresql://") + utilisateur + hotes.join(QLatin1Char(',')) + QLatin1Char('/') + lue.base;
    }
    if (!adresse.contains(QLatin1String("://")))
        return QFileInfo(adresse).absoluteFilePath();
    const QUrl url(adresse);
    if (url.scheme() == QLatin1String("sqlite"))
        return url.path();
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
}
