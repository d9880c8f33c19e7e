#pragma once

// Runs a function on a thread pool and hands its result, or its exception unchanged, back to the
// awaiting coroutine (QtConcurrent would wrap foreign exception types).

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace korva::worker {

template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <> struct Outcome<void> {
    std::exception_ptr error;
};

// Calls `function` here and keeps what it returned or threw.
template <typename F, typename R = std::invoke_result_t<F &>> Outcome<R> capture(F &function)
{
    Outcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>)
            function();
        else
            outcome.value.emplace(function());
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

// Not a coroutine itself: the compiler here mishandles lambdas and temporaries that live inside
// co_await expressions, so callers keep the job and the future in named locals.
template <typename F, typename R = std::invoke_result_t<F>> QFuture<Outcome<R>> runOnPool(QThreadPool *pool, F function)
{
    return QtConcurrent::run(pool, [function = std::move(function)]() mutable { return capture(function); });
}

// The same on a queue of the caller's own (a thread that must run its calls one after another):
// `post` hands the job to that queue.
template <typename Post, typename F, typename R = std::invoke_result_t<F &>>
QFuture<Outcome<R>> runVia(Post post, F function)
{
    auto promise = std::make_shared<QPromise<Outcome<R>>>();
    QFuture<Outcome<R>> future = promise->future();
    promise->start();
    auto job = std::make_shared<F>(std::move(function));
    post([promise, job]() {
        promise->addResult(capture(*job));
        promise->finish();
    });
    return future;
}

template <typename R> R take(Outcome<R> &outcome)
{
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        return std::move(*outcome.value);
}

} // namespace korva::worker
