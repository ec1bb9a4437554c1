#ifndef IDENTIFICATIONS_H
#define IDENTIFICATIONS_H

#include "bancattaques.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Logins of known accounts, one after another with a pause between them, each
// timed from its first connection to its "m:".
class Identifications
{
public:
    Identifications(Banc &banc, Extremite cible, std::function<QString(int)> compte,
                    std::function<Adresse(int)> source, std::chrono::milliseconds pause);

    // n logins; returns once they are all in.
    void mesurer(int n, const std::string &quoi);

    std::vector<double> latences;
    int reprises = 0;

private:
    void suivante();
    void essayer();

    // As the answer asks ("try again in a few seconds"), or as a person whose connection was cut.
    void encore();

    Banc &banc;
    Extremite cible;
    std::function<QString(int)> compte;
    std::function<Adresse(int)> source;
    std::chrono::milliseconds pause;
    asio::steady_timer minuterie;
    std::shared_ptr<ConnexionBanc> connexion;
    Horloge::time_point debut;
    int voulues = 0;
};

#endif
