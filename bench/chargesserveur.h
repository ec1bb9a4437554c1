#ifndef CHARGESSERVEUR_H
#define CHARGESSERVEUR_H

// The loads that bench_serveur puts on the server: transfers from k clients,
// transfers during a storm of new accounts' logins, known accounts' logins
// at a steady pace (the account-creating flood is Inondation's).

#include "bancserveur.h"

#include <chrono>
#include <vector>

// Transfers a second, and their latencies in ms.
struct Charge
{
    double parSeconde = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// k clients each send a transfer of 1 to the next account, wait for its "s:",
// and send the next, for secondes; the last account only receives.
Charge chargerServeur(Banc &banc, int k, int secondes);

// One client sends transfers one after another while n new accounts log in
// at once (a key derivation each on the server): the longest wait for an
// answer, and how long the logins took.
struct Tempete
{
    double attenteMax = 0;
    double identificationsMs = 0;
    int virements = 0;
};

Tempete transfererPendantIdentifications(Banc &banc, int n);

// n logins of known accounts, one started every intervalle on a new connection
// whatever the state of the others: the time from the connection's start to
// the balance, each.
std::vector<double> identificationsConnues(Banc &banc, int n, std::chrono::milliseconds intervalle);

#endif
