/*
 * Serves clients on the loop: a connection is admitted (after a trusted proxy's header, if any)
 * and counted per address, authenticated through Identification, and, in a cluster, joined through
 * Grappe before its account enters connectes. Checked transfers wait in enAttente; prevoirLot
 * posts executerLot, which hands at most tailleMaxLot of them to the bank in one guichet call and
 * answers each only in lotFait. One lot runs at a time, and Rassemblement may hold the next one
 * briefly for the clients the last one answered. Money received goes to each connection of the
 * recipient's account here.
 */
#include "server/service/serveur.h"

#include "server/banque/banque.h"
#include "server/banque/guichet.h"
#include "server/grappe/grappe.h"
#include "server/journal/etrangers.h"
#include "server/journal/evenements.h"
#include "server/journal/journal.h"
#include "server/mesures/mesures.h"
#include "server/protocole/avisclient.h"
#include "server/protocole/connexionclient.h"
#include "server/reseau/liaison.h"
#include "server/reseau/minuterie.h"

#include <QDebug>

Serveur::Serveur(asio::io_context &contexte, Guichet &guichet, int delaiMs, Limites limites, QObject *parent)
    : QObject(parent)
    , contexte(contexte)
    , guichet(guichet)
    , delaiMs(delaiMs)
    , limites(limites)
    , ecoute(contexte)
    , identification(guichet, contexte)
    , parAdresse(limites.parAdresse)
    , finRassemblement(contexte, [this] {
        // The timer fired before every awaited connection came back: stop waiting, so prevoirLot
        // schedules the lot with what is queued.
        rassemblement.renoncer();
        prevoirLot();
    })
{
    ecoute.surConnexion = [this](std::shared_ptr<Liaison> liaison) { nouvelleConnexion(std::move(liaison)); };
    // When Ecoute needs room, it asks nonIdentifiees to evict nombre connections.
    ecoute.faireDeLaPlace = [this](int nombre) { return nonIdentifiees.evincer(nombre); };
    // Only credentials that Identification accepted reach compterAcceptee, which then applies the
    // per-account limit.
    connect(&identification, &Identification::acceptee, this, &Serveur::compterAcceptee);
}

void Serveur::rejoindre(Grappe &membres)
{
    // A non-null grappe sends logins through the cluster join and lets transfers look up
    // recipients on other servers.
    grappe = &membres;
    identification.rejoindre(membres);
    // Money the other servers announce is handed out here through distribuerAvis.
    grappe->distribuer = [this](const AvisArgent &avis) { distribuerAvis(avis); };
}

bool Serveur::ecouter(const QHostAddress &adresse, quint16 port)
{
    return ecoute.ecouter(adresse.toString(), port);
}

QHostAddress Serveur::adresse() const
{
    return QHostAddress(QString::fromStdString(ecoute.extremite().address().to_string()));
}

quint16 Serveur::port() const
{
    return ecoute.extremite().port();
}

// A trusted proxy's connection is counted under its client's address, once its header says which.
void Serveur::nouvelleConnexion(std::shared_ptr<Liaison> liaison)
{
    // Only an address in a trusted subnet is read as a proxy; the isEmpty check skips the lookup
    // when no proxy is configured.
    const bool parProxy = !proxysDeConfiance.isEmpty()
                          && estProxyDeConfiance(proxysDeConfiance, liaison->adresseDistante());
    auto *connexion = new ConnexionClient(std::move(liaison), delaiMs, parProxy, this);
    // Until it identifies, the connection may be evicted to make room; fermee takes it out of that
    // list whatever happens next.
    nonIdentifiees.ajouter(connexion);
    connect(connexion, &ConnexionClient::fermee, this, [this, connexion] { nonIdentifiees.retirer(connexion); });
    // A direct client is counted under its own address at once.
    if (!parProxy) {
        admettre(connexion);
        return;
    }
    // Before the header arrives, admettre has not run, so oublier is not connected to release the
    // listener's slot. This handler does it instead, and it is dropped once the relayed client is
    // admitted, so the slot is never released twice.
    const auto avantEntete = connect(connexion, &ConnexionClient::fermee, this, [this] { ecoute.liberee(); });
    connect(connexion, &ConnexionClient::clientRelaye, this, [this, connexion, avantEntete] {
        disconnect(avantEntete);
        admettre(connexion);
    });
}

void Serveur::admettre(ConnexionClient *connexion)
{
    // ouvrir fails once the address holds limites.parAdresse connections. A refused connection was
    // never counted, so only admitted connections reach parAdresse.fermer in oublier.
    if (!parAdresse.ouvrir(connexion->adresseDistante())) {
        refuserAdresse(connexion);
        return;
    }
    connect(connexion, &ConnexionClient::requeteRecue, this,
            [this, connexion](const Requete &requete) { traiter(connexion, requete); });
    connect(connexion, &ConnexionClient::fermee, this, [this, connexion] { oublier(connexion); });
}

void Serveur::refuserAdresse(ConnexionClient *connexion)
{
    journaliserRefusEtranger(connexion->numero(), "address-connections", connexion->adresseDistante(), QString(),
                             QStringLiteral("already %1 connections").arg(limites.parAdresse));
    // With oublier not connected, this is what releases the listener's slot when the refused
    // connection closes.
    connect(connexion, &ConnexionClient::fermee, this, [this] { ecoute.liberee(); });
    connexion->terminer(QStringLiteral("i:Too many connections are open from your address, please try again later"));
}

// The credentials are right; the account may still have too many connections.
void Serveur::compterAcceptee(ConnexionClient *connexion, const QString &reponse)
{
    const QString compte = connexion->compteAuthentifie();
    // Accounts still joining are not yet in connectes; without enArrivee, parallel logins could
    // all pass the limit. For example, with a limit of 3, one connected and two joining give 1 + 2
    // >= 3, so the login is refused.
    if (connectes.count(compte) + enArrivee.value(compte) >= limites.parCompte) {
        journaliserRefus(connexion->numero(), "account-connections", connexion->adresseDistante(), compte,
                         QStringLiteral("already %1 connections").arg(limites.parCompte));
        connexion->terminer(QStringLiteral("i:Too many connections are open on this account, please close one"));
        return;
    }
    // With no cluster, the account joins at once with the reply Identification gave.
    if (!grappe) {
        joindre(connexion, compte, reponse);
        return;
    }
    arrivee(connexion, compte, reponse);
}

// Its next requests wait until it has joined, after its reply.
void Serveur::arrivee(ConnexionClient *connexion, const QString &compte, const QString &reponse)
{
    // Stays suspended until accueilli resumes it, so no transfer is read before the reply carrying
    // the balance is sent.
    connexion->suspendre();
    // Counted before the wait, so compterAcceptee and oublier see the account as still coming.
    ++enArrivee[compte];
    // QPointer: the connection may close while the join is deferred or while the cluster answers,
    // and accueilli then gets null.
    arrivees.demander(compte, [this, connexion = QPointer<ConnexionClient>(connexion), compte, reponse] {
        grappe->arrivee(compte, [this, connexion, compte, reponse](const std::optional<Grappe::Accueil> &accueil) {
            // Releases arrivees before prevoirLot, so transfers to this account that attendue held
            // back can join the next lot.
            arrivees.terminee(compte);
            accueilli(connexion, compte, reponse, accueil);
            prevoirLot();
        });
    });
}

// With the balance read at the arrival, the reply gives it, and the
// connection is handed only the money that came after it.
void Serveur::accueilli(ConnexionClient *connexion, const QString &compte, QString reponse,
                        const std::optional<Grappe::Accueil> &accueil)
{
    // Decremented whether or not the connection survived, matching the increment in arrivee.
    if (--enArrivee[compte] == 0)
        enArrivee.remove(compte);
    if (!connexion) {
        // Closed meanwhile: the cluster was told of an account no longer here.
        if (!connectes.contains(compte) && !enArrivee.contains(compte))
            grappe->depart(compte);
        return;
    }
    // The balance in an m: reply is replaced by the one read at the join (m:40 becomes m:55 if 55
    // was read). The connection then keeps where that balance was read, so distribuerAvis skips
    // money already in it.
    if (accueil && reponse.startsWith(QLatin1String("m:"))) {
        reponse = QLatin1String("m:") + QString::number(accueil->solde);
        arrivees.accueillir(connexion, *accueil);
    }
    // joindre before reprendre: the account is in connectes and the reply is sent before any
    // further request is handled.
    joindre(connexion, compte, reponse);
    connexion->reprendre();
}

void Serveur::joindre(ConnexionClient *connexion, const QString &compte, const QString &reponse)
{
    // connectes is a multi-hash, so every connection of one account gets the money that account
    // receives.
    connectes.insert(compte, connexion);
    connexion->envoyer(reponse);
}

void Serveur::oublier(ConnexionClient *connexion)
{
    const QString compte = connexion->compteAuthentifie();
    // The cluster is told the account left only when an authenticated connection was removed from
    // connectes, was the account's last one here, and none is joining.
    if (connexion->estAuthentifiee() && connectes.remove(compte, connexion) && grappe && !connectes.contains(compte)
        && !enArrivee.contains(compte))
        grappe->depart(compte);
    arrivees.oublier(connexion);
    // A closed connection must not keep the next lot waiting for it.
    revenue(connexion);
    // Balances the ouvrir in admettre; oublier is connected only after that ouvrir succeeded.
    parAdresse.fermer(connexion->adresseDistante());
    ecoute.liberee();
}

void Serveur::traiter(ConnexionClient *connexion, const Requete &requete)
{
    switch (requete.genre) {
    case Requete::Genre::Identifiants:
        identifier(connexion, requete);
        return;
    case Requete::Genre::IdentifiantsMalformes:
        // Malformed credentials close the connection with an a: reply.
        connexion->refuser("malformed-credentials", connexion->adresseDistante());
        connexion->terminer(QStringLiteral("a:"));
        return;
    case Requete::Genre::Virement:
    case Requete::Genre::VirementMalforme:
        transferer(connexion, requete);
        return;
    case Requete::Genre::Rejet:
        connexion->refuser("malformed-request", connexion->adresseDistante(), requete.motif);
        connexion->terminer(QStringLiteral("i:") + requete.motif);
        return;
    }
}

void Serveur::identifier(ConnexionClient *connexion, const Requete &requete)
{
    if (connexion->estAuthentifiee()) {
        connexion->envoyer(QStringLiteral("i:You are already authenticated"));
        return;
    }
    // From now on it logs in, or is told why not and closed: never closed to make room.
    nonIdentifiees.retirer(connexion);
    identification.demander(connexion, requete.compte, requete.cle);
}

void Serveur::transferer(ConnexionClient *connexion, const Requete &requete)
{
    if (!connexion->estAuthentifiee()) {
        journaliserRefusEtranger(connexion->numero(), "not-authenticated", connexion->adresseDistante(), QString());
        connexion->envoyer(QStringLiteral("i:Send your credentials before making a transfer"));
        return;
    }
    // A malformed transfer gets a reply but keeps the connection open, unlike a rejected request.
    if (requete.genre == Requete::Genre::VirementMalforme) {
        journaliserRefus(connexion->numero(), "malformed-transfer", connexion->adresseDistante(),
                         connexion->compteAuthentifie(), requete.motif);
        connexion->envoyer(QStringLiteral("i:") + requete.motif);
        return;
    }
    const QString &source = requete.compte;
    const QString &destinataire = requete.destinataire;
    // The request carries the source account and key again, and both must match what the
    // connection authenticated with.
    if (source != connexion->compteAuthentifie() || !connexion->cleEgale(requete.cle)) {
        journaliserRefus(connexion->numero(), "foreign-transfer", connexion->adresseDistante(),
                         connexion->compteAuthentifie());
        connexion->envoyer(QStringLiteral("i:The transfer must come from your own account with your own key"));
        return;
    }
    // A recipient connected here exists: only the others are looked up.
    if (connectes.contains(destinataire) || !grappe) {
        // Absent here means "not elsewhere". presenceTrouvee checks connectes first, so a local
        // recipient goes into a lot, while with no cluster any other recipient goes to
        // refuserAbsent.
        presenceTrouvee(connexion, requete, Grappe::Presence::Absent);
        return;
    }
    // Its next requests wait for this answer.
    connexion->suspendre();
    // QPointer: a connection closed during the lookup is dropped along with its request.
    grappe->chercher(destinataire, [this, connexion = QPointer<ConnexionClient>(connexion),
                                    requete](Grappe::Presence presence) {
        if (connexion)
            presenceTrouvee(connexion, requete, presence);
    });
}

// The recipient may have logged in here while it was looked up.
void Serveur::presenceTrouvee(ConnexionClient *connexion, const Requete &requete, Grappe::Presence presence)
{
    // Ailleurs means the recipient is connected on another server; the transfer is made here
    // either way.
    if (connectes.contains(requete.destinataire) || presence == Grappe::Presence::Ailleurs) {
        mettreEnLot(connexion, requete);
        return;
    }
    if (presence == Grappe::Presence::Absent) {
        refuserAbsent(connexion, requete.destinataire);
        return;
    }
    // Any other presence means the lookup itself failed, so the transfer is refused without being
    // tried.
    connexion->reprendre();
    compterVirementEchoue("failed");
    journaliserRefus(connexion->numero(), "database-unreachable", connexion->adresseDistante(),
                     connexion->compteAuthentifie(),
                     QStringLiteral("to %1: where it is connected is unknown").arg(requete.destinataire));
    connexion->envoyer(avisBaseInjoignable());
}

// Its next requests wait for this answer, which waits for the commit.
void Serveur::mettreEnLot(ConnexionClient *connexion, const Requete &requete)
{
    connexion->suspendre();
    // issue starts as Erreur and is overwritten in lotFait with the bank's result.
    enAttente.append(Virement{connexion, connexion->numero(), requete.compte, requete.destinataire, requete.montant,
                              Banque::Issue::Erreur, connexion->adresseDistante()});
    // The connection is back with a transfer, so it no longer holds the gathering open.
    revenue(connexion);
    prevoirLot();
}

void Serveur::revenue(ConnexionClient *connexion)
{
    rassemblement.revenue(connexion);
    // Acts only when the last awaited connection is back while the timer still runs: it stops the
    // timer and schedules the lot at once.
    if (!rassemblement.complet() || !finRassemblement.estActive())
        return;
    finRassemblement.arreter();
    prevoirLot();
}

// Runs once the loop has handled what was ready with this transfer: the
// transfers that came together go in one lot.
void Serveur::prevoirLot()
{
    // Nothing to do while a lot is posted or running (lotFait calls back here afterwards), or when
    // nothing waits.
    if (lotPrevu || lotEnCours || enAttente.isEmpty())
        return;
    if (!rassemblement.complet()) {
        const auto reste = rassemblement.reste(Rassemblement::Horloge::now());
        // Awaited connections remain and time is left: the timer is armed once, and revenue or its
        // expiry calls back here.
        if (reste.count() > 0) {
            if (!finRassemblement.estActive())
                finRassemblement.demarrer(reste);
            return;
        }
        // The moment has already passed: stop waiting for late connections.
        rassemblement.renoncer();
    }
    // Blocks a second post until executerLot starts.
    lotPrevu = true;
    ensuite(contexte, this, [this] {
        lotPrevu = false;
        executerLot();
    });
}

// The transfers that arrived since the last lot are made in one transaction;
// each one all or nothing, and each answered only once the commit is done.
void Serveur::executerLot()
{
    // A transfer to an account whose connection is joining waits for it (Arrivees).
    QVector<Virement> lot;
    // Transfers beyond tailleMaxLot, or to an account still joining, stay queued in order. For
    // example, with 300 waiting and none joining, 256 go now and 44 wait for the prevoirLot in
    // lotFait.
    QVector<Virement> reste;
    for (const Virement &virement : qAsConst(enAttente)) {
        if (lot.size() < tailleMaxLot && !arrivees.attendue(virement.destinataire))
            lot.append(virement);
        else
            reste.append(virement);
    }
    enAttente = reste;
    // Everything was held back: nothing runs, and the prevoirLot of a later arrival picks the
    // transfers up.
    if (lot.isEmpty())
        return;

    QVector<Banque::Ordre> ordres;
    QSet<QString> payes;
    for (Virement &virement : lot) {
        payes.insert(virement.destinataire);
        // Orders follow the lot's order, because lotFait pairs ordres[i] with lot[i].
        ordres.append({virement.source, virement.destinataire, virement.montant, Banque::Issue::Erreur});
        // A recipient connected here is announced to the cluster in advance; if the bank does not
        // make the transfer, lotFait withdraws it with renonceIci.
        virement.ditIci = grappe && connectes.contains(virement.destinataire);
        if (virement.ditIci)
            grappe->prevuIci(virement.destinataire, virement.montant, virement.source);
    }
    // Until lotTermine, joins for any paid account are deferred, so a balance read neither misses
    // nor doubles a transfer of this lot.
    arrivees.lotCommence(payes);
    lotEnCours = true;
    // The lot's duration, measured from here, sizes the next gathering moment.
    debutLot = Rassemblement::Horloge::now();
    compterLot();
    guichet.confier(
        [ordres](Banque &banque) mutable {
            banque.transfererLot(ordres);
            return ordres;
        },
        [this, lot](const QVector<Banque::Ordre> &faits) { lotFait(lot, faits); });
}

void Serveur::lotFait(QVector<Virement> lot, const QVector<Banque::Ordre> &ordres)
{
    // Cleared first, so the prevoirLot below can post the next lot while this one's answers go
    // out.
    lotEnCours = false;
    // Set before answering, because answered clients may send their next transfer at once.
    attendreRetours(lot);
    prevoirLot();
    for (int i = 0; i < lot.size(); ++i) {
        Virement &virement = lot[i];
        virement.issue = ordres[i].issue;
        // A transfer announced with prevuIci but not made is withdrawn.
        if (virement.ditIci && virement.issue != Banque::Issue::Fait)
            grappe->renonceIci(virement.destinataire, virement.montant, virement.source);
        repondre(virement);
    }
    // Comes last, after every answer: joins deferred during the lot run now and read a balance
    // that includes it.
    arrivees.lotTermine();
}

// The connections about to be answered are likely to come back at once.
void Serveur::attendreRetours(const QVector<Virement> &lot)
{
    QVector<const void *> connexions;
    for (const Virement &virement : lot) {
        // Connections closed during the lot are left out, since they will never come back.
        if (virement.connexion)
            connexions.append(virement.connexion.data());
    }
    const auto maintenant = Rassemblement::Horloge::now();
    // For example, a lot that took 3 ms gives the next one up to 1.5 ms to gather these clients.
    rassemblement.attendre(connexions, std::chrono::duration_cast<std::chrono::microseconds>(maintenant - debutLot),
                           maintenant);
}

void Serveur::repondre(const Virement &virement)
{
    // May be null if the client closed while its lot ran; the transfer is still logged.
    ConnexionClient *connexion = virement.connexion;
    if (connexion)
        connexion->reprendre();
    const QString montant = QString::number(virement.montant);
    // Only for the log line, which the level may drop.
    const QString vers = journalRetient(NiveauJournal::Info)
                             ? QStringLiteral("amount ") + montant + QStringLiteral(" to ") + virement.destinataire
                             : QString();
    switch (virement.issue) {
    case Banque::Issue::Fait:
        break;
    case Banque::Issue::SoldeInsuffisant:
        journaliserRefus(virement.numero, "insufficient-balance", virement.adresse, virement.source, vers);
        envoyer(connexion, QStringLiteral("i:Your balance is insufficient for this transfer"));
        return;
    case Banque::Issue::Plafond:
        journaliserRefus(virement.numero, "recipient-ceiling", virement.adresse, virement.source, vers);
        envoyer(connexion, QStringLiteral("i:The recipient's balance cannot hold this amount"));
        return;
    case Banque::Issue::CompteInconnu:
        journaliserRefus(virement.numero, "unknown-recipient", virement.adresse, virement.source, vers);
        envoyer(connexion, QStringLiteral("i:The recipient account does not exist"));
        return;
    // Erreur, and any issue not listed above, goes to refuserEchec.
    default:
        refuserEchec(virement, vers);
        return;
    }

    journaliserEvenement(virement.numero, "transfer", virement.adresse, virement.source, vers);
    // The sender gets s:<recipient>:<amount>, and each connection of the recipient here gets
    // r:<amount>:<source>.
    envoyer(connexion, QLatin1String("s:") + virement.destinataire + QLatin1Char(':') + montant);
    // The other servers hear of it from the database.
    distribuer(virement.destinataire, QLatin1String("r:") + montant + QLatin1Char(':') + virement.source);
}

// The database's own state is logged once for all the requests it fails;
// each transfer it failed has a line of its own too.
void Serveur::refuserEchec(const Virement &virement, const QString &vers)
{
    const Banque::Constat constat = guichet.constat();
    // An unanswered commit is checked first, and it alone is logged as transfer-uncertain rather
    // than transfer-failed.
    const QString pourquoi = constat.validationIncertaine ? QStringLiteral("the commit went unanswered")
                             : constat.ecritureRefusee    ? QStringLiteral("the database refuses to write")
                             : constat.perdue             ? QStringLiteral("the database connection is lost")
                                                          : QStringLiteral("the database failed the transfer");
    journaliserRefus(virement.numero, constat.validationIncertaine ? "transfer-uncertain" : "transfer-failed",
                     virement.adresse, virement.source, vers + QStringLiteral(": ") + pourquoi);
    envoyer(virement.connexion, avisVirementEchoue(constat));
}

void Serveur::distribuerAvis(const AvisArgent &avis)
{
    // One reply is built for all receivers.
    const QString reponse = reponseAvis(avis);
    const auto recepteurs = connectes.values(avis.compte);
    for (ConnexionClient *recepteur : recepteurs) {
        // A connection whose join already read this money into its balance is skipped, so it is
        // not counted twice.
        if (!arrivees.dejaCompte(recepteur, avis))
            recepteur->envoyer(reponse);
    }
}

void Serveur::distribuer(const QString &compte, const QString &reponse)
{
    const auto recepteurs = connectes.values(compte);
    for (ConnexionClient *recepteur : recepteurs)
        recepteur->envoyer(reponse);
}

// To a connection that may have closed while its transfer was made.
void Serveur::envoyer(ConnexionClient *connexion, const QString &reponse)
{
    if (connexion)
        connexion->envoyer(reponse);
}

// Its next requests wait for the answer, as for a transfer.
void Serveur::refuserAbsent(ConnexionClient *connexion, const QString &destinataire)
{
    // Suspended while the bank checks whether the recipient exists.
    connexion->suspendre();
    // QPointer: nothing is sent if the connection closed during the check.
    guichet.confier([destinataire](Banque &banque) { return banque.existe(destinataire); },
                    [this, connexion = QPointer<ConnexionClient>(connexion), destinataire](Banque::Issue issue) {
                        if (!connexion)
                            return;
                        connexion->reprendre();
                        repondreAbsent(connexion, destinataire, issue);
                    });
}

void Serveur::repondreAbsent(ConnexionClient *connexion, const QString &destinataire, Banque::Issue issue)
{
    const QString vers = QStringLiteral("to ") + destinataire;
    switch (issue) {
    // Fait means the account exists but is connected nowhere, so the client gets e:<recipient>.
    case Banque::Issue::Fait:
        journaliserRefus(connexion->numero(), "offline-recipient", connexion->adresseDistante(),
                         connexion->compteAuthentifie(), vers);
        connexion->envoyer(QStringLiteral("e:") + destinataire);
        return;
    case Banque::Issue::CompteInconnu:
        journaliserRefus(connexion->numero(), "unknown-recipient", connexion->adresseDistante(),
                         connexion->compteAuthentifie(), vers);
        connexion->envoyer(QStringLiteral("i:The recipient account does not exist"));
        return;
    // Any other issue leaves unknown whether the recipient exists; it is counted and logged as a
    // failed transfer.
    default:
        compterVirementEchoue("failed");
        journaliserRefus(connexion->numero(), "database-unreachable", connexion->adresseDistante(),
                         connexion->compteAuthentifie(), vers + QStringLiteral(": whether it exists is unknown"));
        connexion->envoyer(avisBaseInjoignable());
        return;
    }
}
