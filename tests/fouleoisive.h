#ifndef FOULEOISIVE_H
#define FOULEOISIVE_H

// A crowd of idle connections to the server from several loopback addresses
// (127.0.0.2 onwards), each opened again as soon as the server closes it: it
// sends nothing and holds as many of the server's descriptors as it can.

#include "clientprotocole.h"

#include <QHostAddress>
#include <QTest>

#include <memory>
#include <vector>

class FouleOisive : public QObject
{
public:
    FouleOisive(quint16 port, int adresses, int parAdresse)
        : port(port)
    {
        for (int i = 0; i < adresses * parAdresse; ++i) {
            membres.push_back(std::make_unique<ClientProtocole>());
            ClientProtocole *membre = membres.back().get();
            const QHostAddress source(QStringLiteral("127.0.0.%1").arg(2 + i % adresses));
            connect(&membre->socket, &QTcpSocket::connected, this, [this] { ++ouvertures; });
            connect(&membre->socket, &QTcpSocket::disconnected, this, [this, membre, source] {
                fermee(*membre);
                // Not from inside the socket's own signal.
                QMetaObject::invokeMethod(this, [this, membre, source] { ouvrir(*membre, source); }, Qt::QueuedConnection);
            });
            sources.push_back(source);
        }
    }

    // Nothing is opened again once the crowd goes.
    ~FouleOisive() override
    {
        for (const auto &membre : membres) {
            membre->socket.disconnect(this);
            membre->socket.abort();
        }
    }

    // Opens every connection at once; true once each was made (or made again).
    bool ouvrir(int delaiMs = 60000)
    {
        for (std::size_t i = 0; i < membres.size(); ++i)
            ouvrir(*membres[i], sources[i]);
        const int nombre = int(membres.size());
        return QTest::qWaitFor([&] { return ouvertures >= nombre; }, delaiMs);
    }

    int ouvertures = 0;
    // Closed by the server, and of those, told first that it was busy.
    int fermees = 0;
    int averties = 0;

private:
    void ouvrir(ClientProtocole &membre, const QHostAddress &source)
    {
        membre.recommencer();
        if (membre.socket.bind(source))
            membre.socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void fermee(const ClientProtocole &membre)
    {
        ++fermees;
        if (membre.reponses.contains(QLatin1String("i:The server is busy, please try again in a moment")))
            ++averties;
    }

    quint16 port;
    std::vector<std::unique_ptr<ClientProtocole>> membres;
    std::vector<QHostAddress> sources;
};

#endif
