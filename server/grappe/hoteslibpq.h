#ifndef HOTESLIBPQ_H
#define HOTESLIBPQ_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QVector>

// A libpq connection string (key=value or postgresql:// URI) split into one
// set of parameters per host it names, in its order, each with that host's
// port and every other setting of the string (target_session_attrs among
// them). A connection made without waiting tries one host at a time with a
// deadline of its own: libpq bounds each host only when it waits itself, and
// a host that accepts but never answers would hold every attempt.
using ParametresLibpq = QVector<QPair<QByteArray, QByteArray>>;

// Empty when libpq cannot read conninfo; one set when it names one host or none.
QVector<ParametresLibpq> parametresParHote(const QByteArray &conninfo);

// The host name to look up before libpq sees these parameters; empty when
// there is none (a numeric address, a socket, a hostaddr given).
QByteArray nomAChercher(const ParametresLibpq &parametres);
// The parameters with the addresses found for their host name, as libpq's
// hostaddr beside that name (kept for TLS and the messages), one host per
// address: libpq then looks nothing up itself.
ParametresLibpq avecAdresses(const ParametresLibpq &parametres, const QList<QByteArray> &adresses);

#endif
