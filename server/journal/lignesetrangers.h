#ifndef LIGNESETRANGERS_H
#define LIGNESETRANGERS_H

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>

// Bounds the log lines of clients that have not logged in (no account given
// yet, a wrong key, a refusal before logging in), so that no number of them
// and no rate of connections can grow the log without limit:
// - per address and reason, a burst of lines, then one a period;
// - for the whole server, a cap per period on the wrong keys' lines (those
//   that fail2ban reads) and another on all the other reasons together, so
//   that a flood of bare connections does not crowd the wrong keys out.
// Every line left out is counted: the address's next line for the reason
// tells how many of its own were, and the summary of a period that left
// lines out tells them all, by reason. Memory is bounded: past maxAdresses,
// the addresses quiet for a burst's time are forgotten, and while none is,
// only the server's caps apply.
// Times are milliseconds on one monotonic clock, given by the caller.
class LignesEtrangers
{
public:
    struct Reglage
    {
        int maxAdresses;
        qint64 periodeMs;
        int rafaleParAdresse;
        int maxClesParPeriode;
        int maxAutresParPeriode;
    };

    explicit LignesEtrangers(const Reglage &reglage);

    // Whether this line is written; if so, *taisues is how many lines of the
    // address for the reason were left out since its last one.
    bool aEcrire(const QString &adresse, const char *motif, qint64 maintenant, int *taisues);
    // Once a period that left lines out is over, their summary (and the
    // count starts again); an empty text otherwise.
    QString bilan(qint64 maintenant);
    // When the summary of the lines left out is due; -1 when none were.
    qint64 bilanDu() const;

    static constexpr const char *motifCle = "wrong-key";

private:
    struct Etat
    {
        qint64 depuis = 0;
        int jetons = 0;
        int taisues = 0;
    };

    Etat *etatDe(const QString &cle, qint64 maintenant);
    void remplir(Etat &etat, qint64 maintenant) const;
    void elaguer(qint64 maintenant);
    void avancer(qint64 maintenant);
    void taire(const char *motif, qint64 maintenant);

    Reglage reglage;
    QHash<QString, Etat> adresses;
    qint64 debutPeriode = -1;
    int clesEcrites = 0;
    int autresEcrites = 0;
    // Since the last summary.
    QMap<QByteArray, int> taisuesParMotif;
    int taisuesEnTout = 0;
    qint64 premiereTaisue = 0;
};

#endif
