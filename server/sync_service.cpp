/*
 * Carries out the sync protocol: each operation checks what a request carried, calls the storage
 * and shapes the answer as a Reply. Operations that take a DeviceIdentity expect one that
 * authenticate returned. Pairing runs over several calls: createTicket on a known device, join on
 * the new one, pendingRequests and decideRequest on a known device again, then joinStatus until
 * the new device gets its token. That state lives in the storage; the service itself holds just
 * the clock and the options. Tokens, tickets and poll secrets reach the storage as hashes.
 */
#include "sync_service.h"

#include "secrets.h"

#include <chrono>

namespace korva::syncserver {

namespace {

Reply badRequest(std::string_view message)
{
    return errorReply(400, "bad_request", message);
}

Reply requestNotFound()
{
    return errorReply(404, "not_found", "pairing request not found or expired");
}

// The body must be one JSON object; nlohmann refuses malformed UTF-8 inside strings. Deep nesting is
// refused before parsing: every level costs the parser memory, and the protocol needs two.
std::optional<Json> parseObject(std::string_view body)
{
    if (!jsonNestingWithin(body, maxJsonDepth))
        return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value, so bad input ends in
    // nullopt and not in a throw.
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<std::string> deviceName(const Json &object)
{
    const auto it = object.find("deviceName");
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string name = it->get<std::string>();
    if (!acceptableDeviceName(name))
        return std::nullopt;
    return name;
}

// Characters that show nothing or turn the text around: a name made with them could look like
// another device's name in the approval list.
bool invisibleOrDirectional(char32_t c)
{
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

} // namespace

bool jsonNestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is. In "a\"[" the inner quote
            // does not end the string, so the bracket is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counted before the test, so the limit itself still passes: with limit 2, [[ is fine
            // and [[[ stops at the third bracket.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Closers at depth 0 do not get here; a negative depth would let later brackets nest
            // deeper than the limit.
            --depth;
        }
    }
    return true;
}

bool acceptableDeviceName(std::string_view name)
{
    if (name.size() > maxDeviceNameBytes || name.find_first_not_of(" \t") == std::string_view::npos)
        return false;
    // Decoded here, so the check does not depend on the parser having refused malformed UTF-8.
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        // The top bits of the lead byte give the sequence length: 0xC5 >> 5 is 6, so two bytes. A
        // continuation byte such as 0x9F fits no pattern and gives 0.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // A sequence cut off by the end of the name is refused, which keeps name[i + k] below in
        // range.
        if (length == 0 || i + length > name.size())
            return false;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: for C5 9F the lead leaves 5, and 5 << 6 | 0x1F
            // is 0x15F, the letter ş.
            c = (c << 6) | (next & 0x3F);
        }
        i += length;
        // Control characters (C0, DEL, C1) could steer the terminal of an operator who lists the devices.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisibleOrDirectional(c))
            return false;
    }
    return true;
}

std::int64_t systemClock()
{
    using namespace std::chrono;
    // Wall time and not a steady clock, since the values are stored and sent out as expiry times
    // and must mean the same outside this process.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Reply errorReply(int status, std::string_view code, std::string_view message)
{
    Reply reply;
    reply.status = status;
    reply.body["error"] = code;
    reply.body["message"] = message;
    return reply;
}

// The storage is held by reference and must outlive the service.
SyncService::SyncService(Storage &storage, Clock clock, ServiceOptions options)
    : _storage(storage), _clock(std::move(clock)), _options(options)
{
}

Reply SyncService::unauthorized()
{
    return errorReply(401, "unauthorized", "missing, unknown or revoked device token");
}

std::optional<DeviceIdentity> SyncService::authenticate(std::string_view bearer)
{
    if (!looksLikeSecret(bearer))
        return std::nullopt;
    const std::string hash = secretHash(bearer);
    auto device = _storage.deviceByTokenHash(hash);
    // The lookup is by hash, so its timing says nothing about the token; the compare below keeps it that way
    // whatever index the database uses.
    if (!device || !constantTimeEqual(device->tokenHash, hash))
        return std::nullopt;
    return device;
}

Reply SyncService::createProfile(std::string_view body)
{
    if (!_options.allowNewProfiles)
        return errorReply(403, "forbidden", "this server does not accept new profiles");
    const auto request = parseObject(body);
    if (!request)
        return badRequest("the body must be a JSON object");
    const auto name = deviceName(*request);
    if (!name)
        return badRequest("deviceName must be a non-empty text of at most 200 bytes without control, direction or "
                          "invisible characters");

    const std::string profileId = newUuid();
    const std::string deviceId = newUuid();
    const std::string token = newSecret();
    // The limit goes along with the insert, so the service does not count first and add later. A
    // limit of 0 means none.
    if (!_storage.createProfile(profileId, {deviceId, profileId, *name, secretHash(token), _clock()},
                                _options.maxProfiles))
        return errorReply(403, "forbidden", "this server has no room for new profiles");

    Reply reply;
    reply.status = 201;
    reply.body["profileId"] = profileId;
    reply.body["deviceId"] = deviceId;
    reply.body["deviceToken"] = token;
    return reply;
}

Reply SyncService::createTicket(const DeviceIdentity &device)
{
    // One clock reading serves the purge, the creation time and the expiry, so they cannot
    // disagree: with now 1000000 the ticket ends at 1180000.
    const std::int64_t now = _clock();
    // Clearing old rows is tied to making a ticket, as the service runs no timer. The second value
    // is a cutoff one hour back.
    _storage.purge(now, now - requestRetentionMs);
    const std::string ticket = newSecret();
    const std::int64_t expiresAt = now + ticketLifetimeMs;
    _storage.createTicket({secretHash(ticket), device.profileId, device.deviceId, now, expiresAt});

    Reply reply;
    reply.status = 201;
    reply.body["ticket"] = ticket;
    reply.body["expiresAt"] = expiresAt;
    return reply;
}

Reply SyncService::pendingRequests(const DeviceIdentity &device)
{
    Json requests = Json::array();
    for (const auto &r : _storage.pendingRequests(device.profileId, _clock())) {
        Json item = Json::object();
        item["request_id"] = r.requestId;
        item["approval_code"] = r.approvalCode;
        item["device_name"] = r.deviceName;
        item["created_at"] = r.createdAt;
        requests.push_back(std::move(item));
    }
    Reply reply;
    reply.body["requests"] = std::move(requests);
    return reply;
}

Reply SyncService::decideRequest(const DeviceIdentity &device, const std::string &requestId, bool approve)
{
    // A request of another profile reads exactly like an unknown one.
    const std::string newDeviceId = approve ? newUuid() : std::string();
    // The new id was made beforehand because the storage and the reply must carry the same one.
    // False from the storage gives one and the same 404, whatever the cause.
    if (!_storage.decideRequest(device.profileId, requestId, approve, device.deviceId, newDeviceId, _clock()))
        return requestNotFound();
    Reply reply;
    reply.body["requestId"] = requestId;
    reply.body["status"] = approve ? "approved" : "denied";
    if (approve)
        reply.body["deviceId"] = newDeviceId;
    return reply;
}

Reply SyncService::getSnapshot(const DeviceIdentity &device)
{
    Snapshot snapshot = _storage.snapshot(device.profileId);
    Reply reply;
    reply.body["ciphertext"] = nullptr;
    reply.body["revision"] = snapshot.revision;
    if (snapshot.ciphertext) {
        // Only strict Base64 is ever stored, so the text goes out as it is, without a pass through the
        // JSON serialiser (which matters for a 32 MiB snapshot).
        std::string text;
        // The frame takes 15 + 13 + 1 characters, which leaves 19 of the 48 for the revision, as
        // many digits as a positive 64-bit number can have.
        text.reserve(snapshot.ciphertext->size() + 48);
        text += R"({"ciphertext":")";
        text += *snapshot.ciphertext;
        text += R"(","revision":)";
        text += std::to_string(snapshot.revision);
        text += '}';
        reply.raw = std::move(text);
    }
    return reply;
}

Reply SyncService::putSnapshot(const DeviceIdentity &device, std::string_view body)
{
    const auto request = parseObject(body);
    if (!request)
        return badRequest("the body must be a JSON object");
    const auto base = request->find("baseRevision");
    // The type is checked before get, which throws on text. 3.0 is refused as a float, and an
    // unsigned value from 2^63 up turns negative in the conversion and is refused by the last
    // test.
    if (base == request->end() || !(base->is_number_unsigned() || base->is_number_integer()) ||
        base->get<std::int64_t>() < 0)
        return badRequest("baseRevision must be a non-negative integer");
    const auto ciphertext = request->find("ciphertext");
    if (ciphertext == request->end() || !ciphertext->is_string())
        return badRequest("ciphertext must be a text");
    const auto &text = ciphertext->get_ref<const std::string &>();
    std::size_t envelopeBytes = 0;
    if (!isStrictBase64(text, envelopeBytes) || envelopeBytes == 0)
        return badRequest("ciphertext must be standard Base64 of the envelope");
    // The limit counts decoded bytes, not text: 25165824 bytes are 33554432 Base64 characters.
    if (envelopeBytes > maxEnvelopeBytes)
        return errorReply(413, "too_large", "the envelope is larger than 24 MiB");

    // The base revision is handed to the storage along with the text; comparing it here first
    // would let another upload slip in between the check and the write.
    const SnapshotWrite write =
        _storage.writeSnapshot(device.profileId, base->get<std::int64_t>(), text, _clock(), _options.storageQuotaBytes);
    if (write.overQuota)
        return errorReply(413, "quota_exceeded", "the server has no room for this snapshot");
    if (!write.accepted) {
        Reply reply = errorReply(409, "conflict", "the snapshot has moved on since baseRevision");
        reply.body["revision"] = write.revision;
        return reply;
    }
    Reply reply;
    reply.body["revision"] = write.revision;
    return reply;
}

Reply SyncService::join(std::string_view body)
{
    const auto request = parseObject(body);
    if (!request)
        return badRequest("the body must be a JSON object");
    const auto ticket = request->find("ticket");
    if (ticket == request->end() || !ticket->is_string())
        return badRequest("ticket must be a text");
    const auto name = deviceName(*request);
    if (!name)
        return badRequest("deviceName must be a non-empty text of at most 200 bytes without control, direction or "
                          "invisible characters");
    const auto &ticketText = ticket->get_ref<const std::string &>();
    // A malformed ticket gets the same answer as a used or expired one, and costs no storage call.
    if (!looksLikeSecret(ticketText))
        return errorReply(404, "not_found", "pairing ticket not found, used or expired");

    const std::int64_t now = _clock();
    const std::string pollSecret = newSecret();
    // The fields are positional and many are strings, so a swapped pair still compiles. The device
    // token is derived from the poll secret, so its hash can be filed now, before approval, and
    // joinStatus can work out the same token later without the storage holding it.
    NewJoinRequest filed{newUuid(),
                         secretHash(ticketText),
                         *name,
                         newApprovalCode(),
                         secretHash(pollSecret),
                         secretHash(deviceTokenForPollSecret(pollSecret)),
                         now,
                         now + requestLifetimeMs};
    if (!_storage.useTicket(filed, now))
        return errorReply(404, "not_found", "pairing ticket not found, used or expired");

    Reply reply;
    reply.status = 201;
    reply.body["requestId"] = filed.requestId;
    reply.body["approvalCode"] = filed.approvalCode;
    reply.body["pollSecret"] = pollSecret;
    reply.body["expiresAt"] = filed.expiresAt;
    return reply;
}

Reply SyncService::joinStatus(std::string_view pollSecret, const std::string &requestId)
{
    if (!looksLikeSecret(pollSecret))
        return errorReply(401, "unauthorized", "missing or wrong poll secret");
    const auto row = _storage.joinRequest(requestId);
    if (!row)
        return requestNotFound();
    if (!constantTimeEqual(row->pollSecretHash, secretHash(pollSecret)))
        return errorReply(401, "unauthorized", "missing or wrong poll secret");

    Reply reply;
    reply.body["requestId"] = row->requestId;
    switch (row->status) {
    // Expiry is not looked at here, so a device that polls late or lost the answer still gets the
    // same token while the row exists.
    case RequestStatus::Approved: {
        reply.body["status"] = "approved";
        reply.body["profileId"] = row->profileId;
        reply.body["deviceId"] = row->deviceId;
        reply.body["deviceToken"] = deviceTokenForPollSecret(pollSecret);
        break;
    }
    case RequestStatus::Denied:
        reply.body["status"] = "denied";
        break;
    case RequestStatus::Pending:
        // Expiry is worked out at reading, not stored. A request filed at 0 is pending at 599999
        // and expired at 600000.
        reply.body["status"] = _clock() >= row->expiresAt ? "expired" : "pending";
        break;
    }
    return reply;
}

Reply SyncService::health()
{
    _storage.ping();
    Reply reply;
    reply.body["status"] = "ok";
    return reply;
}

} // namespace korva::syncserver
