/*
 * Stores the sync server's profiles, devices, pairing tickets, pairing requests and snapshots in
 * PostgreSQL through libpq, and chooses between PostgreSQL and SQLite from the database string.
 * Every storage method passes a lambda to run, which leases a live connection from the pool and
 * drops it if the call leaves it broken. Methods whose statements must succeed together open a
 * Transaction inside that lambda, so returning or throwing before commit undoes them. Rules such
 * as "unused", "pending" or "same revision" sit in the WHERE clause of the UPDATE itself, and the
 * returned rows tell whether it applied. Failed statements surface as StorageError.
 */
#include "connection_pool.h"
#include "schema.h"
#include "storage.h"

#include <libpq-fe.h>

#include <poll.h>

#include <charconv>

namespace korva::syncserver {

namespace {

// Parameters travel as text next to the statement (PQexecParams), never spliced into it.
using Param = std::optional<std::string>;

// The overloads turn each C++ value into the text form that query sends; an empty Param stands for
// SQL NULL. The server works out each parameter's type from its place in the statement, so the
// number 42 travels as "42" and still lands in an integer column.
Param p(const std::string &s)
{
    return s;
}
Param p(std::string_view s)
{
    return std::string(s);
}
Param p(std::int64_t n)
{
    return std::to_string(n);
}

// Sole owner of a PGresult. Moving leaves null in the source, and PQclear accepts null, so the
// result is freed exactly once. Pointers from PQgetvalue die with it, which is why text returns a
// copy.
struct Result {
    PGresult *r = nullptr;
    explicit Result(PGresult *result) : r(result) {}
    Result(Result &&o) noexcept : r(std::exchange(o.r, nullptr)) {}
    Result(const Result &) = delete;
    ~Result() { PQclear(r); }
    int rows() const { return PQntuples(r); }
    bool isNull(int row, int col) const { return PQgetisnull(r, row, col) != 0; }
    std::string text(int row, int col) const
    {
        return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
    }
    // Results arrive in text format, so the digits are parsed here and must fill the whole value:
    // "17" gives 17, while "17.5" stops at the point and throws. SQL NULL arrives with length zero
    // and yields 0, so a nullable column has to be tested with isNull first.
    std::int64_t integer(int row, int col) const
    {
        const char *v = PQgetvalue(r, row, col);
        const char *end = v + PQgetlength(r, row, col);
        std::int64_t n = 0;
        if (std::from_chars(v, end, n).ptr != end)
            throw StorageError("PostgreSQL: integer column holds another type");
        return n;
    }
};

class Connection {
public:
    explicit Connection(const std::string &conninfo) : _conn(PQconnectdb(conninfo.c_str()))
    {
        if (!_conn || PQstatus(_conn) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish frees it. The
            // destructor does not run when a constructor throws, hence the explicit PQfinish,
            // which accepts null.
            const std::string message = _conn ? PQerrorMessage(_conn) : "out of memory";
            PQfinish(_conn);
            throw StorageError("cannot connect to PostgreSQL: " + trim(message));
        }
        // Notices ("relation already exists, skipping") are not errors and have no place on stderr.
        PQsetNoticeProcessor(
            _conn, [](void *, const char *) {}, nullptr);
    }
    ~Connection() { PQfinish(_conn); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool broken() const { return PQstatus(_conn) != CONNECTION_OK; }
    // An idle session has nothing to read: the server sends something unasked only when it ends the
    // session (restart, fail-over, idle time-out), and then the connection is dead. Checked without
    // waiting before each use, so a restart costs no failed requests.
    bool alive() const
    {
        if (PQstatus(_conn) != CONNECTION_OK)
            return false;
        pollfd fd{PQsocket(_conn), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    // Runs one statement; libpq allows no more than one per call with parameters. The values array
    // only points into the strings of params, which must therefore stay alive until PQexecParams
    // returns. Both type arrays are null, leaving type inference to the server, and the final 0
    // asks for text results.
    Result query(const char *sql, const std::vector<Param> &params = {})
    {
        std::vector<const char *> values;
        values.reserve(params.size());
        for (const auto &param : params)
            values.push_back(param ? param->c_str() : nullptr);
        Result result(
            PQexecParams(_conn, sql, static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr, 0));
        // A null result, as when memory runs out, reads as a fatal error status, so it takes the
        // throwing branch too. COMMAND_OK is the success of a statement without rows, TUPLES_OK
        // that of a SELECT or a RETURNING clause, even with zero rows.
        const auto status = PQresultStatus(result.r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            // Only the primary message: the detail line can quote row values.
            const char *primary = result.r ? PQresultErrorField(result.r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            throw StorageError(std::string("PostgreSQL: ") + (primary ? primary : trim(PQerrorMessage(_conn))));
        }
        return result;
    }

private:
    static std::string trim(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    PGconn *_conn;
};

// Scope guard for BEGIN and COMMIT. It holds only a reference, so the connection must outlive it;
// inside run it does, because the lambda ends before the lease does. Advisory locks taken with
// pg_advisory_xact_lock are released when this transaction ends, whichever way it ends.
class Transaction {
public:
    explicit Transaction(Connection &c) : _c(c) { _c.query("BEGIN"); }
    ~Transaction()
    {
        // A rollback is tried only on a working connection, since the server abandons the
        // transaction itself when the session is lost. Errors are swallowed because a destructor
        // must not throw, least of all while another exception is unwinding.
        if (!_done && !_c.broken()) {
            try {
                _c.query("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit()
    {
        _c.query("COMMIT");
        // Set only after COMMIT succeeded; if it throws, the destructor still attempts the
        // rollback.
        _done = true;
    }

private:
    Connection &_c;
    bool _done = false;
};

// Any text other than the approved and denied constants counts as pending, so a new status needs
// its own branch here.
RequestStatus statusFromText(const std::string &s)
{
    if (s == schema::statusApproved)
        return RequestStatus::Approved;
    if (s == schema::statusDenied)
        return RequestStatus::Denied;
    return RequestStatus::Pending;
}

class PostgresStorage final : public Storage {
    using Pool = ConnectionPool<Connection>;

public:
    // The pool's factory captures this and reads _conninfo, so the object has to stay at one
    // address for as long as the pool lives. openPostgresStorage guarantees that by building it in
    // place on the heap.
    PostgresStorage(std::string conninfo, int connections)
        : _conninfo(std::move(conninfo)), _pool([this] { return std::make_unique<Connection>(_conninfo); }, connections)
    {
    }

    // Runs at every open, so each schema statement has to tolerate objects that already exist. All
    // of it is one transaction: a second instance waits on the advisory lock and then finds the
    // finished schema.
    void migrate() override
    {
        run([](Connection &c) {
            Transaction tx(c);
            // Instances started together must not race each other's CREATE TABLE.
            c.query("SELECT pg_advisory_xact_lock(7306114)");
            for (auto statement : schema::statements)
                c.query(std::string(statement).c_str());
            // Databases made before the quota existed get the size column, filled once.
            if (c.query("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
                        "table_name = 'profiles' AND column_name = 'snapshot_bytes'")
                    .rows() == 0) {
                // The column and its contents are added in the same transaction. If the column
                // could be committed alone, the check above would find it next time and the sizes
                // would stay at 0.
                c.query("ALTER TABLE profiles ADD COLUMN snapshot_bytes BIGINT NOT NULL DEFAULT 0");
                // octet_length counts bytes, the same unit writeSnapshot stores later. Profiles
                // without a ciphertext are not matched and keep the default of 0.
                c.query("UPDATE profiles SET snapshot_bytes = s.bytes FROM (SELECT profile_id, "
                        "octet_length(ciphertext) AS bytes FROM snapshots WHERE ciphertext IS NOT NULL) s "
                        "WHERE s.profile_id = profiles.id");
            }
            tx.commit();
        });
    }

    void ping() override
    {
        run([](Connection &c) { c.query("SELECT 1"); });
    }

    // Creates the profile, its first device and its empty snapshot together, or nothing. A
    // maxProfiles of 0 or less means no limit. With a limit of 3, a count of 2 goes ahead and a
    // count of 3 returns false, which also rolls back and frees the lock.
    bool createProfile(const std::string &profileId, const NewDevice &d, std::int64_t maxProfiles) override
    {
        return run([&](Connection &c) {
            Transaction tx(c);
            if (maxProfiles > 0) {
                // Counting and inserting under one lock, so instances cannot together overshoot the limit.
                c.query("SELECT pg_advisory_xact_lock(7306115)");
                if (c.query("SELECT COUNT(*) FROM profiles").integer(0, 0) >= maxProfiles)
                    return false;
            }
            c.query("INSERT INTO profiles (id, created_at) VALUES ($1, $2)", {p(profileId), p(d.createdAt)});
            insertDevice(c, d);
            // writeSnapshot only updates and never inserts, so this row must exist from the start.
            // At revision 0 it lets the first write name base 0 and become revision 1.
            c.query("INSERT INTO snapshots (profile_id, revision, ciphertext, updated_at) VALUES ($1, 0, NULL, NULL)",
                    {p(profileId)});
            tx.commit();
            return true;
        });
    }

    // A revoked device is filtered out in the query, so its token looks the same to the caller as
    // an unknown one.
    std::optional<DeviceIdentity> deviceByTokenHash(const std::string &tokenHash) override
    {
        return run([&](Connection &c) -> std::optional<DeviceIdentity> {
            auto r = c.query("SELECT id, profile_id, token_hash FROM devices "
                             "WHERE token_hash = $1 AND revoked_at IS NULL",
                             {p(tokenHash)});
            if (r.rows() == 0)
                return std::nullopt;
            return DeviceIdentity{r.text(0, 0), r.text(0, 1), r.text(0, 2)};
        });
    }

    void createTicket(const NewTicket &t) override
    {
        run([&](Connection &c) {
            c.query(
                "INSERT INTO pairing_tickets (ticket_hash, profile_id, created_by, created_at, expires_at, used_at) "
                "VALUES ($1, $2, $3, $4, $5, NULL)",
                {p(t.ticketHash), p(t.profileId), p(t.createdBy), p(t.createdAt), p(t.expiresAt)});
        });
    }

    // Spends the ticket and files the request in one transaction: if the insert fails, used_at is
    // rolled back and the ticket can be used again. Unknown, spent and expired tickets all give
    // nullopt. Expiry is strict, so a ticket with expires_at 1000 works at 999 but not at 1000.
    std::optional<std::string> useTicket(const NewJoinRequest &r, std::int64_t now) override
    {
        return run([&](Connection &c) -> std::optional<std::string> {
            Transaction tx(c);
            // Under READ COMMITTED a second user of the same ticket waits for the row lock and then
            // sees used_at set, so a ticket files at most one request.
            auto used = c.query("UPDATE pairing_tickets SET used_at = $1 WHERE ticket_hash = $2 AND used_at IS NULL "
                                "AND expires_at > $1 RETURNING profile_id",
                                {p(now), p(r.ticketHash)});
            if (used.rows() == 0)
                return std::nullopt;
            // The profile comes from the ticket row, not from the caller, so a request can only
            // join the profile that issued the ticket.
            const std::string profileId = used.text(0, 0);
            c.query("INSERT INTO pairing_requests (id, profile_id, ticket_hash, device_name, approval_code, "
                    "poll_secret_hash, device_token_hash, status, created_at, expires_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                    {p(r.requestId), p(profileId), p(r.ticketHash), p(r.deviceName), p(r.approvalCode),
                     p(r.pollSecretHash), p(r.deviceTokenHash), p(schema::statusPending), p(r.createdAt),
                     p(r.expiresAt)});
            tx.commit();
            return profileId;
        });
    }

    std::vector<PendingRequest> pendingRequests(const std::string &profileId, std::int64_t now) override
    {
        return run([&](Connection &c) {
            // Expired requests are left out even while purge has not yet deleted them. The id
            // breaks ties between equal creation times, which keeps the order stable.
            auto r = c.query("SELECT id, approval_code, device_name, created_at FROM pairing_requests "
                             "WHERE profile_id = $1 AND status = $2 AND expires_at > $3 ORDER BY created_at, id",
                             {p(profileId), p(schema::statusPending), p(now)});
            std::vector<PendingRequest> out;
            for (int i = 0; i < r.rows(); ++i)
                out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3)});
            return out;
        });
    }

    // The status condition lets only the first decision through; a later one, an expired request
    // or one of another profile matches no row and returns false. The status change and the new
    // device commit together, so an approved request always has its device.
    bool decideRequest(const std::string &profileId, const std::string &requestId, bool approve,
                       const std::string &decidedBy, const std::string &newDeviceId, std::int64_t now) override
    {
        return run([&](Connection &c) {
            Transaction tx(c);
            auto r =
                c.query("UPDATE pairing_requests SET status = $1, decided_at = $2, decided_by = $3, device_id = $4 "
                        "WHERE id = $5 AND profile_id = $6 AND status = $7 AND expires_at > $2 "
                        "RETURNING device_name, device_token_hash",
                        {p(approve ? schema::statusApproved : schema::statusDenied), p(now), p(decidedBy),
                         approve ? p(newDeviceId) : Param{}, p(requestId), p(profileId), p(schema::statusPending)});
            if (r.rows() == 0)
                return false;
            // Name and token hash come from the request row, so the token hash filed by useTicket
            // becomes the one deviceByTokenHash looks up.
            if (approve)
                insertDevice(c, {newDeviceId, profileId, r.text(0, 0), r.text(0, 1), now});
            tx.commit();
            return true;
        });
    }

    // Unlike pendingRequests this does not filter by status or expiry; the row carries both for
    // the caller to judge. device_id is null until approval and is then reported as an empty
    // string.
    std::optional<JoinRequestRow> joinRequest(const std::string &requestId) override
    {
        return run([&](Connection &c) -> std::optional<JoinRequestRow> {
            auto r = c.query("SELECT id, profile_id, poll_secret_hash, status, expires_at, device_id "
                             "FROM pairing_requests WHERE id = $1",
                             {p(requestId)});
            if (r.rows() == 0)
                return std::nullopt;
            return JoinRequestRow{r.text(0, 0),    r.text(0, 1),
                                  r.text(0, 2),    statusFromText(r.text(0, 3)),
                                  r.integer(0, 4), r.isNull(0, 5) ? std::string() : r.text(0, 5)};
        });
    }

    Snapshot snapshot(const std::string &profileId) override
    {
        return run([&](Connection &c) {
            auto r = c.query("SELECT revision, ciphertext FROM snapshots WHERE profile_id = $1", {p(profileId)});
            Snapshot s;
            if (r.rows() == 0)
                return s;
            // Revision and ciphertext come from one row of one statement, so they belong together.
            // A profile never written to keeps its ciphertext unset, which differs from an empty
            // one.
            s.revision = r.integer(0, 0);
            if (!r.isNull(0, 1))
                s.ciphertext = r.text(0, 1);
            return s;
        });
    }

    // Replaces the ciphertext only if the stored revision still equals baseRevision. With revision
    // 4 stored, a write on base 4 returns true and 5; a second write on base 4 then matches no row
    // and returns false with 5, the revision to catch up with. A quotaBytes of 0 or less skips the
    // quota.
    SnapshotWrite writeSnapshot(const std::string &profileId, std::int64_t baseRevision, const std::string &ciphertext,
                                std::int64_t now, std::int64_t quotaBytes) override
    {
        const auto bytes = static_cast<std::int64_t>(ciphertext.size());
        return run([&](Connection &c) {
            Transaction tx(c);
            if (quotaBytes > 0) {
                // The sum is read and the row written under one lock, or two profiles could both fit.
                c.query("SELECT pg_advisory_xact_lock(7306116)");
                // The profile's own size is left out because the new ciphertext replaces the old
                // one.
                auto others =
                    c.query("SELECT COALESCE(SUM(snapshot_bytes), 0) FROM profiles WHERE id <> $1", {p(profileId)});
                // Reaching the quota exactly is allowed: with a quota of 1000 and 700 used by
                // others, 300 bytes fit and 301 are refused.
                if (others.integer(0, 0) + bytes > quotaBytes) {
                    auto current = c.query("SELECT revision FROM snapshots WHERE profile_id = $1", {p(profileId)});
                    const std::int64_t revision = current.rows() == 0 ? 0 : current.integer(0, 0);
                    // The last value is true only when the quota is the sole obstacle. If the base
                    // is stale as well, the write is reported as an ordinary revision conflict.
                    return SnapshotWrite{false, revision, current.rows() == 1 && revision == baseRevision};
                }
            }
            // One conditional statement: concurrent writers with the same base queue on the row lock,
            // and after the first commits the others no longer match the revision.
            auto r = c.query("UPDATE snapshots SET revision = revision + 1, ciphertext = $1, updated_at = $2 "
                             "WHERE profile_id = $3 AND revision = $4 RETURNING revision",
                             {p(ciphertext), p(now), p(profileId), p(baseRevision)});
            if (r.rows() == 1) {
                // Must stay in the same transaction as the ciphertext, because the quota sum reads
                // this column and not the snapshots themselves.
                c.query("UPDATE profiles SET snapshot_bytes = $1 WHERE id = $2", {p(bytes), p(profileId)});
                tx.commit();
                return SnapshotWrite{true, r.integer(0, 0), false};
            }
            auto current = c.query("SELECT revision FROM snapshots WHERE profile_id = $1", {p(profileId)});
            return SnapshotWrite{false, current.rows() == 0 ? 0 : current.integer(0, 0), false};
        });
    }

    std::vector<DeviceRow> devices(const std::optional<std::string> &profileId) override
    {
        return run([&](Connection &c) {
            // Without a profile id the devices of all profiles are listed, grouped by profile.
            // Revoked devices are included in both cases, with the time in revokedAt.
            auto r = profileId ? c.query("SELECT id, profile_id, name, created_at, revoked_at FROM devices "
                                         "WHERE profile_id = $1 ORDER BY created_at, id",
                                         {p(*profileId)})
                               : c.query("SELECT id, profile_id, name, created_at, revoked_at FROM devices "
                                         "ORDER BY profile_id, created_at, id");
            std::vector<DeviceRow> out;
            for (int i = 0; i < r.rows(); ++i) {
                DeviceRow d{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3), std::nullopt};
                if (!r.isNull(i, 4))
                    d.revokedAt = r.integer(i, 4);
                out.push_back(std::move(d));
            }
            return out;
        });
    }

    // Returns true only for the call that did the revoking; repeating it changes nothing and keeps
    // the first time. RETURNING is needed because rows() counts returned rows, not changed ones.
    bool revokeDevice(const std::string &deviceId, std::int64_t now) override
    {
        return run([&](Connection &c) {
            return c.query("UPDATE devices SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL RETURNING id",
                           {p(now), p(deviceId)})
                       .rows() == 1;
        });
    }

    // The two cut-offs are independent, so requests can be kept longer than tickets. A row whose
    // expires_at equals the cut-off is deleted, the exact complement of the "expires_at > now"
    // tests above.
    void purge(std::int64_t ticketsBefore, std::int64_t requestsBefore) override
    {
        run([&](Connection &c) {
            c.query("DELETE FROM pairing_tickets WHERE expires_at <= $1", {p(ticketsBefore)});
            c.query("DELETE FROM pairing_requests WHERE expires_at <= $1", {p(requestsBefore)});
        });
    }

private:
    // Works on the caller's connection so that the insert belongs to the caller's open
    // transaction.
    static void insertDevice(Connection &c, const NewDevice &d)
    {
        c.query("INSERT INTO devices (id, profile_id, name, token_hash, created_at, revoked_at) "
                "VALUES ($1, $2, $3, $4, $5, NULL)",
                {p(d.deviceId), p(d.profileId), p(d.name), p(d.tokenHash), p(d.createdAt)});
    }

    // A connection that the database dropped (restart, fail-over) is not put back into the pool.
    template <class Fn> auto run(Fn &&fn) -> decltype(fn(std::declval<Connection &>()))
    {
        auto lease = liveConnection();
        try {
            // The lambda's Transaction is destroyed before the handler below runs, so any rollback
            // has been tried by the time broken() is asked. An ordinary SQL error leaves the
            // connection usable and it stays in the pool. The call is not repeated; the caller
            // gets the exception.
            return fn(*lease);
        } catch (...) {
            if (lease->broken())
                lease.discard();
            throw;
        }
    }

    // After a database restart every pooled connection is dead; they are dropped here instead of
    // failing one request each.
    Pool::Lease liveConnection()
    {
        for (;;) {
            auto lease = _pool.acquire();
            if (lease->alive())
                return lease;
            lease.discard();
        }
    }

    // Declared before _pool because members are built in this order and destroyed in reverse, and
    // the pool's factory reads it.
    std::string _conninfo;
    Pool _pool;
};

} // namespace

// The schema is brought up to date before anyone gets the storage; if that fails, the exception
// leaves and no storage is returned.
std::unique_ptr<Storage> openPostgresStorage(const std::string &conninfo, int connections)
{
    auto storage = std::make_unique<PostgresStorage>(conninfo, connections);
    storage->migrate();
    return storage;
}

std::unique_ptr<Storage> openStorage(const std::string &database, int connections)
{
    // rfind with position 0 can match only at the start, so this is a prefix test. The string is
    // passed on whole, since libpq parses the URI itself.
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return openPostgresStorage(database, connections);
    std::string path = database;
    if (path.rfind("sqlite://", 0) == 0)
        path = path.substr(9);
    else if (path.rfind("sqlite:", 0) == 0)
        path = path.substr(7);
    if (path.empty())
        throw StorageError("the SQLite database needs a file path");
    return openSqliteStorage(path, connections);
}

} // namespace korva::syncserver
