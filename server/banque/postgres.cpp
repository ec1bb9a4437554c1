/*
 * Helpers for the PostgreSQL connection. They turn an AdressePostgres into the connection's host,
 * port and option settings with their timeouts, and look up the host names ahead of time. They
 * reorder or single out hosts and build one readable message from a failed connection. They also
 * reach libpq's PGconn behind Qt's driver and sort SQLSTATE codes into kinds of failure.
 * SilenceLiberation installs a message filter for as long as it lives.
 */
#include "server/banque/postgres.h"

#include "server/banque/adressepostgres.h"
#include "server/reseau/resolution.h"

#include <QRegularExpression>
#include <QSet>
#include <QSqlDriver>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>

namespace {

// The handler that SilenceLiberation replaced, restored when it is destroyed.
QtMessageHandler gestionnairePrecedent = nullptr;

void filtrerLiberation(QtMsgType genre, const QMessageLogContext &contexte, const QString &message)
{
    // Only messages starting with this text are dropped; the others go to the previous handler, or
    // to stderr formatted when there was none.
    if (message.startsWith(QLatin1String("Unable to free statement")))
        return;
    if (gestionnairePrecedent)
        gestionnairePrecedent(genre, contexte, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(genre, contexte, message)));
}

// The names of the address's hosts to look up, each once. A name that ran out
// of time last time (ecartes) is not waited for again while another host may
// answer: it is the probe's to try, last.
QList<QByteArray> nomsAChercher(const AdressePostgres &adresse, QSet<QString> *ecartes)
{
    QList<QByteArray> noms;
    for (const QString &hote : adresse.hotes) {
        const QByteArray nom = hote.toUtf8();
        // A name for which sansResolution holds is skipped, as is a repeated one.
        if (sansResolution(nom) || noms.contains(nom))
            continue;
        noms.append(nom);
        // The name is still added, then marked in ecartes.
        if (nomMuet(nom))
            ecartes->insert(hote);
    }
    // If every host is set aside, none is: there is no other host to wait for. Example: with hosts
    // a and b and only a marked, a is removed; with both marked, both are looked up.
    const bool autreHote = std::any_of(adresse.hotes.cbegin(), adresse.hotes.cend(),
                                       [&](const QString &hote) { return !ecartes->contains(hote); });
    if (!autreHote)
        ecartes->clear();
    for (const QString &ecarte : qAsConst(*ecartes))
        noms.removeAll(ecarte.toUtf8());
    return noms;
}

// Keeps the three lists parallel, so that index i in each belongs to the same host.
void ajouterHote(AdressePostgres *adresse, const QString &hote, quint16 port, const QString &ip)
{
    adresse->hotes.append(hote);
    adresse->ports.append(port);
    adresse->adressesIp.append(ip);
}

} // namespace

QString echecConnexionPostgres(const AdressePostgres &adresse, const QSqlError &erreur, const QStringList &echecsNoms)
{
    QStringList hotes;
    for (int i = 0; i < adresse.hotes.size(); ++i) {
        const QString &hote = adresse.hotes.at(i);
        // An empty host is the local socket, and an IPv6 address is bracketed. Example: ::1 with
        // no port gives "[::1]:5432".
        const QString nom = hote.isEmpty()                     ? QStringLiteral("the local socket")
                            : hote.contains(QLatin1Char(':')) ? QLatin1Char('[') + hote + QLatin1Char(']')
                                                               : hote;
        hotes.append(nom + QLatin1Char(':') + QString::number(adresse.ports.value(i, 5432)));
    }
    // libpq writes a line per host tried, each followed by its hints on indented
    // lines; with one host, the address it repeats is already said.
    const QRegularExpression hoteTente(QStringLiteral(
        "^connection to server (?:at \"[^\"]*\"(?: \\([^)]*\\))?, port \\d+|on socket \"[^\"]*\") failed: "));
    // The failed name lookups come first.
    QStringList raisons = echecsNoms;
    for (const QString &ligne : erreur.databaseText().split(QLatin1Char('\n'))) {
        // Skips blank lines and the indented hint lines.
        if (ligne.trimmed().isEmpty() || ligne.at(0).isSpace())
            continue;
        QString raison = ligne.simplified();
        // The prefix naming the host is removed, since the message's head already names it.
        if (hotes.size() == 1)
            raison.remove(hoteTente);
        raisons.append(raison);
    }
    // Falls back to the error's own text when libpq gave no line.
    if (raisons.isEmpty() && erreur.isValid())
        raisons.append(erreur.text().simplified());
    return QStringLiteral("cannot connect to PostgreSQL at %1: %2")
        .arg(hotes.join(QLatin1String(", ")), raisons.join(QLatin1String("; ")));
}

QSqlDatabase basePostgres(const AdressePostgres &adresse, const QString &nom)
{
    // nom is the Qt connection's name, and reglerPostgres fills in the rest.
    QSqlDatabase base = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), nom);
    reglerPostgres(base, adresse);
    return base;
}

void reglerPostgres(QSqlDatabase &base, const AdressePostgres &adresse)
{
    // libpq reads a comma-separated list of hosts, and of ports when they differ.
    base.setHostName(adresse.hotes.join(QLatin1Char(',')));
    base.setUserName(adresse.utilisateur);
    base.setPassword(adresse.motDePasse);
    base.setDatabaseName(adresse.base);
    QStringList options;
    // Each timeout is written as key='value'.
    for (const auto &delai : optionsDelais())
        options.append(delai.first + QStringLiteral("='") + delai.second + QLatin1Char('\''));
    const QList<quint16> &ports = adresse.ports;
    // Example: ports 5432, 5432 give setPort(5432); ports 5432, 5433 give "port=5432,5433" in the
    // options.
    if (ports.count(ports.value(0)) == ports.size()) {
        base.setPort(ports.value(0));
    } else {
        QStringList liste;
        for (const quint16 port : ports)
            liste.append(QString::number(port));
        options.append(QStringLiteral("port=") + liste.join(QLatin1Char(',')));
    }
    if (!adresse.adressesIp.join(QString()).isEmpty())
        options.append(QStringLiteral("hostaddr=") + adresse.adressesIp.join(QLatin1Char(',')));
    for (const auto &element : adresse.options)
        options.append(element.first + QLatin1Char('=') + element.second);
    base.setConnectOptions(options.join(QLatin1Char(';')));
}

AdressePostgres hoteEnTete(const AdressePostgres &adresse, int hote)
{
    AdressePostgres ordonnee = adresse;
    // An index that is 0 or out of range returns an unchanged copy. Example: hosts a, b, c with
    // hote 2 give c, a, b.
    if (hote <= 0 || hote >= adresse.hotes.size() || hote >= adresse.ports.size())
        return ordonnee;
    ordonnee.hotes.move(hote, 0);
    ordonnee.ports.move(hote, 0);
    // adressesIp may be shorter than the hosts, or empty.
    if (hote < ordonnee.adressesIp.size())
        ordonnee.adressesIp.move(hote, 0);
    return ordonnee;
}

AdressePostgres hoteSeul(const AdressePostgres &adresse, int hote)
{
    AdressePostgres seul = adresse;
    // value() gives an empty host and port 5432 when hote is out of range.
    seul.hotes = QStringList{adresse.hotes.value(hote)};
    seul.ports = QList<quint16>{adresse.ports.value(hote, 5432)};
    // An empty list of IPs stays empty.
    seul.adressesIp = adresse.adressesIp.isEmpty() ? QStringList() : QStringList{adresse.adressesIp.value(hote)};
    return seul;
}

AdressePostgres adresseResolue(const AdressePostgres &adresse, int delaiMs, QStringList *echecs, bool *expiree)
{
    if (expiree)
        *expiree = false;
    // A host or hostaddr set in the options is left as it is, with no lookup.
    for (const auto &option : adresse.options) {
        if (option.first == QLatin1String("host") || option.first == QLatin1String("hostaddr"))
            return adresse;
    }
    QSet<QString> ecartes;
    const QList<QByteArray> noms = nomsAChercher(adresse, &ecartes);
    const QVector<Resolution> resolutions = resoudre(noms, delaiMs);
    AdressePostgres resolue = adresse;
    resolue.hotes.clear();
    resolue.ports.clear();
    resolue.adressesIp.clear();
    // Each host gives one entry per address found, every entry with its name and port.
    for (int hote = 0; hote < adresse.hotes.size(); ++hote) {
        const QString &nom = adresse.hotes.at(hote);
        const quint16 port = adresse.ports.value(hote, 5432);
        const int numero = noms.indexOf(nom.toUtf8());
        // A host set aside is dropped from the result and reported as a failure.
        if (ecartes.contains(nom)) {
            echecs->append(QStringLiteral("the name %1 was not looked up in time last time").arg(nom));
        } else if (numero < 0) {
            // A name that was not looked up is kept without an IP.
            ajouterHote(&resolue, nom, port, QString());
        } else {
            const Resolution &resolution = resolutions.at(numero);
            // A name with no address found adds no entry, only a failure.
            for (const QByteArray &ip : resolution.adresses)
                ajouterHote(&resolue, nom, port, QString::fromLatin1(ip));
            if (resolution.issue != Resolution::Issue::Trouvee)
                echecs->append(QString::fromLocal8Bit(raisonEchecNom(nom.toUtf8(), resolution, delaiMs)));
            if (expiree && resolution.issue == Resolution::Issue::Expiree)
                *expiree = true;
        }
    }
    return resolue;
}

QVector<int> ordreHotes(const QVector<bool> &muets)
{
    QVector<int> ordre;
    // Silent hosts go last, each group in its given order. Example: {true, false, true} gives {1,
    // 0, 2}.
    for (const bool muet : {false, true}) {
        for (int hote = 0; hote < muets.size(); ++hote) {
            if (muets.at(hote) == muet)
                ordre.append(hote);
        }
    }
    return ordre;
}

QVector<QPair<QString, QString>> optionsDelais()
{
    // connect_timeout is in seconds, tcp_user_timeout in milliseconds.
    return {
        {QStringLiteral("connect_timeout"), QString::number(delaiConnexionPostgresS)},
        // A peer gone silent (a cut network, a machine lost) is found out
        // within seconds instead of TCP's two hours, whatever the system says.
        {QStringLiteral("keepalives"), QStringLiteral("1")},
        {QStringLiteral("keepalives_idle"), QStringLiteral("5")},
        {QStringLiteral("keepalives_interval"), QStringLiteral("2")},
        {QStringLiteral("keepalives_count"), QStringLiteral("3")},
        {QStringLiteral("tcp_user_timeout"), QStringLiteral("9000")},
        // A statement that the server runs (or waits for a lock) this long is
        // cancelled there; a server that runs nothing at all is the watchdog's.
        {QStringLiteral("options"), QStringLiteral("-c statement_timeout=%1").arg(delaiInstructionPostgresMs)},
    };
}

QString adresseAvecDelais(const QString &adresse)
{
    QString avecDelais = adresse;
    QChar separateur = adresse.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    for (const auto &delai : optionsDelais()) {
        // The address's own settings win, as they do on the bank's connection.
        const QString cle = delai.first + QLatin1Char('=');
        // A key already in the address is left to the address.
        if (adresse.contains(QLatin1Char('?') + cle) || adresse.contains(QLatin1Char('&') + cle))
            continue;
        // Percent-encoded, since the options value holds a space and an '='.
        avecDelais += separateur + delai.first + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(delai.second));
        separateur = QLatin1Char('&');
    }
    return avecDelais;
}

pg_conn *connexionPostgres(const QSqlDatabase &base)
{
    // nullptr unless the driver's handle is libpq's PGconn*, as with SQLite or an invalid base.
    if (!base.isValid() || !base.driver())
        return nullptr;
    const QVariant poignee = base.driver()->handle();
    if (!poignee.isValid() || qstrcmp(poignee.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(poignee.constData());
}

int prisePostgres(const QSqlDatabase &base)
{
    PGconn *connexion = connexionPostgres(base);
    // -1 when there is no libpq connection.
    return connexion ? PQsocket(connexion) : -1;
}

bool refusDEcriturePostgres(const QString &code)
{
    // insufficient_resources (disk_full...), read_only_sql_transaction, io_error
    return code.startsWith(QLatin1String("53")) || code == QLatin1String("25006") || code == QLatin1String("58030");
}

bool occupeePostgres(const QString &code)
{
    // too_many_connections, cannot_connect_now, lock_not_available, deadlock_detected
    return code == QLatin1String("53300") || code == QLatin1String("57P03") || code == QLatin1String("55P03")
           || code == QLatin1String("40P01");
}

bool connexionPerduePostgres(const QSqlError &erreur, const QSqlDatabase &base)
{
    const QString code = erreur.nativeErrorCode();
    // A closed base, or an error without SQLSTATE (from the client library), counts as a lost
    // connection.
    if (!base.isOpen() || code.isEmpty())
        return true;
    // connection_exception; admin_shutdown, crash_shutdown, cannot_connect_now
    return code.startsWith(QLatin1String("08")) || code == QLatin1String("57P01") || code == QLatin1String("57P02")
           || code == QLatin1String("57P03");
}

bool refusDefinitifPostgres(const QSqlError &erreur)
{
    const QString code = erreur.nativeErrorCode();
    // 28000 invalid_authorization_specification, 28P01 invalid_password, 3D000
    // invalid_catalog_name.
    if (code == QLatin1String("28000") || code == QLatin1String("28P01") || code == QLatin1String("3D000"))
        return true;
    // libpq keeps no SQLSTATE for a connection refused at its start: the
    // server's words (in English, its default) say why. "authentication
    // failed for user" ends every method's refusal (password, peer, ident,
    // cert...); a server that speaks another language is taken as unreachable.
    static const QRegularExpression refus(QStringLiteral(
        "authentication failed for user|no pg_hba\\.conf entry|(role|database) \"[^\"]*\" does not exist|"
        "no password supplied"));
    return erreur.databaseText().contains(refus);
}

SilenceLiberation::SilenceLiberation()
{
    // Keeps the handler it replaces, so that the destructor can put it back.
    gestionnairePrecedent = qInstallMessageHandler(filtrerLiberation);
}

SilenceLiberation::~SilenceLiberation()
{
    qInstallMessageHandler(gestionnairePrecedent);
    gestionnairePrecedent = nullptr;
}
