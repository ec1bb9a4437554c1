#ifndef MAINTENANCEBANC_H
#define MAINTENANCEBANC_H

#include <QString>

// Runs one statement on url over a connection of its own, between two loads;
// throws EchecBanc if the database cannot be reached or refuses it.
void maintenance(const QString &url, const QString &sql);

#endif
