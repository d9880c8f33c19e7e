#pragma once

// One small interface over the database. Every operation that must not interleave with another
// (the optimistic snapshot write, using a ticket, deciding a request) is one transaction or one
// conditional statement inside the backend, so several server instances may share a database.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korva::syncserver {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceIdentity {
    std::string deviceId;
    std::string profileId;
    std::string tokenHash;
};

struct DeviceRow {
    std::string deviceId;
    std::string profileId;
    std::string name;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> revokedAt;
};

struct NewDevice {
    std::string deviceId;
    std::string profileId;
    std::string name;
    std::string tokenHash;
    std::int64_t createdAt = 0;
};

struct NewTicket {
    std::string ticketHash;
    std::string profileId;
    std::string createdBy;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
};

struct NewJoinRequest {
    std::string requestId;
    std::string ticketHash;
    std::string deviceName;
    std::string approvalCode;
    std::string pollSecretHash;
    std::string deviceTokenHash;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
};

struct PendingRequest {
    std::string requestId;
    std::string approvalCode;
    std::string deviceName;
    std::int64_t createdAt = 0;
};

enum class RequestStatus { Pending, Approved, Denied };

struct JoinRequestRow {
    std::string requestId;
    std::string profileId;
    std::string pollSecretHash;
    RequestStatus status = RequestStatus::Pending;
    std::int64_t expiresAt = 0;
    std::string deviceId; // set once approved
};

struct Snapshot {
    std::int64_t revision = 0;
    std::optional<std::string> ciphertext;
};

struct SnapshotWrite {
    bool accepted = false;
    std::int64_t revision = 0; // the new revision, or the current one when refused
    bool overQuota = false;    // refused because the stored snapshots would outgrow the quota
};

class Storage {
public:
    virtual ~Storage() = default;

    // Creates the tables when they are missing; safe to run from several instances at once.
    virtual void migrate() = 0;
    virtual void ping() = 0;

    // The profile, its first device and its empty snapshot (revision 0), as one unit. False, with
    // nothing written, when `maxProfiles` (0: no limit) profiles exist already.
    virtual bool createProfile(const std::string &profileId, const NewDevice &device, std::int64_t maxProfiles) = 0;
    // Only devices that are not revoked.
    virtual std::optional<DeviceIdentity> deviceByTokenHash(const std::string &tokenHash) = 0;

    virtual void createTicket(const NewTicket &ticket) = 0;
    // Marks the ticket used and files the request in one step; nullopt when the ticket is unknown,
    // already used or expired at `now`. Returns the ticket's profile.
    virtual std::optional<std::string> useTicket(const NewJoinRequest &request, std::int64_t now) = 0;

    virtual std::vector<PendingRequest> pendingRequests(const std::string &profileId, std::int64_t now) = 0;
    // Decides a pending, unexpired request of this profile. Approving adds the device whose token
    // hash the request carries. False when there is no such request.
    virtual bool decideRequest(const std::string &profileId, const std::string &requestId, bool approve,
                               const std::string &decidedBy, const std::string &newDeviceId, std::int64_t now) = 0;
    virtual std::optional<JoinRequestRow> joinRequest(const std::string &requestId) = 0;

    virtual Snapshot snapshot(const std::string &profileId) = 0;
    // Writes only when the stored revision equals baseRevision, and then sets it to baseRevision + 1.
    // With a quota (bytes, 0: none) it also writes only when the snapshot texts of all profiles,
    // this one's replaced, stay within it.
    virtual SnapshotWrite writeSnapshot(const std::string &profileId, std::int64_t baseRevision,
                                        const std::string &ciphertext, std::int64_t now, std::int64_t quotaBytes) = 0;

    virtual std::vector<DeviceRow> devices(const std::optional<std::string> &profileId) = 0;
    // False when no device has this id or it was already revoked.
    virtual bool revokeDevice(const std::string &deviceId, std::int64_t now) = 0;

    // Drops tickets that expired and requests whose answer nobody can fetch any more.
    virtual void purge(std::int64_t ticketsBefore, std::int64_t requestsBefore) = 0;
};

// "postgresql://…" / "postgres://…" selects PostgreSQL; "sqlite:PATH" or a plain path selects SQLite.
std::unique_ptr<Storage> openStorage(const std::string &database, int connections);

std::unique_ptr<Storage> openSqliteStorage(const std::string &path, int connections);
std::unique_ptr<Storage> openPostgresStorage(const std::string &conninfo, int connections);

} // namespace korva::syncserver
