/*
 * Single-shot timers and deferred calls on an Asio loop, for a server that runs no Qt event loop.
 * Minuterie arms a steady_timer whose handler holds only a weak token and the arming number it was
 * started with; arreter and demarrer raise that number, so a wait already queued is ignored.
 * plusTard and ensuite wrap their action with a QPointer and skip it once the guarding object is
 * deleted.
 */
#include "server/reseau/minuterie.h"

#include <QPointer>

#include <asio/post.hpp>

#include <chrono>

Minuterie::Minuterie(asio::io_context &contexte, std::function<void()> action)
    : horloge(contexte)
    , action(std::move(action))
    , jeton(std::make_shared<Minuterie *>(this))
{
}

Minuterie::~Minuterie()
{
    arreter();
}

void Minuterie::demarrer(std::chrono::microseconds delai)
{
    arreter();
    active = true;
    horloge.expires_after(delai);
    // The handler captures a weak token rather than this, so a wait ending after the Minuterie is
    // destroyed does nothing; the error code is ignored because a stale number or a cleared active
    // flag marks a cancellation.
    horloge.async_wait([temoin = std::weak_ptr<Minuterie *>(jeton), armement = armement](const asio::error_code &) {
        if (const auto vivante = temoin.lock())
            (*vivante)->echue(armement);
    });
}

void Minuterie::arreter()
{
    // Raised even when the timer is not active, so a wait still queued with the old number is
    // ignored.
    ++armement;
    if (!active)
        return;
    active = false;
    horloge.cancel();
}

void Minuterie::echue(unsigned arme)
{
    if (arme != armement || !active)
        return;
    active = false;
    action();
}

void plusTard(asio::io_context &contexte, int delaiMs, QObject *garde, std::function<void()> action)
{
    auto horloge = std::make_shared<asio::steady_timer>(contexte, std::chrono::milliseconds(delaiMs));
    horloge->async_wait([horloge, garde = QPointer<QObject>(garde), action = std::move(action)](
                            const asio::error_code &erreur) {
        if (!erreur && garde)
            action();
    });
}

void ensuite(asio::io_context &contexte, QObject *garde, std::function<void()> action)
{
    asio::post(contexte, [garde = QPointer<QObject>(garde), action = std::move(action)] {
        if (garde)
            action();
    });
}
