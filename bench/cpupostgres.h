#ifndef CPUPOSTGRES_H
#define CPUPOSTGRES_H

// The CPU time that a PostgreSQL cluster has used so far, read from /proc:
// the postmaster's own, its children's that it has reaped (backends that came
// and went), and its live children's. Only differences between two readings
// mean something.

#include <sys/types.h>

// User and system time, in seconds; throws EchecBanc if the postmaster is gone.
double cpuPostgresSecondes(pid_t postmaster);

#endif
