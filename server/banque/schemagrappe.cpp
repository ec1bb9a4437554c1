#include "server/banque/schemagrappe.h"

#include <QSqlQuery>
#include <QVariant>

namespace {

// The payload is read by lireAvis (server/grappe/avis.h). The id keeps two
// equal movements of one transaction apart: PostgreSQL merges equal payloads.
// The origin is the writer's application name: a server skips what it wrote.
// Nothing is sent when no other server is written in `servers` (a server alone
// on its database): each notice wakes every listener, which costs a lone
// server 40 % of its transfers. A server writes itself there right after its
// LISTEN, before it takes clients, and again after each reconnection.
const char *const instructionsPostgres[] = {
    "CREATE TABLE IF NOT EXISTS servers ("
    " id TEXT PRIMARY KEY,"
    " started_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
    " heartbeat TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE TABLE IF NOT EXISTS presence ("
    " server TEXT NOT NULL REFERENCES servers (id) ON DELETE CASCADE,"
    " account TEXT NOT NULL,"
    " PRIMARY KEY (account, server))",
    "CREATE INDEX IF NOT EXISTS presence_server ON presence (server)",
    "CREATE OR REPLACE FUNCTION qovi_notify_transfer() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    " IF EXISTS (SELECT 1 FROM servers WHERE id <> current_setting('application_name')) THEN"
    " PERFORM pg_notify('qovi_money', 't:' || NEW.id || ':' || NEW.recipient || ':' || NEW.amount || ':'"
    " || NEW.sender || ':' || current_setting('application_name'));"
    " END IF;"
    " RETURN NULL;"
    " END $$",
    "CREATE OR REPLACE FUNCTION qovi_notify_credit() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    " IF EXISTS (SELECT 1 FROM servers WHERE id <> current_setting('application_name')) THEN"
    " PERFORM pg_notify('qovi_money', 'c:' || NEW.id || ':' || NEW.account || ':' || NEW.amount || '::'"
    " || current_setting('application_name'));"
    " END IF;"
    " RETURN NULL;"
    " END $$",
    "DROP TRIGGER IF EXISTS transfers_notify ON transfers",
    "CREATE TRIGGER transfers_notify AFTER INSERT ON transfers FOR EACH ROW EXECUTE FUNCTION qovi_notify_transfer()",
    "DROP TRIGGER IF EXISTS credits_notify ON credits",
    "CREATE TRIGGER credits_notify AFTER INSERT ON credits FOR EACH ROW EXECUTE FUNCTION qovi_notify_credit()",
};

// One trigger call per statement instead of one per row: a lot inserts all
// its transfers at once, and the row trigger's call and its look at
// `servers` took a fifth of the lot's time. The notices are the same, in the
// rows' order.
const char *const avisParInstruction[] = {
    "CREATE OR REPLACE FUNCTION qovi_notify_transfers() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE n RECORD;"
    " BEGIN"
    " IF EXISTS (SELECT 1 FROM servers WHERE id <> current_setting('application_name')) THEN"
    " FOR n IN SELECT id, recipient, amount, sender FROM new_transfers ORDER BY id LOOP"
    " PERFORM pg_notify('qovi_money', 't:' || n.id || ':' || n.recipient || ':' || n.amount || ':'"
    " || n.sender || ':' || current_setting('application_name'));"
    " END LOOP;"
    " END IF;"
    " RETURN NULL;"
    " END $$",
    "DROP TRIGGER IF EXISTS transfers_notify ON transfers",
    "CREATE TRIGGER transfers_notify AFTER INSERT ON transfers REFERENCING NEW TABLE AS new_transfers"
    " FOR EACH STATEMENT EXECUTE FUNCTION qovi_notify_transfers()",
    "DROP FUNCTION IF EXISTS qovi_notify_transfer()",
};

// A notice only where it is needed: to each other server where the
// recipient is connected, on that server's own channel, and none when it is
// connected nowhere else (most transfers, and every one of a lone server),
// so that the notifying commits, which PostgreSQL serialises, are only
// those that someone hears. The servers of the previous release write no
// channel and listen on the shared one. An arrival locks the account's row
// before it writes its presence and reads the balance: a lot that moves the
// account's money either commits before (and is in that balance) or sees the
// presence (and notifies it), and every id it writes is above the ones the
// arrival read, since it took the lock after.
const char *const avisCibles[] = {
    "ALTER TABLE servers ADD COLUMN IF NOT EXISTS channel TEXT",
    "CREATE OR REPLACE FUNCTION qovi_notify_transfers() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE n RECORD;"
    " BEGIN"
    " FOR n IN SELECT t.id, t.recipient, t.amount, t.sender, COALESCE(s.channel, 'qovi_money') AS channel"
    " FROM new_transfers AS t JOIN presence AS p ON p.account = t.recipient JOIN servers AS s ON s.id = p.server"
    " WHERE p.server <> current_setting('application_name') ORDER BY t.id LOOP"
    " PERFORM pg_notify(n.channel, 't:' || n.id || ':' || n.recipient || ':' || n.amount || ':'"
    " || n.sender || ':' || current_setting('application_name'));"
    " END LOOP;"
    " RETURN NULL;"
    " END $$",
    "CREATE OR REPLACE FUNCTION qovi_notify_credit() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE n RECORD;"
    " BEGIN"
    " FOR n IN SELECT DISTINCT COALESCE(s.channel, 'qovi_money') AS channel"
    " FROM presence AS p JOIN servers AS s ON s.id = p.server"
    " WHERE p.account = NEW.account AND p.server <> current_setting('application_name') LOOP"
    " PERFORM pg_notify(n.channel, 'c:' || NEW.id || ':' || NEW.account || ':' || NEW.amount || '::'"
    " || current_setting('application_name'));"
    " END LOOP;"
    " RETURN NULL;"
    " END $$",
    "CREATE OR REPLACE FUNCTION qovi_arrive(arriving_server TEXT, arriving_account TEXT)"
    " RETURNS TABLE (held_balance BIGINT, last_transfer BIGINT, last_credit BIGINT) LANGUAGE plpgsql AS $$"
    " BEGIN"
    " PERFORM 1 FROM accounts WHERE account = arriving_account FOR SHARE;"
    " INSERT INTO presence (server, account) VALUES (arriving_server, arriving_account) ON CONFLICT DO NOTHING;"
    " RETURN QUERY SELECT a.balance, (SELECT COALESCE(MAX(t.id), 0) FROM transfers AS t),"
    " (SELECT COALESCE(MAX(c.id), 0) FROM credits AS c) FROM accounts AS a WHERE a.account = arriving_account;"
    " END $$",
};

} // namespace

QStringList instructionsAvisCibles(bool postgres)
{
    QStringList liste;
    if (!postgres)
        return liste;
    for (const char *instruction : avisCibles)
        liste.append(QString::fromLatin1(instruction));
    return liste;
}

QStringList instructionsAvisParInstruction(bool postgres)
{
    QStringList liste;
    if (!postgres)
        return liste;
    for (const char *instruction : avisParInstruction)
        liste.append(QString::fromLatin1(instruction));
    return liste;
}

QStringList instructionsGrappe(bool postgres)
{
    QStringList liste;
    if (!postgres)
        return liste;
    for (const char *instruction : instructionsPostgres)
        liste.append(QString::fromLatin1(instruction));
    return liste;
}

bool grappePresente(QSqlDatabase &base, bool postgres)
{
    if (!postgres)
        return true;
    QSqlQuery requete(base);
    const bool present = requete.exec(QStringLiteral(
                             "SELECT to_regclass('servers') IS NOT NULL AND to_regclass('presence') IS NOT NULL"
                             " AND (SELECT COUNT(*) FROM pg_trigger"
                             " WHERE tgname IN ('transfers_notify', 'credits_notify') AND NOT tgisinternal) = 2"))
                         && requete.next() && requete.value(0).toBool();
    requete.finish();
    return present;
}
