// A PostgreSQL address is taken apart as libpq takes it, with a list of hosts
// (a primary and its standbys) as well as one; what QtSql's driver is given
// names the same hosts, ports and options; and split into one connection per
// host, each with its own port and every other setting.

#include "server/banque/adressebase.h"
#include "server/banque/adressepostgres.h"
#include "server/banque/postgres.h"
#include "server/grappe/grappe.h"
#include "server/grappe/hoteslibpq.h"

#include <QSqlDatabase>
#include <QTest>

// Qt Test runs each slot that has a _data twin once per row added there, and QFETCH or QTEST reads
// that row's column of the same name; the class is declared in this source file, which is why the
// generated moc file is included at the end.
class TestAdressePostgres : public QObject
{
    Q_OBJECT

private slots:
    void lire_data();
    void lire();
    void connexionDuPilote_data();
    void connexionDuPilote();
    void origineAjoutee();
    void unHoteALaFois_data();
    void unHoteALaFois();
    void hotesResolus_data();
    void hotesResolus();
    void adressesDuHote();
};

namespace {

// Turns parsed ports into one string so it can be compared with a table cell, e.g. {5433, 5432,
// 5434} becomes "5433,5432,5434". An empty list gives "".
QString ports(const QList<quint16> &liste)
{
    QStringList textes;
    for (const quint16 port : liste)
        textes.append(QString::number(port));
    return textes.join(QLatin1Char(','));
}

// Writes each pair as key=value, joined by semicolons in the parsed order. The values are compared
// after decoding, so "a%20b" in an address shows as "a b".
QString options(const QList<QPair<QString, QString>> &liste)
{
    QStringList textes;
    for (const auto &option : liste)
        textes.append(option.first + QLatin1Char('=') + option.second);
    return textes.join(QLatin1Char(';'));
}

} // namespace

// On rows where the address is invalid, only adresse and valide are used; the other columns are
// left empty and never read.
void TestAdressePostgres::lire_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<bool>("valide");
    QTest::addColumn<QStringList>("hotes");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("utilisateur");
    QTest::addColumn<QString>("motDePasse");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("options");

    const QStringList aucun;
    QTest::newRow("one host") << "postgresql://qovi@db.example:6543/bank" << true << QStringList{"db.example"}
                              << "6543" << "qovi" << "" << "bank" << "";
    // Both schemes are accepted, and a host given without a port gets 5432.
    QTest::newRow("default port") << "postgres://qovi@db/bank" << true << QStringList{"db"} << "5432" << "qovi" << ""
                                  << "bank" << "";
    QTest::newRow("two hosts, two ports")
        << "postgresql://qovi@127.0.0.1:5433,127.0.0.1:5434/bank?target_session_attrs=read-write" << true
        << QStringList{"127.0.0.1", "127.0.0.1"} << "5433,5434" << "qovi" << "" << "bank"
        << "target_session_attrs=read-write";
    // A host without a port takes 5432 at its own place, so ports stay matched to hosts by index:
    // a, b, c give 7000, 5432, 7002.
    QTest::newRow("three hosts, one without port") << "postgresql://qovi@a:7000,b,c:7002/bank" << true
                                                   << QStringList{"a", "b", "c"} << "7000,5432,7002" << "qovi" << ""
                                                   << "bank" << "";
    // The brackets are removed and %25 decodes to %, so the zone stays part of the host name
    // "fe80::1%eth0".
    QTest::newRow("IPv6 in brackets") << "postgresql://qovi@[::1]:5433,[fe80::1%25eth0],10.0.0.2:5434/bank" << true
                                      << QStringList{"::1", "fe80::1%eth0", "10.0.0.2"} << "5433,5432,5434" << "qovi"
                                      << "" << "bank" << "";
    // Percent-encoding is decoded in the password, so reserved characters such as @ : / ? can
    // appear in it.
    QTest::newRow("password, encoded") << "postgresql://qovi:p%40ss%3Aw%2Fd%3F@h1:1,h2:2/bank" << true
                                       << QStringList{"h1", "h2"} << "1,2" << "qovi" << "p@ss:w/d?" << "bank" << "";
    QTest::newRow("options in order")
        << "postgresql://u:k@h/bank?sslmode=require&application_name=a%20b&target_session_attrs=any" << true
        << QStringList{"h"} << "5432" << "u" << "k" << "bank"
        << "sslmode=require;application_name=a b;target_session_attrs=any";
    // With no host, the list holds one empty host name and keeps the default port.
    QTest::newRow("local socket") << "postgresql:///bank" << true << QStringList{""} << "5432" << "" << "" << "bank"
                                  << "";

    // Each of these rows must fail: a database name is required after the slash, the query must
    // follow it, and a port must be digits between 1 and 65535.
    QTest::newRow("no database") << "postgresql://u@h1,h2/" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("no slash") << "postgresql://u@h1,h2" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("query before database") << "postgresql://u@h?x=1/bank" << false << aucun << "" << "" << "" << ""
                                           << "";
    QTest::newRow("port not a number") << "postgresql://u@h1:54x2,h2/bank" << false << aucun << "" << "" << "" << ""
                                       << "";
    QTest::newRow("port out of range") << "postgresql://u@h1:5432,h2:70000/bank" << false << aucun << "" << "" << ""
                                       << "" << "";
    QTest::newRow("port zero") << "postgresql://u@h:0/bank" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("empty port") << "postgresql://u@h:/bank" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("IPv6 unclosed") << "postgresql://u@[::1:5432/bank" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("IPv6 then junk") << "postgresql://u@[::1]x/bank" << false << aucun << "" << "" << "" << "" << "";
    QTest::newRow("option without value") << "postgresql://u@h/bank?sslmode" << false << aucun << "" << "" << ""
                                          << "" << "";
}

void TestAdressePostgres::lire()
{
    QFETCH(QString, adresse);
    QFETCH(bool, valide);
    AdressePostgres lue;
    QString erreur;
    // The return value and the error agree: success leaves the error empty, and failure fills it.
    QCOMPARE(lireAdressePostgres(adresse, &lue, &erreur), valide);
    QCOMPARE(erreur.isEmpty(), valide);
    if (!valide)
        return;
    QTEST(lue.hotes, "hotes");
    QTEST(ports(lue.ports), "ports");
    QTEST(lue.utilisateur, "utilisateur");
    QTEST(lue.motDePasse, "motDePasse");
    QTEST(lue.base, "base");
    QTEST(options(lue.options), "options");
}

// The driver takes one port for every host, or the list as a connect option
// (the last value of a keyword is the one libpq keeps), after the deadlines
// that every connection has.
void TestAdressePostgres::connexionDuPilote_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QString>("hote");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("options");

    QTest::newRow("one host") << "postgresql://u:k@h:6000/bank?sslmode=disable" << "h" << 6000 << ";sslmode=disable";
    QTest::newRow("same port") << "postgresql://u@a:6000,b:6000/bank" << "a,b" << 6000 << "";
    // When the hosts' ports differ, QSqlDatabase::port() reads -1, its unset value. The full list
    // goes into the connect options instead, with the default 5432 for ::1, and the IPv6 host
    // loses its brackets.
    QTest::newRow("ports differ") << "postgresql://u@a:6000,[::1]/bank?target_session_attrs=read-write" << "a,::1"
                                  << -1 << ";port=6000,5432;target_session_attrs=read-write";
}

void TestAdressePostgres::connexionDuPilote()
{
    QFETCH(QString, adresse);
    const QString nom = QStringLiteral("adresse-postgres");
    {
        QString erreur;
        const QSqlDatabase base = connexionBase(adresse, nom, &erreur);
        QVERIFY2(erreur.isEmpty(), qPrintable(erreur));
        // An invalid handle here means Qt's PostgreSQL driver could not be loaded, so the test is
        // skipped instead of failing.
        if (!base.isValid())
            QSKIP("needs Qt's PostgreSQL driver (libqt5sql5-psql)");
        QTEST(base.hostName(), "hote");
        QTEST(base.port(), "port");
        // Expected options are the deadlines from optionsDelais, each as key='value' joined by
        // ';', followed by the row's options. Those start with ';' when present, e.g. deadlines +
        // ";sslmode=disable". User and password never appear here.
        QStringList delais;
        for (const auto &delai : optionsDelais())
            delais.append(delai.first + QStringLiteral("='") + delai.second + QLatin1Char('\''));
        QFETCH(QString, options);
        QCOMPARE(base.connectOptions(), delais.join(QLatin1Char(';')) + options);
        QCOMPARE(base.databaseName(), QStringLiteral("bank"));
    }
    QSqlDatabase::removeDatabase(nom);
}

// The server's name is added to the address without losing its hosts.
void TestAdressePostgres::origineAjoutee()
{
    const QString multiple = QStringLiteral("postgresql://u:k@a:6000,[::1]:6001/bank?application_name=x&sslmode=disable");
    const QString nommee = adresseAvecOrigine(multiple, QStringLiteral("qovi-server-1"));
    // The existing application_name=x is dropped and the new name is added at the end, after the
    // options kept, such as sslmode.
    QCOMPARE(nommee, QStringLiteral("postgresql://u:k@a:6000,[::1]:6001/bank?sslmode=disable&application_name=qovi-server-1"));
    AdressePostgres lue;
    QString erreur;
    QVERIFY2(lireAdressePostgres(nommee, &lue, &erreur), qPrintable(erreur));
    QCOMPARE(lue.hotes, (QStringList{"a", "::1"}));
    // An address without a query gets '?' before the name.
    QCOMPARE(adresseAvecOrigine(QStringLiteral("postgresql://u@h/bank"), QStringLiteral("s")),
             QStringLiteral("postgresql://u@h/bank?application_name=s"));
    // An address that is not a PostgreSQL URL, such as a file path, comes back unchanged.
    QCOMPARE(adresseAvecOrigine(QStringLiteral("/var/lib/qovi/server.sqlite"), QStringLiteral("s")),
             QStringLiteral("/var/lib/qovi/server.sqlite"));
}

// Each host's parameters, as "key=value" joined by blanks, in libpq's order of keys.
void TestAdressePostgres::unHoteALaFois_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QStringList>("hotes");
    QTest::newRow("two hosts, a port each")
        << QStringLiteral("postgresql://u:p@h1:5001,h2:5002/db?target_session_attrs=read-write&connect_timeout=3")
        << QStringList{QStringLiteral("h1 5001 u p db 3 read-write"), QStringLiteral("h2 5002 u p db 3 read-write")};
    // The keyword form is read as well, and a single port applies to every host.
    QTest::newRow("one port for both") << QStringLiteral("host=h1,h2 port=5432 dbname=db")
                                       << QStringList{QStringLiteral("h1 5432 db"), QStringLiteral("h2 5432 db")};
    // Here a host given without a port has no port entry at all, unlike lire(), which fills in
    // 5432.
    QTest::newRow("IPv6 and a default port") << QStringLiteral("postgresql://[::1]:5001,h2/db")
                                             << QStringList{QStringLiteral("::1 5001 db"), QStringLiteral("h2 db")};
    QTest::newRow("one host") << QStringLiteral("postgresql://h1/db") << QStringList{QStringLiteral("h1 db")};
    // With no host, there is still one parameter set, holding only dbname.
    QTest::newRow("the local socket") << QStringLiteral("dbname=db") << QStringList{QStringLiteral("db")};
    // An unclosed quote yields no parameter sets, so the expected list is empty.
    QTest::newRow("unreadable") << QStringLiteral("host='h1") << QStringList();
}

void TestAdressePostgres::unHoteALaFois()
{
    QFETCH(QString, adresse);
    QFETCH(QStringList, hotes);
    QStringList lus;
    for (const ParametresLibpq &parametres : parametresParHote(adresse.toUtf8())) {
        QStringList valeurs;
        // Values are collected in this fixed key order, so the expected strings do not depend on
        // the order parametresParHote emits them.
        for (const char *cle : {"host", "port", "user", "password", "dbname", "connect_timeout", "target_session_attrs"}) {
            for (const auto &parametre : parametres) {
                if (parametre.first == cle)
                    valeurs.append(QString::fromUtf8(parametre.second));
            }
        }
        // Equal sizes show that every parameter of the host has one of these seven keys. A key
        // outside the list would make valeurs shorter.
        QCOMPARE(valeurs.size(), parametres.size());
        lus.append(valeurs.join(QLatin1Char(' ')));
    }
    QCOMPARE(lus, hotes);
}

// Each host as "name=address:port" once looked up, for libpq's host and
// hostaddr: a name once per address it has (localhost, from /etc/hosts, has
// 127.0.0.1 among them), what needs no lookup as it was.
void TestAdressePostgres::hotesResolus_data()
{
    QTest::addColumn<QString>("adresse");
    QTest::addColumn<QStringList>("attendus");
    // %2F decodes to "/run", a socket directory. It needs no lookup, so its address is empty and
    // it keeps port 5432.
    QTest::newRow("addresses and a socket") << QStringLiteral("postgresql://u@127.0.0.1:5001,[::1]:5002,%2Frun/db")
                                            << QStringList{"127.0.0.1=:5001", "::1=:5002", "/run=:5432"};
    QTest::newRow("a name, then an address") << QStringLiteral("postgresql://u@localhost:5001,10.0.0.2/db")
                                             << QStringList{"localhost=127.0.0.1:5001", "10.0.0.2=:5432"};
    // A hostaddr already given means no name is looked up, so the address stays empty.
    QTest::newRow("hostaddr given: nothing looked up")
        << QStringLiteral("postgresql://u@db.invalid/db?hostaddr=10.0.0.1") << QStringList{"db.invalid=:5432"};
}

void TestAdressePostgres::hotesResolus()
{
    QFETCH(QString, adresse);
    QFETCH(QStringList, attendus);
    AdressePostgres lue;
    QString erreur;
    QVERIFY2(lireAdressePostgres(adresse, &lue, &erreur), qPrintable(erreur));
    QStringList echecs;
    // Names that cannot be resolved within the limit go into echecs, and the test requires none.
    const AdressePostgres resolue = adresseResolue(lue, 10000, &echecs);
    QVERIFY2(echecs.isEmpty(), qPrintable(echecs.join(QLatin1Char(';'))));
    QStringList lus;
    // The resolved list may be longer than the parsed one: a name appears once per address, and
    // adressesIp and ports follow the same index. value() gives an empty string or 0 past their
    // ends.
    for (int hote = 0; hote < resolue.hotes.size(); ++hote) {
        const QString ip = resolue.adressesIp.value(hote);
        // localhost's other addresses (::1 on most machines) are not this test's concern.
        if (resolue.hotes.at(hote) == QLatin1String("localhost") && ip != QLatin1String("127.0.0.1"))
            continue;
        lus.append(QStringLiteral("%1=%2:%3").arg(resolue.hotes.at(hote), ip).arg(resolue.ports.value(hote)));
    }
    QCOMPARE(lus, attendus);

    // Qt's driver hands the addresses to libpq beside the names, an empty one where libpq needs none.
    const QString nom = QStringLiteral("adresse-resolue");
    {
        QSqlDatabase base = connexionBase(adresse, nom, &erreur);
        if (!base.isValid())
            QSKIP("needs Qt's PostgreSQL driver (libqt5sql5-psql)");
        reglerPostgres(base, resolue);
        const QString adresses = QStringLiteral("hostaddr=") + resolue.adressesIp.join(QLatin1Char(','));
        // hostaddr is only checked when at least one address is non-empty; joining only empty
        // strings gives "".
        if (!resolue.adressesIp.join(QString()).isEmpty())
            QVERIFY2(base.connectOptions().contains(adresses), qPrintable(base.connectOptions()));
        // The host names go to the driver joined by commas, with a name repeated once for each of
        // its addresses.
        QCOMPARE(base.hostName(), resolue.hotes.join(QLatin1Char(',')));
    }
    QSqlDatabase::removeDatabase(nom);
}

// The listening connection's host, once its name is looked up: libpq gets
// the addresses as hostaddr, the name beside each, and looks nothing up.
void TestAdressePostgres::adressesDuHote()
{
    // "hostaddr=,," gives each of the three hosts an empty address.
    const QVector<ParametresLibpq> hotes =
        parametresParHote("postgresql://u@db1:5001,10.0.0.2:5002,%2Frun:5003/x?hostaddr=,,");
    QCOMPARE(hotes.size(), 3);
    // Only a name without an address needs a lookup. An IP address, a socket path, or a host with
    // hostaddr set give an empty result.
    QCOMPARE(nomAChercher(hotes.at(0)), QByteArray("db1"));
    QCOMPARE(nomAChercher(hotes.at(1)), QByteArray());
    QCOMPARE(nomAChercher(hotes.at(2)), QByteArray());
    QCOMPARE(nomAChercher(parametresParHote("host=db1 hostaddr=10.0.0.1").value(0)), QByteArray());
    QMap<QByteArray, QByteArray> complets;
    // avecAdresses repeats the host name once per address and lists the addresses in hostaddr in
    // the same order. Port and user are kept.
    for (const auto &parametre : avecAdresses(hotes.at(0), {"10.0.0.1", "::1"}))
        complets.insert(parametre.first, parametre.second);
    QCOMPARE(complets.value("host"), QByteArray("db1,db1"));
    QCOMPARE(complets.value("hostaddr"), QByteArray("10.0.0.1,::1"));
    QCOMPARE(complets.value("port"), QByteArray("5001"));
    QCOMPARE(complets.value("user"), QByteArray("u"));
}

// Builds main() around a QCoreApplication, since these tests need no GUI.
QTEST_GUILESS_MAIN(TestAdressePostgres)
#include "tst_adressepostgres.moc"
