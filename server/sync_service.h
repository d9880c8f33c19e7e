#pragma once

// The protocol, free of HTTP: each operation takes what the request carried and returns a status
// with a JSON object. The HTTP front end only routes and frames.

#include "storage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korva::syncserver {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 200;
    Json body = Json::object();
    // Set instead of body where the answer is large and its text is known to need no escaping.
    std::optional<std::string> raw;
    std::optional<int> retryAfterSeconds;
};

// Milliseconds since 1970 (UTC). Injected so expiry can be tested without waiting.
using Clock = std::function<std::int64_t()>;
std::int64_t systemClock();

struct ServiceOptions {
    bool allowNewProfiles = true;
    std::int64_t maxProfiles = 0;       // 0: no limit
    std::int64_t storageQuotaBytes = 0; // snapshot text of all profiles together; 0: no limit
};

// Lifetimes of the pairing steps. The QR code tells the user it is valid for three minutes.
inline constexpr std::int64_t ticketLifetimeMs = 3 * 60 * 1000;
inline constexpr std::int64_t requestLifetimeMs = 10 * 60 * 1000;
// An answered request stays readable this long after it expired, so a joining device that lost the
// approval answer can fetch it again.
inline constexpr std::int64_t requestRetentionMs = 60 * 60 * 1000;

// A snapshot envelope is at most 24 MiB; its Base64 text is then 32 MiB.
inline constexpr std::size_t maxEnvelopeBytes = 25165824;
inline constexpr std::size_t maxRequestBodyBytes = 33554432 + 65536;
inline constexpr std::size_t maxDeviceNameBytes = 200;
// Every call but the snapshot upload carries a few short fields.
inline constexpr std::size_t maxSmallBodyBytes = 16384;
inline constexpr int maxJsonDepth = 32;

// False when arrays and objects nest deeper than `limit` (strings skipped, nothing parsed).
bool jsonNestingWithin(std::string_view text, int limit);
// A device name as the approval list and the operator's terminal show it: 1 to 200 bytes, no control,
// direction or invisible characters.
bool acceptableDeviceName(std::string_view name);

Reply errorReply(int status, std::string_view code, std::string_view message);

class SyncService {
public:
    SyncService(Storage &storage, Clock clock, ServiceOptions options = {});

    // `bearer` is the credential from the authorization header (empty when there is none). The front
    // end checks it before it reads a body, and passes the device it names to the calls below.
    std::optional<DeviceIdentity> authenticate(std::string_view bearer);
    static Reply unauthorized();

    bool acceptsNewProfiles() const { return _options.allowNewProfiles; }
    Reply createProfile(std::string_view body);
    Reply createTicket(const DeviceIdentity &device);
    Reply pendingRequests(const DeviceIdentity &device);
    Reply decideRequest(const DeviceIdentity &device, const std::string &requestId, bool approve);
    Reply getSnapshot(const DeviceIdentity &device);
    Reply putSnapshot(const DeviceIdentity &device, std::string_view body);
    Reply join(std::string_view body);
    Reply joinStatus(std::string_view pollSecret, const std::string &requestId);
    Reply health();

    std::int64_t now() const { return _clock(); }

private:
    Storage &_storage;
    Clock _clock;
    ServiceOptions _options;
};

} // namespace korva::syncserver
