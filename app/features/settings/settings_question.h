#pragma once

// One question the state asks its view and awaits: the view answers or cancels, and a state that goes
// away answers none, so no step waits for a dialog that no longer exists.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>

#include <optional>
#include <utility>

namespace korva::settings {

template <typename T> class SettingsQuestion {
public:
    SettingsQuestion() = default;
    SettingsQuestion(const SettingsQuestion &) = delete;
    SettingsQuestion &operator=(const SettingsQuestion &) = delete;
    ~SettingsQuestion() { cancel(); }

    bool isOpen() const { return _promise.has_value(); }

    // A second question while one is open cancels the first.
    QFuture<std::optional<T>> open()
    {
        cancel();
        _promise.emplace();
        _promise->start();
        return _promise->future();
    }

    void answer(T value) { _finish(std::optional<T>(std::move(value))); }
    void cancel() { _finish(std::nullopt); }

    // The awaited answer: none when cancelled or when the asker was destroyed.
    static QCoro::Task<std::optional<T>> await(QFuture<std::optional<T>> future)
    {
        co_await future;
        if (future.isCanceled() || future.resultCount() == 0)
            co_return std::nullopt;
        co_return future.result();
    }

private:
    void _finish(std::optional<T> value)
    {
        if (!_promise)
            return;
        auto promise = std::move(*_promise);
        _promise.reset();
        promise.addResult(std::move(value));
        promise.finish();
    }

    std::optional<QPromise<std::optional<T>>> _promise;
};

} // namespace korva::settings
