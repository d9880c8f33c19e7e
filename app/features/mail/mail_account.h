#pragma once

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QString>

namespace korva::mail {

// An account entry lacks its address or its IMAP host; such entries are skipped on load.
class MailAccountFormatError : public Error {
public:
    MailAccountFormatError() : Error(QStringLiteral("Hesap adresi veya IMAP sunucusu eksik.")) {}
};

// A text field holds another JSON type: the whole list is refused rather than half read.
class MailAccountTypeError : public Error {
public:
    explicit MailAccountTypeError(const QString &key)
        : Error(QStringLiteral("Hesap listesi bozuk: \"%1\" metin olmalı.").arg(key))
    {
    }
};

struct KorvaMailAccount {
    QString email;
    QString host;
    QString smtpHost;
    int imapPort = 993;
    int smtpPort = 465;
    QString imapSecurity = QStringLiteral("ssl");
    QString smtpSecurity = QStringLiteral("ssl");
    QString groupName;

    // Throws MailAccountFormatError without address or host, MailAccountTypeError on a non-text value.
    static KorvaMailAccount fromJson(const json::Json &map);
    json::Json toJson() const;

    static int _port(const json::Json *value, int fallback);
    static QString _security(const json::Json *value);

    bool operator==(const KorvaMailAccount &) const = default;
};

// The address goes into headers and SMTP commands and a host into connections: one with a line
// break, blanks or other stray characters is never stored nor used. An empty host is allowed (the
// SMTP host then is the IMAP one).
bool wellFormedAddress(const QString &email);
bool wellFormedHost(const QString &host);

// Lower-cased address: the identity of an account everywhere.
inline QString accountKey(const QString &email)
{
    return email.toLower();
}

} // namespace korva::mail
