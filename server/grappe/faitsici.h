#ifndef FAITSICI_H
#define FAITSICI_H

#include <QString>

#include <deque>

// The transfers that this server made to its own clients and told them
// itself. No notice comes back for them, but reading the journal again after
// a loss finds them: they are known here until the journal's floor (the
// maxima read at the heartbeats) is surely past them, and skipped then.
class FaitsIci
{
public:
    void noter(const QString &cle);
    // True when it was there: the transfer is not told again.
    bool retirer(const QString &cle);
    // Another read of the journal's maxima has come back.
    void lectureFaite();
    int taille() const { return int(faits.size()); }

private:
    struct Fait
    {
        QString cle;
        qint64 lecture;
    };

    std::deque<Fait> faits;
    qint64 lectures = 0;
};

// A transfer noted before the maximum read n + 2 began commits before the
// read n + 4 (a bank call lasts at most 3 s, the reads come every 2 s), and
// that read is the floor once two more have come: past n + 6, it is below it.
constexpr int lecturesAvantOubli = 7;
// Bounded for the memory's sake, far above what that many reads let through.
constexpr int faitsIciMax = 1 << 18;

#endif
