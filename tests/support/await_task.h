#pragma once

// Awaits a task from test code. QCoro 0.8's waitFor hangs when the awaited task throws, so the
// failure is caught inside a wrapper coroutine and handed back outside.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korva::testing {

// The task's value, or its exception rethrown here (QVERIFY_THROWS_EXCEPTION works on it).
template <typename T> T wait(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                value.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// The task's failure, or null when it succeeded: for tests that check what went wrong.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        if constexpr (std::is_void_v<T>)
            wait(std::move(task));
        else
            (void)wait(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace korva::testing
