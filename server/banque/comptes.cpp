/*
 * Account operations of the bank: a UTC timestamp, lookup, creation, identification by key, an
 * existence check, a credit and the list of all accounts. Reads go through the prepared
 * LectureCompte statement. Writes go through executer: creer on its own, and crediter between
 * commencer and valider, with echec or annuler undoing on any failure. The flag enEcriture marks a
 * write in progress, so that echouer and etatBase count a failure or a success as a write rather
 * than a read.
 */
#include "server/banque/banque.h"

#include "server/banque/empreinte.h"

#include <QDateTime>
#include <QSqlQuery>

// Qt::ISODateWithMs in UTC, with the part that changes once a second formatted
// once a second: a date formatted per lot showed in the server's profile.
QString Banque::maintenant()
{
    // Per thread, so each thread keeps its own cached prefix without locking; -1 forces the first
    // call to format.
    thread_local qint64 seconde = -1;
    thread_local QString debut;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 secondeActuelle = ms / 1000;
    if (secondeActuelle != seconde) {
        seconde = secondeActuelle;
        debut = QDateTime::fromSecsSinceEpoch(seconde, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."));
    }
    const int milliemes = int(ms % 1000);
    // Example: ms ending in 047 gives '0', '4', '7' and 'Z', so the text ends "ss.047Z".
    const QChar chiffres[] = {QLatin1Char(char('0' + milliemes / 100)), QLatin1Char(char('0' + milliemes / 10 % 10)),
                              QLatin1Char(char('0' + milliemes % 10)), QLatin1Char('Z')};
    QString texte = debut;
    texte.append(chiffres, 4);
    return texte;
}

Banque::Issue Banque::chercher(const QString &compte, QString *empreinte, qint64 *solde)
{
    // A lost connection is refused before the prepared statement is touched.
    if (perdue) {
        refuserPerdue();
        return Issue::Erreur;
    }
    QSqlQuery &requete = instructions[LectureCompte];
    requete.bindValue(0, compte);
    if (!requete.exec()) {
        echouer(requete);
        return Issue::Erreur;
    }
    // No row leaves *empreinte and *solde untouched and gives CompteInconnu.
    const bool trouve = requete.next();
    if (trouve) {
        *empreinte = requete.value(0).toString();
        *solde = requete.value(1).toLongLong();
    }
    requete.finish();
    // Inside a transaction the read is part of the write, whose success valider records.
    if (!enEcriture)
        etatBase.reussite(EtatBase::Operation::Lecture);
    return trouve ? Issue::Fait : Issue::CompteInconnu;
}

Banque::Issue Banque::creer(const QString &compte, const QString &empreinte)
{
    int lignes = 0;
    // Set around the insert so that echouer counts a failure as a write and may set refusEcriture.
    enEcriture = true;
    const bool fait = executer(CreationCompte, {compte, empreinte, maintenant()}, &lignes);
    enEcriture = false;
    if (!fait)
        return Issue::Erreur;
    refusEcriture = false;
    etatBase.reussite(EtatBase::Operation::Ecriture);
    // ON CONFLICT DO NOTHING: one row means this call created it; zero means the account already
    // existed, which still counts as Fait.
    return lignes == 1 ? Issue::Cree : Issue::Fait;
}

Banque::Issue Banque::identifier(const QString &compte, const QString &cle, qint64 *solde)
{
    QString empreinte;
    Issue issue = chercher(compte, &empreinte, solde);
    if (issue == Issue::CompteInconnu) {
        // A new account stores the key's hash with a balance of 0, and Cree stands for acceptance.
        issue = creer(compte, empreinteCle(cle));
        if (issue == Issue::Cree) {
            *solde = 0;
            return issue;
        }
        // Fait here means another writer created the account first: read it again so that the key
        // is checked against its stored hash.
        if (issue == Issue::Fait)
            issue = chercher(compte, &empreinte, solde);
    }
    if (issue != Issue::Fait)
        return Issue::Erreur;
    return verifierCle(cle, empreinte) ? Issue::Accepte : Issue::Refuse;
}

Banque::Issue Banque::existe(const QString &compte)
{
    QString empreinte;
    qint64 solde = 0;
    return chercher(compte, &empreinte, &solde);
}

// The credit changed no row: the account is missing, or its balance would
// pass the ceiling. Asked within the transaction, before it is undone.
Banque::Issue Banque::creditRefuse(const QString &compte)
{
    const Issue presence = existe(compte);
    annuler();
    // Example: a missing account gives CompteInconnu, a present one Plafond, and Erreur passes
    // through.
    return presence == Issue::Fait ? Issue::Plafond : presence;
}

Banque::Issue Banque::crediter(const QString &compte, qint64 montant, qint64 *solde)
{
    if (montant < 1 || montant > soldeMax)
        return Issue::Plafond;
    if (!commencer())
        return Issue::Erreur;
    int lignes = 0;
    // Example: soldeMax 100 and montant 30 match only balances of 70 or less, so no balance passes
    // 100.
    if (!executer(Credit, {montant, compte, soldeMax - montant}, &lignes))
        return echec();
    if (lignes != 1)
        return creditRefuse(compte);
    if (!executer(JournalCredit, {compte, montant, maintenant()}))
        return echec();
    QString empreinte;
    // Read inside the transaction, so *solde already includes this credit.
    if (chercher(compte, &empreinte, solde) != Issue::Fait)
        return echec();
    return valider() ? Issue::Fait : Issue::Erreur;
}

bool Banque::comptes(QVector<Compte> *liste)
{
    QSqlQuery requete(base);
    if (!requete.exec(QStringLiteral("SELECT account, balance FROM accounts ORDER BY account"))) {
        derniereErreur = surUneLigne(requete.lastError());
        return false;
    }
    // Cleared only once the query succeeded, so a failure leaves the caller's list as it was.
    liste->clear();
    while (requete.next())
        liste->append(Compte{requete.value(0).toString(), requete.value(1).toLongLong()});
    return true;
}
