#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace korva::isotime {

// Microseconds since 1970-01-01T00:00:00Z; the stores keep times at this precision.
using Micros = qint64;

Micros nowMicros();
Micros fromDateTime(const QDateTime &dt);
QDateTime toDateTime(Micros micros); // UTC, millisecond precision

// "2024-05-01T10:20:30.123Z", with three more digits only when the microseconds are not zero.
QString format(Micros micros);

// Accepts "YYYY-MM-DD", optionally "T" or " " and "HH:MM[:SS[.fraction]]", then "Z", "±HH[:MM]"
// or nothing (local time). Nullopt for anything else or an impossible date.
std::optional<Micros> parse(const QString &text);

} // namespace korva::isotime
