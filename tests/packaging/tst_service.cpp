// The systemd unit against the exit statuses the program documents: those
// that no restart mends stop the service, the others restart it, and a
// server that keeps failing at start is not started again for ever.

#include "processuslie.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString fichierSource(const QString &chemin)
{
    QFile fichier(qEnvironmentVariable("QOVI_SOURCE_DIR") + QLatin1Char('/') + chemin);
    return fichier.open(QIODevice::ReadOnly) ? QString::fromUtf8(fichier.readAll()) : QString();
}

// "Section/Key" → value, as systemd reads a unit (the last setting wins).
QMap<QString, QString> lireUnite(const QString &texte)
{
    QMap<QString, QString> reglages;
    QString section;
    for (const QString &brute : texte.split(QLatin1Char('\n'))) {
        const QString ligne = brute.trimmed();
        if (ligne.isEmpty() || ligne.startsWith(QLatin1Char('#')))
            continue;
        if (ligne.startsWith(QLatin1Char('[')))
            section = ligne.mid(1, ligne.size() - 2);
        else if (ligne.contains(QLatin1Char('=')))
            reglages[section + QLatin1Char('/') + ligne.section(QLatin1Char('='), 0, 0)]
                = ligne.section(QLatin1Char('='), 1);
    }
    return reglages;
}

// A systemd time span ("5s", "10min", "1h") in seconds; -1 if unread.
double secondes(const QString &duree)
{
    const QRegularExpression forme(QStringLiteral("^(\\d+)(ms|s|sec|min|h)?$"));
    const auto trouve = forme.match(duree);
    if (!trouve.hasMatch())
        return -1;
    const QMap<QString, double> unites{{QString(), 1}, {QStringLiteral("ms"), 0.001}, {QStringLiteral("s"), 1},
        {QStringLiteral("sec"), 1}, {QStringLiteral("min"), 60}, {QStringLiteral("h"), 3600}};
    return trouve.captured(1).toDouble() * unites.value(trouve.captured(2));
}

QSet<int> codes(const QString &liste)
{
    QSet<int> ensemble;
    for (const QString &code : liste.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        ensemble.insert(code.toInt());
    return ensemble;
}

// The README's exit-status table: status → what the service does after it.
QMap<int, QString> suitesDocumentees()
{
    const QString readme = fichierSource(QStringLiteral("README.md"));
    QString tableau = readme.mid(readme.indexOf(QLatin1String("### Exit status")));
    tableau.truncate(tableau.indexOf(QLatin1String("\n#")));
    QMap<int, QString> suites;
    const QRegularExpression ligne(QStringLiteral("^\\| (\\d+)(?: \\(EX_\\w+\\))? \\| .*? \\| ([^|]+) \\|$"),
        QRegularExpression::MultilineOption);
    for (auto trouve = ligne.globalMatch(tableau); trouve.hasNext();) {
        const auto rang = trouve.next();
        suites[rang.captured(1).toInt()] = rang.captured(2);
    }
    return suites;
}

} // namespace

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void statutsSansRedemarrage();
    void redemarragesBornes();
    void statutsDuProgramme_data();
    void statutsDuProgramme();
    void verificationSystemd();
};

// Every status the README says leaves the service stopped is in
// RestartPreventExitStatus, and none that it says is restarted; the man page
// names the same ones.
void TestService::statutsSansRedemarrage()
{
    const auto unite = lireUnite(fichierSource(QStringLiteral("debian/qovi-server.service")));
    QCOMPARE(unite.value(QStringLiteral("Service/Restart")), QStringLiteral("on-failure"));
    const QMap<int, QString> suites = suitesDocumentees();
    QVERIFY2(suites.size() > 5 && suites.contains(64) && suites.contains(78), "no exit-status table in the README");

    QSet<int> arretes;
    for (auto suite = suites.cbegin(); suite != suites.cend(); ++suite) {
        QVERIFY2(suite.value() == QLatin1String("left stopped") || suite.value() == QLatin1String("restarted"),
            qPrintable(QStringLiteral("%1: \"%2\"").arg(suite.key()).arg(suite.value())));
        // 0 is not a failure: Restart=on-failure leaves it stopped by itself.
        if (suite.key() != 0 && suite.value() == QLatin1String("left stopped"))
            arretes.insert(suite.key());
    }
    QCOMPARE(codes(unite.value(QStringLiteral("Service/RestartPreventExitStatus"))), arretes);

    const QString manuel = fichierSource(QStringLiteral("packaging/man/qovi-server.1"));
    QString service = manuel.mid(manuel.indexOf(QLatin1String(".SH SERVICE")));
    service.truncate(service.indexOf(QLatin1String("\n.SH "), 1));
    const auto phrase = QRegularExpression(QStringLiteral("unless its exit status is\\n\\.BR (.*)\\n")).match(service);
    QVERIFY2(phrase.hasMatch(), qPrintable(service));
    QSet<int> dansManuel;
    for (auto nombre = QRegularExpression(QStringLiteral("\\d+")).globalMatch(phrase.captured(1)); nombre.hasNext();)
        dansManuel.insert(nombre.next().captured().toInt());
    QCOMPARE(dansManuel, arretes);
}

// The start limit belongs to [Unit] (systemd ignores it in [Service]) and must
// be reachable: restarts RestartSec apart have to fill the burst within the
// interval, else a server failing at every start is started for ever.
void TestService::redemarragesBornes()
{
    const auto unite = lireUnite(fichierSource(QStringLiteral("debian/qovi-server.service")));
    QVERIFY(!unite.contains(QStringLiteral("Service/StartLimitIntervalSec")));
    QVERIFY(!unite.contains(QStringLiteral("Service/StartLimitBurst")));
    const double intervalle = secondes(unite.value(QStringLiteral("Unit/StartLimitIntervalSec")));
    const int rafale = unite.value(QStringLiteral("Unit/StartLimitBurst")).toInt();
    const double pause = secondes(unite.value(QStringLiteral("Service/RestartSec")));
    QVERIFY2(intervalle > 0 && rafale > 1 && pause > 0,
        qPrintable(
            QStringLiteral("interval %1 s, burst %2, restart after %3 s").arg(intervalle).arg(rafale).arg(pause)));
    QVERIFY2(rafale * pause < intervalle,
        qPrintable(QStringLiteral("%1 starts %2 s apart never fit in %3 s").arg(rafale).arg(pause).arg(intervalle)));
}

// What the real server exits with on a configuration no restart mends, and on
// a database that may come back, falls on the side the unit expects.
void TestService::statutsDuProgramme_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("redemarre");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--no-such-option")} << false;
    QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("many")} << false;
    QTest::newRow("stray argument") << QStringList{QStringLiteral("serve-please")} << false;
    QTest::newRow("database unreachable")
        << QStringList{QStringLiteral("--database"), QStringLiteral("postgresql://qovi@127.0.0.1:1/qovi")} << true;
    // Mistakes in the database's path, which no restart mends.
    static QTemporaryDir dossier;
    const QString texte = dossier.filePath(QStringLiteral("notes.txt"));
    QFile notes(texte);
    notes.open(QIODevice::WriteOnly);
    notes.write(QByteArray("not a database, only some words for the operator\n").repeated(40));
    notes.close();
    QTest::newRow("database is a folder") << QStringList{QStringLiteral("--database"), dossier.path()} << false;
    QTest::newRow("database is a text file") << QStringList{QStringLiteral("--database"), texte} << false;
    QTest::newRow("database in a missing folder")
        << QStringList{QStringLiteral("--database"), dossier.filePath(QStringLiteral("missing/server.sqlite"))} << false;
    QTest::newRow("database scheme unknown")
        << QStringList{QStringLiteral("--database"), QStringLiteral("mysql://qovi@127.0.0.1/qovi")} << false;
}

void TestService::statutsDuProgramme()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, redemarre);
    const auto unite = lireUnite(fichierSource(QStringLiteral("debian/qovi-server.service")));
    const QSet<int> arretes = codes(unite.value(QStringLiteral("Service/RestartPreventExitStatus")));
    QTemporaryDir dossier;
    ProcessusLie serveur;
    QProcessEnvironment environnement = QProcessEnvironment::systemEnvironment();
    environnement.insert(QStringLiteral("XDG_DATA_HOME"), dossier.path());
    serveur.setProcessEnvironment(environnement);
    // A free port, unless the row says another.
    serveur.start(qEnvironmentVariable("QOVI_SERVER"),
        QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    QVERIFY2(serveur.waitForFinished(60000), "the server did not stop by itself");
    QCOMPARE(serveur.exitStatus(), QProcess::NormalExit);
    const int code = serveur.exitCode();
    QVERIFY2(code != 0 && arretes.contains(code) != redemarre,
        qPrintable(
            QStringLiteral("exit status %1: %2").arg(code).arg(QString::fromUtf8(serveur.readAllStandardError()))));
}

// systemd's own reading of the unit, with the server built here in its command.
void TestService::verificationSystemd()
{
    const QString analyse = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyse.isEmpty())
        QSKIP("needs systemd-analyze: not installed (Debian package systemd)");
    QTemporaryDir dossier;
    QFile unite(dossier.filePath(QStringLiteral("qovi-server.service")));
    QVERIFY(unite.open(QIODevice::WriteOnly));
    unite.write(fichierSource(QStringLiteral("debian/qovi-server.service"))
                    .replace(QLatin1String("/usr/bin/qovi-server"), qEnvironmentVariable("QOVI_SERVER"))
                    .toUtf8());
    unite.close();
    QProcess verification;
    verification.setProcessChannelMode(QProcess::MergedChannels);
    verification.start(analyse, {QStringLiteral("verify"), QStringLiteral("--man=no"), unite.fileName()});
    QVERIFY(verification.waitForFinished(60000));
    const QByteArray rapport = verification.readAll();
    QVERIFY2(verification.exitCode() == 0 && rapport.trimmed().isEmpty(), rapport.constData());
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
