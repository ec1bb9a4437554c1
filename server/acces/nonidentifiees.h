#ifndef NONIDENTIFIEES_H
#define NONIDENTIFIEES_H

#include <map>

class ConnexionClient;

// The connections that have not logged in and whose key is not being
// checked, oldest first: the ones to close when descriptors run short. A
// connection whose credentials go to the key check leaves for good: it logs
// in, or is told why not and closed.
class NonIdentifiees
{
public:
    void ajouter(ConnexionClient *connexion);
    // Logged in, handed to the key check, or closed.
    void retirer(ConnexionClient *connexion);
    // Closes up to nombre of the oldest at once; returns how many it closed.
    int evincer(int nombre);

private:
    // By the connection's number, which rises in the order of accepting.
    std::map<int, ConnexionClient *> parAnciennete;
};

#endif
