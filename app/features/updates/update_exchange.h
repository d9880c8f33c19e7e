#pragma once

// One HTTP exchange of the update service, awaited step by step from a coroutine: the head, then
// the body as it arrives, each phase under its own deadline. No nested event loop is involved.

#include "app/features/updates/korva_update_service.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace korva::updates::detail {

struct WakeState;

class Exchange : public QObject {
    Q_OBJECT

public:
    // `owner` going away or closing makes every later step fail as Closed.
    Exchange(QNetworkReply *reply, const KorvaUpdateService *owner);
    ~Exchange() override;

    // Resumes (from the event loop, never inside a reply's signal) after the next change.
    struct Changed {
        std::shared_ptr<WakeState> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle) const noexcept;
        void await_resume() const noexcept;
    };
    Changed changed() const { return Changed{_wake}; }

    // Waits for the status line and headers: `connect` until the request is on the wire, then `head`.
    QCoro::Task<> waitForHead(std::chrono::milliseconds connect, std::chrono::milliseconds head);

    int status() const { return _status; }
    std::optional<qint64> declaredLength() const;
    bool finished() const { return _finished; }
    // The reply while it can still be read; null once the client has gone.
    QNetworkReply *reply() const { return _reply.data(); }

    void setDeadline(std::chrono::milliseconds timeout);
    void clearDeadline() { _deadline.stop(); }
    void abort();

    // Throws Closed when the owner closed or went away.
    void ensureOpen() const;
    // Throws the failure an ended exchange had; returns when it ended cleanly.
    void throwIfFailed() const;

private:
    void poke();
    void onMetaData();
    void onFinished();

    QPointer<QNetworkReply> _reply;
    QPointer<const KorvaUpdateService> _owner;
    std::shared_ptr<WakeState> _wake;
    QTimer _deadline;
    bool _sent = false;
    bool _finished = false;
    bool _timedOut = false;
    int _status = 0;
    QNetworkReply::NetworkError _error = QNetworkReply::NoError;
    QString _errorText;
};

} // namespace korva::updates::detail
