#ifndef SCHEMAECHECS_H
#define SCHEMAECHECS_H

#include <QString>
#include <QStringList>

// The recent wrong keys, kept in the database so that every server on it
// counts the same ones, and a restart forgets none. One row per source (an
// account, an address), with the moment (ms since the epoch) when all its
// wrong keys are forgotten and that of the last one. Rows of an address and
// account that older servers wrote are read by nobody and go when forgotten.
// The same statements on SQLite and PostgreSQL, but for the row locks of
// PostgreSQL when rows are dropped.

// Idempotent: run when the database's tables are created.
QStringList schemaEchecsCles();

// Counts one wrong key for two sources at once: bound (source, moment +
// periode, moment) twice; gives (source, empty_at) for each.
QString instructionCompterEchecs(qint64 periodeMs);

// The index that finds the rows soonest forgotten.
QStringList schemaOublisEchecs();
// (moment, moment): drops at most lignes rows whose wrong keys are all
// forgotten at that moment, the soonest forgotten first.
QString instructionOublierEchecs(int lignes, bool postgres);
// (moment): the empty_at of the lignes-th row counting down from those
// forgotten before moment; no row when there are fewer.
QString instructionPageEchecs(int lignes);

#endif
