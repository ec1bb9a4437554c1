/*
 * Turns a QSqlError into what it means for the server, asking the PostgreSQL or SQLite helpers
 * according to the dialect.
 */
#include "server/banque/pannes.h"

#include "server/banque/postgres.h"
#include "server/banque/sqlite.h"

bool refusDEcriture(const QSqlError &erreur, bool postgres)
{
    const QString code = erreur.nativeErrorCode();
    return postgres ? refusDEcriturePostgres(code) : refusDEcritureSqlite(code);
}

PanneBase panneDe(const QSqlError &erreur, bool postgres)
{
    const QString code = erreur.nativeErrorCode();
    // Checked in order: a definitive refusal, then a busy database, then a write refusal (Disque),
    // and anything else is Injoignable.
    if (postgres ? refusDefinitifPostgres(erreur) : refusDefinitifSqlite(code))
        return PanneBase::Configuration;
    if (postgres ? occupeePostgres(code) : occupeeSqlite(code))
        return PanneBase::Occupee;
    return refusDEcriture(erreur, postgres) ? PanneBase::Disque : PanneBase::Injoignable;
}

bool connexionPerdue(const QSqlError &erreur, const QSqlDatabase &base)
{
    // The dialect is taken from the driver's name, with no flag needed.
    if (base.driverName() == QLatin1String("QPSQL"))
        return connexionPerduePostgres(erreur, base);
    return connexionPerdueSqlite(erreur, base);
}

QString surUneLigne(const QSqlError &erreur)
{
    // simplified() folds line breaks and runs of spaces into single spaces.
    return erreur.text().simplified();
}
