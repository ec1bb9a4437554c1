#include "server/grappe/presencepostgres.h"

#include "server/banque/postgres.h"
#include "server/banque/schemagrappe.h"
#include "server/grappe/avis.h"
#include "server/mesures/mesures.h"

#include <QDebug>
#include <QStringList>

namespace {

// Servers silent this long are taken away with their rows, by whichever
// server beats first: well past the bound, so that a server that was only
// slow finds its row again (and writes it back) before it goes.
constexpr int oubliMortsS = 60;
constexpr int battementsEntreNettoyages = 5;
// The maxima read at the heartbeats become the floor of what is read again
// this many heartbeats later, once every id below them is committed or gone.
constexpr int relevesEnAttente = 2;

QByteArray texte(const QString &valeur)
{
    return valeur.toUtf8();
}

// How many other servers count, as one value: $1 this server, $2 how old a
// heartbeat may be (seconds), $3 whether this one has just reconnected (see chercher).
const QByteArray autresServeurs = "(SELECT COUNT(*) FROM servers WHERE id <> $1 AND heartbeat >"
                                  " (CASE WHEN CAST($3 AS BOOLEAN) THEN (SELECT MAX(heartbeat) FROM servers"
                                  " WHERE id <> $1) ELSE now() END) - make_interval(secs => $2))";
// The server written (back), or its heartbeat renewed (no row when its row is
// gone), each with the count of the others.
// Its channel is its own name: the notices for its clients only.
const QByteArray instructionInscription =
    "INSERT INTO servers (id, channel) VALUES ($1, $1) ON CONFLICT (id) DO UPDATE SET heartbeat = now(),"
    " channel = EXCLUDED.channel RETURNING "
    + autresServeurs;
const QByteArray instructionBattement =
    "WITH battu AS (UPDATE servers SET heartbeat = now() WHERE id = $1 RETURNING id) SELECT " + autresServeurs
    + " FROM battu";

} // namespace

PresencePostgres::PresencePostgres(asio::io_context &contexte, const QString &adresse, const QString &origine)
    : origine(origine.toUtf8())
    // A name of its own tells its connection apart from the bank's in pg_stat_activity.
    , avis(contexte, adresseAvecDelais(adresseAvecOrigine(adresse, origine + QStringLiteral("-avis"))).toUtf8(),
           origine.toUtf8())
    , pouls(contexte, [this] { battre(); })
{
    avis.surAvis = [this](const QByteArray &charge) {
        compterAvisBase();
        recevoir(charge);
    };
    avis.surConnexion = [this] { connectee(); };
    avis.demarrer();
    pouls.demarrer(intervallePoulsMs);
}

PresencePostgres::~PresencePostgres()
{
    avis.executerMaintenant("DELETE FROM servers WHERE id = $1", {origine});
}

void PresencePostgres::connectee()
{
    // What comes from now on follows what was missed.
    enRattrapage = dejaConnectee;
    // Every heartbeat may be old after a pause of the database (see chercher).
    if (dejaConnectee)
        reconnexion.start();
    inscrire();
    if (!dejaConnectee) {
        premierReleve();
        return;
    }
    rattraper();
}

// What was committed before the first connection is in the balances that
// the clients read when they log in.
void PresencePostgres::premierReleve()
{
    lireMaxima([this](const std::optional<QPair<qint64, qint64>> &releve) {
        if (!releve)
            return;
        virements.avancer(releve->first);
        credits.avancer(releve->second);
        dejaConnectee = true;
    });
}

void PresencePostgres::lireMaxima(std::function<void(const std::optional<QPair<qint64, qint64>> &)> suite)
{
    avis.executer("SELECT (SELECT COALESCE(MAX(id), 0) FROM transfers), (SELECT COALESCE(MAX(id), 0) FROM credits)",
                  {}, [suite](int nombre, const AvisBase::Lignes &lignes) {
                      if (nombre != 1 || lignes[0].size() != 2)
                          suite(std::nullopt);
                      else
                          suite(qMakePair(lignes[0][0].toLongLong(), lignes[0][1].toLongLong()));
                  });
}

void PresencePostgres::Suivi::avancer(qint64 jusqua)
{
    plancher = qMax(plancher, jusqua);
    vus.erase(vus.begin(), vus.upper_bound(plancher));
}

// The money committed while the notifications could not be heard, for the
// accounts connected here since before the loss, in the order it was made.
// The notifications that come meanwhile wait, so that they follow it.
void PresencePostgres::rattraper()
{
    QStringList liste;
    for (const QString &compte : qAsConst(comptes)) {
        if (!arrivesHorsLigne.contains(compte))
            liste.append(compte);
    }
    arrivesHorsLigne.clear();
    const QByteArray tableau = '{' + texte(liste.join(QLatin1Char(','))) + '}';
    avis.executer("SELECT kind, id, recipient, amount, sender FROM ("
                  " SELECT 't' AS kind, id, recipient, amount, sender, created_at FROM transfers"
                  " WHERE id > CAST($1 AS BIGINT) AND recipient = ANY (CAST($3 AS TEXT[]))"
                  " UNION ALL SELECT 'c', id, account, amount, '', created_at FROM credits"
                  " WHERE id > CAST($2 AS BIGINT) AND account = ANY (CAST($3 AS TEXT[]))) AS manques"
                  " ORDER BY created_at, kind DESC, id",
                  {QByteArray::number(virements.plancher), QByteArray::number(credits.plancher), tableau},
                  [this](int, const AvisBase::Lignes &lignes) { rattrape(lignes); });
}

void PresencePostgres::rattrape(const AvisBase::Lignes &lignes)
{
    enRattrapage = false;
    for (const auto &ligne : lignes) {
        AvisArgent manque;
        manque.genre = ligne.value(0) == "c" ? AvisArgent::Genre::Credit : AvisArgent::Genre::Virement;
        manque.numero = ligne.value(1).toLongLong();
        manque.compte = QString::fromLatin1(ligne.value(2));
        manque.montant = ligne.value(3).toLongLong();
        manque.source = QString::fromLatin1(ligne.value(4));
        if (!suivi(manque.genre).vus.insert(manque.numero).second)
            continue;
        if (manque.genre == AvisArgent::Genre::Virement && faitsIci.retirer(cleFaitIci(manque)))
            continue;
        rattraperAvis(manque);
    }
    const QList<QByteArray> attente = std::exchange(enSuspens, {});
    for (const QByteArray &charge : attente)
        recevoir(charge);
}

// Every notice told again after a loss goes out here.
void PresencePostgres::rattraperAvis(const AvisArgent &manque)
{
    remettre(manque);
    compterAvisRejoues();
}

void PresencePostgres::remettre(const AvisArgent &avis)
{
    if (arrivees.contains(avis.compte)) {
        retenus.append(avis);
        return;
    }
    if (distribuer)
        distribuer(avis);
}

void PresencePostgres::prevuIci(const QString &destinataire, qint64 montant, const QString &source)
{
    faitsIci.noter(cleFaitIci(destinataire, montant, source));
}

void PresencePostgres::renonceIci(const QString &destinataire, qint64 montant, const QString &source)
{
    faitsIci.retirer(cleFaitIci(destinataire, montant, source));
}

QString PresencePostgres::raisonSourde() const
{
    if (avis.estConnectee())
        return QString();
    return QStringLiteral("database notifications lost: the other servers cannot be reached");
}

QString PresencePostgres::cleFaitIci(const QString &destinataire, qint64 montant, const QString &source)
{
    return destinataire + QLatin1Char(':') + QString::number(montant) + QLatin1Char(':') + source;
}

QString PresencePostgres::cleFaitIci(const AvisArgent &avis)
{
    return cleFaitIci(avis.compte, avis.montant, avis.source);
}

PresencePostgres::Suivi &PresencePostgres::suivi(AvisArgent::Genre genre)
{
    return genre == AvisArgent::Genre::Credit ? credits : virements;
}

// After each (re)connection, or when the server's row was gone: the server
// and the accounts connected here are written (back), and the accounts that
// left while the database could not hear it are taken away, in one statement.
void PresencePostgres::inscrire()
{
    avis.executer(instructionInscription.constData(), parametresPouls(),
                  [this](int nombre, const AvisBase::Lignes &lignes) {
                      inscrit = nombre == 1;
                      if (!inscrit)
                          return;
                      compterServeurs(lignes);
                      inscrireComptes();
                  });
}

void PresencePostgres::inscrireComptes()
{
    // Account numbers are hexadecimal digits: nothing to quote in the array.
    const QStringList liste(comptes.cbegin(), comptes.cend());
    const QByteArray tableau = '{' + texte(liste.join(QLatin1Char(','))) + '}';
    avis.executer("WITH partis AS (DELETE FROM presence WHERE server = $1"
                  " AND NOT (account = ANY (CAST($2 AS TEXT[]))))"
                  " INSERT INTO presence (server, account) SELECT $1, unnest(CAST($2 AS TEXT[]))"
                  " ON CONFLICT DO NOTHING",
                  {origine, tableau}, [this](int nombre, const AvisBase::Lignes &) { inscrit = nombre >= 0; });
}

void PresencePostgres::battre()
{
    pouls.demarrer(intervallePoulsMs);
    if (!avis.estConnectee())
        return;  // inscrire follows the reconnection
    if (!inscrit) {
        inscrire();
    } else {
        avis.executer(instructionBattement.constData(), parametresPouls(),
                      [this](int nombre, const AvisBase::Lignes &lignes) {
                          if (nombre == 0)
                              inscrire();
                          else if (nombre == 1)
                              compterServeurs(lignes);
                      });
    }
    if (++battements % battementsEntreNettoyages == 0)
        avis.executer("DELETE FROM servers WHERE heartbeat < (SELECT MAX(heartbeat) FROM servers)"
                      " - make_interval(secs => $1)",
                      {QByteArray::number(oubliMortsS)}, [](int, const AvisBase::Lignes &) {});
    if (!dejaConnectee)
        return;
    lireMaxima([this](const std::optional<QPair<qint64, qint64>> &releve) {
        if (!releve)
            return;
        faitsIci.lectureFaite();
        releves.append(*releve);
        if (releves.size() <= relevesEnAttente)
            return;
        const auto plancher = releves.takeFirst();
        virements.avancer(plancher.first);
        credits.avancer(plancher.second);
    });
}

// Parameters $1 to $3 of autresServeurs.
QVector<QByteArray> PresencePostgres::parametresPouls() const
{
    return {origine, QByteArray::number(limitePoulsS), apresReprise() ? QByteArray("true") : QByteArray("false")};
}

bool PresencePostgres::apresReprise() const
{
    return reconnexion.isValid() && reconnexion.elapsed() < limitePoulsS * 1000;
}

// Said in the log when it changes: it divides each account's key checks.
void PresencePostgres::compterServeurs(const AvisBase::Lignes &lignes)
{
    bool lu = false;
    const int autres = lignes.value(0).value(0).toInt(&lu);
    if (!lu || autres + 1 == vivants)
        return;
    vivants = autres + 1;
    qInfo().noquote() << QStringLiteral("servers on the database: %1, sharing each account's key checks").arg(vivants);
}

void PresencePostgres::arrivee(const QString &compte, std::function<void(const std::optional<Accueil> &)> suite)
{
    comptes.insert(compte);
    // Its balance, read now, holds what the notifications missed meanwhile.
    if (!avis.estConnectee())
        arrivesHorsLigne.insert(compte);
    ++arrivees[compte];
    // Run even for an account already written: its round trip hands out the
    // notifications of what committed before the account's balance was read.
    avis.executer("SELECT held_balance, last_transfer, last_credit FROM qovi_arrive($1, $2)",
                  {origine, texte(compte)},
                  [this, compte, suite](int nombre, const AvisBase::Lignes &lignes) {
                      arrive(compte, nombre, lignes, suite);
                  });
}

void PresencePostgres::arrive(const QString &compte, int nombre, const AvisBase::Lignes &lignes,
                              const std::function<void(const std::optional<Accueil> &)> &suite)
{
    if (nombre < 0) {
        inscrit = false;
        if (comptes.contains(compte))
            arrivesHorsLigne.insert(compte);
    }
    std::optional<Accueil> accueil;
    if (nombre == 1 && lignes[0].size() == 3)
        accueil = Accueil{lignes[0][0].toLongLong(), lignes[0][1].toLongLong(), lignes[0][2].toLongLong()};
    if (--arrivees[compte] == 0)
        arrivees.remove(compte);
    suite(accueil);
    if (arrivees.contains(compte))
        return;
    // In the order they came; those for other accounts still arriving wait on.
    const QList<AvisArgent> liste = std::exchange(retenus, {});
    for (const AvisArgent &retenu : liste)
        remettre(retenu);
}

void PresencePostgres::depart(const QString &compte)
{
    comptes.remove(compte);
    arrivesHorsLigne.remove(compte);
    avis.executer("DELETE FROM presence WHERE server = $1 AND account = $2", {origine, texte(compte)},
                  [this](int nombre, const AvisBase::Lignes &) {
                      if (nombre < 0)
                          inscrit = false;
                  });
}

// A heartbeat is old against the database's clock; but a pause of the
// database leaves every heartbeat behind it. Until the others could renew
// theirs after this server's own reconnection, a heartbeat is old only
// against the newest of the others'.
void PresencePostgres::chercher(const QString &compte, std::function<void(Presence)> suite)
{
    avis.executer("SELECT 1 FROM presence JOIN servers ON servers.id = presence.server"
                  " WHERE presence.account = $1 AND presence.server <> $2"
                  " AND servers.heartbeat > (CASE WHEN CAST($4 AS BOOLEAN)"
                  " THEN (SELECT MAX(heartbeat) FROM servers WHERE id <> $2) ELSE now() END)"
                  " - make_interval(secs => $3) LIMIT 1",
                  {texte(compte), origine, QByteArray::number(limitePoulsS),
                   apresReprise() ? QByteArray("true") : QByteArray("false")},
                  [suite](int lignes, const AvisBase::Lignes &) {
                      if (lignes < 0)
                          suite(Presence::Inconnue);
                      else
                          suite(lignes > 0 ? Presence::Ailleurs : Presence::Absent);
                  });
}

// This server has already answered the transfers it made itself.
void PresencePostgres::recevoir(const QByteArray &charge)
{
    // After a loss, what the connection reads with LISTEN's answer comes
    // before connectee: it follows what was missed too.
    if (enRattrapage || (dejaConnectee && !avis.estConnectee())) {
        enSuspens.append(charge);
        return;
    }
    const auto lu = lireAvis(charge);
    if (!lu) {
        if (!avisIllisibleSignale)
            qWarning() << "ignored a database notification of unknown form";
        avisIllisibleSignale = true;
        return;
    }
    // Told once, whether it came first as a notification or read again.
    if (!suivi(lu->genre).vus.insert(lu->numero).second)
        return;
    if (lu->origine == origine) {
        faitsIci.retirer(cleFaitIci(*lu));
        return;
    }
    remettre(*lu);
}
