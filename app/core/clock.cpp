#include "app/core/clock.h"

#include <QTimer>

namespace korva {

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(std::chrono::milliseconds after, std::function<void()> onExpiry) : _timer(new QTimer)
    {
        _timer->setSingleShot(true);
        _timer->setTimerType(after < std::chrono::seconds(2) ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(_timer, &QTimer::timeout, [fire = std::move(onExpiry)] { fire(); });
        _timer->start(after);
    }
    // The expiry itself often drops its handle, so the QTimer may still be inside its own timeout
    // signal here: stop it now, delete it later.
    ~QtTimer() override
    {
        _timer->stop();
        _timer->deleteLater();
    }

private:
    QTimer *_timer;
};

class SystemClock final : public Clock {
public:
    std::unique_ptr<Timer> startOneShot(std::chrono::milliseconds after, std::function<void()> onExpiry) override
    {
        return std::make_unique<QtTimer>(after, std::move(onExpiry));
    }
};

} // namespace

std::shared_ptr<Clock> systemClock()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace korva
