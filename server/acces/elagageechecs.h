#ifndef ELAGAGEECHECS_H
#define ELAGAGEECHECS_H

#include <QSqlError>
#include <QtGlobal>

#include <limits>

class Banque;

// Rows of the wrong keys' table dropped per wrong key counted, and rows kept
// at most: far more go than a wrong key adds (two), so that the table
// shrinks under any flood, and few enough that the bank's other calls never
// wait long behind one statement.
constexpr int maxOubliesParEchec = 256;
constexpr int maxLignesEchecs = 3 * 65536;

// Keeps the wrong keys' table small a little at a time (server/banque/schemaechecs.h),
// one step per wrong key counted: each statement reads or drops a few hundred
// rows at most, whatever the table holds. Rows whose wrong keys are all
// forgotten go, soonest forgotten first; beyond maxLignesEchecs rows, those
// soonest forgotten go too. Which rows are beyond is found a page of rows
// at a time, counting down from the latest forgotten, again every minute.
class ElagageEchecs
{
public:
    // Used on the bank's thread only. An invalid error when the step is done.
    QSqlError avancer(Banque &banque, qint64 maintenant);

private:
    QSqlError mesurer(Banque &banque, qint64 maintenant);
    QSqlError oublier(Banque &banque, qint64 borne);

    // The rows forgotten before seuil are beyond the bound (0: none known).
    qint64 seuil = 0;
    // The count under way: rows counted down to curseur, of those counted.
    bool enMesure = false;
    qint64 curseur = std::numeric_limits<qint64>::max();
    int comptees = 0;
    qint64 derniereMesure = 0;
};

#endif
