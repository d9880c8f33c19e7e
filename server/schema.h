#pragma once

// The tables, in SQL that SQLite and PostgreSQL both accept. Times are milliseconds since 1970 (UTC);
// every secret column holds the lower-case hex SHA-256 of the secret, never the secret. A profile row
// carries the size of its snapshot text, so the storage quota is summed over small rows.

#include <array>
#include <string_view>

namespace korva::syncserver::schema {

inline constexpr std::array<std::string_view, 8> statements = {
    "CREATE TABLE IF NOT EXISTS profiles ("
    " id TEXT PRIMARY KEY,"
    " created_at BIGINT NOT NULL,"
    " snapshot_bytes BIGINT NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS devices ("
    " id TEXT PRIMARY KEY,"
    " profile_id TEXT NOT NULL REFERENCES profiles(id),"
    " name TEXT NOT NULL,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " created_at BIGINT NOT NULL,"
    " revoked_at BIGINT)",

    "CREATE INDEX IF NOT EXISTS devices_profile ON devices(profile_id)",

    "CREATE TABLE IF NOT EXISTS snapshots ("
    " profile_id TEXT PRIMARY KEY REFERENCES profiles(id),"
    " revision BIGINT NOT NULL,"
    " ciphertext TEXT,"
    " updated_at BIGINT)",

    "CREATE TABLE IF NOT EXISTS pairing_tickets ("
    " ticket_hash TEXT PRIMARY KEY,"
    " profile_id TEXT NOT NULL REFERENCES profiles(id),"
    " created_by TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " used_at BIGINT)",

    "CREATE TABLE IF NOT EXISTS pairing_requests ("
    " id TEXT PRIMARY KEY,"
    " profile_id TEXT NOT NULL REFERENCES profiles(id),"
    " ticket_hash TEXT NOT NULL,"
    " device_name TEXT NOT NULL,"
    " approval_code TEXT NOT NULL,"
    " poll_secret_hash TEXT NOT NULL,"
    " device_token_hash TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " decided_at BIGINT,"
    " decided_by TEXT,"
    " device_id TEXT)",

    "CREATE INDEX IF NOT EXISTS pairing_requests_profile ON pairing_requests(profile_id, status, created_at)",

    "CREATE INDEX IF NOT EXISTS pairing_tickets_expiry ON pairing_tickets(expires_at)",
};

inline constexpr std::string_view statusPending = "pending";
inline constexpr std::string_view statusApproved = "approved";
inline constexpr std::string_view statusDenied = "denied";

} // namespace korva::syncserver::schema
