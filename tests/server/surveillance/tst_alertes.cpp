// The shipped alerting rules, Alertmanager configuration and Grafana
// dashboard: promtool reads the rules and runs their unit tests, amtool checks
// the configuration and where each alert goes, and every expression asks only
// for metrics that the real server exports. The dashboard's, evaluated over
// real scrapes of a busy, an idle and a refusing server, each give a number
// (never NaN or Inf), and a busy server's each give one. The descriptor alert
// fires on a real server at a low limit.

#include "clientprotocole.h"
#include "clientsurveillance.h"
#include "fouleoisive.h"
#include "serveurdetest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

QString cheminSource(const QString &chemin)
{
    return qEnvironmentVariable("QOVI_SOURCE_DIR") + QLatin1Char('/') + chemin;
}

QString fichierSource(const QString &chemin)
{
    QFile fichier(cheminSource(chemin));
    return fichier.open(QIODevice::ReadOnly) ? QString::fromUtf8(fichier.readAll()) : QString();
}

const QString regles = QStringLiteral("packaging/prometheus/qovi-server-alerts.yml");
const QString testsRegles = QStringLiteral("packaging/prometheus/qovi-server-alerts.test.yml");
const QString configurationAlertmanager = QStringLiteral("packaging/prometheus/alertmanager.yml");
const QString tableauDeBord = QStringLiteral("packaging/grafana/qovi-server.json");

struct Resultat
{
    int code = -1;
    QByteArray sortie;
};

Resultat lancer(const QString &programme, const QStringList &arguments)
{
    QProcess processus;
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(programme, arguments);
    Resultat resultat;
    if (processus.waitForFinished(120000) && processus.exitStatus() == QProcess::NormalExit)
        resultat.code = processus.exitCode();
    resultat.sortie = processus.readAll();
    return resultat;
}

Resultat promtool(const QStringList &arguments)
{
    return lancer(QStringLiteral("promtool"), arguments);
}

// The names of the alerts in the rules.
QStringList nomsAlertes()
{
    QStringList noms;
    const QRegularExpression alerte(QStringLiteral("- alert: (\\w+)"));
    for (auto trouve = alerte.globalMatch(fichierSource(regles)); trouve.hasNext();)
        noms << trouve.next().captured(1);
    return noms;
}

// A scrape as promtool's input series, as Prometheus would store it with its
// job and instance labels: each sample going from its value in avant to its
// value in apres over ten minutes, one sample a minute, then staying there.
QString seriesEntre(const QHash<QString, double> &avant, const QHash<QString, double> &apres, quint16 port)
{
    const QString etiquettes = QStringLiteral("job=\"qovi-server\", instance=\"127.0.0.1:%1\"").arg(port);
    QString series = QStringLiteral("      - series: 'up{%1}'\n        values: '1x20'\n").arg(etiquettes);
    for (auto echantillon = apres.cbegin(); echantillon != apres.cend(); ++echantillon) {
        QString serie = echantillon.key();
        serie = serie.contains(QLatin1Char('{'))
            ? serie.replace(QLatin1Char('}'), QStringLiteral(", %1}").arg(etiquettes))
            : serie + QStringLiteral("{%1}").arg(etiquettes);
        const double depart = avant.value(echantillon.key(), echantillon.value());
        const double pas = (echantillon.value() - depart) / 10;
        // promtool writes a falling step as a-b, not a+-b.
        series += QStringLiteral("      - series: '%1'\n        values: '%2%3%4x10 %5x10'\n")
                      .arg(serie, QString::number(depart, 'g', 17), pas < 0 ? QStringLiteral("-") : QStringLiteral("+"),
                           QString::number(std::abs(pas), 'g', 17), QString::number(echantillon.value(), 'g', 17));
    }
    return series;
}

struct Attendu
{
    QString expression;
    QString echantillons;  // promtool's exp_samples, in YAML
};

// Runs promtool's unit tests on the series: each expression at 10 minutes,
// or at evalue minutes, must give the samples expected.
Resultat evaluer(const QString &series, const QList<Attendu> &attendus, const QStringList &fichiersRegles = {},
                 int evalue = 10)
{
    QString texte = QStringLiteral("evaluation_interval: 1m\n");
    if (!fichiersRegles.isEmpty())
        texte += QStringLiteral("rule_files: [%1]\n").arg(fichiersRegles.join(QStringLiteral(", ")));
    texte += QStringLiteral("tests:\n  - interval: 1m\n    input_series:\n") + series
        + QStringLiteral("    promql_expr_test:\n");
    for (const Attendu &attendu : attendus) {
        texte += QStringLiteral("      - eval_time: %1m\n        expr: '%2'\n        exp_samples: %3\n")
                     .arg(evalue)
                     .arg(QString(attendu.expression)
                              .replace(QLatin1Char('\n'), QLatin1Char(' '))
                              .replace(QLatin1Char('\''), QStringLiteral("''")),
                          attendu.echantillons);
    }
    QTemporaryDir dossier;
    QFile fichier(dossier.filePath(QStringLiteral("essai.test.yml")));
    if (!fichier.open(QIODevice::WriteOnly))
        return Resultat();
    fichier.write(texte.toUtf8());
    fichier.close();
    return promtool({QStringLiteral("test"), QStringLiteral("rules"), fichier.fileName()});
}

QJsonArray panneauxTableau()
{
    return QJsonDocument::fromJson(fichierSource(tableauDeBord).toUtf8()).object().value(QLatin1String("panels")).toArray();
}

// The dashboard's PromQL, with Grafana's variables as a dashboard showing
// every server would give them; only the panel titled so if titre is given.
QStringList expressionsTableau(const QString &titre = QString())
{
    QStringList expressions;
    for (const QJsonValue &panneau : panneauxTableau()) {
        if (!titre.isEmpty() && panneau.toObject().value(QLatin1String("title")).toString() != titre)
            continue;
        for (const QJsonValue &cible : panneau.toObject().value(QLatin1String("targets")).toArray()) {
            expressions << cible.toObject()
                               .value(QLatin1String("expr"))
                               .toString()
                               .replace(QLatin1String("$__rate_interval"), QLatin1String("2m"))
                               .replace(QLatin1String("$instance"), QLatin1String(".*"));
        }
    }
    return expressions;
}

// The metric names an expression or a file of rules asks for.
QSet<QString> nomsDemandes(const QString &texte)
{
    QSet<QString> noms;
    const QRegularExpression nom(QStringLiteral("\\b((?:qovi|process)_[a-z_]+)\\b"));
    for (auto trouve = nom.globalMatch(texte); trouve.hasNext();)
        noms.insert(trouve.next().captured(1));
    return noms;
}

} // namespace

class TestAlertes : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reglesEtLeursTests();
    void alertmanager_data();
    void alertmanager();
    void tableauLisible();
    void nomsExportes();
    void expressionsSurUnVraiServeur_data();
    void expressionsSurUnVraiServeur();
    void descripteursAtteignables();
};

void TestAlertes::init()
{
    if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
        QSKIP("needs promtool: not installed (Debian package prometheus)");
}

void TestAlertes::reglesEtLeursTests()
{
    const Resultat lecture = promtool({QStringLiteral("check"), QStringLiteral("rules"), cheminSource(regles)});
    QVERIFY2(lecture.code == 0, lecture.sortie.constData());
    const Resultat essais = promtool({QStringLiteral("test"), QStringLiteral("rules"), cheminSource(testsRegles)});
    QVERIFY2(essais.code == 0 && essais.sortie.contains("SUCCESS"), essais.sortie.constData());
    // Every alert has its unit test, says what to look at, and is routed by its severity.
    const QString texte = fichierSource(regles);
    const QString essaisTexte = fichierSource(testsRegles);
    const QRegularExpression alerte(QStringLiteral("- alert: (\\w+)\\n((?:(?!- alert:).)*)"),
        QRegularExpression::DotMatchesEverythingOption);
    int nombre = 0;
    for (auto trouve = alerte.globalMatch(texte); trouve.hasNext(); ++nombre) {
        const auto rang = trouve.next();
        QVERIFY2(essaisTexte.contains(QStringLiteral("alertname=\"%1\"").arg(rang.captured(1))),
            qPrintable(rang.captured(1) + QStringLiteral(" is never seen firing in the tests")));
        QVERIFY2(rang.captured(2).contains(QLatin1String("summary:"))
                && rang.captured(2).contains(QLatin1String("description:")),
            qPrintable(rang.captured(1)));
        QVERIFY2(rang.captured(2).contains(QRegularExpression(QStringLiteral("severity: (critical|warning)\\n"))),
            qPrintable(rang.captured(1)));
    }
    QVERIFY(nombre > 5);
}

void TestAlertes::alertmanager_data()
{
    QTest::addColumn<QStringList>("etiquettes");
    QTest::addColumn<QString>("destinataire");
    const auto alerte = [](const char *nom, const char *gravite) {
        return QStringList{QStringLiteral("alertname=%1").arg(QLatin1String(nom)),
                           QStringLiteral("severity=%1").arg(QLatin1String(gravite)),
                           QStringLiteral("job=qovi-server"), QStringLiteral("instance=127.0.0.1:9885")};
    };
    QTest::newRow("a lost database pages") << alerte("QoviDatabaseDown", "critical") << QStringLiteral("qovi-pager");
    QTest::newRow("a server down pages") << alerte("QoviServerDown", "critical") << QStringLiteral("qovi-pager");
    QTest::newRow("a flood is told") << alerte("QoviWrongKeyFlood", "warning") << QStringLiteral("qovi-operators");
    QTest::newRow("another job's alert is not ours")
        << QStringList{QStringLiteral("alertname=DiskFull"), QStringLiteral("severity=critical"),
                       QStringLiteral("job=node")}
        << QStringLiteral("default");
}

// amtool reads the configuration and tells where each alert goes; the
// inhibition rules name only alerts that exist.
void TestAlertes::alertmanager()
{
    const QString amtool = QStandardPaths::findExecutable(QStringLiteral("amtool"));
    if (amtool.isEmpty())
        QSKIP("needs amtool: not installed (Debian package prometheus-alertmanager)");
    QFETCH(QStringList, etiquettes);
    QFETCH(QString, destinataire);
    const QString fichier = cheminSource(configurationAlertmanager);
    const Resultat lecture = lancer(amtool, {QStringLiteral("check-config"), fichier});
    QVERIFY2(lecture.code == 0 && lecture.sortie.contains("SUCCESS"), lecture.sortie.constData());
    const Resultat route = lancer(amtool, QStringList{QStringLiteral("config"), QStringLiteral("routes"),
                                                      QStringLiteral("test"), QStringLiteral("--config.file=") + fichier,
                                                      QStringLiteral("--verify.receivers=") + destinataire}
                                              + etiquettes);
    QVERIFY2(route.code == 0, route.sortie.constData());

    const QStringList alertes = nomsAlertes();
    const QRegularExpression nom(QStringLiteral("\\bQovi[A-Za-z]+\\b"));
    for (auto trouve = nom.globalMatch(fichierSource(configurationAlertmanager)); trouve.hasNext();) {
        const QString cite = trouve.next().captured(0);
        QVERIFY2(alertes.contains(cite), qPrintable(cite + QStringLiteral(" is no alert of the rules")));
    }
}

void TestAlertes::tableauLisible()
{
    QJsonParseError erreur;
    const QJsonDocument document = QJsonDocument::fromJson(fichierSource(tableauDeBord).toUtf8(), &erreur);
    QVERIFY2(erreur.error == QJsonParseError::NoError, qPrintable(erreur.errorString()));
    QSet<int> identifiants;
    for (const QJsonValue &panneau : document.object().value(QLatin1String("panels")).toArray()) {
        const QJsonObject objet = panneau.toObject();
        const QString titre = objet.value(QLatin1String("title")).toString();
        const int id = objet.value(QLatin1String("id")).toInt();
        QVERIFY2(!identifiants.contains(id), qPrintable(QString::number(id)));
        identifiants.insert(id);
        const QString type = objet.value(QLatin1String("type")).toString();
        if (type == QLatin1String("row"))
            continue;
        QVERIFY2(!objet.value(QLatin1String("targets")).toArray().isEmpty(), qPrintable(titre));
        if (type != QLatin1String("timeseries"))
            continue;
        // A graph shows one quantity: its axis says which, and in what unit.
        const QJsonObject defauts = objet.value(QLatin1String("fieldConfig")).toObject().value(QLatin1String("defaults")).toObject();
        QVERIFY2(!defauts.value(QLatin1String("unit")).toString().isEmpty(), qPrintable(titre));
        QVERIFY2(!defauts.value(QLatin1String("custom")).toObject().value(QLatin1String("axisLabel")).toString().isEmpty(),
            qPrintable(titre));
    }
    // What an operator looks for first.
    const QString expressions = expressionsTableau().join(QLatin1Char('\n'));
    for (const char *attendu : {"qovi_transfers_total", "qovi_logins_total", "histogram_quantile",
             "qovi_connections_open", "qovi_database_calls_pending", "qovi_notices_sent_total", "qovi_refusals_total",
             "qovi_monitor_refusals_total", "count(up"})
        QVERIFY2(expressions.contains(QLatin1String(attendu)), attendu);
}

// The rules, their tests and the dashboard name only what the server exports.
void TestAlertes::nomsExportes()
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const auto valeurs = scruter(serveur.portSurveillance);
    QVERIFY(serveur.arreter());
    QVERIFY(!valeurs.isEmpty());
    QSet<QString> exportes;
    for (auto echantillon = valeurs.cbegin(); echantillon != valeurs.cend(); ++echantillon) {
        QString nom = echantillon.key().section(QLatin1Char('{'), 0, 0);
        exportes.insert(nom);
        exportes.insert(nom.remove(QRegularExpression(QStringLiteral("_(bucket|sum|count)$"))));
    }
    const QString tableau = expressionsTableau().join(QLatin1Char('\n'));
    for (const auto &[fichier, texte] : {std::pair{regles, fichierSource(regles)},
                                         std::pair{testsRegles, fichierSource(testsRegles)},
                                         std::pair{tableauDeBord, tableau}}) {
        for (const QString &nom : nomsDemandes(texte))
            QVERIFY2(exportes.contains(nom),
                qPrintable(QStringLiteral("%1 asks for %2, not exported").arg(fichier, nom)));
    }
}

void TestAlertes::expressionsSurUnVraiServeur_data()
{
    QTest::addColumn<QString>("allure");
    QTest::newRow("busy") << QStringLiteral("busy");
    QTest::newRow("idle") << QStringLiteral("idle");
    QTest::newRow("refusing") << QStringLiteral("refusing");
}

// Two scrapes of a real server, before and after what its clients did, make
// ten minutes of series for promtool. On any of them every expression of the
// dashboard gives numbers (a NaN or an Inf is a hole or a spike on a graph),
// or nothing where nothing happened (a latency with no request); on a busy
// server each gives some. A control expression naming a metric the server
// does not export proves the check would see one.
void TestAlertes::expressionsSurUnVraiServeur()
{
    QFETCH(QString, allure);
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    QVERIFY2(serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")}), qPrintable(serveur.journal()));
    const quint16 port = serveur.portSurveillance;
    const auto avant = scruter(port);
    QVERIFY(!avant.isEmpty());

    ClientProtocole a, b, intrus;
    if (allure != QLatin1String("idle")) {
        QVERIFY(identifierClient(a, serveur.port, compteA, cleA, QLatin1String("n:") + compteA));
        QVERIFY(identifierClient(b, serveur.port, compteB, cleB, QLatin1String("n:") + compteB));
        QVERIFY(intrus.connecter(serveur.port));
        QCOMPARE(intrus.demander(identifiants(compteA, cleB)), QStringLiteral("a:"));
    }
    if (allure == QLatin1String("busy")) {
        QVERIFY(crediter(base, compteA, 100));
        QVERIFY(a.attendreCredit(QStringLiteral("r:100:QoVi$")));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(a.demander(virement(compteA, compteB, 7, cleA)), QLatin1String("s:") + compteB + QLatin1String(":7"));
        ClientProtocole encore;
        QVERIFY(identifierClient(encore, serveur.port, compteA, cleA, QStringLiteral("m:79")));
    }
    // Every transfer refused: no balance to send, or nobody to send to.
    if (allure == QLatin1String("refusing")) {
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(a.demander(virement(compteA, compteB, 7, cleA)),
                     QStringLiteral("i:Your balance is insufficient for this transfer"));
            QVERIFY(a.demander(virement(compteA, compteC, 7, cleA)).startsWith(QLatin1String("i:")));
        }
    }
    const auto apres = scruter(port);
    QVERIFY(!apres.isEmpty());
    QVERIFY(serveur.arreter());
    const QString series = seriesEntre(avant, apres, port);

    const QStringList expressions = expressionsTableau();
    QVERIFY(expressions.size() > 10);
    QList<Attendu> attendus;
    for (const QString &expression : expressions) {
        const QString e = QLatin1Char('(') + expression + QLatin1Char(')');
        attendus.append({QStringLiteral("%1 != %1 or abs(%1) == Inf").arg(e), QStringLiteral("[]")});
        // absent() is empty exactly when the expression gives a sample.
        if (allure == QLatin1String("busy"))
            attendus.append({QStringLiteral("absent(%1)").arg(expression), QStringLiteral("[]")});
    }
    // Transfers per lot count the committed ones: none on a refusing server.
    if (allure == QLatin1String("refusing")) {
        const QStringList parLot = expressionsTableau(QStringLiteral("Transfers per lot"));
        QCOMPARE(parLot.size(), 1);
        attendus.append({parLot.first(),
                         QStringLiteral("\n          - labels: '{instance=\"127.0.0.1:%1\"}'\n            value: 0").arg(port)});
    }
    const Resultat tableau = evaluer(series, attendus);
    QVERIFY2(tableau.code == 0, tableau.sortie.constData());

    const Resultat temoin = evaluer(series,
        {{QStringLiteral("absent(sum by (outcome) (rate(qovi_transfer_total{instance=~\".*\"}[2m])))"), QStringLiteral("[]")}});
    QVERIFY2(temoin.code == 1 && temoin.sortie.contains("qovi_transfer_total"), temoin.sortie.constData());
}

// The server stops taking connections at its descriptor limit less its
// reserve: at a limit of 128, a crowd of idle connections holds it there, and
// the shipped rules, over its scrape, page for it.
void TestAlertes::descripteursAtteignables()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    constexpr int limite = 128;
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    serveur.enveloppe = QStringList{prlimit, QStringLiteral("--nofile=%1:%1").arg(limite), QStringLiteral("--")};
    QVERIFY2(serveur.demarrer({QStringLiteral("--idle-timeout"), QStringLiteral("30"), QStringLiteral("--monitor-port"),
                               QStringLiteral("0")}),
             qPrintable(serveur.journal()));
    QHash<QString, double> valeurs;
    {
        FouleOisive foule(serveur.port, 4, limite / 2);
        QVERIFY(foule.ouvrir());
        // Room made for newcomers: the server is at its ceiling.
        QVERIFY2(QTest::qWaitFor([&] { return foule.averties > 0; }, 30000), qPrintable(serveur.journal()));
        valeurs = scruter(serveur.portSurveillance);
    }
    QVERIFY(serveur.arreter());
    QCOMPARE(valeurs.value(QStringLiteral("process_max_fds")), double(limite));
    const double ouverts = valeurs.value(QStringLiteral("process_open_fds"));
    qInfo("%g descriptors open at the ceiling, of a limit of %d", ouverts, limite);

    const QString serie = QStringLiteral("      - series: '%1{job=\"qovi-server\", instance=\"127.0.0.1:1\"}'\n"
                                         "        values: '%2x20'\n");
    const QString series = serie.arg(QLatin1String("process_open_fds")).arg(ouverts)
        + serie.arg(QLatin1String("process_max_fds")).arg(limite);
    const Resultat alerte = evaluer(series,
        {{QStringLiteral("ALERTS{alertname=\"QoviDescriptorsNearLimit\", alertstate=\"firing\"}"),
          QStringLiteral("\n          - labels: 'ALERTS{alertname=\"QoviDescriptorsNearLimit\", alertstate=\"firing\", "
                         "severity=\"warning\", job=\"qovi-server\", instance=\"127.0.0.1:1\"}'\n            value: 1")}},
        {cheminSource(regles)});
    QVERIFY2(alerte.code == 0, alerte.sortie.constData());
}

QTEST_GUILESS_MAIN(TestAlertes)
#include "tst_alertes.moc"
