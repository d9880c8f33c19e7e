#pragma once

// A fixed-size pool: each request thread borrows one database connection and gives it back, so a
// connection is never used by two threads at once and the database sees at most `size` sessions.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korva::syncserver {

template <class Connection> class ConnectionPool {
public:
    using Factory = std::function<std::unique_ptr<Connection>()>;

    ConnectionPool(Factory factory, int size) : _factory(std::move(factory)), _size(size < 1 ? 1 : size) {}

    class Lease {
    public:
        Lease(ConnectionPool *pool, std::unique_ptr<Connection> connection)
            : _pool(pool), _connection(std::move(connection))
        {
        }
        Lease(Lease &&other) noexcept
            : _pool(std::exchange(other._pool, nullptr)), _connection(std::move(other._connection))
        {
        }
        Lease &operator=(Lease &&) = delete;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease()
        {
            if (_pool)
                _pool->giveBack(std::move(_connection));
        }
        Connection *operator->() const { return _connection.get(); }
        Connection &operator*() const { return *_connection; }
        // A broken connection is closed instead of going back; the next borrower opens a fresh one.
        void discard() { _connection.reset(); }

    private:
        ConnectionPool *_pool;
        std::unique_ptr<Connection> _connection;
    };

    Lease acquire()
    {
        std::unique_lock lock(_mutex);
        _available.wait(lock, [this] { return !_idle.empty() || _open < _size; });
        if (!_idle.empty()) {
            auto connection = std::move(_idle.back());
            _idle.pop_back();
            return Lease(this, std::move(connection));
        }
        ++_open;
        lock.unlock();
        try {
            return Lease(this, _factory());
        } catch (...) {
            lock.lock();
            --_open;
            _available.notify_one();
            throw;
        }
    }

private:
    void giveBack(std::unique_ptr<Connection> connection)
    {
        std::lock_guard lock(_mutex);
        if (connection)
            _idle.push_back(std::move(connection));
        else
            --_open;
        _available.notify_one();
    }

    Factory _factory;
    int _size;
    int _open = 0;
    std::mutex _mutex;
    std::condition_variable _available;
    std::vector<std::unique_ptr<Connection>> _idle;
};

} // namespace korva::syncserver
