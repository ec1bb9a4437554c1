#ifndef POSTGRES_H
#define POSTGRES_H

#include "server/banque/adressepostgres.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QPair>
#include <QString>
#include <QVector>

struct pg_conn;

// What only PostgreSQL needs: its address, its SQLSTATE codes, its statements
// left on a dead server. Its lot function is in lotpostgres.h.

// A connection (not yet open) named nom to the database that adresse names, on
// the first of its hosts that suits its options (target_session_attrs...).
QSqlDatabase basePostgres(const AdressePostgres &adresse, const QString &nom);
// The same settings on a connection that exists (closed), for a new order of its hosts.
void reglerPostgres(QSqlDatabase &base, const AdressePostgres &adresse);
// The address with its host number hote tried first, the others after it in their order.
AdressePostgres hoteEnTete(const AdressePostgres &adresse, int hote);
// The address of host number hote alone.
AdressePostgres hoteSeul(const AdressePostgres &adresse, int hote);
// The address as libpq is to see it, without a name lookup of its own (which
// nothing can bound: glibc waits 10 s for a resolver that never answers):
// each host given by name looked up here, all together, each within delaiMs,
// and written once per address it has, with that address beside it. A name
// not looked up is left out, with its reason in echecs; expiree says that a
// lookup ran out of time. An address that names its own host or hostaddr
// among its options is left as it is.
AdressePostgres adresseResolue(const AdressePostgres &adresse, int delaiMs, QStringList *echecs,
                               bool *expiree = nullptr);
// The numbers of the hosts in the order to try them: those that answered
// last time first, those that ran out of time (muets) after, each group in
// the address's order.
QVector<int> ordreHotes(const QVector<bool> &muets);

// The deadlines of every PostgreSQL connection, as libpq's key and value:
// the connection's own time-out, TCP keepalives and user time-out with the
// server's settings, and the statements' time-out.
QVector<QPair<QString, QString>> optionsDelais();
constexpr int delaiConnexionPostgresS = 3;
constexpr int delaiInstructionPostgresMs = 3000;

// A postgresql:// address with those deadlines added, for libpq itself.
QString adresseAvecDelais(const QString &adresse);

// Why a connection could not be opened, on one line: the hosts tried, the
// names that could not be looked up, then libpq's own words without its hints.
QString echecConnexionPostgres(const AdressePostgres &adresse, const QSqlError &erreur,
                               const QStringList &echecsNoms = {});

// libpq's connection under Qt's driver, for what the driver does not do; null without one.
pg_conn *connexionPostgres(const QSqlDatabase &base);
// The socket of an open connection, -1 without one.
int prisePostgres(const QSqlDatabase &base);

// code: the SQLSTATE.
bool refusDEcriturePostgres(const QString &code);
bool occupeePostgres(const QString &code);
bool connexionPerduePostgres(const QSqlError &erreur, const QSqlDatabase &base);
// A login or a database name that PostgreSQL refuses (SQLSTATE 28000, 28P01,
// 3D000): no restart mends it.
bool refusDefinitifPostgres(const QSqlError &erreur);

// While it lives, Qt's warnings that the statements of a dead PostgreSQL
// connection could not be freed on the server are dropped: there is no
// server to free them on, and one line per statement at each loss is noise.
class SilenceLiberation
{
public:
    SilenceLiberation();
    ~SilenceLiberation();
    SilenceLiberation(const SilenceLiberation &) = delete;
    SilenceLiberation &operator=(const SilenceLiberation &) = delete;
};

#endif
