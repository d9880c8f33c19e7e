/*
 * Stores unsent mails as one JSON array on disk, and builds reply texts, reply subjects and server
 * settings for an address. Saving and removing read the whole file, change the list in memory and
 * write it all back; the id ties a new version of a draft to the stored one. The store's tasks
 * never wait on anything, so their file work is done on the calling thread before the call
 * returns. The reply and server helpers use no store state.
 */
#include "app/features/mail/mail_drafts.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace korva::mail {

using json::Json;

// An empty id gets a random one and an invalid time becomes the current time. A given local time
// is converted, so 14:00 at UTC+3 is held as 11:00.
MailDraft::MailDraft(QString from_, QString id_, QDateTime updatedAt_)
    : id(id_.isEmpty() ? _newId() : std::move(id_)), from(std::move(from_)),
      updatedAt(updatedAt_.isValid() ? updatedAt_.toUTC() : QDateTime::currentDateTimeUtc())
{
}

bool MailDraft::isEmpty() const
{
    // Blanks are not content: a draft with nothing but three spaces in its subject is still empty.
    return to.trimmed().isEmpty() && subject.trimmed().isEmpty() && body.trimmed().isEmpty();
}

QString MailDraft::_newId()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString id;
    // One batch of 16 bytes usually fills the six places; the loop draws another when too many
    // bytes were rejected. Byte 250 gives 250 % 36 = 34, the digit "y", while byte 253 is skipped.
    while (id.size() < 6) {
        // 252 = 7 × 36: rejecting the rest keeps every digit equally likely.
        for (const char byte : crypto::randomBytes(16)) {
            // Plain char may be signed. Byte 250 would then read as -6, pass the limit below and
            // index before the start of the table.
            const auto value = static_cast<unsigned char>(byte);
            if (value < 252 && id.size() < 6)
                id.append(QLatin1Char(digits[value % 36]));
        }
    }
    return id;
}

Json MailDraft::toJson() const
{
    Json object = Json::object();
    object["id"] = json::utf8(id);
    object["from"] = json::utf8(from);
    object["to"] = json::utf8(to);
    object["cc"] = json::utf8(cc);
    object["bcc"] = json::utf8(bcc);
    object["subject"] = json::utf8(subject);
    object["body"] = json::utf8(body);
    object["inReplyTo"] = json::utf8(inReplyTo);
    object["references"] = json::utf8(references);
    // A time read with 123456 microseconds still matches while updatedAt ends in .123, so the full
    // value is written back. Once updatedAt moves to another millisecond, the kept value no longer
    // matches and updatedAt itself is written.
    const bool exact = updatedAtMicros && isotime::toDateTime(*updatedAtMicros) == updatedAt;
    object["updatedAt"] = json::utf8(isotime::format(exact ? *updatedAtMicros : isotime::fromDateTime(updatedAt)));
    return object;
}

MailDraft MailDraft::fromJson(const Json &map)
{
    const auto text = [&map](const char *key) -> QString {
        // A missing key and a null both read as empty text; any other non-string value throws.
        const auto it = map.find(key);
        if (it == map.end() || it->is_null())
            return {};
        if (!it->is_string())
            throw std::runtime_error(std::string("draft field ") + key);
        return json::qstr(it->get<std::string>());
    };
    QDateTime updated;
    std::optional<isotime::Micros> exact;
    // The time is read more leniently than the texts: when it is missing, not a string or not
    // parsable, updated stays invalid and the constructor takes the current time, which sorts the
    // draft as recent.
    if (const auto it = map.find("updatedAt"); it != map.end() && it->is_string())
        if (const auto micros = isotime::parse(json::qstr(it->get<std::string>()))) {
            updated = isotime::toDateTime(*micros);
            exact = *micros;
        }
    MailDraft draft(text("from"), text("id"), updated);
    draft.updatedAtMicros = exact;
    draft.to = text("to");
    draft.cc = text("cc");
    draft.bcc = text("bcc");
    draft.subject = text("subject");
    draft.body = text("body");
    draft.inReplyTo = text("inReplyTo");
    draft.references = text("references");
    return draft;
}

MailDraftStore::MailDraftStore(QString dataDirectory)
    : _file(QDir(dataDirectory).filePath(QStringLiteral("KorvaPost/drafts.json")))
{
}

QList<MailDraft> MailDraftStore::_read() const
{
    if (!QFileInfo::exists(_file))
        return {};
    try {
        const auto bytes = files::readAll(_file);
        if (!bytes)
            return {};
        const auto root = json::parse(*bytes);
        if (!root || !root->is_array())
            return {};
        QList<MailDraft> drafts;
        // Array elements that are not objects are passed over, and the remaining drafts still
        // load.
        for (const auto &element : *root)
            if (element.is_object())
                drafts.append(MailDraft::fromJson(element));
        // Newest first. The stable sort keeps file order for equal times, and since save puts its
        // draft at the front, the one saved last stays ahead.
        std::stable_sort(drafts.begin(), drafts.end(),
                         [](const MailDraft &a, const MailDraft &b) { return a.updatedAt > b.updatedAt; });
        return drafts;
    } catch (const std::exception &) {
        return {};
    }
}

void MailDraftStore::_write(const QList<MailDraft> &drafts) const
{
    Json list = Json::array();
    for (const auto &draft : drafts)
        list.push_back(draft.toJson());
    // The list replaces the whole file, so a draft left out of it is gone from disk.
    files::writeAtomic(_file, json::dump(list));
}

QCoro::Task<QList<MailDraft>> MailDraftStore::load() const
{
    co_return _read();
}

QCoro::Task<> MailDraftStore::save(MailDraft draft) const
{
    QList<MailDraft> drafts = _read();
    // The older version goes first, so an id is held once. This must run before the move below,
    // because the lambda reads draft.id.
    drafts.removeIf([&draft](const MailDraft &d) { return d.id == draft.id; });
    drafts.prepend(std::move(draft));
    _write(drafts);
    co_return;
}

QCoro::Task<> MailDraftStore::remove(QString id) const
{
    QList<MailDraft> drafts = _read();
    drafts.removeIf([&id](const MailDraft &d) { return d.id == id; });
    _write(drafts);
    co_return;
}

// Builds the quoted part of a reply, led by two line breaks that leave room above it. A two-line
// body from 5 March 2024 gets the heading "05.03.2024 sender yazdı:" and then "> " before each
// line. Without a valid date the heading starts with the sender, and an empty body still gives one
// "> " line.
QString quoteBody(const QString &body, const std::optional<QDateTime> &date, const QString &sender)
{
    QString prefix;
    if (date && date->isValid()) {
        // The day is the reader's own: 23:30 UTC on the 4th is already the 5th at UTC+3.
        const QDate day = date->toLocalTime().date();
        prefix = QStringLiteral("%1.%2.%3 ")
                     .arg(day.day(), 2, 10, QLatin1Char('0'))
                     .arg(day.month(), 2, 10, QLatin1Char('0'))
                     .arg(day.year());
    }
    QStringList lines = body.trimmed().split(QLatin1Char('\n'));
    for (auto &line : lines)
        line.prepend(QStringLiteral("> "));
    return QStringLiteral("\n\n") + prefix + sender + QStringLiteral(" yazdı:\n") + lines.join(QLatin1Char('\n'));
}

// A prefix of the requested kind is kept instead of stacked. A reply to "Ynt: Plan" keeps that
// subject, while forwarding it gives "Fwd: Ynt: Plan".
QString replySubject(const QString &subject, bool forward)
{
    // Case-insensitive the way a script engine without Unicode mode reads it: ASCII letters only
    // (so "İ" never stands for "i"); the non-ASCII "ı" of "yanıt" matches only itself.
    static const QRegularExpression reply(QStringLiteral("^([rR][eE]|[yY][nN][tT]|[yY][aA][nN]ı[tT]):"));
    static const QRegularExpression forwarded(
        QStringLiteral("^([fF][wW][dD]?|[iI][lL][tT]|[iI][lL][eE][tT][iI][lL][eE][nN]):"));
    const QString trimmed = subject.trimmed();
    if ((forward ? forwarded : reply).match(trimmed).hasMatch())
        return trimmed;
    // The outer trim matters for an empty subject, which becomes "Re:" without a trailing space.
    return (QString::fromLatin1(forward ? "Fwd:" : "Re:") + QLatin1Char(' ') + trimmed).trimmed();
}

namespace {

// Domains must be entered in lowercase, because guessMailServers lowercases the typed domain and
// looks for an exact match.
struct Provider {
    QStringList domains;
    MailServerGuess servers;
};

// The providers' published settings for their consumer mail domains.
const QList<Provider> &providers()
{
    static const QList<Provider> table = {
        {{QStringLiteral("gmail.com"), QStringLiteral("googlemail.com")},
         {QStringLiteral("imap.gmail.com"), 993, QStringLiteral("ssl"), QStringLiteral("smtp.gmail.com"), 465,
          QStringLiteral("ssl")}},
        {{QStringLiteral("outlook.com"), QStringLiteral("hotmail.com"), QStringLiteral("live.com"),
          QStringLiteral("msn.com"), QStringLiteral("outlook.com.tr"), QStringLiteral("hotmail.com.tr")},
         {QStringLiteral("outlook.office365.com"), 993, QStringLiteral("ssl"), QStringLiteral("smtp-mail.outlook.com"),
          587, QStringLiteral("starttls")}},
        {{QStringLiteral("yandex.com"), QStringLiteral("yandex.com.tr"), QStringLiteral("yandex.ru")},
         {QStringLiteral("imap.yandex.com"), 993, QStringLiteral("ssl"), QStringLiteral("smtp.yandex.com"), 465,
          QStringLiteral("ssl")}},
        {{QStringLiteral("icloud.com"), QStringLiteral("me.com"), QStringLiteral("mac.com")},
         {QStringLiteral("imap.mail.me.com"), 993, QStringLiteral("ssl"), QStringLiteral("smtp.mail.me.com"), 587,
          QStringLiteral("starttls")}},
        {{QStringLiteral("yahoo.com")},
         {QStringLiteral("imap.mail.yahoo.com"), 993, QStringLiteral("ssl"), QStringLiteral("smtp.mail.yahoo.com"), 465,
          QStringLiteral("ssl")}},
    };
    return table;
}

} // namespace

// Takes the text after the last "@" as the domain and falls back to one "mail." host for both
// directions, so example.org gives mail.example.org. Without an "@" or a domain the hosts stay
// empty, but ports and security are still filled in. setEmail calls this on every change, so
// half-typed domains are normal input.
MailServerGuess guessMailServers(const QString &email)
{
    const qsizetype at = email.lastIndexOf(QLatin1Char('@'));
    const QString domain = at >= 0 ? email.mid(at + 1).trimmed().toLower() : QString();
    for (const auto &provider : providers())
        if (provider.domains.contains(domain))
            return provider.servers;
    const QString host = domain.isEmpty() ? QString() : QStringLiteral("mail.") + domain;
    return {host, 993, QStringLiteral("ssl"), host, 465, QStringLiteral("ssl")};
}

} // namespace korva::mail
