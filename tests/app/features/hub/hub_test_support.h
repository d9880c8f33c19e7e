#pragma once

#include "app/features/hub/korva_hub.h"

#include <map>

namespace korva::hub::testing {

// Time that only moves when the test says so.
class ManualClock final : public HubClock {
public:
    std::unique_ptr<HubTimer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) override
    {
        const int id = ++_nextId;
        _timers[id] = {_now + after, std::move(onExpiry)};
        ++started;
        return std::make_unique<Handle>(this, id);
    }

    void advance(std::chrono::milliseconds by)
    {
        const auto until = _now + by;
        for (;;) {
            auto next = _timers.end();
            for (auto it = _timers.begin(); it != _timers.end(); ++it)
                if (it->second.due <= until && (next == _timers.end() || it->second.due < next->second.due))
                    next = it;
            if (next == _timers.end())
                break;
            _now = next->second.due;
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
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> fire;
    };
    class Handle final : public HubTimer {
    public:
        Handle(ManualClock *clock, int id) : _clock(clock), _id(id) {}
        ~Handle() override { _clock->_timers.erase(_id); }

    private:
        ManualClock *_clock;
        int _id;
    };

    std::chrono::milliseconds _now{0};
    int _nextId = 0;
    std::map<int, Timer> _timers;
};

// A vault object as the hub sees it: a folder, a key or none.
class TestVault final : public HubVault {
public:
    explicit TestVault(QString directory) : _directory(std::move(directory)) {}
    QString directory() const override { return _directory; }
    bool isUnlocked() const override { return unlocked; }
    void lock() override
    {
        unlocked = false;
        ++locks;
    }

    bool unlocked = false;
    int locks = 0;

private:
    QString _directory;
};

inline VaultFactory testVaults()
{
    return [](const QString &directory) { return std::make_shared<TestVault>(directory); };
}

inline TestVault &asTest(const std::shared_ptr<HubVault> &vault)
{
    return static_cast<TestVault &>(*vault);
}

} // namespace korva::hub::testing
