#include "server/banque/lotpostgres.h"

#include "server/banque/postgres.h"

#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

#include <libpq-fe.h>

#include <memory>

namespace {

// Each transfer in the order given, on the balances of rows locked for the
// whole lot: the same outcomes as one UPDATE after another, each all or
// nothing, but every row is written once, at the end. Rows are locked in the
// accounts' order, so that two opposite lots on two servers never deadlock.
// A failure anywhere fails the statement, and with it the whole lot.
// The rows are found by a join with the lot's accounts: "= ANY (array)" is
// planned as a scan that compares every row with every account of the lot
// while the table is small (a third of a lot's time, with 300 accounts).
const char *const fonctionLot = R"SQL(
CREATE OR REPLACE FUNCTION qovi_transfer_lot(senders TEXT[], recipients TEXT[], amounts BIGINT[], made_at TEXT)
RETURNS SMALLINT[] LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $lot$
DECLARE
    held TEXT[];
    start_balances BIGINT[];
    balances BIGINT[];
    sender_at BIGINT[];
    recipient_at BIGINT[];
    outcomes SMALLINT[] := array_fill(0::SMALLINT, ARRAY[cardinality(senders)]);
    s BIGINT;
    r BIGINT;
BEGIN
    IF cardinality(recipients) <> cardinality(senders) OR cardinality(amounts) <> cardinality(senders) THEN
        RAISE EXCEPTION 'qovi_transfer_lot: arrays of different lengths';
    END IF;
    SELECT array_agg(account ORDER BY account), array_agg(balance ORDER BY account) INTO held, start_balances
      FROM (SELECT a.account, a.balance FROM accounts AS a WHERE a.account IN (SELECT unnest(senders || recipients))
            ORDER BY a.account FOR UPDATE OF a) AS locked;
    held := COALESCE(held, '{}');
    start_balances := COALESCE(start_balances, '{}');
    balances := start_balances;
    SELECT array_agg(hs.n ORDER BY t.i), array_agg(hr.n ORDER BY t.i) INTO sender_at, recipient_at
      FROM unnest(senders, recipients) WITH ORDINALITY AS t(sender, recipient, i)
      LEFT JOIN unnest(held) WITH ORDINALITY AS hs(account, n) ON hs.account = t.sender
      LEFT JOIN unnest(held) WITH ORDINALITY AS hr(account, n) ON hr.account = t.recipient;
    FOR i IN 1 .. COALESCE(cardinality(senders), 0) LOOP
        s := sender_at[i];
        r := recipient_at[i];
        IF s IS NULL OR balances[s] < amounts[i] THEN
            outcomes[i] := 1;
        ELSIF r IS NULL THEN
            outcomes[i] := 3;
        ELSE
            balances[s] := balances[s] - amounts[i];
            IF balances[r] > 2147483647 - amounts[i] THEN
                balances[s] := balances[s] + amounts[i];
                outcomes[i] := 2;
            ELSE
                balances[r] := balances[r] + amounts[i];
            END IF;
        END IF;
    END LOOP;
    FOR j IN 1 .. cardinality(held) LOOP
        IF balances[j] <> start_balances[j] THEN
            UPDATE accounts SET balance = balances[j] WHERE account = held[j];
        END IF;
    END LOOP;
    INSERT INTO transfers (sender, recipient, amount, created_at)
    SELECT t.sender, t.recipient, t.amount, made_at
      FROM unnest(senders, recipients, amounts, outcomes) WITH ORDINALITY AS t(sender, recipient, amount, outcome, i)
     WHERE t.outcome = 0
     ORDER BY t.i;
    RETURN outcomes;
END
$lot$)SQL";

// The name of the prepared statement, on each connection.
const char *const nomLot = "qovi_lot";

// PostgreSQL's type numbers (pg_type.oid), fixed since its first versions.
constexpr Oid oidTexte = 25;
constexpr Oid oidTableauTextes = 1009;
constexpr Oid oidTableauEntiers8 = 1016;
constexpr Oid oidEntier2 = 21;

struct LibererResultat
{
    void operator()(PGresult *resultat) const { PQclear(resultat); }
};
using Resultat = std::unique_ptr<PGresult, LibererResultat>;

bool reussi(const PGresult *resultat, ExecStatusType attendu)
{
    return resultat && PQresultStatus(resultat) == attendu;
}

// The message and the SQLSTATE as Qt's driver gives them.
QSqlError erreurDe(PGconn *connexion, const PGresult *resultat)
{
    const char *texte = resultat ? PQresultErrorMessage(resultat) : "";
    if (!texte || !*texte)
        texte = connexion ? PQerrorMessage(connexion) : "no connection";
    QString message = QString::fromUtf8(texte);
    const char *etat = resultat ? PQresultErrorField(resultat, PG_DIAG_SQLSTATE) : nullptr;
    const QString code = etat ? QString::fromLatin1(etat) : QString();
    if (!code.isEmpty())
        message += QLatin1Char('(') + code + QLatin1Char(')');
    return QSqlError(QString(), message, QSqlError::StatementError, code);
}

} // namespace

QStringList schemaLotPostgres()
{
    return {QString::fromLatin1(fonctionLot).trimmed()};
}

bool fonctionLotPresente(const QSqlDatabase &base)
{
    QSqlQuery requete(base);
    return requete.exec(QStringLiteral("SELECT 1 FROM pg_proc WHERE proname = 'qovi_transfer_lot'"
                                       " AND pronamespace = CAST(current_schema() AS regnamespace)"))
           && requete.next();
}

QByteArray appelLotPostgres()
{
    return QByteArrayLiteral("SELECT qovi_transfer_lot($1, $2, $3, $4)");
}

void ajouterAuTableau(QByteArray &tableau, const QByteArray &element)
{
    tableau += tableau.isEmpty() ? '{' : ',';
    tableau += element;
}

void fermerTableau(QByteArray &tableau)
{
    if (tableau.isEmpty())
        tableau += '{';
    tableau += '}';
}

// One dimension (or none, for an empty lot), no null, SMALLINT elements of two bytes each.
bool lireIssuesLot(const char *octets, int taille, int nombre, QVector<int> *codes)
{
    const auto *lecture = reinterpret_cast<const uchar *>(octets);
    const auto entier = [&](int position) { return qFromBigEndian<qint32>(lecture + position); };
    if (!octets || taille < 12)
        return false;
    const qint32 dimensions = entier(0);
    if (entier(8) != qint32(oidEntier2))
        return false;
    if (dimensions == 0)
        return nombre == 0 && taille == 12;
    if (dimensions != 1 || taille != 20 + nombre * 6 || entier(12) != nombre)
        return false;
    codes->clear();
    for (int i = 0; i < nombre; ++i) {
        const int position = 20 + i * 6;
        const int code = qFromBigEndian<qint16>(lecture + position + 4);
        if (entier(position) != 2 || code < 0 || code > int(IssueLot::CompteInconnu))
            return false;
        codes->append(code);
    }
    return true;
}

QSqlError executerLotPostgres(const QSqlDatabase &base, bool *preparee, const QByteArray (&parametres)[4], int nombre,
                              QVector<int> *codes, bool *lu)
{
    *lu = false;
    PGconn *connexion = connexionPostgres(base);
    if (!connexion)
        return QSqlError(QString(), QStringLiteral("no connection to PostgreSQL"), QSqlError::ConnectionError);
    if (!*preparee) {
        const Oid types[] = {oidTableauTextes, oidTableauTextes, oidTableauEntiers8, oidTexte};
        const Resultat preparation(PQprepare(connexion, nomLot, appelLotPostgres().constData(), 4, types));
        if (!reussi(preparation.get(), PGRES_COMMAND_OK))
            return erreurDe(connexion, preparation.get());
        *preparee = true;
    }
    const char *valeurs[4];
    for (int i = 0; i < 4; ++i)
        valeurs[i] = parametres[i].constData();
    const Resultat resultat(PQexecPrepared(connexion, nomLot, 4, valeurs, nullptr, nullptr, 1));
    if (!reussi(resultat.get(), PGRES_TUPLES_OK))
        return erreurDe(connexion, resultat.get());
    *lu = PQntuples(resultat.get()) == 1 && PQnfields(resultat.get()) == 1 && !PQgetisnull(resultat.get(), 0, 0)
          && lireIssuesLot(PQgetvalue(resultat.get(), 0, 0), PQgetlength(resultat.get(), 0, 0), nombre, codes);
    return QSqlError();
}
