#pragma once

#include "app/core/clock.h"

namespace korva::hub {

// The hub hands its clock to every screen below it; the names stay for the hub's own code.
using HubTimer = korva::Timer;
using HubClock = korva::Clock;

inline std::shared_ptr<HubClock> systemHubClock()
{
    return korva::systemClock();
}

} // namespace korva::hub
