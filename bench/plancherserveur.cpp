/*
 * Measures two throughput floors for the server's transfer figures. Each runs a loop of fixed
 * length against the database file at chemin and divides the units completed by the exact elapsed
 * seconds. commitsParSeconde opens its own SQLite connection under the name "commits" and commits
 * one inserted row per transaction. transactionsParSeconde drives a Banque in this process: it
 * funds one account, then repeatedly sends lots of one-unit transfers to a second account. A
 * failure in setup or in a transfer is thrown as EchecBanc.
 */
#include "plancherserveur.h"

#include "bancserveur.h"

#include "server/banque/banque.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVector>

double commitsParSeconde(const QString &chemin, int secondes)
{
    double resultat = 0;
    {
        QSqlDatabase base = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("commits"));
        base.setDatabaseName(chemin);
        if (!base.open())
            throw EchecBanc("cannot open " + texte(chemin));
        QSqlQuery requete(base);
        requete.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        requete.exec(QStringLiteral("PRAGMA synchronous=FULL"));
        requete.exec(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY, amount INTEGER)"));
        requete.prepare(QStringLiteral("INSERT INTO rows (amount) VALUES (?)"));
        QElapsedTimer chrono;
        chrono.start();
        int n = 0;
        while (chrono.elapsed() < secondes * 1000) {
            base.transaction();
            requete.addBindValue(n);
            requete.exec();
            base.commit();
            ++n;
        }
        // Divided by the nanoseconds actually spent rather than by the millisecond bound, so the
        // last commit that ran past the limit is counted with its time: 5000 commits in 2.004 s
        // give about 2495 per second.
        resultat = n / (chrono.nsecsElapsed() / 1e9);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("commits"));
    return resultat;
}

double transactionsParSeconde(const QString &chemin, int secondes, int taille)
{
    Banque banque;
    qint64 solde = 0;
    if (!banque.ouvrir(chemin) || banque.identifier(numeroCompte(0), cle, &solde) != Banque::Issue::Cree
        || banque.identifier(numeroCompte(1), cle, &solde) != Banque::Issue::Cree
        || banque.crediter(numeroCompte(0), 1000000000, &solde) != Banque::Issue::Fait)
        throw EchecBanc("cannot prepare the in-process transactions: " + texte(banque.erreur()));
    // Each lot holds taille transfers of 1 from account 0 to account 1, with every issue preset to
    // Erreur, so a front order left unchanged reads as a failure.
    const QVector<Banque::Ordre> modele(taille, {numeroCompte(0), numeroCompte(1), 1, Banque::Issue::Erreur});
    QElapsedTimer chrono;
    chrono.start();
    qint64 n = 0;
    while (chrono.elapsed() < secondes * 1000) {
        // A fresh copy each round, so every lot starts from the preset issues.
        QVector<Banque::Ordre> lot = modele;
        banque.transfererLot(lot);
        // Only the first order's issue is checked for the whole lot.
        if (lot.front().issue != Banque::Issue::Fait)
            throw EchecBanc("an in-process transaction failed: " + texte(banque.erreur()));
        n += taille;
    }
    return n / (chrono.nsecsElapsed() / 1e9);
}
