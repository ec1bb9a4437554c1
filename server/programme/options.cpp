#include "server/programme/options.h"

#include "server/banque/adressebase.h"
#include "server/programme/sortie.h"

#include <QCommandLineParser>

#include <climits>

namespace {

// A whole-number option from minimum to maximum (no upper bound when INT_MAX),
// or a message that names it.
bool lireNombre(const QCommandLineParser &ligne, const char *nom, int minimum, int maximum, int *valeur,
                QString *erreur)
{
    bool nombre = false;
    const int lu = ligne.value(QLatin1String(nom)).toInt(&nombre);
    if (nombre && lu >= minimum && lu <= maximum) {
        *valeur = lu;
        return true;
    }
    *erreur = QStringLiteral("--%1 needs a number from %2").arg(QLatin1String(nom)).arg(minimum);
    if (maximum < INT_MAX)
        *erreur += QStringLiteral(" to %1").arg(maximum);
    return false;
}

const QString marqueNegatif = QStringLiteral("\x1f");

bool lireAdresse(const QString &texte, QHostAddress *adresse)
{
    if (texte == QLatin1String("localhost")) {
        *adresse = QHostAddress::LocalHost;
        return true;
    }
    return adresse->setAddress(texte);
}

bool lireSurveillance(const QCommandLineParser &ligne, Options *options, QString *erreur)
{
    const QString adresse = ligne.value(QStringLiteral("monitor-address"));
    if (!lireAdresse(adresse, &options->adresseSurveillance)) {
        *erreur = QStringLiteral("--monitor-address needs an IP address, not %1").arg(adresse);
        return false;
    }
    options->surveiller = ligne.isSet(QStringLiteral("monitor-port"));
    int port = 0;
    if (options->surveiller && !lireNombre(ligne, "monitor-port", 0, 65535, &port, erreur))
        return false;
    options->portSurveillance = quint16(port);
    return true;
}

} // namespace

void declarerOptions(QCommandLineParser &ligne)
{
    ligne.setApplicationDescription(QStringLiteral(
        "The QoVi$ money-transfer server.\n"
        "Without a command it serves clients. Commands on the same database:\n"
        "  credit ACCOUNT AMOUNT   add AMOUNT to the balance of ACCOUNT\n"
        "  accounts                list the accounts and their balances\n"
        "  backup FILE             copy a SQLite database, even while servers use it, to the\n"
        "                          new FILE (for PostgreSQL, use pg_dump)\n"
        "  check                   check the books, even while servers use the database: every\n"
        "                          balance is its credits plus what it received less what it\n"
        "                          sent, none is negative, every transfer names existing accounts\n"
        "The PostgreSQL password may come from PGPASSWORD or ~/.pgpass instead of the URL.\n\n")
        + QLatin1String(aideCodesSortie));
    ligne.addHelpOption();
    ligne.addVersionOption();
    ligne.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("TCP port; 0 picks a free one (default 50885)."), QStringLiteral("n"),
         QStringLiteral("50885")},
        {QStringLiteral("database"),
         QStringLiteral("postgresql://user[:password]@host[:port][,host[:port]...]/db[?options], "
                        "sqlite:///path or a file path "
                        "(default %1).")
             .arg(adresseBaseParDefaut()),
         QStringLiteral("url")},
        {QStringLiteral("idle-timeout"),
         QStringLiteral("Seconds a client may take to send its credentials or to finish a request (default 30)."),
         QStringLiteral("seconds"), QStringLiteral("30")},
        {QStringLiteral("max-connections-per-account"),
         QStringLiteral("Connections one account may have open at once (default 64)."), QStringLiteral("n"),
         QStringLiteral("64")},
        {QStringLiteral("max-connections-per-address"),
         QStringLiteral("Connections one IP address may have open at once (default 256)."), QStringLiteral("n"),
         QStringLiteral("256")},
        {QStringLiteral("new-accounts-per-minute"),
         QStringLiteral("New accounts one client address may create per minute (default %1).")
             .arg(creationsParMinuteParDefaut),
         QStringLiteral("n"), QString::number(creationsParMinuteParDefaut)},
        {QStringLiteral("proxy-from"),
         QStringLiteral("Comma-separated addresses and networks (such as 127.0.0.1,10.0.0.0/8) of proxies "
                        "trusted to send a PROXY protocol header (v1 or v2) before each client: its "
                        "address then counts for every limit and log line. Their connections without "
                        "a valid header are closed; other peers are never read for one (default none)."),
         QStringLiteral("list")},
        {QStringLiteral("monitor-port"),
         QStringLiteral("TCP port of the HTTP endpoint for operators: GET /health answers 200 while the server "
                        "can serve (its database answers, it accepts clients) and 503 otherwise, GET /metrics "
                        "gives Prometheus metrics; 0 picks a free one (default: no endpoint)."),
         QStringLiteral("n")},
        {QStringLiteral("monitor-address"),
         QStringLiteral("Address of the endpoint for operators (default 127.0.0.1): its metrics are for them "
                        "alone."),
         QStringLiteral("address"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("log-level"),
         QStringLiteral("Least important events logged: error, warning, notice or info (the same), debug "
                        "(default info)."),
         QStringLiteral("level"), QStringLiteral("info")},
    });
    ligne.addPositionalArgument(QStringLiteral("command"), QStringLiteral("credit ACCOUNT AMOUNT, accounts, backup FILE or check."),
                                QStringLiteral("[command]"));
}

bool lireOptions(const QCommandLineParser &ligne, Options *options, QString *erreur)
{
    const QString adresse = ligne.value(QStringLiteral("listen"));
    if (adresse == QLatin1String("localhost"))
        options->adresse = QHostAddress::LocalHost;
    else if (!options->adresse.setAddress(adresse)) {
        *erreur = QStringLiteral("--listen needs an IP address, not %1").arg(adresse);
        return false;
    }
    int port = 0;
    if (!lireNombre(ligne, "port", 0, 65535, &port, erreur))
        return false;
    options->port = quint16(port);
    bool nombre = false;
    const int secondes = ligne.value(QStringLiteral("idle-timeout")).toInt(&nombre);
    if (!nombre || secondes < 1 || secondes > 86400) {
        *erreur = QStringLiteral("--idle-timeout needs a number of seconds from 1 to 86400");
        return false;
    }
    options->delaiMs = secondes * 1000;
    options->base = ligne.isSet(QStringLiteral("database")) ? ligne.value(QStringLiteral("database"))
                                                            : adresseBaseParDefaut();
    const QString niveau = ligne.value(QStringLiteral("log-level"));
    if (!lireNiveauJournal(niveau, &options->niveauJournal)) {
        *erreur = QStringLiteral("--log-level needs error, warning, notice, info or debug, not %1").arg(niveau);
        return false;
    }
    if (ligne.isSet(QStringLiteral("proxy-from"))
        && !lireProxysDeConfiance(ligne.value(QStringLiteral("proxy-from")), &options->proxys, erreur)) {
        *erreur = QStringLiteral("--proxy-from: ") + *erreur;
        return false;
    }
    if (!lireSurveillance(ligne, options, erreur))
        return false;
    return lireNombre(ligne, "max-connections-per-account", 1, INT_MAX, &options->limites.parCompte, erreur)
           && lireNombre(ligne, "max-connections-per-address", 1, INT_MAX, &options->limites.parAdresse, erreur)
           && lireNombre(ligne, "new-accounts-per-minute", 1, 60000, &options->creationsParMinute, erreur);
}

QStringList marquerNegatifs(const QStringList &arguments)
{
    QStringList marques;
    for (const QString &argument : arguments) {
        const bool negatif = argument.size() > 1 && argument.at(0) == QLatin1Char('-') && argument.at(1).isDigit();
        marques.append(negatif && !marques.isEmpty() ? marqueNegatif + argument : argument);
    }
    return marques;
}

QStringList demarquer(QStringList arguments)
{
    for (QString &argument : arguments) {
        if (argument.startsWith(marqueNegatif))
            argument.remove(0, marqueNegatif.size());
    }
    return arguments;
}
