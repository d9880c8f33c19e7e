/*
 * Turns a coroutine task into a blocking call: await() starts a small runner coroutine around the
 * task, spins a local QEventLoop until the runner is done, then returns the value or rethrows the
 * exception. Runner and caller share the result, the error and the done flag through pointers into
 * the stack frame of await(), which stays alive while it waits.
 */
#pragma once

// QCoro 0.8's waitFor drops an exception of the awaited task and then waits forever; tests need the
// failures, so they wait through this instead.

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>

namespace korva::test {

namespace detail {

template <typename T>
QCoro::Task<> runTask(QCoro::Task<T> *task, std::optional<T> *result, std::exception_ptr *error, bool *done,
                      QEventLoop *loop)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await *task;
        else
            result->emplace(co_await *task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Takes the place of void in the result type, because std::optional<void> is ill-formed.
struct Nothing {};

} // namespace detail

template <typename T> T await(QCoro::Task<T> task)
{
    using Stored = std::conditional_t<std::is_void_v<T>, detail::Nothing, T>;
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<Stored> result;
    if constexpr (std::is_void_v<T>) {
        auto runner = [](QCoro::Task<> *t, std::exception_ptr *e, bool *d, QEventLoop *l) -> QCoro::Task<> {
            try {
                co_await *t;
            } catch (...) {
                *e = std::current_exception();
            }
            *d = true;
            l->quit();
        };
        auto running = runner(&task, &error, &done, &loop);
        // A QCoro task starts at once and may finish before this line; its quit() then found no
        // running loop to stop, so exec() would wait forever.
        if (!done)
            loop.exec();
    } else {
        auto running = detail::runTask<T>(&task, &result, &error, &done, &loop);
        if (!done)
            loop.exec();
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace korva::test
