#include "maintenancebanc.h"

#include "connexionbanc.h"

#include "server/banque/adressebase.h"

#include <QSqlDatabase>
#include <QSqlQuery>

void maintenance(const QString &url, const QString &sql)
{
    const QString nom = QStringLiteral("maintenance");
    {
        QString erreur;
        QSqlDatabase base = connexionBase(url, nom, &erreur);
        if (!base.open())
            throw EchecBanc("cannot reach PostgreSQL at the given URL: " + erreur.toStdString());
        QSqlQuery requete(base);
        if (!requete.exec(sql))
            throw EchecBanc("PostgreSQL refused \"" + sql.toStdString() + "\"");
    }
    QSqlDatabase::removeDatabase(nom);
}

QByteArray transactionVirementPgbench()
{
    return "BEGIN;\n"
           "UPDATE accounts SET balance = balance - 1 WHERE account = upper(lpad(to_hex(CAST(:s AS BIGINT)), 12, '0'))"
           " AND balance >= 1;\n"
           "UPDATE accounts SET balance = balance + 1 WHERE account = upper(lpad(to_hex(CAST(:s AS BIGINT) + 1), 12, '0'));\n"
           "INSERT INTO transfers (sender, recipient, amount, created_at) VALUES (upper(lpad(to_hex(CAST(:s AS BIGINT)), 12,"
           " '0')), upper(lpad(to_hex(CAST(:s AS BIGINT) + 1), 12, '0')), 1, CAST(now() AS TEXT));\n"
           "COMMIT;\n";
}
