#ifndef BANQUE_H
#define BANQUE_H

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVector>

// The accounts and their journals, in SQLite or PostgreSQL. Every change of a
// balance is one transaction that also writes its journal row, so the sum of
// the balances always equals the sum of the credits.
class Banque
{
public:
    enum class Issue { Fait, Cree, Accepte, Refuse, CompteInconnu, SoldeInsuffisant, Plafond, Erreur };

    struct Compte
    {
        QString numero;
        qint64 solde;
    };

    Banque();
    ~Banque();
    Banque(const Banque &) = delete;
    Banque &operator=(const Banque &) = delete;

    // Opens the database that adresse names and creates its tables if needed.
    bool ouvrir(const QString &adresse);
    // The last failure, on one line.
    QString erreur() const { return derniereErreur; }

    // A known account with the right key is Accepte, with another key Refuse;
    // an unknown account is created with balance 0 (Cree).
    Issue identifier(const QString &compte, const QString &cle, qint64 *solde);
    Issue existe(const QString &compte);  // Fait, CompteInconnu or Erreur
    Issue crediter(const QString &compte, qint64 montant, qint64 *solde);
    Issue transferer(const QString &source, const QString &destinataire, qint64 montant);
    bool comptes(QVector<Compte> *liste);

private:
    bool configurer(const QString &adresse);
    bool preparerSqlite();
    bool creerSchema();
    bool executer(const QString &sql, const QVariantList &valeurs = {}, int *lignes = nullptr);
    bool lireCompte(const QString &compte, QString *empreinte, qint64 *solde, bool *trouve);
    bool commencer();
    bool valider();
    void annuler();
    Issue echec();

    QString nomConnexion;
    QSqlDatabase base;
    bool postgres = false;
    QString derniereErreur;
};

// Balances are read by clients as signed 32-bit numbers.
constexpr qint64 soldeMax = 2147483647;

// ${XDG_DATA_HOME:-~/.local/share}/qovi/server.sqlite
QString adresseBaseParDefaut();

// A database connection (not yet open) named nom for adresse: a PostgreSQL URL
// postgresql://user[:password]@host[:port]/database, sqlite:///absolute/path or
// a plain file path. Invalid (with erreur set) for an address it cannot use.
QSqlDatabase connexionBase(const QString &adresse, const QString &nom, QString *erreur);

#endif
