#include "server/banque/banque.h"
#include "server/banque/sauvegarde.h"
#include "server/banque/schema.h"
#include "server/grappe/grappe.h"
#include "server/journal/journal.h"
#include "server/protocole/requete.h"
#include "server/reseau/descripteurs.h"
#include "server/service/serveur.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <sysexits.h>

namespace {

struct Options
{
    QHostAddress adresse;
    quint16 port = 50885;
    QString base;
    int delaiMs = 30000;
    Serveur::Limites limites;
    int creationsParMinute = creationsParMinuteParDefaut;
    NiveauJournal niveauJournal = NiveauJournal::Info;
};

const char *const aideCodesSortie =
    "Exit status:\n"
    "  0   done\n"
    "  64  wrong arguments or options (EX_USAGE)\n"
    "  65  a wrong account number or amount, an unknown account (EX_DATAERR)\n"
    "  69  the database cannot be opened or reached (EX_UNAVAILABLE)\n"
    "  70  an internal error (EX_SOFTWARE)\n"
    "  71  the server cannot listen on its address and port (EX_OSERR)\n"
    "  73  the backup file exists already or cannot be created (EX_CANTCREAT)\n"
    "  74  the database or the backup cannot be written: a full disk... (EX_IOERR)\n"
    "  75  the database is busy or locked: try again (EX_TEMPFAIL)\n"
    "  78  the database was upgraded by a newer qovi-server (EX_CONFIG)";

// Under systemd's journal, with the priority of an error.
int echouer(const QString &message, int code)
{
    std::fprintf(stderr, "%sqovi-server: %s\n", stderrVersJournald() ? "<3>" : "", qPrintable(message));
    return code;
}

int codeSortie(Banque::Panne panne)
{
    switch (panne) {
    case Banque::Panne::Occupee:
        return EX_TEMPFAIL;
    case Banque::Panne::Disque:
        return EX_IOERR;
    case Banque::Panne::SchemaTropRecent:
        return EX_CONFIG;
    case Banque::Panne::Injoignable:
        break;
    }
    return EX_UNAVAILABLE;
}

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
    return lireNombre(ligne, "max-connections-per-account", 1, INT_MAX, &options->limites.parCompte, erreur)
           && lireNombre(ligne, "max-connections-per-address", 1, INT_MAX, &options->limites.parAdresse, erreur)
           && lireNombre(ligne, "new-accounts-per-minute", 1, 60000, &options->creationsParMinute, erreur);
}

// The default database lives in the user's data directory, private to its owner.
void preparerDossierParDefaut(const QString &base)
{
    const QString dossier = QFileInfo(base).absolutePath();
    if (QFileInfo::exists(dossier))
        return;
    QDir().mkpath(dossier);
    QFile::setPermissions(dossier, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// 0, or the exit code after saying why the database cannot be used.
int ouvrirBase(Banque &banque, const Options &options)
{
    if (options.base == adresseBaseParDefaut())
        preparerDossierParDefaut(options.base);
    if (banque.ouvrir(options.base))
        return 0;
    return echouer(QStringLiteral("cannot use the database: %1").arg(banque.erreur()), codeSortie(banque.panne()));
}

int crediter(const Options &options, const QString &compteSaisi, const QString &montantSaisi)
{
    const QString compte = compteSaisi.toUpper();
    if (!estNumeroCompte(compte))
        return echouer(QStringLiteral("%1 is not an account number (12 hexadecimal digits)").arg(compteSaisi),
                       EX_DATAERR);
    bool nombre = false;
    const qint64 montant = montantSaisi.toLongLong(&nombre);
    if (!nombre || montant < 1 || montant > soldeMax || !montantSaisi.at(0).isDigit())
        return echouer(QStringLiteral("the amount must be a whole number from 1 to %1").arg(soldeMax), EX_DATAERR);

    Banque banque;
    if (const int code = ouvrirBase(banque, options))
        return code;
    qint64 solde = 0;
    switch (banque.crediter(compte, montant, &solde)) {
    case Banque::Issue::Fait:
        // The same line as the server's events, for whoever collects this command's output.
        qInfo().noquote() << QStringLiteral("credit from local account %1 amount %2 balance %3")
                                 .arg(compte)
                                 .arg(montant)
                                 .arg(solde);
        std::printf("credited %lld to %s, balance %lld\n", montant, qPrintable(compte), solde);
        return EX_OK;
    case Banque::Issue::CompteInconnu:
        return echouer(QStringLiteral("no account %1").arg(compte), EX_DATAERR);
    case Banque::Issue::Plafond:
        return echouer(QStringLiteral("the balance of %1 would pass %2, nothing credited").arg(compte).arg(soldeMax),
                       EX_DATAERR);
    default:
        return echouer(QStringLiteral("the credit failed: %1").arg(banque.erreur()), codeSortie(banque.panne()));
    }
}

int listerComptes(const Options &options)
{
    Banque banque;
    if (const int code = ouvrirBase(banque, options))
        return code;
    QVector<Banque::Compte> comptes;
    if (!banque.comptes(&comptes))
        return echouer(QStringLiteral("cannot read the accounts: %1").arg(banque.erreur()), EX_UNAVAILABLE);
    std::printf("%-12s %10s\n", "ACCOUNT", "BALANCE");
    for (const Banque::Compte &compte : qAsConst(comptes))
        std::printf("%-12s %10lld\n", qPrintable(compte.numero), compte.solde);
    return EX_OK;
}

int sauvegarder(const Options &options, const QString &fichier)
{
    QString erreur;
    const QString nom = QStringLiteral("qovi-sauvegarde");
    QString chemin;
    bool postgres = false;
    {
        const QSqlDatabase base = connexionBase(options.base, nom, &erreur);
        postgres = base.driverName() == QLatin1String("QPSQL");
        chemin = base.databaseName();
    }
    QSqlDatabase::removeDatabase(nom);
    if (!erreur.isEmpty())
        return echouer(erreur, EX_USAGE);
    if (postgres)
        return echouer(QStringLiteral("backup copies SQLite databases; for PostgreSQL use pg_dump "
                                      "(pg_dump -Fc -f FILE DATABASE, restored with pg_restore)"),
                       EX_USAGE);
    switch (sauvegarderSqlite(chemin, fichier, &erreur)) {
    case IssueSauvegarde::Faite:
        std::printf("copied %s to %s\n", qPrintable(chemin), qPrintable(fichier));
        return EX_OK;
    case IssueSauvegarde::CibleExistante:
    case IssueSauvegarde::CibleImpossible:
        return echouer(erreur, EX_CANTCREAT);
    case IssueSauvegarde::SourceInjoignable:
        return echouer(erreur, EX_UNAVAILABLE);
    case IssueSauvegarde::SourceOccupee:
        return echouer(erreur, EX_TEMPFAIL);
    case IssueSauvegarde::EcritureImpossible:
        break;
    }
    return echouer(erreur, EX_IOERR);
}

// SIGTERM and SIGINT stop the loop; the connections and the database are
// closed on the way out.
void arreterSurSignal(asio::signal_set &signaux, asio::io_context &contexte)
{
    asio::error_code ignoree;
    signaux.add(SIGTERM, ignoree);
    signaux.add(SIGINT, ignoree);
    signaux.async_wait([&contexte](const asio::error_code &erreur, int) {
        if (erreur)
            return;
        qInfo("stopping");
        contexte.stop();
    });
}

int servir(const Options &options)
{
    // Every connection is a descriptor: take all the system allows.
    relacherLimiteDescripteurs();
    // A client gone while its reply is written is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context contexte(1);
    Journal journal(contexte);
    // Its connections carry its name: the triggers tell the others what it wrote.
    const QString origine = nouvelleOrigine();
    Options membre = options;
    membre.base = adresseAvecOrigine(options.base, origine);
    Banque banque;
    if (const int code = ouvrirBase(banque, membre))
        return code;
    banque.etat().journaliser(true);
    const std::unique_ptr<Grappe> grappe = creerGrappe(contexte, membre.base, origine);
    Serveur serveur(contexte, banque, options.delaiMs, options.limites);
    serveur.limiterCreations(options.creationsParMinute);
    serveur.rejoindre(*grappe);
    asio::signal_set signaux(contexte);
    arreterSurSignal(signaux, contexte);
    if (!serveur.ecouter(options.adresse, options.port)) {
        return echouer(QStringLiteral("cannot listen on %1 port %2: %3")
                           .arg(options.adresse.toString())
                           .arg(options.port)
                           .arg(serveur.erreur()),
                       EX_OSERR);
    }
    const QString adresse = serveur.adresse().protocol() == QAbstractSocket::IPv6Protocol
                                ? QLatin1Char('[') + serveur.adresse().toString() + QLatin1Char(']')
                                : serveur.adresse().toString();
    std::printf("listening on %s:%u\n", qPrintable(adresse), unsigned(serveur.port()));
    std::fflush(stdout);
    try {
        contexte.run();
    } catch (const std::exception &exception) {
        qCritical("stopping on an internal error: %s", exception.what());
        return EX_SOFTWARE;
    }
    return EX_OK;
}

// The command's own arguments, or a message that names what is wrong.
int commander(const Options &options, const QStringList &arguments)
{
    const QString commande = arguments.value(0);
    const int nombre = arguments.size() - 1;
    if (commande == QLatin1String("credit")) {
        if (nombre != 2)
            return echouer(QStringLiteral("credit needs ACCOUNT and AMOUNT (see --help)"), EX_USAGE);
        return crediter(options, arguments[1], arguments[2]);
    }
    if (commande == QLatin1String("accounts")) {
        if (nombre != 0)
            return echouer(QStringLiteral("accounts takes no arguments (see --help)"), EX_USAGE);
        return listerComptes(options);
    }
    if (commande == QLatin1String("backup")) {
        if (nombre != 1)
            return echouer(QStringLiteral("backup needs FILE, the new file for the copy (see --help)"), EX_USAGE);
        return sauvegarder(options, arguments[1]);
    }
    return echouer(QStringLiteral("unknown command \"%1\": the commands are credit, accounts and backup (see --help)")
                       .arg(commande),
                   EX_USAGE);
}

// A negative number given as an amount is a wrong amount, not an unknown
// option: it is kept apart from the options, marked, and given back as it was.
const QString marqueNegatif = QStringLiteral("\x1f");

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qovi-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QOVI_VERSION));

    QCommandLineParser ligne;
    ligne.setApplicationDescription(QStringLiteral(
        "The QoVi$ money-transfer server.\n"
        "Without a command it serves clients. Commands on the same database:\n"
        "  credit ACCOUNT AMOUNT   add AMOUNT to the balance of ACCOUNT\n"
        "  accounts                list the accounts and their balances\n"
        "  backup FILE             copy a SQLite database, even while servers use it, to the\n"
        "                          new FILE (for PostgreSQL, use pg_dump)\n"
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
         QStringLiteral("postgresql://user[:password]@host[:port]/db, sqlite:///path or a file path "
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
        {QStringLiteral("log-level"),
         QStringLiteral("Least important events logged: error, warning, notice or info (the same), debug "
                        "(default info)."),
         QStringLiteral("level"), QStringLiteral("info")},
    });
    ligne.addPositionalArgument(QStringLiteral("command"), QStringLiteral("credit ACCOUNT AMOUNT, accounts or backup FILE."),
                                QStringLiteral("[command]"));
    const QStringList marques = marquerNegatifs(QCoreApplication::arguments());
    if (!ligne.parse(marques)) {
        QString erreur = ligne.errorText();
        if (erreur.endsWith(QLatin1Char('.')))
            erreur.chop(1);
        return echouer(erreur + QStringLiteral(" (see --help)"), EX_USAGE);
    }
    // Well formed: what is left to Qt is --help, --help-all and --version.
    ligne.process(marques);

    Options options;
    QString erreur;
    if (!lireOptions(ligne, &options, &erreur))
        return echouer(erreur, EX_USAGE);
    Journal::installer(options.niveauJournal);

    const QStringList arguments = demarquer(ligne.positionalArguments());
    if (arguments.isEmpty())
        return servir(options);
    return commander(options, arguments);
}
