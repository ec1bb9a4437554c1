/*
 * Checks a bank database's books for an operator: verifierLivres opens a dedicated named
 * connection, and verifierSur refuses a missing SQLite file, opens the database, reads the books,
 * then refuses a schema newer than this server knows. lireLivres reads inside one transaction:
 * first the totals in a single row, then every disagreeing account through the grouping query.
 * Each failure is told on one line with a PanneBase for the exit code, a database without the
 * tables being a configuration fault. decrireEcart turns one disagreeing account into a report
 * line.
 */
#include "server/banque/verification.h"

#include "server/banque/adressebase.h"
#include "server/banque/banque.h"
#include "server/banque/postgres.h"
#include "server/banque/schema.h"
#include "server/banque/sqlite.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

namespace {

// One row per account, in accounts or named by a journal: each table is read
// once, and grouped by the database. The transfers are grouped once, by pair
// of accounts (SQLite groups by sorting, and they are by far the most rows),
// and the pairs then by sender and by recipient.
const char *const ecartsSql =
    "WITH paires AS MATERIALIZED ("
    " SELECT sender, recipient, SUM(amount) AS amount FROM transfers GROUP BY sender, recipient),"
    " livres (account, balance, credited, received, sent, present) AS ("
    " SELECT account, balance, 0, 0, 0, 1 FROM accounts"
    " UNION ALL SELECT account, 0, SUM(amount), 0, 0, 0 FROM credits GROUP BY account"
    " UNION ALL SELECT recipient, 0, 0, SUM(amount), 0, 0 FROM paires GROUP BY recipient"
    " UNION ALL SELECT sender, 0, 0, 0, SUM(amount), 0 FROM paires GROUP BY sender)"
    " SELECT account, CAST(SUM(balance) AS BIGINT), CAST(SUM(credited) AS BIGINT),"
    " CAST(SUM(received) AS BIGINT), CAST(SUM(sent) AS BIGINT), MAX(present)"
    " FROM livres GROUP BY account"
    " HAVING MAX(present) = 0 OR SUM(balance) <> SUM(credited) + SUM(received) - SUM(sent)"
    " OR SUM(balance) < 0 OR SUM(balance) > %1"
    " ORDER BY account";

// Four scalar subqueries give one row; COALESCE makes empty tables sum to 0 rather than null, and
// the casts give BIGINT on both databases.
const char *const totauxSql = "SELECT (SELECT COUNT(*) FROM accounts),"
                              " (SELECT CAST(COALESCE(SUM(balance), 0) AS BIGINT) FROM accounts),"
                              " (SELECT COUNT(*) FROM transfers),"
                              " (SELECT CAST(COALESCE(SUM(amount), 0) AS BIGINT) FROM credits)";

bool executer(QSqlDatabase &base, const QString &sql, QSqlError *erreur)
{
    QSqlQuery requete(base);
    if (requete.exec(sql))
        return true;
    *erreur = requete.lastError();
    return false;
}

// Columns are read by position in the order of totauxSql; a query that yields no row is a failure
// too.
bool lireTotaux(QSqlDatabase &base, Livres *livres, QSqlError *erreur)
{
    QSqlQuery requete(base);
    requete.setForwardOnly(true);
    if (!requete.exec(QLatin1String(totauxSql)) || !requete.next()) {
        *erreur = requete.lastError();
        return false;
    }
    livres->comptes = requete.value(0).toLongLong();
    livres->totalSoldes = requete.value(1).toLongLong();
    livres->virements = requete.value(2).toLongLong();
    livres->totalCredits = requete.value(3).toLongLong();
    return true;
}

bool lireEcarts(QSqlDatabase &base, Livres *livres, QSqlError *erreur)
{
    QSqlQuery requete(base);
    requete.setForwardOnly(true);
    // %1 becomes soldeMax, the upper bound in HAVING. An account holding 100 with credits 50,
    // received 80 and sent 20 expects 110 and comes back; one named only by a transfer has present
    // 0, so it comes back with existe false and balance 0.
    if (!requete.exec(QString::fromLatin1(ecartsSql).arg(soldeMax))) {
        *erreur = requete.lastError();
        return false;
    }
    while (requete.next()) {
        Ecart ecart;
        ecart.compte = requete.value(0).toString();
        ecart.solde = requete.value(1).toLongLong();
        ecart.credite = requete.value(2).toLongLong();
        ecart.recu = requete.value(3).toLongLong();
        ecart.envoye = requete.value(4).toLongLong();
        ecart.existe = requete.value(5).toInt() == 1;
        livres->ecarts.append(ecart);
    }
    // next() returning false may be a failed fetch rather than the end, so the error is looked at
    // after the loop.
    if (requete.lastError().isValid()) {
        *erreur = requete.lastError();
        return false;
    }
    return true;
}

// A SQLite file that is not there is not created: there is nothing to check.
bool fichierPresent(const QString &chemin, QString *erreur)
{
    const QFileInfo fichier(chemin);
    if (fichier.isDir())
        *erreur = QStringLiteral("%1 is a folder, not a database file").arg(chemin);
    else if (!fichier.exists())
        *erreur = QStringLiteral("no database at %1").arg(chemin);
    else
        return true;
    return false;
}

// A database without the tables is no server's: a wrong path or database name.
bool sansTables(const QSqlError &erreur, bool postgres)
{
    // 42P01 is PostgreSQL's SQLSTATE for an undefined table; for SQLite only the message text
    // tells it.
    if (postgres)
        return erreur.nativeErrorCode() == QLatin1String("42P01");
    return erreur.databaseText().startsWith(QLatin1String("no such table"));
}

bool verifierSur(QSqlDatabase &base, const QString &adresse, Livres *livres, QString *erreur, PanneBase *panne)
{
    // Only Qt's PostgreSQL driver name counts as PostgreSQL; any other is treated as a SQLite file
    // path.
    const bool postgres = base.driverName() == QLatin1String("QPSQL");
    if (!postgres && !fichierPresent(base.databaseName(), erreur)) {
        *panne = PanneBase::Configuration;
        return false;
    }
    if (!base.open()) {
        AdressePostgres lue;
        QString ignoree;
        // The address is parsed again only so the message can name its hosts; a parse error is
        // ignored here.
        lireAdressePostgres(adresse, &lue, &ignoree);
        *erreur = postgres ? echecConnexionPostgres(lue, base.lastError())
                           : QStringLiteral("cannot open %1: %2").arg(base.databaseName(), surUneLigne(base.lastError()));
        *panne = panneDe(base.lastError(), postgres);
        return false;
    }
    // The server's write-ahead log stays on disk when this last connection closes.
    QString ignoree;
    if (!postgres)
        garderJournalSqlite(base, &ignoree);
    QSqlError erreurSql;
    if (!lireLivres(base, postgres, livres, &erreurSql)) {
        const QString ou = postgres ? adresseSansSecret(adresse) : base.databaseName();
        // A missing table means the wrong database rather than a failing one, hence a
        // configuration fault.
        if (sansTables(erreurSql, postgres)) {
            *erreur = QStringLiteral("%1 holds no QoVi$ books (no table accounts, credits or transfers)").arg(ou);
            *panne = PanneBase::Configuration;
        } else {
            *erreur = postgres ? QStringLiteral("cannot read the books of %1: %2").arg(ou, surUneLigne(erreurSql))
                               : echecSqlite(ou, erreurSql);
            *panne = panneDe(erreurSql, postgres);
        }
        return false;
    }
    // Checked only once the books have been read, so a read failure is reported before a schema
    // that is too new.
    const int version = lireVersionSchema(base, postgres);
    if (version > versionSchemaConnue()) {
        *erreur = QStringLiteral("the database has schema version %1, this qovi-server knows up to %2: "
                                 "check it with a newer qovi-server")
                      .arg(version)
                      .arg(versionSchemaConnue());
        *panne = PanneBase::SchemaTropRecent;
        return false;
    }
    return true;
}

} // namespace

bool lireLivres(QSqlDatabase &base, bool postgres, Livres *livres, QSqlError *erreur)
{
    *livres = Livres();
    // One snapshot for every sum; a check of many transfers outlasts a request's deadline.
    const QString debut = postgres ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                                   : QStringLiteral("BEGIN");
    if (!executer(base, debut, erreur))
        return false;
    // SET LOCAL lifts the statement time-out for this transaction only; the && chain stops at the
    // first failing step, which has set erreur.
    const bool lus = (!postgres || executer(base, QStringLiteral("SET LOCAL statement_timeout = 0"), erreur))
                     && lireTotaux(base, livres, erreur) && lireEcarts(base, livres, erreur);
    QSqlError finEnErreur;
    // The transaction only read, so an error ending it is not reported: either way the snapshot is
    // released.
    executer(base, lus ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"), &finEnErreur);
    return lus;
}

bool verifierLivres(const QString &adresse, Livres *livres, QString *erreur, PanneBase *panne)
{
    const QString nom = QStringLiteral("qovi-verification");
    bool verifies = false;
    {
        QSqlDatabase base = connexionBase(adresse, nom, erreur);
        if (!base.isValid())
            *panne = PanneBase::Configuration;
        else
            verifies = verifierSur(base, adresse, livres, erreur, panne);
    }
    QSqlDatabase::removeDatabase(nom);
    return verifies;
}

QString decrireEcart(const Ecart &ecart)
{
    // A missing account shows "no such account" for its balance; one that only received 30 reads
    // "expected 30, found no such account (credits 0, received 30, sent 0)".
    const QString trouve = ecart.existe ? QString::number(ecart.solde) : QStringLiteral("no such account");
    QString ligne = QStringLiteral("account %1: expected %2, found %3 (credits %4, received %5, sent %6)")
                        .arg(ecart.compte)
                        .arg(ecart.attendu())
                        .arg(trouve)
                        .arg(ecart.credite)
                        .arg(ecart.recu)
                        .arg(ecart.envoye);
    // Bounds are noted only for existing accounts; a balance within bounds adds nothing.
    if (ecart.existe && ecart.solde < 0)
        ligne += QStringLiteral(", a negative balance");
    else if (ecart.existe && ecart.solde > soldeMax)
        ligne += QStringLiteral(", a balance above %1").arg(soldeMax);
    return ligne;
}
