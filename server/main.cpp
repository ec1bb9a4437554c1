#include "server/banque.h"
#include "server/grappe/grappe.h"
#include "server/journal.h"
#include "server/requete.h"
#include "server/reseau/descripteurs.h"
#include "server/serveur.h"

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
#include <memory>

namespace {

struct Options
{
    QHostAddress adresse;
    quint16 port = 50885;
    QString base;
    int delaiMs = 30000;
    Serveur::Limites limites;
    int creationsParMinute = creationsParMinuteParDefaut;
};

int echouer(const QString &message)
{
    std::fprintf(stderr, "qovi-server: %s\n", qPrintable(message));
    return 1;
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

bool ouvrirBase(Banque &banque, const Options &options)
{
    if (options.base == adresseBaseParDefaut())
        preparerDossierParDefaut(options.base);
    if (banque.ouvrir(options.base))
        return true;
    echouer(QStringLiteral("cannot use the database: %1").arg(banque.erreur()));
    return false;
}

int crediter(const Options &options, const QString &compteSaisi, const QString &montantSaisi)
{
    const QString compte = compteSaisi.toUpper();
    if (!estNumeroCompte(compte))
        return echouer(QStringLiteral("%1 is not an account number (12 hexadecimal digits)").arg(compteSaisi));
    bool nombre = false;
    const qint64 montant = montantSaisi.toLongLong(&nombre);
    if (!nombre || montant < 1 || montant > soldeMax || !montantSaisi.at(0).isDigit())
        return echouer(QStringLiteral("the amount must be a whole number from 1 to %1").arg(soldeMax));

    Banque banque;
    if (!ouvrirBase(banque, options))
        return 1;
    qint64 solde = 0;
    switch (banque.crediter(compte, montant, &solde)) {
    case Banque::Issue::Fait:
        std::printf("credited %lld to %s, balance %lld\n", montant, qPrintable(compte), solde);
        return 0;
    case Banque::Issue::CompteInconnu:
        return echouer(QStringLiteral("no account %1").arg(compte));
    case Banque::Issue::Plafond:
        return echouer(QStringLiteral("the balance of %1 would pass %2, nothing credited").arg(compte).arg(soldeMax));
    default:
        return echouer(QStringLiteral("the credit failed: %1").arg(banque.erreur()));
    }
}

int listerComptes(const Options &options)
{
    Banque banque;
    if (!ouvrirBase(banque, options))
        return 1;
    QVector<Banque::Compte> comptes;
    if (!banque.comptes(&comptes))
        return echouer(QStringLiteral("cannot read the accounts: %1").arg(banque.erreur()));
    std::printf("%-12s %10s\n", "ACCOUNT", "BALANCE");
    for (const Banque::Compte &compte : qAsConst(comptes))
        std::printf("%-12s %10lld\n", qPrintable(compte.numero), compte.solde);
    return 0;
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
    if (!ouvrirBase(banque, membre))
        return 1;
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
                           .arg(serveur.erreur()));
    }
    const QString adresse = serveur.adresse().protocol() == QAbstractSocket::IPv6Protocol
                                ? QLatin1Char('[') + serveur.adresse().toString() + QLatin1Char(']')
                                : serveur.adresse().toString();
    std::printf("listening on %s:%u\n", qPrintable(adresse), unsigned(serveur.port()));
    std::fflush(stdout);
    contexte.run();
    return 0;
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
        "  accounts                list the accounts and their balances"));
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
    });
    ligne.addPositionalArgument(QStringLiteral("command"), QStringLiteral("credit ACCOUNT AMOUNT, or accounts."),
                                QStringLiteral("[command]"));
    ligne.process(application);

    Options options;
    QString erreur;
    if (!lireOptions(ligne, &options, &erreur))
        return echouer(erreur);

    const QStringList arguments = ligne.positionalArguments();
    const QString commande = arguments.value(0);
    if (arguments.isEmpty())
        return servir(options);
    if (commande == QLatin1String("credit") && arguments.size() == 3)
        return crediter(options, arguments[1], arguments[2]);
    if (commande == QLatin1String("accounts") && arguments.size() == 1)
        return listerComptes(options);
    return echouer(QStringLiteral("unknown command \"%1\" (see --help)").arg(arguments.join(QLatin1Char(' '))));
}
