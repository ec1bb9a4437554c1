#ifndef PROCESSUS_H
#define PROCESSUS_H

// The process metrics every Prometheus client exports (process_*), read from
// /proc at each scrape, so that the usual dashboards and alerts work as they
// are: start time, CPU, resident memory, descriptors open and their limit.

#include <string>

// Appends their families, in the text exposition format, to texte.
void ecrireMesuresProcessus(std::string &texte);

#endif
