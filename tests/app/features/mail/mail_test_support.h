#pragma once

// QCoro::waitFor does not hand exceptions back reliably; these catch inside the coroutine and
// rethrow outside, so QVERIFY_THROWS_EXCEPTION works on tasks.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace korva::testing {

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

} // namespace korva::testing
