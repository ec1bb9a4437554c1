#ifndef CLIENTSURVEILLANCE_H
#define CLIENTSURVEILLANCE_H

// A client of the server's endpoint for operators for the tests: one request
// per connection, its answer parsed, the metrics checked against the text
// exposition format.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QTcpSocket>
#include <QtDebug>

struct ReponseHttp
{
    int code = 0;  // 0: no answer, the connection closed or timed out
    QByteArray enTetes;
    QByteArray corps;
};

// Sends requete on a new connection and reads until the server closes it.
inline ReponseHttp demanderHttp(quint16 port, const QByteArray &requete, int delaiMs = 10000)
{
    ReponseHttp reponse;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(delaiMs))
        return reponse;
    socket.write(requete);
    QByteArray recu;
    QElapsedTimer chrono;
    chrono.start();
    while (socket.state() == QAbstractSocket::ConnectedState && !chrono.hasExpired(delaiMs)) {
        socket.waitForReadyRead(100);
        recu += socket.readAll();
    }
    recu += socket.readAll();
    const int fin = recu.indexOf("\r\n\r\n");
    const QList<QByteArray> statut = recu.left(recu.indexOf("\r\n")).split(' ');
    if (fin < 0 || statut.size() < 2 || !statut.first().startsWith("HTTP/1."))
        return reponse;
    reponse.code = statut.at(1).toInt();
    reponse.enTetes = recu.left(fin);
    reponse.corps = recu.mid(fin + 4);
    return reponse;
}

inline ReponseHttp obtenir(quint16 port, const QByteArray &chemin)
{
    return demanderHttp(port, "GET " + chemin + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

// The samples of a scrape, by name with its labels, once the text proved to
// follow the exposition format: every sample after its family's TYPE, counters
// ending in _total, histograms' buckets growing up to +Inf, which equals _count.
inline QHash<QString, double> lireMesures(const QByteArray &texte, QString *erreur)
{
    QHash<QString, double> valeurs;
    QHash<QString, QString> types;
    const QRegularExpression echantillon(
        QStringLiteral("^([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\]|\\\\.)*\"\\})? (\\S+)$"));
    const QRegularExpression typeLigne(QStringLiteral("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$"));
    if (!texte.endsWith('\n'))
        *erreur = QStringLiteral("no line feed at the end");
    for (const QByteArray &brute : texte.split('\n')) {
        const QString ligne = QString::fromUtf8(brute);
        if (ligne.isEmpty() || ligne.startsWith(QLatin1String("# HELP ")))
            continue;
        const auto type = typeLigne.match(ligne);
        if (type.hasMatch()) {
            types.insert(type.captured(1), type.captured(2));
            if (type.captured(2) == QLatin1String("counter") && !type.captured(1).endsWith(QLatin1String("_total")))
                *erreur = QStringLiteral("counter without _total: ") + ligne;
            continue;
        }
        const auto trouve = echantillon.match(ligne);
        bool nombre = false;
        const double valeur = trouve.captured(3).toDouble(&nombre);
        if (!trouve.hasMatch() || !nombre) {
            *erreur = QStringLiteral("not a sample: ") + ligne;
            continue;
        }
        QString famille = trouve.captured(1);
        famille.remove(QRegularExpression(QStringLiteral("_(bucket|sum|count)$")));
        if (!types.contains(trouve.captured(1)) && types.value(famille) != QLatin1String("histogram"))
            *erreur = QStringLiteral("no TYPE before ") + ligne;
        valeurs.insert(trouve.captured(1) + trouve.captured(2), valeur);
    }
    for (auto type = types.cbegin(); type != types.cend(); ++type) {
        if (type.value() != QLatin1String("histogram"))
            continue;
        double avant = 0;
        for (const char *le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
            const QString seau = QStringLiteral("%1_bucket{le=\"%2\"}").arg(type.key(), QLatin1String(le));
            if (!valeurs.contains(seau) || valeurs.value(seau) < avant)
                *erreur = QStringLiteral("bucket missing or shrinking: ") + seau;
            avant = valeurs.value(seau);
        }
        if (avant != valeurs.value(type.key() + QStringLiteral("_count"), -1))
            *erreur = QStringLiteral("+Inf is not _count for ") + type.key();
    }
    return valeurs;
}

inline QHash<QString, double> scruter(quint16 port)
{
    const ReponseHttp reponse = obtenir(port, "/metrics");
    if (reponse.code != 200)
        qWarning() << "scrape answered" << reponse.code;
    if (!reponse.enTetes.contains("Content-Type: text/plain; version=0.0.4"))
        qWarning() << "scrape headers:" << reponse.enTetes;
    QString erreur;
    const auto valeurs = lireMesures(reponse.corps, &erreur);
    if (!erreur.isEmpty())
        qWarning().noquote() << "not the exposition format:" << erreur << "\n" << reponse.corps;
    return erreur.isEmpty() && reponse.code == 200 ? valeurs : QHash<QString, double>();
}

#endif
