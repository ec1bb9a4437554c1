#include "haproxybanc.h"

#include "connexionbanc.h"
#include "tableau.h"

#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;

namespace {

std::string lireFichier(const std::string &chemin)
{
    std::ifstream fichier(chemin);
    std::stringstream contenu;
    contenu << fichier.rdbuf();
    return contenu.str();
}

// Whether something listens on 127.0.0.1:port (a LISTEN line of /proc/net/tcp):
// seen there rather than by connecting, which would reach a server.
bool ecoute(uint16_t port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(lireFichier("/proc/net/tcp"));
    std::string ligne;
    while (std::getline(table, ligne)) {
        std::istringstream champs(ligne);
        std::string rang, adresseLocale, distante, etat;
        if (champs >> rang >> adresseLocale >> distante >> etat && adresseLocale == local && etat == "0A")
            return true;
    }
    return false;
}

} // namespace

uint16_t portLibre(asio::io_context &contexte)
{
    asio::ip::tcp::acceptor essai(contexte, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return essai.local_endpoint().port();
}

HaproxyBanc::HaproxyBanc(asio::io_context &contexte, const std::string &modele, uint16_t portServeur,
                         uint16_t portSurveillance, const std::string &dossier)
    : journal(dossier + "/haproxy.log")
{
    const std::string programme = trouverProgramme();
    portFrontal = portLibre(contexte);
    const std::string configuration = dossier + "/haproxy.cfg";
    std::ofstream(configuration) << adapter(lireFichier(modele), portServeur, portSurveillance);
    pid = fork();
    if (pid == 0) {
        const int log = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execl(programme.c_str(), programme.c_str(), "-db", "-f", configuration.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        throw EchecBanc(std::string("fork: ") + std::strerror(errno));
    const auto limite = Horloge::now() + 30s;
    while (!ecoute(portFrontal)) {
        verifierEnMarche();
        if (Horloge::now() > limite)
            throw EchecBanc("HAProxy does not listen after 30 s; its log:\n" + lireFichier(journal));
        usleep(20000);
    }
}

HaproxyBanc::~HaproxyBanc()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

asio::ip::tcp::endpoint HaproxyBanc::extremite() const
{
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), portFrontal);
}

void HaproxyBanc::verifierEnMarche()
{
    int statut = 0;
    if (pid <= 0 || waitpid(pid, &statut, WNOHANG) != pid)
        return;
    pid = -1;
    throw EchecBanc("HAProxy ended; its log:\n" + lireFichier(journal));
}

std::string HaproxyBanc::trouverProgramme()
{
    // Debian puts it in /usr/sbin, which a plain user's PATH may lack.
    QString programme = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    if (programme.isEmpty())
        programme = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin")});
    if (programme.isEmpty())
        throw EchecBanc("needs haproxy (Debian package haproxy)");
    return programme.toStdString();
}

std::string HaproxyBanc::adapter(const std::string &modele, uint16_t portServeur, uint16_t portSurveillance) const
{
    const std::regex verification(R"(check port \d+)");
    const std::regex bind(R"(^(\s*bind) \S+(.*)$)");
    const std::regex serveur(R"(^(\s*server qovi)(\d+) \S+(.*)$)");
    const std::regex utilisateur(R"(^\s*(user|group|chroot)\s.*$)");
    std::istringstream lignes(modele);
    std::ostringstream resultat;
    std::string ligne;
    std::smatch trouve;
    while (std::getline(lignes, ligne)) {
        if (geteuid() != 0 && std::regex_match(ligne, utilisateur))
            continue;
        if (std::regex_match(ligne, trouve, serveur)) {
            if (trouve[2] == "1")
                resultat << trouve[1] << "1 127.0.0.1:" << portServeur
                         << std::regex_replace(trouve[3].str(), verification,
                                               "check port " + std::to_string(portSurveillance))
                         << "\n";
            continue;
        }
        if (std::regex_match(ligne, trouve, bind))
            ligne = trouve[1].str() + " 127.0.0.1:" + std::to_string(portFrontal) + trouve[2].str();
        resultat << ligne << "\n";
    }
    return resultat.str();
}
