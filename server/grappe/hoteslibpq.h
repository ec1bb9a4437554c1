#ifndef HOTESLIBPQ_H
#define HOTESLIBPQ_H

#include <QByteArray>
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

#endif
