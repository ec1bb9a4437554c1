#ifndef ETRANGERS_H
#define ETRANGERS_H

#include <QString>

#include <asio/steady_timer.hpp>

// The lines of clients that have not logged in: a connection, a refusal
// before its credentials were right (a wrong key among them). Each has the
// form of the others (see evenements.h), but they are bounded whatever the
// number of addresses and the rate of connections (see LignesEtrangers):
// at most 5 lines per address and reason, then one a second, and for the
// whole server 10 wrong keys' lines and 10 others a second. What is left out
// is counted in the address's next line for the reason
// ("; N more from the address not logged since its last such line"), and
// once a second at most in a warning:
//
//   left out N lines of clients not logged in over S s: N REASON, N REASON...
//
// The refusals are all counted in the metrics, logged or not.
void journaliserRefusEtranger(int connexion, const char *motif, const QString &adresse, const QString &compte,
                              const QString &detail = QString());
// "#CONNECTION connection from ADDRESS port PORT[ via PROXY]"; false when it was left out.
bool journaliserConnexionEtrangere(int connexion, const QString &adresse, const QString &suite);

// While one lives, the summary of the lines left out is written on its loop
// as soon as it is due; otherwise it waits for the next such line.
class JournalEtrangers
{
public:
    explicit JournalEtrangers(asio::io_context &contexte);
    ~JournalEtrangers();
    JournalEtrangers(const JournalEtrangers &) = delete;
    JournalEtrangers &operator=(const JournalEtrangers &) = delete;

    // The summary is due in dansMs.
    void prevoir(qint64 dansMs);

private:
    void ecrireBilan();

    asio::steady_timer minuterie;
    bool prevu = false;
};

#endif
