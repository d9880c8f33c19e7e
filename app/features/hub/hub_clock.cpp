#include "app/features/hub/hub_clock.h"

#include <QTimer>

namespace korva::hub {

namespace {

class QtHubTimer final : public HubTimer {
public:
    QtHubTimer(std::chrono::milliseconds after, std::function<void()> onExpiry) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::CoarseTimer);
        QObject::connect(_timer, &QTimer::timeout, [fire = std::move(onExpiry)] { fire(); });
        _timer->start(after);
    }
    // The expiry itself usually cancels the timer (the hub drops it while locking), so the QTimer
    // may still be inside its own timeout signal here: stop it now, delete it later.
    ~QtHubTimer() override
    {
        _timer->stop();
        _timer->deleteLater();
    }

private:
    QTimer *_timer;
};

class SystemHubClock final : public HubClock {
public:
    std::unique_ptr<HubTimer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) override
    {
        return std::make_unique<QtHubTimer>(after, std::move(onExpiry));
    }
};

} // namespace

std::shared_ptr<HubClock> systemHubClock()
{
    return std::make_shared<SystemHubClock>();
}

} // namespace korva::hub
