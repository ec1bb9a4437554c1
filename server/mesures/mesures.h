#ifndef MESURES_H
#define MESURES_H

// mesures/: the server's counters, gauges and latency histograms, and their
// text for a Prometheus scrape (text exposition format 0.0.4). One registry
// for the process, safe from any thread. Uses nothing of the project.

#include <QByteArray>

// A refusal as the journal logs it (its single-word reason): counted by
// reason, and as a login's or a transfer's outcome when it ends one.
void compterRefus(const char *motif);
// A connection to the endpoint for operators closed unanswered or with 408,
// not logged: timeout, address-full, full (see server/surveillance/visites.h).
void compterRefusSurveillance(const char *motif);
// An event as the journal logs it: created, authenticated, transfer.
void compterEvenement(const char *evenement);
// A login or a transfer that the database failed: "failed", or "uncertain"
// for a commit whose outcome was lost with the connection.
void compterIdentificationEchouee();
void compterVirementEchoue(const char *issue);

// Seconds from a request read to its answer sent; a login's by its outcome
// (see issuesReponseIdentification), so that the wrong keys' answers, slowed
// on purpose, and the refusals, answered at once, do not blur the others'.
void observerIdentification(double secondes, const char *issue);
void observerVirement(double secondes);

// The outcomes a login's answer can have: accepted, new (account created),
// wrong-key, refused (told why in a notice, by the server or the database).
constexpr const char *issuesReponseIdentification[] = {"accepted", "new", "wrong-key", "refused"};

// Gauges moved by a step (+1 or -1).
void varierConnexions(int pas);
void varierVerifications(int pas);
void varierAppelsBase(int pas);

// A lot of transfers handed to the database in one transaction.
void compterLot();

// Connections not logged in, closed to make room when descriptors ran short.
void compterEvincees(int nombre);

void noterBase(bool enService);
void compterReconnexionBase();
// What GET /health would answer now, noted at each scrape as qovi_healthy.
void noterSante(bool peutServir);
// The program's version, for qovi_build_info.
void noterVersion(const char *version);

// "r:" notices handed to connected clients, and those sent late, once the
// missed ones are read again from the database.
void compterAvisEnvoyes(int nombre = 1);
void compterAvisRejoues(int nombre = 1);
// A notification of money committed, heard from the database (whoever wrote it).
void compterAvisBase();

// Every metric in the text exposition format.
QByteArray texteMesures();
constexpr char typeTexteMesures[] = "text/plain; version=0.0.4; charset=utf-8";

#endif
