// TCP keepalive on the server's connections, read back from their sockets:
// switched on is not enough, the system's two hours before the first probe
// would leave a vanished peer's connection open all that time.

#include "serveurdetest.h"

#include "server/banque/adressepostgres.h"
#include "server/banque/postgres.h"
#include "server/reseau/liaison.h"

#include <QTest>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

struct Reglages
{
    int active = -1;
    int repos = -1;
    int intervalle = -1;
    int sondes = -1;
    unsigned delaiUtilisateur = 0;
};

bool lireReglages(int prise, Reglages *reglages)
{
    const auto lire = [prise](int niveau, int option, auto *valeur) {
        socklen_t taille = sizeof *valeur;
        return ::getsockopt(prise, niveau, option, valeur, &taille) == 0;
    };
    return lire(SOL_SOCKET, SO_KEEPALIVE, &reglages->active) && lire(IPPROTO_TCP, TCP_KEEPIDLE, &reglages->repos)
        && lire(IPPROTO_TCP, TCP_KEEPINTVL, &reglages->intervalle) && lire(IPPROTO_TCP, TCP_KEEPCNT, &reglages->sondes)
        && lire(IPPROTO_TCP, TCP_USER_TIMEOUT, &reglages->delaiUtilisateur);
}

} // namespace

class TestVeilleTcp : public QObject
{
    Q_OBJECT

private slots:
    void connexionClient();
    void connexionPostgres();
};

// A client's connection accepted on loopback: a minute of silence, then a
// probe every 10 s, dropped after 6 unanswered.
void TestVeilleTcp::connexionClient()
{
    asio::io_context contexte;
    asio::ip::tcp::acceptor ecoute(contexte, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(contexte);
    client.connect(ecoute.local_endpoint());
    asio::ip::tcp::socket acceptee = ecoute.accept();
    const int prise = acceptee.native_handle();
    const std::shared_ptr<Liaison> liaison = Liaison::creer(std::move(acceptee));

    Reglages reglages;
    QVERIFY2(lireReglages(prise, &reglages), strerror(errno));
    QCOMPARE(reglages.active, 1);
    QCOMPARE(reglages.repos, 60);
    QCOMPARE(reglages.intervalle, 10);
    QCOMPARE(reglages.sondes, 6);
    liaison->abandonner();
}

// The bank's connection to PostgreSQL, opened as the server opens it.
void TestVeilleTcp::connexionPostgres()
{
    if (adressePostgresDeTest().isEmpty())
        QSKIP(sansPostgres);
    AdressePostgres adresse;
    QString erreur;
    QVERIFY2(lireAdressePostgres(adressePostgresDeTest(), &adresse, &erreur), qPrintable(erreur));
    if (adresse.hotes.value(0).isEmpty() || adresse.hotes.value(0).startsWith(QLatin1Char('/')))
        QSKIP("needs PostgreSQL over TCP: the test cluster's address names a local socket");
    const QString nom = QStringLiteral("veille-tcp");
    {
        QSqlDatabase base = basePostgres(adresse, nom);
        QVERIFY2(base.open(), qPrintable(base.lastError().text()));
        Reglages reglages;
        QVERIFY2(lireReglages(prisePostgres(base), &reglages), strerror(errno));
        QCOMPARE(reglages.active, 1);
        QCOMPARE(reglages.repos, 5);
        QCOMPARE(reglages.intervalle, 2);
        QCOMPARE(reglages.sondes, 3);
        QCOMPARE(reglages.delaiUtilisateur, 9000u);
    }
    QSqlDatabase::removeDatabase(nom);
}

QTEST_GUILESS_MAIN(TestVeilleTcp)
#include "tst_veilletcp.moc"
