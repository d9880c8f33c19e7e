#pragma once

// Failed credentials (device tokens, pairing tickets, poll secrets) per client address. Every secret
// is 256 bits, so guessing gets nowhere anyway; the limit makes a hammering client back off and keeps
// the database and the log quiet. Only failures are limited: a valid token from the same address (a
// shared NAT, a proxy) is always served.

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korva::syncserver {

struct RateLimit {
    // Failures an address may have in a row before 429; they come back at the same rate over the
    // window (a token bucket). 0 turns the limit off.
    int failures = 20;
    int windowSeconds = 60;
    // Addresses remembered at most; the one that failed longest ago is forgotten first.
    std::size_t maxAddresses = 65536;
};

class FailureLimiter {
public:
    explicit FailureLimiter(RateLimit limit);

    // Counts one failure of `key` at `nowMs`. Empty while the address is within its allowance;
    // otherwise the whole seconds until it may fail again (for Retry-After).
    std::optional<int> fail(const std::string &key, std::int64_t nowMs);
    std::size_t trackedAddresses() const;

private:
    struct Bucket {
        // A failure costs windowMs units and every millisecond gives `failures` units back, so the
        // arithmetic stays exact in whole numbers.
        std::int64_t units = 0;
        std::int64_t updatedAt = 0;
        std::list<std::string>::iterator age;
    };

    RateLimit _limit;
    std::int64_t _windowMs = 0;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Bucket> _buckets;
    std::list<std::string> _byAge; // most recent failure first
};

// The bucket an address fails into: IPv4 as it is, IPv6 by its /64 (what one customer line gets, so
// a single host cannot walk through its own prefix), IPv4-mapped IPv6 as IPv4. Text that is no
// address is kept, shortened.
std::string limiterKey(std::string_view address);

// Reverse proxies whose X-Forwarded-For is believed: exact addresses or CIDR ranges.
class TrustedProxies {
public:
    TrustedProxies() = default;
    // "127.0.0.1, ::1, 10.0.0.0/8"; throws std::invalid_argument naming a bad entry.
    static TrustedProxies parse(std::string_view list);

    bool empty() const { return _ranges.empty(); }
    bool contains(std::string_view address) const;
    // The socket peer, unless it is a trusted proxy: then the last X-Forwarded-For hop that is not one
    // (hops are appended, so everything right of it was written by proxies of this operator).
    std::string clientAddress(const std::string &peer, const std::vector<std::string> &forwardedFor) const;

private:
    struct Range {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        int prefix = 0;
    };
    std::vector<Range> _ranges;
};

} // namespace korva::syncserver
