#include "cpupostgres.h"

#include "connexionbanc.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct StatProcessus
{
    long parent = 0;
    // Fields 14 to 17: utime, stime, cutime, cstime, in clock ticks.
    unsigned long long propre = 0;
    unsigned long long enfantsRecoltes = 0;
};

bool lireStat(const std::string &pid, StatProcessus &stat)
{
    std::ifstream fichier("/proc/" + pid + "/stat");
    std::string ligne;
    if (!std::getline(fichier, ligne))
        return false;
    // The fields after the command's closing parenthesis start at field 3.
    const size_t fin = ligne.rfind(')');
    if (fin == std::string::npos)
        return false;
    std::istringstream champs(ligne.substr(fin + 2));
    std::string etat, ignore;
    champs >> etat >> stat.parent;
    for (int champ = 5; champ < 14; ++champ)
        champs >> ignore;
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    if (!(champs >> utime >> stime >> cutime >> cstime))
        return false;
    stat.propre = utime + stime;
    stat.enfantsRecoltes = cutime + cstime;
    return true;
}

} // namespace

double cpuPostgresSecondes(pid_t postmaster)
{
    StatProcessus racine;
    if (!lireStat(std::to_string(postmaster), racine))
        throw EchecBanc("cannot read PostgreSQL's CPU time: no process " + std::to_string(postmaster));
    unsigned long long total = racine.propre + racine.enfantsRecoltes;
    DIR *proc = opendir("/proc");
    if (!proc)
        throw EchecBanc("cannot read /proc");
    while (const dirent *entree = readdir(proc)) {
        if (entree->d_name[0] < '1' || entree->d_name[0] > '9')
            continue;
        StatProcessus enfant;
        // A child that ends meanwhile is counted once it is reaped.
        if (lireStat(entree->d_name, enfant) && enfant.parent == postmaster)
            total += enfant.propre;
    }
    closedir(proc);
    return double(total) / double(sysconf(_SC_CLK_TCK));
}
