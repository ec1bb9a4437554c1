#include "server/mesures/processus.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

std::string nombre(double valeur)
{
    char tampon[32];
    std::snprintf(tampon, sizeof tampon, "%.15g", valeur);
    return tampon;
}

void mesure(std::string &texte, const char *nom, const char *type, double valeur, const char *aide)
{
    texte += std::string("# HELP ") + nom + ' ' + aide + "\n# TYPE " + nom + ' ' + type + '\n';
    texte += std::string(nom) + ' ' + nombre(valeur) + '\n';
}

// The fields of /proc/self/stat from the third (state) on: the command's name
// before them is in parentheses and may hold spaces.
std::vector<std::string> champsStat()
{
    std::ifstream fichier("/proc/self/stat");
    std::string ligne;
    std::getline(fichier, ligne);
    const auto fin = ligne.rfind(')');
    std::vector<std::string> champs;
    if (fin == std::string::npos)
        return champs;
    std::istringstream suite(ligne.substr(fin + 1));
    for (std::string champ; suite >> champ;)
        champs.push_back(champ);
    return champs;
}

// Field N of proc(5)'s numbering.
double champ(const std::vector<std::string> &champs, std::size_t n)
{
    return n - 3 < champs.size() ? std::stod(champs[n - 3]) : 0;
}

double demarrageSysteme()
{
    std::ifstream fichier("/proc/stat");
    for (std::string ligne; std::getline(fichier, ligne);) {
        if (ligne.rfind("btime ", 0) == 0)
            return std::stod(ligne.substr(6));
    }
    return 0;
}

int descripteursOuverts()
{
    DIR *dossier = opendir("/proc/self/fd");
    if (!dossier)
        return 0;
    int nombre = 0;
    while (const dirent *entree = readdir(dossier)) {
        // Neither "." and "..", nor the descriptor that reads the folder.
        if (entree->d_name[0] != '.' && std::atoi(entree->d_name) != dirfd(dossier))
            ++nombre;
    }
    closedir(dossier);
    return nombre;
}

} // namespace

void ecrireMesuresProcessus(std::string &texte)
{
    const std::vector<std::string> stat = champsStat();
    const double tics = double(sysconf(_SC_CLK_TCK));
    const double page = double(sysconf(_SC_PAGESIZE));
    rlimit limite{};
    getrlimit(RLIMIT_NOFILE, &limite);

    mesure(texte, "process_cpu_seconds_total", "counter", (champ(stat, 14) + champ(stat, 15)) / tics,
        "User and system CPU time spent, in seconds.");
    mesure(texte, "process_open_fds", "gauge", descripteursOuverts(), "Open file descriptors.");
    mesure(texte, "process_max_fds", "gauge", limite.rlim_cur == RLIM_INFINITY ? -1 : double(limite.rlim_cur),
        "The limit of open file descriptors (the soft limit, raised to the hard one at start).");
    mesure(texte, "process_virtual_memory_bytes", "gauge", champ(stat, 23), "Virtual memory size, in bytes.");
    mesure(texte, "process_resident_memory_bytes", "gauge", champ(stat, 24) * page, "Resident memory size, in bytes.");
    mesure(texte, "process_start_time_seconds", "gauge", demarrageSysteme() + champ(stat, 22) / tics,
        "Start time of the process since the Unix epoch, in seconds.");
}
