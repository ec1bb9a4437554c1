#include "server/surveillance/visites.h"

#include <asio/ip/address.hpp>

#include <algorithm>

Remplacement Visites::placePour(const QString &source) const
{
    if (placesParSource.value(source) >= maxVisitesParSource)
        return {premiereAPartir(source), "address-full"};
    if (parLiaison.size() >= maxVisites)
        return {premiereAPartir(QString()), "full"};
    return {};
}

void Visites::ajouter(const std::shared_ptr<Visite> &visite)
{
    visite->arrivee = ++arrivees;
    parLiaison.insert(visite->liaison.get(), visite);
    ++placesParSource[visite->source];
}

bool Visites::retirer(Liaison *liaison)
{
    const std::shared_ptr<Visite> visite = parLiaison.take(liaison);
    if (!visite)
        return false;
    if (--placesParSource[visite->source] <= 0)
        placesParSource.remove(visite->source);
    return true;
}

// A few dozen visits at most: a look at each costs less than keeping them sorted.
std::shared_ptr<Visite> Visites::premiereAPartir(const QString &seulement) const
{
    std::shared_ptr<Visite> choisie;
    for (const auto &visite : parLiaison) {
        if (!seulement.isEmpty() && visite->source != seulement)
            continue;
        if (!choisie || partAvant(*visite, *choisie))
            choisie = visite;
    }
    return choisie;
}

// An answered visit first: it only waits for its peer to close. Then one
// still waiting for its request, from the source holding the most, the oldest.
bool Visites::partAvant(const Visite &une, const Visite &autre) const
{
    if (une.repondue != autre.repondue)
        return une.repondue;
    const int placesUne = placesParSource.value(une.source);
    const int placesAutre = placesParSource.value(autre.source);
    if (placesUne != placesAutre)
        return placesUne > placesAutre;
    return une.arrivee < autre.arrivee;
}

QString sourceDe(const QString &adresse)
{
    asio::error_code erreur;
    const asio::ip::address ip = asio::ip::make_address(adresse.toStdString(), erreur);
    if (erreur || !ip.is_v6())
        return adresse;
    asio::ip::address_v6::bytes_type octets = ip.to_v6().to_bytes();
    std::fill(octets.begin() + 8, octets.end(), 0);
    return QString::fromStdString(asio::ip::make_address_v6(octets).to_string()) + QStringLiteral("/64");
}
