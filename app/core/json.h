#pragma once

// Files and protocols use nlohmann::ordered_json: members keep the order they were written in.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace korva::json {

using Json = nlohmann::ordered_json;

inline std::string utf8(const QString &s)
{
    return s.toStdString();
}

inline QString qstr(const std::string &s)
{
    return QString::fromStdString(s);
}

// Nullopt when the bytes are not one JSON value (trailing garbage included) or not valid UTF-8.
std::optional<Json> parse(const QByteArray &bytes);

// Compact, UTF-8, only quotation mark, backslash and control characters escaped.
QByteArray dump(const Json &value);
QByteArray dumpIndented(const Json &value, int indent);

// The member as a string, or nullopt when missing or of another type.
std::optional<QString> stringMember(const Json &object, const char *key);

} // namespace korva::json
