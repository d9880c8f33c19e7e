#pragma once

#include "app/core/iso_time.h"
#include "app/core/json.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace korva::mail {

struct MailDraft {
    QString id;
    QString from;
    QString to;
    QString cc;
    QString bcc;
    QString subject;
    QString body;
    QString inReplyTo;
    QString references;
    QDateTime updatedAt; // UTC
    // The stored time to the microsecond, as read from the file; written back while updatedAt
    // still names the same millisecond (QDateTime itself keeps milliseconds only).
    std::optional<isotime::Micros> updatedAtMicros;

    // A new id and the current time unless given.
    explicit MailDraft(QString from, QString id = {}, QDateTime updatedAt = {});

    bool isEmpty() const;

    static QString _newId();
    json::Json toJson() const;
    static MailDraft fromJson(const json::Json &map); // throws on a value of the wrong type
};

// "<data>/KorvaPost/drafts.json". An unreadable file reads as no drafts.
class MailDraftStore {
public:
    explicit MailDraftStore(QString dataDirectory);

    QString file() const { return _file; }

    QCoro::Task<QList<MailDraft>> load() const;
    QCoro::Task<> save(MailDraft draft) const;
    QCoro::Task<> remove(QString id) const;

private:
    QList<MailDraft> _read() const;
    void _write(const QList<MailDraft> &drafts) const;
    QString _file;
};

QString quoteBody(const QString &body, const std::optional<QDateTime> &date, const QString &sender);
QString replySubject(const QString &subject, bool forward = false);

struct MailServerGuess {
    QString imap;
    int imapPort = 993;
    QString imapSec;
    QString smtp;
    int smtpPort = 465;
    QString smtpSec;
};

MailServerGuess guessMailServers(const QString &email);

} // namespace korva::mail
