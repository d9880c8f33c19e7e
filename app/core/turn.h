#pragma once

#include <QFuture>
#include <QPromise>

#include <optional>
#include <utility>

namespace korva {

// One operation's place in a store's queue: operations on a store file run one after another in
// the order they were called, so each starts from what the one before left. `newest` is the
// store's slot for the future of the last operation queued.
class Turn {
public:
    explicit Turn(std::optional<QFuture<void>> &newest) : _previous(std::exchange(newest, {}))
    {
        _promise.start();
        newest = _promise.future();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { _promise.finish(); }

    // The operation queued before this one, while it still runs.
    std::optional<QFuture<void>> takePrevious()
    {
        auto previous = std::exchange(_previous, {});
        if (previous && previous->isFinished())
            previous.reset();
        return previous;
    }

private:
    std::optional<QFuture<void>> _previous;
    QPromise<void> _promise;
};

} // namespace korva
