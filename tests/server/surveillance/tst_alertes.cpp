// The shipped alerting rules and Grafana dashboard: promtool reads the rules
// and runs their unit tests, and every expression of both asks only for
// metrics that the real server exports; the dashboard's, evaluated over a
// real scrape, each give an answer.

#include "clientsurveillance.h"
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
const QString tableauDeBord = QStringLiteral("packaging/grafana/qovi-server.json");

struct Resultat
{
    int code = -1;
    QByteArray sortie;
};

Resultat promtool(const QStringList &arguments)
{
    QProcess processus;
    processus.setProcessChannelMode(QProcess::MergedChannels);
    processus.start(QStringLiteral("promtool"), arguments);
    Resultat resultat;
    if (processus.waitForFinished(120000) && processus.exitStatus() == QProcess::NormalExit)
        resultat.code = processus.exitCode();
    resultat.sortie = processus.readAll();
    return resultat;
}

// The dashboard's PromQL, with Grafana's variables as a dashboard showing
// every server would give them.
QStringList expressionsTableau()
{
    QStringList expressions;
    const QJsonArray panneaux = QJsonDocument::fromJson(fichierSource(tableauDeBord).toUtf8())
                                    .object()
                                    .value(QLatin1String("panels"))
                                    .toArray();
    for (const QJsonValue &panneau : panneaux) {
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
    void tableauLisible();
    void expressionsSurUnVraiServeur();

private:
    // A scrape of a fresh real server: its samples, and where it was.
    bool scruterServeur(QHash<QString, double> *valeurs, quint16 *port);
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
    // Every alert has its unit test, and says what to look at.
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
    }
    QVERIFY(nombre > 5);
}

void TestAlertes::tableauLisible()
{
    QJsonParseError erreur;
    const QJsonDocument document = QJsonDocument::fromJson(fichierSource(tableauDeBord).toUtf8(), &erreur);
    QVERIFY2(erreur.error == QJsonParseError::NoError, qPrintable(erreur.errorString()));
    QSet<int> identifiants;
    for (const QJsonValue &panneau : document.object().value(QLatin1String("panels")).toArray()) {
        const QJsonObject objet = panneau.toObject();
        const int id = objet.value(QLatin1String("id")).toInt();
        QVERIFY2(!identifiants.contains(id), qPrintable(QString::number(id)));
        identifiants.insert(id);
        if (objet.value(QLatin1String("type")).toString() != QLatin1String("row"))
            QVERIFY2(!objet.value(QLatin1String("targets")).toArray().isEmpty(),
                qPrintable(objet.value(QLatin1String("title")).toString()));
    }
    // What an operator looks for first.
    const QString expressions = expressionsTableau().join(QLatin1Char('\n'));
    for (const char *attendu : {"qovi_transfers_total", "qovi_logins_total", "histogram_quantile",
             "qovi_connections_open", "qovi_database_calls_pending", "qovi_notices_sent_total", "qovi_refusals_total"})
        QVERIFY2(expressions.contains(QLatin1String(attendu)), attendu);
}

bool TestAlertes::scruterServeur(QHash<QString, double> *valeurs, quint16 *port)
{
    BaseDeTest base(QStringLiteral("sqlite"));
    ProcessusServeur serveur(base.url);
    if (!serveur.demarrer({QStringLiteral("--monitor-port"), QStringLiteral("0")})) {
        qWarning().noquote() << serveur.journal();
        return false;
    }
    *port = serveur.portSurveillance;
    *valeurs = scruter(serveur.portSurveillance);
    return serveur.arreter() && !valeurs->isEmpty();
}

// The scrape becomes promtool's input series, as Prometheus would store them
// (with its job and instance labels): each dashboard expression must give at
// least one sample over it. An expression over a metric the server does not
// export gives none: a control expression proves the check would see it.
void TestAlertes::expressionsSurUnVraiServeur()
{
    QHash<QString, double> valeurs;
    quint16 port = 0;
    QVERIFY(scruterServeur(&valeurs, &port));

    QSet<QString> exportes;
    for (auto echantillon = valeurs.cbegin(); echantillon != valeurs.cend(); ++echantillon) {
        QString nom = echantillon.key().section(QLatin1Char('{'), 0, 0);
        exportes.insert(nom);
        exportes.insert(nom.remove(QRegularExpression(QStringLiteral("_(bucket|sum|count)$"))));
    }
    for (const QString &fichier : {regles, testsRegles}) {
        for (const QString &nom : nomsDemandes(fichierSource(fichier)))
            QVERIFY2(exportes.contains(nom),
                qPrintable(QStringLiteral("%1 asks for %2, not exported").arg(fichier, nom)));
    }

    const QString etiquettes = QStringLiteral("job=\"qovi-server\", instance=\"127.0.0.1:%1\"").arg(port);
    QString series = QStringLiteral("      - series: 'up{%1}'\n        values: '1x20'\n").arg(etiquettes);
    for (auto echantillon = valeurs.cbegin(); echantillon != valeurs.cend(); ++echantillon) {
        QString serie = echantillon.key();
        serie = serie.contains(QLatin1Char('{'))
            ? serie.replace(QLatin1Char('}'), QStringLiteral(", %1}").arg(etiquettes))
            : serie + QStringLiteral("{%1}").arg(etiquettes);
        series += QStringLiteral("      - series: '%1'\n        values: '%2x20'\n")
                      .arg(serie, QString::number(echantillon.value(), 'g', 17));
    }
    const auto essayer = [&](const QStringList &expressions) {
        QString texte = QStringLiteral("evaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n")
            + series + QStringLiteral("    promql_expr_test:\n");
        for (const QString &expression : expressions) {
            // absent() is empty exactly when the expression gives a sample.
            texte += QStringLiteral("      - eval_time: 10m\n        expr: 'absent(%1)'\n        exp_samples: []\n")
                         .arg(QString(expression)
                                  .replace(QLatin1Char('\n'), QLatin1Char(' '))
                                  .replace(QLatin1Char('\''), QStringLiteral("''")));
        }
        QTemporaryDir dossier;
        QFile fichier(dossier.filePath(QStringLiteral("tableau.test.yml")));
        if (!fichier.open(QIODevice::WriteOnly))
            return Resultat();
        fichier.write(texte.toUtf8());
        fichier.close();
        return promtool({QStringLiteral("test"), QStringLiteral("rules"), fichier.fileName()});
    };

    const QStringList expressions = expressionsTableau();
    QVERIFY(expressions.size() > 10);
    const Resultat tableau = essayer(expressions);
    QVERIFY2(tableau.code == 0, tableau.sortie.constData());
    const Resultat temoin
        = essayer({QStringLiteral("sum by (outcome) (rate(qovi_transfer_total{instance=~\".*\"}[2m]))")});
    QVERIFY2(temoin.code == 1 && temoin.sortie.contains("qovi_transfer_total"), temoin.sortie.constData());
}

QTEST_GUILESS_MAIN(TestAlertes)
#include "tst_alertes.moc"
