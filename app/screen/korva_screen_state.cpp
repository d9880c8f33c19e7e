/*
 * Announces hub and message only when they really change, and counts running steps so overlapping
 * ones share one busy state.
 */
#include "app/screen/korva_screen_state.h"

namespace korva::screen {

KorvaScreenState::KorvaScreenState(QObject *parent) : QObject(parent)
{
}

KorvaScreenState::~KorvaScreenState() = default;

void KorvaScreenState::setHub(hub::KorvaHub *hub)
{
    if (_hub == hub)
        return;
    _hub = hub;
    // _hub is already set here, so an override can subscribe through hub() before hubChanged goes
    // out.
    hubAttached();
    emit hubChanged();
}

void KorvaScreenState::setMessage(const QString &message)
{
    if (_message == message)
        return;
    _message = message;
    emit messageChanged();
}

std::shared_ptr<Clock> KorvaScreenState::clock() const
{
    return _hub ? _hub->clock() : systemClock();
}

void KorvaScreenState::_enterBusy()
{
    // Steps may overlap: a count going 1, 2, 1, 0 signals only at the first 1 and the final 0.
    if (_busy++ == 0)
        emit busyChanged();
}

void KorvaScreenState::_leaveBusy()
{
    if (_busy > 0 && --_busy == 0)
        emit busyChanged();
}

} // namespace korva::screen
