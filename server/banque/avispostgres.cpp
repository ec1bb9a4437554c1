#include "server/banque/avispostgres.h"

#include "server/banque/postgres.h"

#include <QByteArray>
#include <QDebug>

#include <libpq-fe.h>

#include <cstring>
#include <initializer_list>

namespace {

bool gravite(const char *niveau, std::initializer_list<const char *> noms)
{
    for (const char *nom : noms) {
        if (std::strcmp(niveau, nom) == 0)
            return true;
    }
    return false;
}

void recevoir(void *, const PGresult *avis)
{
    const char *niveau = PQresultErrorField(avis, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!niveau)
        niveau = PQresultErrorField(avis, PG_DIAG_SEVERITY);
    if (!niveau)
        niveau = "";
    const QString ligne = QStringLiteral("database says: ")
                          + QString::fromUtf8(QByteArray(PQresultErrorMessage(avis)).simplified());
    if (gravite(niveau, {"ERROR", "FATAL", "PANIC", "WARNING"}))
        qWarning().noquote() << ligne;
    else if (gravite(niveau, {"DEBUG"}))
        qDebug().noquote() << ligne;
    else
        qInfo().noquote() << ligne;
}

} // namespace

void journaliserAvisPostgres(pg_conn *connexion)
{
    if (connexion)
        PQsetNoticeReceiver(connexion, recevoir, nullptr);
}

void journaliserAvisPostgres(const QSqlDatabase &base)
{
    journaliserAvisPostgres(connexionPostgres(base));
}
