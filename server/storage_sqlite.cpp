/*
 * Stores the same data as the PostgreSQL backend in one SQLite file, behind the same Storage
 * interface. Each method leases a pooled Connection and gets back fully copied rows of Value,
 * which text, integer and optionalInteger convert. Methods that combine several statements open a
 * WriteTransaction after taking the lease, and leaving without commit rolls it back. SQLite admits
 * one writer at a time, so that write lock does the work of row and advisory locks.
 * openSqliteStorage prepares the file, then builds the pool and migrates the schema before
 * returning.
 */
#include "connection_pool.h"
#include "schema.h"
#include "storage.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

namespace korva::syncserver {

namespace {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Connection {
public:
    explicit Connection(const std::string &path)
    {
        // NOMUTEX drops SQLite's own locking of the connection object, so two threads must not use
        // one Connection at the same time. Each method works on the connection it has leased.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails. The message is copied
            // out of it before it is closed, and closing null does nothing.
            const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
            sqlite3_close(_db);
            throw StorageError("cannot open SQLite database " + path + ": " + message);
        }
        // Lock waits are expected with several writers; give them time rather than failing a request.
        sqlite3_busy_timeout(_db, 15000);
        exec("PRAGMA journal_mode=WAL");
        // An accepted revision must survive a power cut, so every commit reaches the disk.
        exec("PRAGMA synchronous=FULL");
        // SQLite keeps this setting per connection and normally leaves it off, so every new
        // connection has to switch it on.
        exec("PRAGMA foreign_keys=ON");
    }
    ~Connection() { sqlite3_close(_db); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // For statements without parameters or wanted rows. The view is copied into a string because
    // sqlite3_exec needs a terminating zero.
    void exec(std::string_view sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(_db, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The error text is allocated by SQLite, so it is copied and then freed before the
            // throw.
            const std::string message = error ? error : sqlite3_errmsg(_db);
            sqlite3_free(error);
            throw StorageError("SQLite: " + message);
        }
    }

    // Runs one parameterised statement and returns every row; each column as text, integer or null.
    std::vector<std::vector<Value>> query(std::string_view sql, const std::vector<Value> &params)
    {
        // Finalizer releases the statement on every way out of the function, including a throw
        // from fail(). By then fail() has already copied the error text, so finalizing cannot
        // disturb it.
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
            fail();
        struct Finalizer {
            sqlite3_stmt *s;
            ~Finalizer() { sqlite3_finalize(s); }
        } finalizer{stmt};
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1, the vector from 0.
            const int index = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::nullptr_t>(params[i]))
                rc = sqlite3_bind_null(stmt, index);
            else if (const auto *n = std::get_if<std::int64_t>(&params[i]))
                rc = sqlite3_bind_int64(stmt, index, *n);
            else {
                const auto &s = std::get<std::string>(params[i]);
                // SQLITE_STATIC makes SQLite read the caller's string in place without copying it,
                // so params must not change or go away before the statement is finalized.
                rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK)
                fail();
        }
        std::vector<std::vector<Value>> rows;
        for (;;) {
            // Stepping goes on until SQLITE_DONE even when the rows don't matter. Outside an
            // explicit transaction the statement commits as it finishes, so a failure at that
            // point is still reported here. A lock that outlasts the busy timeout also ends in
            // fail().
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                fail();
            std::vector<Value> row;
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                // The type is taken from each stored value, not from the declared column, because
                // SQLite allows them to differ.
                switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
                    break;
                default: {
                    // The text is fetched before its length, since the fetch may convert the value
                    // and change its byte count. Passing the length keeps any zero bytes inside
                    // the value.
                    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                    row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                }
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    int changes() const { return sqlite3_changes(_db); }

private:
    [[noreturn]] void fail() { throw StorageError(std::string("SQLite: ") + sqlite3_errmsg(_db)); }

    sqlite3 *_db = nullptr;
};

// BEGIN IMMEDIATE takes the write lock up front, so a read-then-write never has to be retried.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection &c) : _c(c) { _c.exec("BEGIN IMMEDIATE"); }
    // Runs before the connection goes back to the pool, provided the transaction is declared after
    // the lease, as the methods below do. Otherwise the next user would inherit an open
    // transaction. A failed rollback is swallowed because a destructor must not throw.
    ~WriteTransaction()
    {
        if (!_done) {
            try {
                _c.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit()
    {
        _c.exec("COMMIT");
        // Stays false if COMMIT throws, so the destructor then rolls back.
        _done = true;
    }

private:
    Connection &_c;
    bool _done = false;
};

// Never throws on type: an integer becomes its decimal digits and null an empty string.
// joinRequest relies on the latter for a request that has no device yet.
std::string text(const Value &v)
{
    if (const auto *s = std::get_if<std::string>(&v))
        return *s;
    if (const auto *n = std::get_if<std::int64_t>(&v))
        return std::to_string(*n);
    return {};
}

// Strict, unlike text: null and text both throw instead of turning into 0. Columns that may be
// null go through optionalInteger.
std::int64_t integer(const Value &v)
{
    if (const auto *n = std::get_if<std::int64_t>(&v))
        return *n;
    throw StorageError("SQLite: integer column holds another type");
}

std::optional<std::int64_t> optionalInteger(const Value &v)
{
    if (std::holds_alternative<std::nullptr_t>(v))
        return std::nullopt;
    return integer(v);
}

// Whatever is neither the approved nor the denied constant counts as pending.
RequestStatus statusFromText(const std::string &s)
{
    if (s == schema::statusApproved)
        return RequestStatus::Approved;
    if (s == schema::statusDenied)
        return RequestStatus::Denied;
    return RequestStatus::Pending;
}

class SqliteStorage final : public Storage {
public:
    // The factory captures this and reads _path, so the object must not move while the pool
    // exists; it is built in place by make_unique.
    SqliteStorage(std::string path, int connections)
        : _path(std::move(path)), _pool([this] { return std::make_unique<Connection>(_path); }, connections)
    {
    }

    // Runs at every open, so the schema statements must accept tables that already exist. A second
    // process waits at BEGIN IMMEDIATE and then sees the finished schema. SQLite rolls back schema
    // changes like any others, so a failure leaves the file as it was.
    void migrate() override
    {
        auto c = _pool.acquire();
        WriteTransaction tx(*c);
        for (auto statement : schema::statements)
            c->exec(statement);
        // Databases made before the quota existed get the size column, filled once.
        bool sized = false;
        // table_info returns one row per column, with the column's name at index 1.
        for (const auto &column : c->query("PRAGMA table_info(profiles)", {}))
            sized = sized || text(column[1]) == "snapshot_bytes";
        if (!sized) {
            c->exec("ALTER TABLE profiles ADD COLUMN snapshot_bytes BIGINT NOT NULL DEFAULT 0");
            // length of a text counts characters, so the cast to BLOB is what makes it count
            // bytes, matching the size writeSnapshot records. COALESCE gives 0 to profiles without
            // a snapshot.
            c->exec("UPDATE profiles SET snapshot_bytes = COALESCE((SELECT length(CAST(ciphertext AS BLOB)) FROM "
                    "snapshots WHERE snapshots.profile_id = profiles.id), 0)");
        }
        tx.commit();
    }

    // The temporary lease lives until the end of the full expression, so the connection stays
    // reserved while the query runs.
    void ping() override { _pool.acquire()->query("SELECT 1", {}); }

    bool createProfile(const std::string &profileId, const NewDevice &d, std::int64_t maxProfiles) override
    {
        auto c = _pool.acquire();
        WriteTransaction tx(*c);
        // COUNT yields one row even for an empty table, so [0][0] exists. The write lock is
        // already held, so no other writer can add a profile between the count and the insert. A
        // maxProfiles of 0 or less skips the check.
        if (maxProfiles > 0 && integer(c->query("SELECT COUNT(*) FROM profiles", {})[0][0]) >= maxProfiles)
            return false;
        c->query("INSERT INTO profiles (id, created_at) VALUES (?, ?)", {profileId, d.createdAt});
        insertDevice(*c, d);
        // writeSnapshot only updates, so it needs this row; the first write names base 0 and
        // produces revision 1.
        c->query("INSERT INTO snapshots (profile_id, revision, ciphertext, updated_at) VALUES (?, 0, NULL, NULL)",
                 {profileId});
        tx.commit();
        return true;
    }

    std::optional<DeviceIdentity> deviceByTokenHash(const std::string &tokenHash) override
    {
        // The lease ends with this statement, but the rows are copies and remain valid afterwards.
        // Revoked devices are filtered out and look like unknown tokens.
        auto rows = _pool.acquire()->query(
            "SELECT id, profile_id, token_hash FROM devices WHERE token_hash = ? AND revoked_at IS NULL", {tokenHash});
        if (rows.empty())
            return std::nullopt;
        return DeviceIdentity{text(rows[0][0]), text(rows[0][1]), text(rows[0][2])};
    }

    void createTicket(const NewTicket &t) override
    {
        _pool.acquire()->query("INSERT INTO pairing_tickets (ticket_hash, profile_id, created_by, created_at, "
                               "expires_at, used_at) VALUES (?, ?, ?, ?, ?, NULL)",
                               {t.ticketHash, t.profileId, t.createdBy, t.createdAt, t.expiresAt});
    }

    // Marking the ticket and filing the request commit together, so a failed insert leaves the
    // ticket unused. Writers run one after another, so a second user of the ticket finds used_at
    // set and gets nullopt, as with an unknown or expired ticket.
    std::optional<std::string> useTicket(const NewJoinRequest &r, std::int64_t now) override
    {
        auto c = _pool.acquire();
        WriteTransaction tx(*c);
        auto rows = c->query("UPDATE pairing_tickets SET used_at = ? WHERE ticket_hash = ? AND used_at IS NULL "
                             "AND expires_at > ? RETURNING profile_id",
                             {now, r.ticketHash, now});
        if (rows.empty())
            return std::nullopt;
        // Taken from the ticket, so the caller cannot choose which profile the request joins.
        const std::string profileId = text(rows[0][0]);
        c->query("INSERT INTO pairing_requests (id, profile_id, ticket_hash, device_name, approval_code, "
                 "poll_secret_hash, device_token_hash, status, created_at, expires_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {r.requestId, profileId, r.ticketHash, r.deviceName, r.approvalCode, r.pollSecretHash,
                  r.deviceTokenHash, std::string(schema::statusPending), r.createdAt, r.expiresAt});
        tx.commit();
        return profileId;
    }

    std::vector<PendingRequest> pendingRequests(const std::string &profileId, std::int64_t now) override
    {
        // Only undecided requests that expire after now are listed, oldest first, with the id
        // settling equal times.
        auto rows =
            _pool.acquire()->query("SELECT id, approval_code, device_name, created_at FROM pairing_requests "
                                   "WHERE profile_id = ? AND status = ? AND expires_at > ? ORDER BY created_at, id",
                                   {profileId, std::string(schema::statusPending), now});
        std::vector<PendingRequest> out;
        for (auto &row : rows)
            out.push_back({text(row[0]), text(row[1]), text(row[2]), integer(row[3])});
        return out;
    }

    // Only a pending, unexpired request of this profile matches, so the first decision stands and
    // later ones return false. On approval the device is inserted in the same transaction, with
    // the name and token hash stored in the request.
    bool decideRequest(const std::string &profileId, const std::string &requestId, bool approve,
                       const std::string &decidedBy, const std::string &newDeviceId, std::int64_t now) override
    {
        auto c = _pool.acquire();
        WriteTransaction tx(*c);
        const std::string status(approve ? schema::statusApproved : schema::statusDenied);
        // A denied request records no device, whatever newDeviceId holds.
        const Value deviceId = approve ? Value(newDeviceId) : Value(nullptr);
        auto rows =
            c->query("UPDATE pairing_requests SET status = ?, decided_at = ?, decided_by = ?, device_id = ? "
                     "WHERE id = ? AND profile_id = ? AND status = ? AND expires_at > ? "
                     "RETURNING device_name, device_token_hash",
                     {status, now, decidedBy, deviceId, requestId, profileId, std::string(schema::statusPending), now});
        if (rows.empty())
            return false;
        if (approve)
            insertDevice(*c, {newDeviceId, profileId, text(rows[0][0]), text(rows[0][1]), now});
        tx.commit();
        return true;
    }

    std::optional<JoinRequestRow> joinRequest(const std::string &requestId) override
    {
        // Neither status nor expiry is filtered; both are returned so that the caller can tell the
        // cases apart.
        auto rows = _pool.acquire()->query("SELECT id, profile_id, poll_secret_hash, status, expires_at, device_id "
                                           "FROM pairing_requests WHERE id = ?",
                                           {requestId});
        if (rows.empty())
            return std::nullopt;
        auto &r = rows[0];
        return JoinRequestRow{text(r[0]),    text(r[1]), text(r[2]), statusFromText(text(r[3])),
                              integer(r[4]), text(r[5])};
    }

    Snapshot snapshot(const std::string &profileId) override
    {
        auto rows =
            _pool.acquire()->query("SELECT revision, ciphertext FROM snapshots WHERE profile_id = ?", {profileId});
        if (rows.empty())
            return {};
        Snapshot s{integer(rows[0][0]), std::nullopt};
        // Null means that nothing has been written yet, and the ciphertext then stays unset. The
        // string is moved out because rows is not used again.
        if (std::holds_alternative<std::string>(rows[0][1]))
            s.ciphertext = std::move(std::get<std::string>(rows[0][1]));
        return s;
    }

    // Writes only on top of the revision the caller last saw. With 7 stored, base 7 gives {true,
    // 8, false}; base 6 gives {false, 7, false} and changes nothing. A quotaBytes of 0 or less
    // turns the quota off.
    SnapshotWrite writeSnapshot(const std::string &profileId, std::int64_t baseRevision, const std::string &ciphertext,
                                std::int64_t now, std::int64_t quotaBytes) override
    {
        const auto bytes = static_cast<std::int64_t>(ciphertext.size());
        auto c = _pool.acquire();
        // The write lock is held from BEGIN IMMEDIATE, so the sum cannot change before the update.
        WriteTransaction tx(*c);
        // Called only when a write is refused. An empty optional means the profile has no snapshot
        // row, which is reported as revision 0.
        const auto currentRevision = [&] {
            auto current = c->query("SELECT revision FROM snapshots WHERE profile_id = ?", {profileId});
            return current.empty() ? std::optional<std::int64_t>() : integer(current[0][0]);
        };
        if (quotaBytes > 0) {
            auto others = c->query("SELECT COALESCE(SUM(snapshot_bytes), 0) FROM profiles WHERE id <> ?", {profileId});
            // The profile's own old size is not in the sum, as it is about to be replaced. The
            // limit itself is allowed: with a quota of 500 and 450 held by others, 50 bytes pass
            // and 51 do not.
            if (integer(others[0][0]) + bytes > quotaBytes) {
                const auto revision = currentRevision();
                // The last value is true only if the base was current, so that the quota alone
                // stopped the write. An empty optional equals no number, so a missing row gives
                // false even for base 0.
                return {false, revision.value_or(0), revision == baseRevision};
            }
        }
        auto rows = c->query("UPDATE snapshots SET revision = revision + 1, ciphertext = ?, updated_at = ? "
                             "WHERE profile_id = ? AND revision = ? RETURNING revision",
                             {ciphertext, now, profileId, baseRevision});
        if (!rows.empty()) {
            const std::int64_t revision = integer(rows[0][0]);
            // Keeps the column that the quota sums in step with the ciphertext, which is why both
            // updates share one commit.
            c->query("UPDATE profiles SET snapshot_bytes = ? WHERE id = ?", {bytes, profileId});
            tx.commit();
            return {true, revision, false};
        }
        return {false, currentRevision().value_or(0), false};
    }

    std::vector<DeviceRow> devices(const std::optional<std::string> &profileId) override
    {
        auto c = _pool.acquire();
        // No profile id means every profile's devices. Revoked ones are listed too, and a null
        // revoked_at becomes an empty optional.
        auto rows = profileId ? c->query("SELECT id, profile_id, name, created_at, revoked_at FROM devices "
                                         "WHERE profile_id = ? ORDER BY created_at, id",
                                         {*profileId})
                              : c->query("SELECT id, profile_id, name, created_at, revoked_at FROM devices "
                                         "ORDER BY profile_id, created_at, id",
                                         {});
        std::vector<DeviceRow> out;
        for (auto &r : rows)
            out.push_back({text(r[0]), text(r[1]), text(r[2]), integer(r[3]), optionalInteger(r[4])});
        return out;
    }

    // A single statement commits on its own, so no WriteTransaction is needed. The IS NULL test
    // preserves the first revocation time, and a repeated call returns false.
    bool revokeDevice(const std::string &deviceId, std::int64_t now) override
    {
        auto c = _pool.acquire();
        auto rows = c->query("UPDATE devices SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL RETURNING id",
                             {now, deviceId});
        return !rows.empty();
    }

    // Both deletions take effect together or not at all. The cut-off itself is included, so rows
    // with expires_at equal to it go as well.
    void purge(std::int64_t ticketsBefore, std::int64_t requestsBefore) override
    {
        auto c = _pool.acquire();
        WriteTransaction tx(*c);
        c->query("DELETE FROM pairing_tickets WHERE expires_at <= ?", {ticketsBefore});
        c->query("DELETE FROM pairing_requests WHERE expires_at <= ?", {requestsBefore});
        tx.commit();
    }

private:
    // Takes the caller's connection rather than leasing another: a second connection would be
    // outside the transaction and would wait for the write lock its own caller holds.
    static void insertDevice(Connection &c, const NewDevice &d)
    {
        c.query("INSERT INTO devices (id, profile_id, name, token_hash, created_at, revoked_at) "
                "VALUES (?, ?, ?, ?, ?, NULL)",
                {d.deviceId, d.profileId, d.name, d.tokenHash, d.createdAt});
    }

    // Has to precede _pool: the pool's factory reads it, and members are destroyed in reverse
    // order.
    std::string _path;
    ConnectionPool<Connection> _pool;
};

} // namespace

std::unique_ptr<Storage> openSqliteStorage(const std::string &path, int connections)
{
    namespace fs = std::filesystem;
    const fs::path file(path);
    // A bare name such as "data.db" has no parent path and thus no directory to create.
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    // The file holds token hashes and the sealed snapshots: readable by the service account only.
    // SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StorageError("cannot create SQLite database " + path);
    ::close(fd);
    // The descriptor above is closed before any connection exists. On POSIX systems, closing any
    // descriptor of a file drops the locks the process holds on it, including those SQLite would
    // have taken.
    auto storage = std::make_unique<SqliteStorage>(path, connections);
    storage->migrate();
    return storage;
}

} // namespace korva::syncserver
