#include "server/acces/elagageechecs.h"

#include "server/banque/banque.h"
#include "server/banque/schemaechecs.h"

#include <QSqlQuery>
#include <QVariant>

namespace {

// Rows read per step of the count, and how often it starts over.
constexpr int lignesParPage = 4096;
constexpr qint64 intervalleMesureMs = 60 * 1000;

} // namespace

QSqlError ElagageEchecs::avancer(Banque &banque, qint64 maintenant)
{
    const QSqlError erreur = mesurer(banque, maintenant);
    if (erreur.isValid())
        return erreur;
    return oublier(banque, qMax(maintenant, seuil - 1));
}

// One page of the count of the rows, when one is under way or due. Rows
// written or dropped meanwhile make it approximate, as a bound may be.
QSqlError ElagageEchecs::mesurer(Banque &banque, qint64 maintenant)
{
    if (!enMesure) {
        if (maintenant - derniereMesure < intervalleMesureMs)
            return QSqlError();
        enMesure = true;
        derniereMesure = maintenant;
        curseur = std::numeric_limits<qint64>::max();
        comptees = 0;
    }
    QSqlQuery page(banque.connexion());
    page.setForwardOnly(true);
    if (!page.prepare(instructionPageEchecs(lignesParPage)))
        return page.lastError();
    page.addBindValue(curseur);
    if (!page.exec())
        return page.lastError();
    if (!page.next()) {
        // Fewer rows than the bound: none beyond it.
        seuil = 0;
        enMesure = false;
        return QSqlError();
    }
    curseur = page.value(0).toLongLong();
    comptees += lignesParPage;
    if (comptees >= maxLignesEchecs) {
        seuil = curseur;
        enMesure = false;
    }
    return QSqlError();
}

QSqlError ElagageEchecs::oublier(Banque &banque, qint64 borne)
{
    QSqlQuery oubli(banque.connexion());
    if (!oubli.prepare(instructionOublierEchecs(maxOubliesParEchec, banque.estPostgres())))
        return oubli.lastError();
    oubli.addBindValue(borne);
    oubli.addBindValue(borne);
    if (!oubli.exec())
        return oubli.lastError();
    return QSqlError();
}
