/*
 * Converts a mail account between its stored JSON object and the struct in memory. Reading is
 * strict about the text members and insists on an address and a host, but lenient about ports and
 * security words, which end in a default when they make no sense. The address and host checks are
 * the ones addAccount runs before saving, so both sides judge the characters in a name alike.
 */
#include "app/features/mail/mail_account.h"

#include <QRegularExpression>

namespace korva::mail {

namespace {

const json::Json *member(const json::Json &map, const char *key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Absent or null reads as empty; any other non-text value refuses the list.
QString textMember(const json::Json &map, const char *key)
{
    const json::Json *value = member(map, key);
    if (!value || value->is_null())
        return {};
    if (!value->is_string())
        throw MailAccountTypeError(QString::fromLatin1(key));
    return json::qstr(value->get<std::string>()).trimmed();
}

// The value's text form, the way the stored list was written by hand or by older versions.
QString textForm(const json::Json *value)
{
    if (!value || value->is_null())
        return QStringLiteral("null");
    if (value->is_string())
        return json::qstr(value->get<std::string>());
    return json::qstr(value->dump());
}

} // namespace

int KorvaMailAccount::_port(const json::Json *value, int fallback)
{
    qint64 port = 0;
    if (value && value->is_number_integer()) {
        // An unsigned value can exceed what a signed 64-bit integer holds, so it is capped at 1 <<
        // 20 before the cast. The cap is 1048576, still above 65535, so a huge number ends in the
        // fallback instead of wrapping into range.
        port = value->is_number_unsigned()
                   ? static_cast<qint64>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 1u << 20))
                   : value->get<std::int64_t>();
    } else {
        bool ok = false;
        // The text " 587 " gives 587 here. A missing or null value arrives as "null", and like
        // "abc" it fails to parse and yields the fallback.
        port = textForm(value).trimmed().toLongLong(&ok, 10);
        if (!ok)
            return fallback;
    }
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : fallback;
}

QString KorvaMailAccount::_security(const json::Json *value)
{
    const QString word = textForm(value).toLower();
    if (word == QLatin1String("ssl") || word == QLatin1String("starttls") || word == QLatin1String("none"))
        return word;
    // Missing, null and unknown words all land here, so a setting that can't be understood never
    // means an unencrypted connection.
    return QStringLiteral("ssl");
}

bool wellFormedAddress(const QString &email)
{
    // Neither half may contain an @, so "a@b@c" fails, while a domain without a dot, as in
    // "user@localhost", passes.
    static const QRegularExpression address(QStringLiteral("^[^@\\s<>()\\[\\]\\\\,;:\"\\x00-\\x1F\\x7F]+@"
                                                           "[^@\\s<>()\\[\\]\\\\,;:\"\\x00-\\x1F\\x7F]+$"));
    return address.match(email).hasMatch();
}

bool wellFormedHost(const QString &host)
{
    static const QRegularExpression hostName(QStringLiteral("^[^\\s/\\\\@<>\"\\x00-\\x1F\\x7F]+$"));
    return host.isEmpty() || hostName.match(host).hasMatch();
}

KorvaMailAccount KorvaMailAccount::fromJson(const json::Json &map)
{
    KorvaMailAccount account;
    account.email = textMember(map, "email");
    // A null "host" counts as absent and lets "imap_host" answer. An empty text in "host" does
    // not, and the entry is refused below.
    account.host =
        member(map, "host") && !member(map, "host")->is_null() ? textMember(map, "host") : textMember(map, "imap_host");
    // wellFormedHost accepts an empty name, so the required IMAP host needs its own emptiness
    // check.
    if (account.email.isEmpty() || account.host.isEmpty() || !wellFormedAddress(account.email) ||
        !wellFormedHost(account.host))
        throw MailAccountFormatError();
    account.smtpHost = textMember(map, "smtp_host");
    if (!wellFormedHost(account.smtpHost))
        throw MailAccountFormatError();
    account.groupName = textMember(map, "group_name");
    account.imapPort = _port(member(map, "imap_port"), 993);
    account.smtpPort = _port(member(map, "smtp_port"), 465);
    account.imapSecurity = _security(member(map, "imap_security"));
    account.smtpSecurity = _security(member(map, "smtp_security"));
    return account;
}

json::Json KorvaMailAccount::toJson() const
{
    json::Json object = json::Json::object();
    object["email"] = json::utf8(email);
    object["host"] = json::utf8(host);
    object["imap_port"] = imapPort;
    object["smtp_host"] = json::utf8(smtpHost);
    object["smtp_port"] = smtpPort;
    object["imap_security"] = json::utf8(imapSecurity);
    object["smtp_security"] = json::utf8(smtpSecurity);
    object["group_name"] = json::utf8(groupName);
    return object;
}

} // namespace korva::mail
