#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace korva::hub {

// A running one-shot timer; destroying the handle cancels it.
class HubTimer {
public:
    virtual ~HubTimer() = default;
};

// Where the hub gets its one-shot timers from, so tests can move time by hand instead of waiting.
class HubClock {
public:
    virtual ~HubClock() = default;
    virtual std::unique_ptr<HubTimer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) = 0;
};

// Real timers on the calling thread's event loop.
std::shared_ptr<HubClock> systemHubClock();

} // namespace korva::hub
