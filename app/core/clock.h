#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace korva {

// A running one-shot timer; destroying the handle cancels it.
class Timer {
public:
    virtual ~Timer() = default;
};

// Where idle locks, autosaves, clipboard clearing, polls and debounces get their time from, so
// tests move time by hand instead of waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) = 0;
    // The wall clock in UTC (one-time codes, relative dates).
    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }
};

// Real timers on the calling thread's event loop.
std::shared_ptr<Clock> systemClock();

// A timer slot that restarts on every start(): the debounce and autosave shape.
class Debounce {
public:
    Debounce(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay) : _clock(std::move(clock)), _delay(delay) {}
    void start(std::function<void()> onExpiry)
    {
        _timer = _clock->startOneShot(_delay, [this, fire = std::move(onExpiry)] {
            // The expiry may start the debounce again; keep the old handle alive until it returns.
            auto running = std::move(_timer);
            fire();
        });
    }
    void cancel() { _timer.reset(); }
    bool pending() const { return _timer != nullptr; }

private:
    std::shared_ptr<Clock> _clock;
    std::chrono::milliseconds _delay;
    std::unique_ptr<Timer> _timer;
};

} // namespace korva
