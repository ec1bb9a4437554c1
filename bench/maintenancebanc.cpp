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
