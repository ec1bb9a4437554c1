// The cost of a transfer's log line ("#N transfer from ADDRESS account ACCOUNT
// amount A to RECIPIENT"), written and dropped by the level, against the same
// line passed through Qt's message stream (qInfo() <<, the way it was written
// before), in the same run. The log goes to /dev/null, gathered as the server
// gathers it (a loop that is never run: written each 64 KiB).

#include "server/journal/evenements.h"
#include "server/journal/journal.h"
#include "rapport.h"

#include <asio/io_context.hpp>

#include <QDebug>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString adresse = QStringLiteral("127.0.0.1");
const QString source = QStringLiteral("0A1B2C3D4E5F");
const QString destinataire = QStringLiteral("1F2E3D4C5B6A");

QString detail()
{
    return QStringLiteral("amount ") + QString::number(999) + QStringLiteral(" to ") + destinataire;
}

void ligne(benchmark::State &etat, NiveauJournal niveau)
{
    Journal::installer(niveau);
    for (auto _ : etat) {
        const QString vers = journalRetient(NiveauJournal::Info) ? detail() : QString();
        journaliserEvenement(7, "transfer", adresse, source, vers);
    }
}

void ligneParFlux(benchmark::State &etat, NiveauJournal niveau)
{
    Journal::installer(niveau);
    for (auto _ : etat)
        qInfo().noquote() << ligneEvenement(7, "transfer", adresse, source, detail());
}

void ligneEcrite(benchmark::State &etat) { ligne(etat, NiveauJournal::Info); }
void ligneEcriteParFlux(benchmark::State &etat) { ligneParFlux(etat, NiveauJournal::Info); }
void ligneJetee(benchmark::State &etat) { ligne(etat, NiveauJournal::Avertissement); }
void ligneJeteeParFlux(benchmark::State &etat) { ligneParFlux(etat, NiveauJournal::Avertissement); }

} // namespace

BENCHMARK(ligneEcrite);
BENCHMARK(ligneEcriteParFlux);
BENCHMARK(ligneJetee);
BENCHMARK(ligneJeteeParFlux);

int main(int argc, char **argv)
{
    const int nul = ::open("/dev/null", O_WRONLY);
    if (nul < 0 || ::dup2(nul, STDERR_FILENO) < 0)
        return 1;
    asio::io_context boucle;
    const Journal journal(boucle);
    benchmark::Initialize(&argc, argv);
    Collecteur collecteur;
    benchmark::RunSpecifiedBenchmarks(&collecteur);
    const auto ns = [&](const char *nom) { return collecteur.mediane[nom].nanosecondes; };
    if (ns("ligneEcriteParFlux") <= 0 || ns("ligneJeteeParFlux") <= 0)
        return 0;
    ligneTableau("a transfer's log line, written", formater("%.0f ns", ns("ligneEcrite")),
                 "the same through Qt's message stream", formater("%.0f ns", ns("ligneEcriteParFlux")),
                 ns("ligneEcrite") / ns("ligneEcriteParFlux"));
    ligneTableau("a transfer's log line, dropped by the level", formater("%.0f ns", ns("ligneJetee")),
                 "the same through Qt's message stream", formater("%.0f ns", ns("ligneJeteeParFlux")),
                 ns("ligneJetee") / ns("ligneJeteeParFlux"));
    return 0;
}
