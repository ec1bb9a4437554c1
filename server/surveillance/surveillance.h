#ifndef SURVEILLANCE_H
#define SURVEILLANCE_H

#include "server/reseau/ecoute.h"
#include "server/surveillance/visites.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class Liaison;

// The HTTP endpoint for operators, on the server's loop: GET (or HEAD) of
// /health answers 200 "ok" while the server can serve, 503 and the reason
// otherwise; /metrics gives the metrics in Prometheus' text format. Each
// connection gets one answer and is closed. Whoever reaches the port is not
// trusted: requests are small and must come within a second (408 after
// that), and only a few connections hold a place at once (see Visites): a
// newcomer takes the place of one still waiting for its request, which is
// closed unanswered. Nothing of this is logged: a flood would flood the log.
class Surveillance
{
public:
    // raisonIndisponible: empty while the server can serve, else why not, on one line.
    Surveillance(asio::io_context &contexte, std::function<QString()> raisonIndisponible);
    ~Surveillance();
    Surveillance(const Surveillance &) = delete;
    Surveillance &operator=(const Surveillance &) = delete;

    bool ecouter(const QString &adresse, quint16 port);
    QString erreur() const { return ecoute.erreur(); }
    asio::ip::tcp::endpoint extremite() const { return ecoute.extremite(); }

private:
    void accueillir(std::shared_ptr<Liaison> liaison);
    void recevoir(Liaison *liaison, const char *octets, std::size_t taille);
    void repondre(Visite &visite, const QByteArray &reponse);
    QByteArray reponsePour(const QByteArray &methode, const QByteArray &chemin) const;
    void expirer(Liaison *liaison);
    void congedier(const Remplacement &remplacement);
    void oublier(Liaison *liaison);

    asio::io_context &contexte;
    Ecoute ecoute;
    std::function<QString()> raisonIndisponible;
    Visites visites;
};

// A probe sends its request as soon as it connects: a client still sending
// after this is slow, or holding a place on purpose.
constexpr int delaiDemandeMs = 1000;

#endif
