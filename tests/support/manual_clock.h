/*
 * Gives tests a clock that stands still until advance() or setNow() is called, so code with
 * timeouts can be tested without waiting. The time is a start date plus an offset in milliseconds,
 * and timers are kept in a map with their due offset. The handle a caller gets removes its timer
 * when destroyed, so it must not outlive the clock.
 */
#pragma once

#include "app/core/clock.h"

#include <map>

namespace korva::testing {

// Time that only moves when the test says so: timers fire in due order inside advance(), and
// now() moves with them.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 15), QTime(9, 0), Qt::UTC))
        : _start(std::move(start))
    {
    }

    std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) override
    {
        const int id = ++_nextId;
        _timers[id] = {_now + after, std::move(onExpiry)};
        ++started;
        return std::make_unique<Handle>(this, id);
    }

    QDateTime now() const override { return _start.addMSecs(_now.count()); }
    void setNow(const QDateTime &at)
    {
        _start = at;
        _now = std::chrono::milliseconds(0);
        // Pending timers become due at once but fire in the next advance(), even one of zero.
        for (auto &[id, timer] : _timers)
            timer.due = std::chrono::milliseconds(0);
    }

    void advance(std::chrono::milliseconds by)
    {
        const auto until = _now + by;
        for (;;) {
            // Searched afresh each round, as a callback may start or drop timers. A timer that
            // restarts itself every 3 s fires at 3, 6 and 9 within advance(10s).
            auto next = _timers.end();
            for (auto it = _timers.begin(); it != _timers.end(); ++it)
                if (it->second.fire && it->second.due <= until &&
                    (next == _timers.end() || it->second.due < next->second.due))
                    next = it;
            if (next == _timers.end())
                break;
            _now = next->second.due;
            // Moved out first: the callback may destroy its own handle, which erases this map
            // entry.
            auto fire = std::move(next->second.fire);
            next->second.fire = nullptr;
            fire();
        }
        _now = until;
    }

    int running() const
    {
        int n = 0;
        for (const auto &[id, timer] : _timers)
            n += timer.fire ? 1 : 0;
        return n;
    }

    int started = 0;

private:
    struct Pending {
        std::chrono::milliseconds due;
        std::function<void()> fire;
    };
    class Handle final : public Timer {
    public:
        Handle(ManualClock *clock, int id) : _clock(clock), _id(id) {}
        ~Handle() override { _clock->_timers.erase(_id); }

    private:
        ManualClock *_clock;
        int _id;
    };

    QDateTime _start;
    std::chrono::milliseconds _now{0};
    int _nextId = 0;
    std::map<int, Pending> _timers;
};

} // namespace korva::testing
