/*
 * Watches a SQLite database for credits committed by other connections and hands each new one to
 * distribuer as a Credit notice. The constructor opens a read-only connection, records the current
 * data_version and the highest credit id, and only then starts the timer. Each tick re-arms the
 * timer and checks. A check reads rows only when data_version has moved, and advances
 * dernierCredit row by row so that the next query starts after the last credit handed out.
 */
#include "server/grappe/veillecredits.h"

#include "server/banque/adressebase.h"
#include "server/grappe/avis.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

VeilleCredits::VeilleCredits(asio::io_context &contexte, const QString &adresse)
    : nomConnexion(QStringLiteral("qovi-veille-credits"))
    , veille(contexte, [this] { veiller(); })
{
    // When opening fails the timer is never started and arrivee skips its check, so no credit is
    // ever told.
    ouverte = ouvrir(adresse);
    if (ouverte)
        veille.demarrer(intervalleVeilleMs);
}

VeilleCredits::~VeilleCredits()
{
    base.close();
    // The handle is released before removeDatabase, which Qt expects once no QSqlDatabase still
    // refers to the connection.
    base = QSqlDatabase();
    QSqlDatabase::removeDatabase(nomConnexion);
}

bool VeilleCredits::ouvrir(const QString &adresse)
{
    QString erreur;
    base = connexionBase(adresse, nomConnexion, &erreur);
    if (base.isValid()) {
        // Reads only, and never waits long for a lock: the next round will do.
        base.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=100"));
        if (!base.open())
            erreur = base.lastError().text().simplified();
    }
    QSqlQuery dernier(base);
    // Starting from MAX(id) skips the credits already in the table; COALESCE gives 0 on an empty
    // table, so its first credit is still read.
    if (base.isOpen() && lireVersion(&version) && dernier.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM credits"))
        && dernier.next()) {
        dernierCredit = dernier.value(0).toLongLong();
        return true;
    }
    qWarning().noquote() << "credits will not be told to connected clients:"
                         << (erreur.isEmpty() ? dernier.lastError().text().simplified() : erreur);
    return false;
}

bool VeilleCredits::lireVersion(qint64 *lue)
{
    QSqlQuery requete(base);
    // SQLite changes data_version when another connection commits, so an unchanged value means
    // nothing new to read.
    if (!requete.exec(QStringLiteral("PRAGMA data_version")) || !requete.next())
        return false;
    *lue = requete.value(0).toLongLong();
    return true;
}

void VeilleCredits::veiller()
{
    // Re-armed before the check, so an early return in verifier still leaves the next round
    // scheduled.
    veille.demarrer(intervalleVeilleMs);
    verifier();
}

// Before a new connection joins: a credit committed before its balance was
// read is told to the others only.
void VeilleCredits::arrivee(const QString &, std::function<void(const std::optional<Accueil> &)> suite)
{
    if (ouverte)
        verifier();
    suite(std::nullopt);
}

void VeilleCredits::verifier()
{
    qint64 lue = 0;
    if (!lireVersion(&lue) || lue == version)
        return;
    QSqlQuery requete(base);
    requete.prepare(QStringLiteral("SELECT id, account, amount FROM credits WHERE id > ? ORDER BY id"));
    requete.bindValue(0, dernierCredit);
    if (!requete.exec()) {
        if (!echecSignale)
            qWarning().noquote() << "cannot read the new credits:" << requete.lastError().text().simplified();
        echecSignale = true;
        return;  // read again at the next round: the version is kept
    }
    echecSignale = false;
    // The version is taken only after the query ran, so a failed read is tried again.
    version = lue;
    while (requete.next()) {
        AvisArgent avis;
        avis.genre = AvisArgent::Genre::Credit;
        // Rows come in id order, so after the loop dernierCredit holds the highest id handed out,
        // even if distribuer is unset.
        dernierCredit = requete.value(0).toLongLong();
        avis.compte = requete.value(1).toString();
        avis.montant = requete.value(2).toLongLong();
        if (distribuer)
            distribuer(avis);
    }
}
