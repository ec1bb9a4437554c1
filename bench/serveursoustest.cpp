/*
 * Runs the server under test as a child process and reads what it reports: its standard output
 * comes through a pipe, line by line, and its standard error goes to the journal file. The
 * constructor forks and execs the program, then blocks on the first output line and takes the
 * listening port from after that line's last colon. lireLigne hands out lines in order and keeps
 * any extra bytes in sortieLue, so portSurveillance reads the line that follows. Memory and CPU
 * readings come from /proc for pid, and each log query rereads the journal from its start.
 * lancerBanc wraps a benchmark's entry point.
 */
#include "serveursoustest.h"

#include "connexionbanc.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

ServeurSousTest::ServeurSousTest(const std::string &programme, const std::vector<std::string> &options,
                                 const std::string &journal)
    : journal(journal)
{
    int tube[2];
    // O_CLOEXEC keeps the pipe from leaking into other children; the dup2 copies made in the child
    // do not carry the flag, so execv keeps them open.
    if (pipe2(tube, O_CLOEXEC) != 0)
        throw EchecBanc(std::string("pipe: ") + std::strerror(errno));
    pid = fork();
    // In the child only: standard output becomes the pipe's write end and standard error the
    // truncated journal file. If execv returns, the reason is written to that file and the child
    // ends with status 127.
    if (pid == 0) {
        const int log = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(tube[1], 1);
        dup2(log, 2);
        std::vector<char *> argv{const_cast<char *>(programme.c_str())};
        for (const std::string &option : options)
            argv.push_back(const_cast<char *>(option.c_str()));
        argv.push_back(nullptr);
        execv(programme.c_str(), argv.data());
        dprintf(2, "cannot run %s: %s\n", programme.c_str(), std::strerror(errno));
        _exit(127);
    }
    // The parent closes its own write end so that read sees end of file once the server exits,
    // instead of waiting on a copy that stays open.
    close(tube[1]);
    sortie = tube[0]; // kept open: a later line must not kill the server with SIGPIPE
    if (pid < 0)
        throw EchecBanc(std::string("fork: ") + std::strerror(errno));

    const std::string annonce = lireLigne("the server did not start");
    const size_t deuxPoints = annonce.rfind(':');
    portEcoute = deuxPoints == std::string::npos ? 0 : uint16_t(std::atoi(annonce.c_str() + deuxPoints + 1));
    if (portEcoute == 0)
        throw EchecBanc("the server announced no port: " + annonce);
}

ServeurSousTest::~ServeurSousTest()
{
    // SIGTERM, then a blocking waitpid to reap the child. pid is -1 once verifierEnMarche has
    // reaped it, so a finished child is neither signalled nor waited for again.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (sortie >= 0)
        close(sortie);
}

std::string ServeurSousTest::lireLigne(const std::string &echec)
{
    // One 30 s deadline covers the whole line, however many reads it takes. A timeout, a poll
    // error, end of file and a read error all end in the same EchecBanc, with the log's tail
    // attached.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sortieLue.find('\n') == std::string::npos) {
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        pollfd attente{sortie, POLLIN, 0};
        char tampon[256];
        ssize_t n = 0;
        if (reste.count() <= 0 || poll(&attente, 1, int(reste.count())) <= 0
            || (n = read(sortie, tampon, sizeof tampon)) <= 0)
            throw EchecBanc(echec + "; its log ends with:\n" + finJournal());
        sortieLue.append(tampon, size_t(n));
    }
    // Only the first complete line is returned; bytes after its newline stay in sortieLue for the
    // next call.
    const std::string ligne = sortieLue.substr(0, sortieLue.find('\n'));
    sortieLue.erase(0, ligne.size() + 1);
    return ligne;
}

uint16_t ServeurSousTest::portSurveillance()
{
    const std::string ligne = lireLigne("the server did not tell its monitoring port");
    const size_t deuxPoints = ligne.rfind(':');
    const int port = deuxPoints == std::string::npos ? 0 : std::atoi(ligne.c_str() + deuxPoints + 1);
    // The line must start with "monitoring on " and the number after its last colon must be
    // positive.
    if (ligne.rfind("monitoring on ", 0) != 0 || port <= 0)
        throw EchecBanc("the server told no monitoring port: " + ligne);
    return uint16_t(port);
}

bool ServeurSousTest::connaitOption(const std::string &programme, const std::string &option)
{
    // The path is quoted for the shell, and standard error is merged so that help printed there
    // counts too.
    const std::string commande = "'" + programme + "' --help 2>&1";
    FILE *aide = popen(commande.c_str(), "r");
    if (!aide)
        return false;
    std::string texte;
    char tampon[512];
    size_t n;
    while ((n = fread(tampon, 1, sizeof tampon, aide)) > 0)
        texte.append(tampon, n);
    pclose(aide);
    // The option must be followed by a space, so "--monitor" does not match a listed
    // "--monitor-port".
    return texte.find(option + " ") != std::string::npos;
}

void ServeurSousTest::verifierEnMarche()
{
    int statut = 0;
    // WNOHANG returns 0 while the child still runs, so only an exit already reaped here reaches
    // the throw.
    if (pid <= 0 || waitpid(pid, &statut, WNOHANG) != pid)
        return;
    pid = -1;
    throw EchecBanc((WIFSIGNALED(statut) ? "the server was killed by signal " + std::to_string(WTERMSIG(statut))
                                         : "the server exited with status " + std::to_string(WEXITSTATUS(statut))));
}

long ServeurSousTest::rssKio() const
{
    std::ifstream statut("/proc/" + std::to_string(pid) + "/status");
    std::string ligne;
    while (std::getline(statut, ligne)) {
        if (ligne.rfind("VmRSS:", 0) == 0)
            return std::atol(ligne.c_str() + 6);
    }
    throw EchecBanc("cannot read the server's memory in /proc");
}

double ServeurSousTest::cpuSecondes() const
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    std::getline(stat, ligne);
    // Fields 14 and 15 (utime, stime) follow the command's closing parenthesis.
    const size_t fin = ligne.rfind(')');
    // The last parenthesis is searched for, so a command name that holds spaces or parentheses
    // does not shift the fields.
    if (fin == std::string::npos)
        throw EchecBanc("cannot read the server's CPU time in /proc");
    // Reading starts two characters past the parenthesis, at field 3; the eleven reads skip fields
    // 3 to 13, which leaves utime and stime next.
    std::istringstream champs(ligne.substr(fin + 2));
    std::string champ;
    for (int i = 3; i < 14; ++i)
        champs >> champ;
    unsigned long long utilisateur = 0, systeme = 0;
    if (!(champs >> utilisateur >> systeme))
        throw EchecBanc("cannot read the server's CPU time in /proc");
    // Clock ticks become seconds: 250 ticks at 100 per second give 2.5 s.
    return double(utilisateur + systeme) / double(sysconf(_SC_CLK_TCK));
}

std::string ServeurSousTest::finJournal() const
{
    std::ifstream log(journal);
    std::deque<std::string> lignes;
    std::string ligne;
    while (std::getline(log, ligne)) {
        // Keeps a rolling window of the last ten lines.
        lignes.push_back(ligne);
        if (lignes.size() > 10)
            lignes.pop_front();
    }
    std::string fin;
    for (const std::string &l : lignes)
        fin += "  " + l + "\n";
    return fin.empty() ? "  (empty log)\n" : fin;
}

int ServeurSousTest::lignesAvec(const std::vector<std::string> &textes) const
{
    std::ifstream log(journal);
    int n = 0;
    std::string ligne;
    while (std::getline(log, ligne)) {
        // A line counts once when it contains every text; with an empty textes, every line counts.
        n += std::all_of(textes.begin(), textes.end(),
                         [&](const std::string &texte) { return ligne.find(texte) != std::string::npos; })
                 ? 1
                 : 0;
    }
    return n;
}

int ServeurSousTest::evenementsAvec(const std::vector<std::string> &textes) const
{
    static const std::regex taisus(R"((\d+) more from the address not logged since its last such line)");
    std::ifstream log(journal);
    int n = 0;
    std::string ligne;
    std::smatch trouve;
    while (std::getline(log, ligne)) {
        if (!std::all_of(textes.begin(), textes.end(),
                         [&](const std::string &texte) { return ligne.find(texte) != std::string::npos; }))
            continue;
        // A matching line counts as itself plus the number it reports, so "... 4 more from the
        // address not logged since its last such line" adds 5.
        n += 1 + (std::regex_search(ligne, trouve, taisus) ? std::stoi(trouve[1].str()) : 0);
    }
    return n;
}

int lancerBanc(int argc, char **argv, const char *usage, int argumentsMin, int (*executer)(const QStringList &))
{
    QCoreApplication application(argc, argv);
    const std::string nom = QFileInfo(application.applicationFilePath()).fileName().toStdString();
    // The count is checked against arguments(), which includes the program name.
    if (application.arguments().size() < argumentsMin) {
        std::fprintf(stderr, "usage: %s %s\n", nom.c_str(), usage);
        return 2;
    }
    try {
        return executer(application.arguments());
    } catch (const std::exception &echec) {
        std::fprintf(stderr, "%s: %s\n", nom.c_str(), echec.what());
    }
    return 1;
}
