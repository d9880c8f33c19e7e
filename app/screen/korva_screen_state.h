#pragma once

#include "app/core/cancelled_by_lock.h"
#include "app/core/clock.h"
#include "app/core/error_text.h"
#include "app/features/hub/korva_hub.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korva::screen {

// The base of every screen's state: the page's hub, whether a step is running, and the line the
// screen shows after a failure. A screen is destroyed on every area switch, so each step checks
// that its screen still exists after every await; what must outlive a screen lives in the hub.
//
//   void KorvaVaultWorkspaceState::submit()
//   {
//       run(vault->unlock(password), [this](bool ok) { ... }, QStringLiteral("Kasa açılamadı."));
//   }
class KorvaScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Each screen creates its own state")
    Q_PROPERTY(korva::hub::KorvaHub *hub READ hub WRITE setHub NOTIFY hubChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)

public:
    explicit KorvaScreenState(QObject *parent = nullptr);
    ~KorvaScreenState() override;

    hub::KorvaHub *hub() const { return _hub; }
    void setHub(hub::KorvaHub *hub);
    bool busy() const { return _busy > 0; }
    const QString &message() const { return _message; }
    void setMessage(const QString &message);
    Q_INVOKABLE void clearMessage() { setMessage(QString()); }

    // The hub's clock, or the system clock while no hub is set.
    std::shared_ptr<Clock> clock() const;

    // Runs `task` as one step of this screen: busy while it runs; when it succeeds and the screen
    // still exists, `onSuccess(value)` (or `onSuccess()` for a void task); when it fails, `message`
    // becomes the store's own text or `fallback`, and `onFailure(error)` runs if given. A step that
    // a lock overtook (CancelledByLock) fails quietly: no message, but `onFailure` is told. Nothing
    // runs once the screen is gone. The returned task says whether the step succeeded; callers
    // that do not await it may drop it (the step keeps running).
    template <typename T, typename OnSuccess, typename OnFailure = std::nullptr_t>
    QCoro::Task<bool> run(QCoro::Task<T> task, OnSuccess onSuccess, QString fallback, OnFailure onFailure = nullptr)
    {
        QPointer<KorvaScreenState> self(this);
        _enterBusy();
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace(true);
            } else {
                auto result = co_await std::move(task);
                value.emplace(std::move(result));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return false;
        _leaveBusy();
        if (error) {
            if (!isCancelledByLock(error))
                setMessage(errorText(error, fallback));
            if constexpr (!std::is_same_v<OnFailure, std::nullptr_t>)
                onFailure(error);
            co_return false;
        }
        if constexpr (std::is_void_v<T>)
            onSuccess();
        else
            onSuccess(std::move(*value));
        co_return true;
    }

signals:
    void hubChanged();
    void busyChanged();
    void messageChanged();

protected:
    // Called when the hub is set or replaced (the screen subscribes to its stores here).
    virtual void hubAttached() {}
    // For steps written by hand: keeps `busy` true between the two calls.
    void _enterBusy();
    void _leaveBusy();

private:
    QPointer<hub::KorvaHub> _hub;
    QMetaObject::Connection _hubGone;
    int _busy = 0;
    QString _message;
};

} // namespace korva::screen
