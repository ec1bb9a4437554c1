#ifndef HAPROXYBANC_H
#define HAPROXYBANC_H

#include <asio.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

// A free port on 127.0.0.1.
uint16_t portLibre(asio::io_context &contexte);

// HAProxy with the shipped configuration: its frontend on a free port, one
// server line (the server under test, its health checked on its endpoint for
// operators), and without the switch to its own user when not run as root.
class HaproxyBanc
{
public:
    HaproxyBanc(asio::io_context &contexte, const std::string &modele, uint16_t portServeur,
                uint16_t portSurveillance, const std::string &dossier);
    ~HaproxyBanc();

    asio::ip::tcp::endpoint extremite() const;
    // Throws EchecBanc if HAProxy has ended.
    void verifierEnMarche();

private:
    static std::string trouverProgramme();
    std::string adapter(const std::string &modele, uint16_t portServeur, uint16_t portSurveillance) const;

    pid_t pid = -1;
    uint16_t portFrontal = 0;
    std::string journal;
};

#endif
