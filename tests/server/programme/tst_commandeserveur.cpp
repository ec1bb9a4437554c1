// The server program's command line: what it refuses, and where it keeps its
// data when told nothing.

#include "clientprotocole.h"
#include "serveurdetest.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

// Reads a file under the source tree named by QOVI_SOURCE_DIR and gives an empty string when it
// cannot be opened. An empty README or man page then yields no exit codes, so the key comparisons
// in codesSortieDocumentes fail rather than pass on nothing.
QString fichierSource(const QString &chemin)
{
    QFile fichier(qEnvironmentVariable("QOVI_SOURCE_DIR") + QLatin1Char('/') + chemin);
    return fichier.open(QIODevice::ReadOnly) ? QString::fromUtf8(fichier.readAll()) : QString();
}

// A failure is told in one line; a server that was starting logged the start
// line (at info, outside systemd's journal with the time first) before it.
QString ligneDErreur(const QString &erreurs)
{
    // SkipEmptyParts drops the empty piece after the final newline, so "qovi-server: x\n" counts
    // as one line and not two.
    const QStringList lignes = erreurs.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The start line is recognised by its " info starting qovi-server " fragment, not by its
    // position. For example, "… info starting qovi-server V on database D\nqovi-server: cannot …"
    // returns only the second line.
    if (lignes.size() == 2 && lignes.first().contains(QLatin1String(" info starting qovi-server ")))
        return lignes.last();
    // Any other shape comes back tagged and whole, so the callers' startsWith("qovi-server: ")
    // checks fail and their messages show the full error output.
    return lignes.size() == 1 ? lignes.first() : QStringLiteral("(not one line) ") + erreurs;
}

// As lancerCommande, as the user uid (and its group of the same number).
ResultatCommande lancerCommandeComme(const QStringList &arguments, uid_t uid)
{
    // The group passed is the uid's own number, so 65534 runs as 65534:65534, the nobody of the
    // refus rows.
    ProcessusLie processus;
    processus.executerComme(uid, gid_t(uid));
    processus.start(qEnvironmentVariable("QOVI_SERVER"), arguments);
    ResultatCommande resultat;
    // After 60 s without exit, the result is returned as constructed, with nothing read from the
    // process.
    if (!processus.waitForFinished(60000))
        return resultat;
    // A crash or a kill reports -1, which no row's expected code (all between 64 and 78) can
    // match.
    resultat.code = processus.exitStatus() == QProcess::NormalExit ? processus.exitCode() : -1;
    resultat.sortie = QString::fromLocal8Bit(processus.readAllStandardOutput());
    resultat.erreurs = QString::fromLocal8Bit(processus.readAllStandardError());
    return resultat;
}

QString versionDuServeur()
{
    // Keeps everything after the first space of the trimmed --version output. For example,
    // "qovi-server V" gives "V". ligneDeDemarrage compares this against the start line.
    return lancerCommande({QStringLiteral("--version")}).sortie.trimmed().section(QLatin1Char(' '), 1);
}

} // namespace

// Qt test class whose slots QTest runs in declaration order. Each slot with a _data partner runs
// once per row that the partner adds, and reads the row with QFETCH under the column names the
// partner declared.
class TestCommandeServeur : public QObject
{
    Q_OBJECT

private slots:
    void refus_data();
    void refus();
    void baseVerrouillee();
    void piloteManquant_data();
    void piloteManquant();
    void portOccupe_data();
    void portOccupe();
    void baseParDefaut();
    void baseDansEtatSystemd();
    void motDePassePostgres();
    void refusPostgres_data();
    void refusPostgres();
    void ligneDeDemarrage_data();
    void ligneDeDemarrage();
    void sauvegardePendantVirements();
    void codesSortieDocumentes();
};

// Builds one row per refusal: the arguments, the expected exit code, and a fragment the one error
// line must contain. A QVERIFY that fails here aborts the data function, so no row runs.
void TestCommandeServeur::refus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // A database path inside a regular file is unusable, even for root.
    static QTemporaryDir dossier;
    // An empty regular file. Any path beneath it fails with "Not a directory", which holds even
    // for root, and "backup over a file" reuses it as a target that already exists.
    const QString fichier = dossier.filePath(QStringLiteral("plain-file"));
    QFile(fichier).open(QIODevice::WriteOnly);
    const QString base = dossier.filePath(QStringLiteral("server.sqlite"));
    // Creates a real database through the program itself, so the command rows on surBase get past
    // opening it and reach their own argument checks. A failure here leaves those rows
    // meaningless, hence the QVERIFY.
    QVERIFY(lancerCommande({QStringLiteral("--database"), base, QStringLiteral("accounts")}).code == 0);
    const QStringList surBase{QStringLiteral("--database"), base};
    const QString credit = QStringLiteral("credit");
    const QString compte = QStringLiteral("0123456789AB");

    // A loopback port that nothing listens on.
    QTcpServer libre;
    // Port 0 lets the system choose a free loopback port. Only its number is kept after close, so
    // the PostgreSQL rows aim at a port expected to refuse connections.
    libre.listen(QHostAddress::LocalHost, 0);
    const quint16 portFerme = libre.serverPort();
    libre.close();

    // Shared by every bad-amount row. 2147483647 is the largest 32-bit signed int, and the "too
    // much" row tries one past it, 2147483648.
    const QString montant = QStringLiteral("the amount must be a whole number from 1 to 2147483647");
    // Messages are fragments matched with contains, so rows like "--idle-timeout needs" pin only
    // the start of a longer text.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 64
                                    << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("abc")} << 64
                                       << QStringLiteral("--port needs a number from 0 to 65535");
    QTest::newRow("port too big") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")} << 64
                                  << QStringLiteral("--port needs a number from 0 to 65535");
    QTest::newRow("port negative") << QStringList{QStringLiteral("--port"), QStringLiteral("-1")} << 64
                                   << QStringLiteral("--port needs a number from 0 to 65535");
    QTest::newRow("listen on a name") << QStringList{QStringLiteral("--listen"), QStringLiteral("nowhere")} << 64
                                      << QStringLiteral("--listen needs an IP address");
    QTest::newRow("idle time-out 0") << QStringList{QStringLiteral("--idle-timeout"), QStringLiteral("0")} << 64
                                     << QStringLiteral("--idle-timeout needs");
    QTest::newRow("new accounts per minute 0")
        << QStringList{QStringLiteral("--new-accounts-per-minute"), QStringLiteral("0")} << 64
        << QStringLiteral("--new-accounts-per-minute needs");
    // surBase comes first so the database is known before the command. The "options after" row
    // below puts it last and expects the same refusal.
    QTest::newRow("unknown command") << surBase + QStringList{QStringLiteral("frobnicate")} << 64
                                     << QStringLiteral("unknown command \"frobnicate\": the commands are");
    QTest::newRow("credit alone") << surBase + QStringList{credit} << 64
                                  << QStringLiteral("credit needs ACCOUNT and AMOUNT");
    QTest::newRow("credit without amount") << surBase + QStringList{credit, compte} << 64
                                           << QStringLiteral("credit needs ACCOUNT and AMOUNT");
    QTest::newRow("credit with one more") << surBase + QStringList{credit, compte, QStringLiteral("5"), QStringLiteral("6")}
                                          << 64 << QStringLiteral("credit needs ACCOUNT and AMOUNT");
    QTest::newRow("accounts with an argument") << surBase + QStringList{QStringLiteral("accounts"), compte} << 64
                                               << QStringLiteral("accounts takes no arguments");
    QTest::newRow("backup without file") << surBase + QStringList{QStringLiteral("backup")} << 64
                                         << QStringLiteral("backup needs FILE");
    QTest::newRow("check with an argument") << surBase + QStringList{QStringLiteral("check"), compte} << 64
                                            << QStringLiteral("check takes no arguments");
    // Leading '-' in "-5" is not taken for an option: the amount check, not the option parser,
    // must reject it, as both this row and the next expect.
    QTest::newRow("credit negative") << surBase + QStringList{credit, compte, QStringLiteral("-5")} << 65 << montant;
    QTest::newRow("credit negative, options after")
        << QStringList{credit, compte, QStringLiteral("-5")} + surBase << 65 << montant;
    QTest::newRow("credit zero") << surBase + QStringList{credit, compte, QStringLiteral("0")} << 65 << montant;
    QTest::newRow("credit too much") << surBase + QStringList{credit, compte, QStringLiteral("2147483648")} << 65
                                     << montant;
    QTest::newRow("credit not a number") << surBase + QStringList{credit, compte, QStringLiteral("ten")} << 65
                                         << montant;
    // A leading '+' is refused although it denotes a valid number, so only bare digits pass.
    QTest::newRow("credit with a sign") << surBase + QStringList{credit, compte, QStringLiteral("+5")} << 65 << montant;
    QTest::newRow("credit bad account") << surBase + QStringList{credit, QStringLiteral("xyz"), QStringLiteral("5")}
                                        << 65 << QStringLiteral("xyz is not an account number");
    // The account number is well formed but the database made at the top holds no accounts, so the
    // lookup, not the format check, refuses it.
    QTest::newRow("credit unknown account") << surBase + QStringList{credit, compte, QStringLiteral("5")} << 65
                                            << QStringLiteral("no account 0123456789AB");
    // Each says which path, and why SQLite could not open it; no restart would mend it.
    QTest::newRow("database under a file")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                       fichier + QStringLiteral("/server.sqlite")}
        << 78 << QStringLiteral("cannot create %1/server.sqlite: Not a directory").arg(fichier);
    // Passing the temporary folder itself as the database path.
    QTest::newRow("database is a folder")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), dossier.path()}
        << 78 << QStringLiteral("cannot use the database: %1 is a folder, not a database file").arg(dossier.path());
    // Twenty copies of one sentence make a text file with some size, so the refusal comes from the
    // content not being a SQLite database rather than from an empty file.
    const QString texte = dossier.filePath(QStringLiteral("notes.txt"));
    QFile notes(texte);
    notes.open(QIODevice::WriteOnly);
    notes.write(QByteArray("Accounts to open on Monday, and the amounts to credit them with.\n").repeated(20));
    notes.close();
    QTest::newRow("database is a text file")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), texte}
        << 78 << QStringLiteral("cannot use the database: %1 is not a SQLite database").arg(texte);
    // The "missing" folder is never created, and the row expects the server not to create it
    // either.
    const QString sansDossier = dossier.filePath(QStringLiteral("missing/server.sqlite"));
    QTest::newRow("database in a missing folder")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), sansDossier}
        << 78
        << QStringLiteral("cannot create %1: its folder %2 does not exist").arg(sansDossier, dossier.filePath(QStringLiteral("missing")));
    // A folder that its owner, and everyone, may read but not write; the
    // server runs as nobody when the test runs as root, who writes anywhere.
    const QString ferme = dossier.filePath(QStringLiteral("closed"));
    // Once this folder is closed, nobody can list and enter it but not create files, so creating
    // the database inside it fails with "Permission denied".
    QDir().mkdir(ferme);
    const QFile::Permissions lecture = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                       | QFile::ReadOther | QFile::ExeOther;
    // The temporary folder is opened for reading and traversal by everyone, since nobody must walk
    // through it to reach "closed". Its owner keeps write so later rows can still create files
    // here.
    QFile::setPermissions(dossier.path(), lecture | QFile::WriteOwner);
    QFile::setPermissions(ferme, lecture);
    // The tag starts with "unwritable", which makes refus run this row as nobody when the test
    // runs as root.
    QTest::newRow("unwritable: database in a closed folder")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                       ferme + QStringLiteral("/server.sqlite")}
        << 78 << QStringLiteral("cannot create %1/server.sqlite: Permission denied").arg(ferme);
    // A database put (restored) in a folder where its log cannot be made.
    const QString fermeDepuis = dossier.filePath(QStringLiteral("closed-since"));
    QDir().mkdir(fermeDepuis);
    const QString restauree = fermeDepuis + QStringLiteral("/server.sqlite");
    // The copy is made while its folder is still writable, so the database file itself exists and
    // is valid before the folder is closed.
    QVERIFY(lancerCommande({QStringLiteral("--database"), base, QStringLiteral("backup"), restauree}).code == 0);
    // Under root, the copy is handed to nobody so nobody can open the file itself. The only
    // failure left is the -wal file that cannot be created beside it.
    if (::geteuid() == 0)
        QVERIFY(::chown(QFile::encodeName(restauree).constData(), 65534, 65534) == 0);
    // Closed after the copy is made, so the row checks a database that was once usable in a folder
    // that no longer is.
    QFile::setPermissions(fermeDepuis, lecture);
    QTest::newRow("unwritable: a database in a folder closed since")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), restauree} << 78
        << QStringLiteral("cannot use the database: cannot create %1-wal: its folder %2 is not writable by this user")
               .arg(restauree, fermeDepuis);
    // Any scheme other than those the server handles is refused before any connection is tried.
    QTest::newRow("database scheme unknown")
        << QStringList{QStringLiteral("--database"), QStringLiteral("mysql://qovi@127.0.0.1/qovi"),
                       QStringLiteral("accounts")}
        << 78 << QStringLiteral("unsupported database address scheme mysql");
    // The check never creates what it is to check.
    const QString absente = dossier.filePath(QStringLiteral("absent.sqlite"));
    // The path is never created. The row expects the check to report it missing instead of making
    // an empty database there.
    QTest::newRow("check of a missing database")
        << QStringList{QStringLiteral("--database"), absente, QStringLiteral("check")} << 78
        << QStringLiteral("cannot check the database: no database at %1").arg(absente);
    QTest::newRow("check of a folder")
        << QStringList{QStringLiteral("--database"), dossier.path(), QStringLiteral("check")} << 78
        << QStringLiteral("cannot check the database: %1 is a folder, not a database file").arg(dossier.path());
    QTest::newRow("check of a text file")
        << QStringList{QStringLiteral("--database"), texte, QStringLiteral("check")} << 78
        << QStringLiteral("cannot check the database: %1 is not a SQLite database").arg(texte);
    // Nothing listens on portFerme, so libpq reports "Connection refused".
    QTest::newRow("PostgreSQL not there")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                       QStringLiteral("postgresql://qovi@127.0.0.1:%1/qovi").arg(portFerme)}
        << 69 << QStringLiteral("cannot use the database: cannot connect to PostgreSQL at 127.0.0.1:%1: Connection refused")
                     .arg(portFerme);
    // One reason per host, libpq's hints left out.
    QTest::newRow("PostgreSQL hosts not there")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                       QStringLiteral("postgresql://qovi@127.0.0.1:%1,127.0.0.1:%2/qovi").arg(portFerme).arg(portFerme + 1)}
        << 69
        << QStringLiteral("cannot connect to PostgreSQL at 127.0.0.1:%1, 127.0.0.1:%2: connection to server at \"127.0.0.1\", "
                          "port %1 failed: Connection refused; connection to server at \"127.0.0.1\", port %2 failed: ")
               .arg(portFerme)
               .arg(portFerme + 1);
    // The target exists, so backup refuses to overwrite it.
    QTest::newRow("backup over a file") << surBase + QStringList{QStringLiteral("backup"), fichier} << 73
                                        << QStringLiteral("cannot create %1: File exists").arg(fichier);
    // Only the "cannot open" prefix is pinned for this row.
    QTest::newRow("backup of a missing database")
        << QStringList{QStringLiteral("--database"), dossier.filePath(QStringLiteral("missing.sqlite")),
                       QStringLiteral("backup"), dossier.filePath(QStringLiteral("copy-of-missing"))}
        << 69 << QStringLiteral("cannot open");
    // Backup is refused as a usage error for a PostgreSQL address, with a pointer to pg_dump.
    // Nothing is connected, since portFerme is closed.
    QTest::newRow("backup of PostgreSQL")
        << QStringList{QStringLiteral("--database"), QStringLiteral("postgresql://qovi@127.0.0.1:%1/qovi").arg(portFerme),
                       QStringLiteral("backup"), dossier.filePath(QStringLiteral("copy"))}
        << 64 << QStringLiteral("for PostgreSQL use pg_dump");
}

// Each failure says what is wrong on one line and exits with its own code.
void TestCommandeServeur::refus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Only rows tagged "unwritable" run as nobody, and only under root, since root would pass the
    // permission checks they test. Before that, setpriv runs "test -x" as 65534 to see whether
    // nobody can execute the server binary at all, and the row is skipped when it cannot.
    const bool commeNobody = QByteArray(QTest::currentDataTag()).startsWith("unwritable") && ::geteuid() == 0;
    // A checkout under root's home (a fresh root's /root) is closed to nobody.
    if (commeNobody
        && QProcess::execute(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                         QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                                         QStringLiteral("test"), QStringLiteral("-x"),
                                                         qEnvironmentVariable("QOVI_SERVER")})
               != 0)
        QSKIP("needs an unprivileged user: nobody cannot run the server from where it was built");
    // lancerCommande is used as the plain counterpart of lancerCommandeComme.
    const ResultatCommande resultat = commeNobody ? lancerCommandeComme(arguments, 65534) : lancerCommande(arguments);
    // Neither Qt's QPSQL driver text nor libpq's "Is the server running" hint may reach the user.
    // The PostgreSQL rows expect the server's own wording alone.
    QVERIFY2(!resultat.erreurs.contains(QLatin1String("QPSQL")) && !resultat.erreurs.contains(QLatin1String("Is the server running")),
             qPrintable(resultat.erreurs));
    // The error output is printed on failure so a wrong code shows why.
    QVERIFY2(resultat.code == code, qPrintable(resultat.erreurs));
    QVERIFY(resultat.sortie.isEmpty());
    // The message must end with a newline. ligneDErreur then still sees one line, because the
    // trailing empty piece is skipped.
    QVERIFY2(resultat.erreurs.endsWith(QLatin1Char('\n')), qPrintable(resultat.erreurs));
    // Tolerates the start line that a starting server logs first, then checks only the failure
    // line.
    const QString erreur = ligneDErreur(resultat.erreurs);
    QVERIFY2(erreur.startsWith(QLatin1String("qovi-server: ")), qPrintable(resultat.erreurs));
    QVERIFY2(erreur.contains(message), qPrintable(resultat.erreurs));
}

// A locked database is worth trying again later: EX_TEMPFAIL.
void TestCommandeServeur::baseVerrouillee()
{
    // An SQLite database from the test helpers.
    BaseDeTest base(QStringLiteral("sqlite"));
    // Running "accounts" first creates the database, so the later credit fails on the lock and not
    // on a missing file.
    QCOMPARE(lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("accounts")}).code, 0);
    const QString nom = QStringLiteral("verrou");
    {
        QString erreur;
        // A second, named connection from the test process holds the lock while the server runs.
        QSqlDatabase connexion = connexionBase(base.url, nom, &erreur);
        QVERIFY(connexion.open());
        QSqlQuery verrou(connexion);
        // An exclusive transaction stops the child's credit from getting its write lock, so it
        // must give up.
        QVERIFY(verrou.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        const ResultatCommande resultat = lancerCommande(
            {QStringLiteral("--database"), base.url, QStringLiteral("credit"), compteA, QStringLiteral("5")});
        // Rolled back before the checks, so the lock is released even when a check below fails.
        QVERIFY(verrou.exec(QStringLiteral("ROLLBACK")));
        // 75 is EX_TEMPFAIL, as the comment above the slot names it.
        QCOMPARE(resultat.code, 75);
        QVERIFY2(resultat.erreurs.contains(QLatin1String("locked")), qPrintable(resultat.erreurs));
    }
    // Removed only after the block, once the QSqlDatabase and QSqlQuery using the connection are
    // destroyed, so Qt does not find it still in use.
    QSqlDatabase::removeDatabase(nom);
}

void TestCommandeServeur::piloteManquant_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("paquet");
    // The message must name these package names exactly.
    QTest::newRow("SQLite") << QStringLiteral("server.sqlite") << QStringLiteral("libqt5sql5-sqlite");
    // The PostgreSQL row expects the driver message and code 78 rather than a connection error on
    // port 1, so the driver is checked before any connection is tried.
    QTest::newRow("PostgreSQL") << QStringLiteral("postgresql://qovi@127.0.0.1:1/qovi")
                                << QStringLiteral("libqt5sql5-psql");
}

// Qt's database drivers are packages of their own: the message names the one to install.
void TestCommandeServeur::piloteManquant()
{
    QFETCH(QString, base);
    QFETCH(QString, paquet);
    // A copy of the program beside a qt.conf that puts Qt's plugins where there are none.
    QTemporaryDir dossier;
    const QString programme = dossier.filePath(QStringLiteral("qovi-server"));
    // The copy is run, not the original, so the qt.conf written beside it governs where Qt looks
    // for plugins.
    QVERIFY(QFile::copy(qEnvironmentVariable("QOVI_SERVER"), programme));
    QFile configuration(dossier.filePath(QStringLiteral("qt.conf")));
    QVERIFY(configuration.open(QIODevice::WriteOnly));
    // Points Qt's plugin path at a "none" folder that is never created, so no SQL driver can load.
    configuration.write("[Paths]\nPlugins = " + QFile::encodeName(dossier.filePath(QStringLiteral("none"))) + '\n');
    configuration.close();
    // A plain SQLite file name is placed in the temporary folder, while addresses with "://" are
    // kept as they are.
    if (!base.contains(QLatin1String("://")))
        base = dossier.filePath(base);

    ProcessusLie processus;
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    // QT_PLUGIN_PATH would add plugin folders back on top of qt.conf, so it is removed from the
    // child's environment.
    environnement.remove(QStringLiteral("QT_PLUGIN_PATH"));
    processus.setProcessEnvironment(environnement);
    processus.start(programme, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), base});
    QVERIFY(processus.waitForFinished(60000));
    // 78 for a missing driver, the same code the refus rows use for an unusable database.
    QCOMPARE(processus.exitCode(), 78);
    const QString erreurs = ligneDErreur(QString::fromLocal8Bit(processus.readAllStandardError()));
    QVERIFY2(erreurs.startsWith(QLatin1String("qovi-server: ")), qPrintable(erreurs));
    QVERIFY2(erreurs.contains(QLatin1String("database driver for ")) && erreurs.contains(QLatin1String(" is missing: install the package ") + paquet),
             qPrintable(erreurs));
    // Nothing goes to standard output on this failure.
    QVERIFY(processus.readAllStandardOutput().isEmpty());
}

void TestCommandeServeur::portOccupe_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("clients' port") << QStringLiteral("--port");
    QTest::newRow("monitoring port") << QStringLiteral("--monitor-port");
}

// Taken by another server: nothing is said to listen, and the other goes on.
void TestCommandeServeur::portOccupe()
{
    QFETCH(QString, option);
    QTemporaryDir dossier;
    // The first server keeps its own database, so the second fails on the port and not on a shared
    // file.
    ProcessusServeur premier(dossier.filePath(QStringLiteral("un.sqlite")));
    QVERIFY(premier.demarrer());

    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--monitor-port"),
                          QStringLiteral("0"), QStringLiteral("--database"),
                          dossier.filePath(QStringLiteral("deux.sqlite"))};
    // The value after the chosen option is replaced with the first server's client port. In the
    // monitoring row, the second server's monitoring port therefore collides with the first
    // server's client port.
    arguments[arguments.indexOf(option) + 1] = QString::number(premier.port);
    const ResultatCommande second = lancerCommande(arguments);
    // The collision must exit with 71, not run on.
    QCOMPARE(second.code, 71);
    // An empty standard output shows the second server never reported listening.
    QVERIFY2(second.sortie.isEmpty(), qPrintable(second.sortie));
    const QString erreur = ligneDErreur(second.erreurs);
    QVERIFY2(erreur.startsWith(QLatin1String("qovi-server: ")), qPrintable(second.erreurs));
    // The error line names the busy port.
    QVERIFY(erreur.contains(QString::number(premier.port)));
    // The refused second start must not have disturbed the first server.
    QCOMPARE(premier.processus.state(), QProcess::Running);
}

// With no --database, the server chooses its own database under XDG_DATA_HOME, which is redirected
// here to a temporary folder.
void TestCommandeServeur::baseParDefaut()
{
    QTemporaryDir donnees;
    QProcess processus;
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    environnement.insert(QStringLiteral("XDG_DATA_HOME"), donnees.path());
    processus.setProcessEnvironment(environnement);
    processus.start(qEnvironmentVariable("QOVI_SERVER"), {QStringLiteral("accounts")});
    QVERIFY(processus.waitForFinished(60000));
    QCOMPARE(processus.exitCode(), 0);

    // The expected default location is qovi/server.sqlite under XDG_DATA_HOME.
    const QString base = donnees.filePath(QStringLiteral("qovi/server.sqlite"));
    QVERIFY(QFile::exists(base));
    // Keys' hashes and balances are nobody else's business.
    QCOMPARE(QFile::permissions(base) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    // The qovi folder is closed to group and others, both for listing and for traversal.
    QCOMPARE(QFile::permissions(donnees.filePath(QStringLiteral("qovi")))
                 & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
             QFile::Permissions());
}

// Under systemd, the service's state directory holds the default database.
void TestCommandeServeur::baseDansEtatSystemd()
{
    QTemporaryDir etat, donnees;
    QProcess processus;
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    // STATE_DIRECTORY is the variable systemd sets for a unit's state directory. With both
    // variables set, the database goes there and XDG_DATA_HOME is left untouched, as the next two
    // checks require.
    environnement.insert(QStringLiteral("STATE_DIRECTORY"), etat.path());
    environnement.insert(QStringLiteral("XDG_DATA_HOME"), donnees.path());
    processus.setProcessEnvironment(environnement);
    processus.start(qEnvironmentVariable("QOVI_SERVER"), {QStringLiteral("accounts")});
    QVERIFY(processus.waitForFinished(60000));
    QCOMPARE(processus.exitCode(), 0);
    QVERIFY(QFile::exists(etat.filePath(QStringLiteral("server.sqlite"))));
    QVERIFY(!QFile::exists(donnees.filePath(QStringLiteral("qovi"))));
}

// The password may stay off the command line: libpq reads PGPASSWORD.
void TestCommandeServeur::motDePassePostgres()
{
    // Skipped when no test PostgreSQL address is configured.
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    BaseDeTest base(QStringLiteral("postgresql"));
    QVERIFY(base.estPrete());
    // The address is stripped of its password, and the check confirms the password no longer
    // appears anywhere in the string handed to the server.
    QUrl sansMotDePasse(base.url);
    const QString motDePasse = sansMotDePasse.password();
    sansMotDePasse.setPassword(QString());
    QVERIFY(!sansMotDePasse.toString().contains(motDePasse));

    // The real password must work and a wrong one must fail, with only PGPASSWORD differing
    // between the two runs.
    for (const QString &donne : {motDePasse, QStringLiteral("wrong")}) {
        QProcess processus;
        QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
        environnement.insert(QStringLiteral("PGPASSWORD"), donne);
        processus.setProcessEnvironment(environnement);
        processus.start(qEnvironmentVariable("QOVI_SERVER"),
                        {QStringLiteral("--database"), sansMotDePasse.toString(), QStringLiteral("accounts")});
        QVERIFY(processus.waitForFinished(60000));
        const QString erreurs = QString::fromLocal8Bit(processus.readAllStandardError());
        // 78 on a rejected password: a mistake to mend, not an outage to wait out.
        QCOMPARE(processus.exitCode(), donne == motDePasse ? 0 : 78);
        // A successful run writes nothing to standard error.
        QVERIFY2(donne != motDePasse || erreurs.isEmpty(), qPrintable(erreurs));
        // libpq's reason, after the host and port it was refused by.
        QVERIFY2(donne == motDePasse
                     || erreurs == QStringLiteral("qovi-server: cannot use the database: cannot connect to PostgreSQL "
                                                  "at %1:%2: FATAL: password authentication failed for user \"%3\"\n")
                                       .arg(sansMotDePasse.host())
                                       .arg(sansMotDePasse.port())
                                       .arg(sansMotDePasse.userName()),
                 qPrintable(erreurs));
    }
}

void TestCommandeServeur::refusPostgres_data()
{
    // "faute" selects which part of the address is spoiled below, and "message" is PostgreSQL's
    // reason with USER and DATABASE filled in later.
    QTest::addColumn<QString>("faute");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << QStringLiteral("motdepasse")
                                    << QStringLiteral("FATAL: password authentication failed for user \"USER\"");
    // An unknown user gets the same reason text as a wrong password.
    QTest::newRow("unknown user") << QStringLiteral("utilisateur")
                                  << QStringLiteral("FATAL: password authentication failed for user \"USER\"");
    QTest::newRow("misspelt database") << QStringLiteral("base")
                                       << QStringLiteral("FATAL: database \"DATABASE\" does not exist");
}

// A login or a database name that PostgreSQL refuses is a mistake to mend, not
// an outage to wait out: the server stops at once, naming the host and what
// PostgreSQL refused, and the unit does not start it again.
void TestCommandeServeur::refusPostgres()
{
    QFETCH(QString, faute);
    QFETCH(QString, message);
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    QUrl adresse(adressePostgresDeTest());
    // Each row changes one thing only: the password, the user name, or the database path.
    if (faute == QLatin1String("motdepasse"))
        adresse.setPassword(QStringLiteral("not-the-password"));
    else if (faute == QLatin1String("utilisateur"))
        adresse.setUserName(QStringLiteral("qovi_nobody"));
    else
        adresse.setPath(QStringLiteral("/qovi_no_such_database"));

    const ResultatCommande resultat = lancerCommande(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"), adresse.toString()});
    // All three refusals expect 78, the same code as a bad configuration.
    QVERIFY2(resultat.code == 78, qPrintable(resultat.erreurs));
    // The expected line is the whole error line, not a fragment. The placeholders take the user
    // name and the path without its leading slash, so "/qovi_no_such_database" becomes
    // "qovi_no_such_database".
    const QString attendue = QStringLiteral("qovi-server: cannot use the database: cannot connect to PostgreSQL at %1:%2: ")
                                 .arg(adresse.host())
                                 .arg(adresse.port())
                             + message.replace(QLatin1String("USER"), adresse.userName())
                                   .replace(QLatin1String("DATABASE"), adresse.path().mid(1));
    QCOMPARE(ligneDErreur(resultat.erreurs), attendue);
    // The wrong password must not be echoed anywhere in the error output.
    QVERIFY(!resultat.erreurs.contains(QLatin1String("not-the-password")));
}

void TestCommandeServeur::ligneDeDemarrage_data()
{
    // The rows come from lignesBases, which supplies the genreBase column this slot fetches.
    lignesBases();
}

// The log's first line says which version runs, on which database: a
// PostgreSQL address without its password.
void TestCommandeServeur::ligneDeDemarrage()
{
    QFETCH(QString, genreBase);
    if (genreBase == QLatin1String("postgresql") && adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    BaseDeTest base(genreBase);
    QVERIFY(base.estPrete());
    ProcessusServeur serveur(base.url);
    // The journal is printed on failure to show why the server did not start.
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));
    QVERIFY(serveur.arreter());
    // Only the first journal line is checked.
    const QString premiere = serveur.journal().section(QLatin1Char('\n'), 0, 0);
    const QUrl url(base.url);
    // For PostgreSQL, the expected address is rebuilt from user, host, port and path, leaving the
    // password out. SQLite names the database by its path as given.
    const QString nommee = base.estPostgres() ? QStringLiteral("postgresql://%1@%2:%3%4")
                                                     .arg(url.userName(), url.host())
                                                     .arg(url.port())
                                                     .arg(url.path())
                                               : base.url;
    // endsWith, because the line begins with fields before " info".
    QVERIFY2(premiere.endsWith(QStringLiteral(" info starting qovi-server %1 on database %2").arg(versionDuServeur(), nommee)),
             qPrintable(premiere));
    // A non-empty version keeps the check above from passing with an empty version on both sides.
    QVERIFY(!versionDuServeur().isEmpty());
    // The password may appear nowhere in the journal, not only on the start line.
    if (base.estPostgres())
        QVERIFY(!serveur.journal().contains(url.password()));
}

// Copies taken while a server makes transfers are whole: each opens on its
// own, and its balances add up to its credits.
void TestCommandeServeur::sauvegardePendantVirements()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer(), qPrintable(serveur.journal()));
    ClientProtocole clientA, clientB;
    // Both clients log in before any credit, so each can transfer as soon as its account is
    // funded.
    QVERIFY(identifierClient(clientA, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
    QVERIFY(identifierClient(clientB, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
    // 100000 each, so every copy must show 200000 in credits and in balances.
    QVERIFY(crediter(base, compteA, 100000));
    QVERIFY(crediter(base, compteB, 100000));

    QTemporaryDir dossier;
    constexpr int parTour = 300;
    for (int tour = 0; tour < 3; ++tour) {
        for (int i = 0; i < parTour; ++i) {
            // Transfers from A to B of 1 to 7 and from B to A of 1 to 5, sent without waiting for
            // answers, so each backup runs while transfers are still being processed.
            clientA.envoyer(QStringLiteral("v:%1:%2:%3:%4").arg(compteA, compteB).arg(1 + i % 7).arg(cleA));
            clientB.envoyer(QStringLiteral("v:%1:%2:%3:%4").arg(compteB, compteA).arg(1 + i % 5).arg(cleB));
        }
        const QString copie = dossier.filePath(QStringLiteral("copy-%1.sqlite").arg(tour));
        const ResultatCommande resultat =
            lancerCommande({QStringLiteral("--database"), base.url, QStringLiteral("backup"), copie});
        QVERIFY2(resultat.code == 0, qPrintable(resultat.erreurs));
        // The copy is closed to group and others, like the live database.
        QCOMPARE(QFile::permissions(copie) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        // No -wal file beside the copy, so the file alone holds everything.
        QVERIFY(!QFile::exists(copie + QStringLiteral("-wal")));
        // A copy is a database the server opens as it is.
        const ResultatCommande comptes = lancerCommande({QStringLiteral("--database"), copie, QStringLiteral("accounts")});
        QVERIFY2(comptes.code == 0 && comptes.sortie.contains(compteA), qPrintable(comptes.erreurs));
        // A second BaseDeTest is pointed at the copy to read it directly.
        BaseDeTest lecture(QStringLiteral("sqlite"));
        lecture.url = copie;
        // SQLite's integrity_check returns the single row "ok" when the file is sound.
        QCOMPARE(lecture.lire(QStringLiteral("PRAGMA integrity_check")).value(0).toString(), QStringLiteral("ok"));
        // Transfers only move money, so credits and balances both stay at 200000 in any copy taken
        // at a consistent point.
        QCOMPARE(lecture.sommeCredits(), 200000);
        QCOMPARE(lecture.sommeSoldes(), 200000);
        // Its own transfers answered, and those of B announced.
        QTRY_COMPARE_WITH_TIMEOUT(clientA.reponses.size(), 1 + (tour + 1) * 2 * parTour, 60000);
    }
    // The server must stop cleanly after the backups.
    QVERIFY(serveur.arreter());
}

// --help, the README and the man page give the same exit statuses, with the same meanings.
void TestCommandeServeur::codesSortieDocumentes()
{
    const ResultatCommande aide = lancerCommande({QStringLiteral("--help")});
    QCOMPARE(aide.code, 0);
    // Only the help text from "Exit status:" onwards is parsed.
    const QString texteAide = aide.sortie.mid(aide.sortie.indexOf(QLatin1String("Exit status:")));
    QMap<int, QString> parAide;
    int code = -1;
    // A code line is two spaces, a number, spaces, then text. Lines without a number continue the
    // last code.
    const QRegularExpression debutLigne(QStringLiteral("^  (\\d+) +(.*)$"));
    // mid(1) skips the heading line, and the first blank line ends the section.
    for (const QString &ligne : texteAide.split(QLatin1Char('\n')).mid(1)) {
        if (ligne.trimmed().isEmpty())
            break;
        const auto debut = debutLigne.match(ligne);
        // The code is carried forward, so a wrapped line is appended to the code above it. For
        // example, "  64  a b" then "      c" gives parAide[64] == "a b c" after simplified.
        if (debut.hasMatch())
            code = debut.captured(1).toInt();
        if (code >= 0)
            parAide[code] = (parAide.value(code) + QLatin1Char(' ') + (debut.hasMatch() ? debut.captured(2) : ligne))
                                .simplified();
    }
    // More than five codes must be found, so a heading that was not found, or a changed layout,
    // fails here rather than comparing empty maps.
    QVERIFY2(parAide.size() > 5, qPrintable(texteAide));

    QMap<int, QString> parReadme, parManuel;
    const QString readme = fichierSource(QStringLiteral("README.md"));
    QString tableau = readme.mid(readme.indexOf(QLatin1String("### Exit status")));
    // The README table is cut at the first blank line after its "|---" separator row.
    tableau.truncate(tableau.indexOf(QLatin1String("\n\n"), tableau.indexOf(QLatin1String("|---"))));
    // Matches rows like "| 64 (EX_NAME) | text | extra |". The EX_ name and a third cell are
    // optional, and only the number and the second cell are kept.
    const QRegularExpression ligneReadme(QStringLiteral("^\\| (\\d+)(?: \\(EX_\\w+\\))? \\| (.*?) \\|(?: [^|]+ \\|)?$"),
                                         QRegularExpression::MultilineOption);
    for (auto ligne = ligneReadme.globalMatch(tableau); ligne.hasNext();) {
        const auto trouve = ligne.next();
        parReadme[trouve.captured(1).toInt()] = trouve.captured(2);
    }
    const QString manuel = fichierSource(QStringLiteral("packaging/man/qovi-server.1"));
    // Man page entries are ".B" with the code, and the description on the next line. With
    // MultilineOption, (.*) stops at that line's end.
    const QRegularExpression ligneManuel(QStringLiteral("^\\.B (\\d+)\\n(.*)$"), QRegularExpression::MultilineOption);
    for (auto ligne = ligneManuel.globalMatch(manuel.mid(manuel.indexOf(QLatin1String(".SH EXIT STATUS"))));
         ligne.hasNext();) {
        const auto trouve = ligne.next();
        parManuel[trouve.captured(1).toInt()] = trouve.captured(2);
    }

    // Both documents must list exactly the codes that --help lists.
    QCOMPARE(parReadme.keys(), parAide.keys());
    QCOMPARE(parManuel.keys(), parAide.keys());
    // A trailing " (EX_NAME)" is stripped from the help text before comparing with the README,
    // which puts the name in the number cell instead.
    const QRegularExpression nomCode(QStringLiteral(" \\(EX_\\w+\\)$"));
    for (auto texte = parAide.cbegin(); texte != parAide.cend(); ++texte) {
        // The man page must carry the help text word for word, EX_ name included.
        QCOMPARE(parManuel.value(texte.key()), texte.value());
        // The README may say more, after what --help says.
        const QString sansNom = QString(texte.value()).remove(nomCode);
        QVERIFY2(parReadme.value(texte.key()).startsWith(sansNom),
                 qPrintable(QStringLiteral("%1: \"%2\" / \"%3\"").arg(texte.key()).arg(sansNom, parReadme.value(texte.key()))));
    }
}

// Runs without a GUI but with a QCoreApplication, which QProcess, QTcpServer and
// QTRY_COMPARE_WITH_TIMEOUT need to process events.
QTEST_GUILESS_MAIN(TestCommandeServeur)
#include "tst_commandeserveur.moc"
