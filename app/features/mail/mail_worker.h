#pragma once

// Runs a function on a thread pool and hands its result, or its exception unchanged, back to the
// awaiting coroutine (QtConcurrent would wrap foreign exception types).

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace korva::mail::detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename F, typename R = std::invoke_result_t<F>>
QCoro::Task<R> onPool(QThreadPool *pool, F function)
{
    auto future = QtConcurrent::run(pool, [function = std::move(function)]() mutable {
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
    });
    Outcome<R> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace korva::mail::detail
