/*
 * Decides which address a request counts under and how often that address may fail. TrustedProxies
 * picks the client out of the socket peer and the forwarded hops, limiterKey turns an address into
 * a bucket name, and FailureLimiter charges failures to that bucket. The limiter's map and its age
 * list describe the same set of keys and change together under one mutex. TrustedProxies is filled
 * by parse() and only read by its const methods, which take no lock.
 */
#include "rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace korva::syncserver {

namespace {

// IPv4 fills the first four bytes and leaves the rest zero, so bytes may only be compared between
// addresses with the same v6 flag.
struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::optional<Address> parseAddress(std::string_view text)
{
    // Bounds the copy below, which is needed because inet_pton wants a terminated string and a
    // string_view need not end in one.
    if (text.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string s(text);
    Address a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1)
        return a;
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1)
        return std::nullopt;
    // A dual-stack socket can report an IPv4 peer in mapped form. Storing it as plain IPv4 lets it
    // match IPv4 ranges and share the IPv4 bucket.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::copy(v6.s6_addr + 12, v6.s6_addr + 16, a.bytes.begin());
        return a;
    }
    a.v6 = true;
    std::copy(v6.s6_addr, v6.s6_addr + 16, a.bytes.begin());
    return a;
}

// Expects bits from 0 to 32 or 128, by family. For /20, two whole bytes are compared and then the
// top four bits of the third with mask 0xf0. Zero bits match everything, and a multiple of 8
// returns before a[whole], which for /128 would be past the end.
bool samePrefix(const std::array<unsigned char, 16> &a, const std::array<unsigned char, 16> &b, int bits)
{
    const int whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin()))
        return false;
    if (bits % 8 == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

FailureLimiter::FailureLimiter(RateLimit limit) : _limit(limit)
{
    // A window of at least one second keeps the cost of a failure above zero. At least one address
    // must fit, or the eviction loop in fail() would call back() on an empty list.
    _windowMs = std::int64_t(std::max(1, _limit.windowSeconds)) * 1000;
    if (_limit.maxAddresses == 0)
        _limit.maxAddresses = 1;
}

// With the defaults a failure costs 60000 units and a full bucket holds 1200000, so 20 failures at
// once pass. The 21st finds 0 units and is told to wait 3 seconds, the time in which 20 units per
// millisecond earn one failure back.
std::optional<int> FailureLimiter::fail(const std::string &key, std::int64_t nowMs)
{
    if (_limit.failures <= 0)
        return std::nullopt;
    std::lock_guard lock(_mutex);
    auto it = _buckets.find(key);
    if (it == _buckets.end()) {
        // Forget first the addresses whose last failure is oldest: most of them have a full bucket
        // again by now, and the table stays bounded whatever the number of addresses.
        while (_buckets.size() >= _limit.maxAddresses) {
            // The map entry goes first because its key is read from the list node that pop_back
            // destroys.
            _buckets.erase(_byAge.back());
            _byAge.pop_back();
        }
        _byAge.push_front(key);
        // A new bucket starts full and is charged below like any other, so the first failure
        // already counts.
        it = _buckets.emplace(key, Bucket{_limit.failures * _windowMs, nowMs, _byAge.begin()}).first;
    } else {
        // splice moves the node to the front without copying the key, and the iterator kept in the
        // bucket stays valid.
        _byAge.splice(_byAge.begin(), _byAge, it->second.age);
    }
    Bucket &b = it->second;
    // A clock that steps back refills nothing.
    const std::int64_t capacity = _limit.failures * _windowMs;
    if (nowMs > b.updatedAt) {
        // Capped before multiplying: a quiet spell of years must not overflow.
        const std::int64_t elapsed = std::min(nowMs - b.updatedAt, _windowMs);
        // One whole window already refills the bucket completely, so capping elapsed at _windowMs
        // loses nothing.
        b.units = std::min(capacity, b.units + elapsed * _limit.failures);
        b.updatedAt = nowMs;
    }
    if (b.units >= _windowMs) {
        b.units -= _windowMs;
        return std::nullopt;
    }
    // A refused failure costs no units, so hammering does not lengthen the wait. Both divisions
    // round up: with 30000 of 60000 units present, 1500 ms are missing and 2 seconds are reported.
    const std::int64_t waitMs = (_windowMs - b.units + _limit.failures - 1) / _limit.failures;
    return static_cast<int>(std::max<std::int64_t>(1, (waitMs + 999) / 1000));
}

std::size_t FailureLimiter::trackedAddresses() const
{
    std::lock_guard lock(_mutex);
    return _buckets.size();
}

std::string limiterKey(std::string_view address)
{
    const auto a = parseAddress(trim(address));
    // Cut to 64 characters so that arbitrary text cannot make the keys in the table large.
    if (!a)
        return std::string(address.substr(0, 64));
    char text[INET6_ADDRSTRLEN] = {};
    if (!a->v6) {
        inet_ntop(AF_INET, a->bytes.data(), text, sizeof text);
        return text;
    }
    in6_addr prefix{};
    // Only the first eight bytes are copied; the host half stays zero, so all addresses of one /64
    // give the same text.
    std::copy(a->bytes.begin(), a->bytes.begin() + 8, prefix.s6_addr);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
}

TrustedProxies TrustedProxies::parse(std::string_view list)
{
    TrustedProxies proxies;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        // The list advances before the entry is checked, so skipping an empty entry, as after a
        // trailing comma, cannot loop forever.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty())
            continue;
        const auto slash = entry.find('/');
        const auto address = parseAddress(entry.substr(0, slash));
        if (!address)
            throw std::invalid_argument("not an IP address or range: " + std::string(entry));
        Range range{address->v6, address->bytes, address->v6 ? 128 : 32};
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            int prefix = -1;
            const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            // range.prefix still holds the family's maximum here, so /33 on IPv4 is refused, and
            // so is trailing text such as "8x". An IPv4-mapped entry counts as IPv4 and is held to
            // 32 as well.
            if (ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 || prefix > range.prefix)
                throw std::invalid_argument("not an IP address or range: " + std::string(entry));
            range.prefix = prefix;
        }
        proxies._ranges.push_back(range);
    }
    return proxies;
}

bool TrustedProxies::contains(std::string_view address) const
{
    const auto a = parseAddress(trim(address));
    if (!a)
        return false;
    return std::any_of(_ranges.begin(), _ranges.end(),
                       [&](const Range &r) { return r.v6 == a->v6 && samePrefix(r.bytes, a->bytes, r.prefix); });
}

// Headers are read in order as one list, then searched from the right. With "a, b, p" from a
// trusted peer, where only p is a trusted proxy, the result is b; a is ignored because the client
// may have written it. A hop that is no address is never trusted, so it ends the search and is
// returned, shortened.
std::string TrustedProxies::clientAddress(const std::string &peer, const std::vector<std::string> &forwardedFor) const
{
    if (!contains(peer))
        return peer;
    std::vector<std::string_view> hops;
    for (const std::string &header : forwardedFor) {
        std::string_view rest = header;
        while (true) {
            const auto comma = rest.find(',');
            if (const auto hop = trim(rest.substr(0, comma)); !hop.empty())
                hops.push_back(hop);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (hops.empty())
        return peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (!contains(*hop))
            return std::string(hop->substr(0, 64));
    }
    // Proxies all the way down: the first of them is as near to the client as anyone can tell.
    return std::string(hops.front().substr(0, 64));
}

} // namespace korva::syncserver
