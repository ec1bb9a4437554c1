#ifndef CONTROLE_H
#define CONTROLE_H

#include "server/programme/options.h"

// qovi-server check: the books of the database that options name, checked
// (server/banque/verification.h). One summary line and 0 when they balance;
// else a line per account that disagrees, and EX_DATAERR.
int controlerLivres(const Options &options);

#endif
