/*
 * Turns cached mail state into what the mail screens show, and typed text into drafts or checked
 * account settings. The list functions share one set of inputs and test the source in much the
 * same order: search results, then drafts, then the unified inbox, then a single folder. Messages
 * flow from the folder caches through visibleParts as one list per folder, then through
 * joinVisibleParts into a single list by date. Caches, folder lists and sync state are looked up
 * by keys that must be built alike everywhere. The functions keep no state between calls and
 * report bad input as Turkish text in their results rather than by throwing.
 */
#include "app/features/mail/mail_presentation.h"

#include "app/features/mail/mail_flows.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace korva::mail {

// A missing date gives an empty string. The form gets longer with age: time for today, "Dün" for
// yesterday, day and month within this year, full date otherwise. A later day in the current year
// also takes the day and month form.
QString _shortDate(const std::optional<qint64> &millis, const QDateTime &now)
{
    if (!millis)
        return {};
    static const char *const months[] = {"Oca", "Şub", "Mar", "Nis", "May", "Haz",
                                         "Tem", "Ağu", "Eyl", "Eki", "Kas", "Ara"};
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(*millis).toLocalTime();
    const QDateTime local = now.toLocalTime();
    const QDate day = when.date();
    // Calendar days are compared, not elapsed hours: a message from 23:50 read at 00:10 already
    // counts as yesterday. Both times must be local for this to hold.
    if (day == local.date())
        return when.toString(QStringLiteral("HH:mm"));
    if (day == local.addSecs(-86400).date())
        return QStringLiteral("Dün");
    if (day.year() == local.date().year())
        return QStringLiteral("%1 %2").arg(day.day()).arg(QString::fromUtf8(months[day.month() - 1]));
    return when.toString(QStringLiteral("dd.MM.yyyy"));
}

// Units are steps of 1024. KB is rounded to a whole number and MB keeps one decimal, so 1536 bytes
// gives "2 KB" and 1572864 gives "1.5 MB".
QString _size(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes > 1048575)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1024.0 / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(qRound64(double(bytes) / 1024.0));
}

QString readerDate(const std::optional<qint64> &millis)
{
    if (!millis)
        return {};
    return QDateTime::fromMSecsSinceEpoch(*millis).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString avatarLetter(const QString &name, const QString &email)
{
    const QString source = !name.trimmed().isEmpty() ? name.trimmed() : email.trimmed();
    if (source.isEmpty())
        return QStringLiteral("?");
    // The cut is made at a grapheme boundary, so a letter with combining marks or a surrogate pair
    // is not split in half.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, source);
    const qsizetype end = finder.toNextBoundary();
    // The Turkish locale is named outright because Turkish pairs "i" with "İ", whatever locale the
    // system runs in.
    return QLocale(QLocale::Turkish).toUpper(source.left(end > 0 ? end : 1));
}

QString folderLabel(const CachedFolder &folder)
{
    switch (folder.kind) {
    case FolderKind::inbox:
        return QStringLiteral("Gelen Kutusu");
    case FolderKind::sent:
        return QStringLiteral("Gönderilmiş");
    case FolderKind::drafts:
        return QStringLiteral("Taslaklar");
    case FolderKind::trash:
        return QStringLiteral("Çöp");
    case FolderKind::junk:
        return QStringLiteral("İstenmeyen");
    case FolderKind::archive:
        return QStringLiteral("Arşiv");
    case FolderKind::other:
        break;
    }
    // Folders without a special role keep their own name; the cases above replace the server's
    // name with a fixed label.
    return folder.name;
}

QString folderIconName(FolderKind kind)
{
    switch (kind) {
    case FolderKind::inbox:
        return QStringLiteral("inbox");
    case FolderKind::sent:
        return QStringLiteral("send");
    case FolderKind::drafts:
        return QStringLiteral("edit_note");
    case FolderKind::trash:
        return QStringLiteral("delete");
    case FolderKind::junk:
        return QStringLiteral("report");
    case FolderKind::archive:
        return QStringLiteral("archive");
    case FolderKind::other:
        break;
    }
    return QStringLiteral("folder");
}

// An empty list is replaced by one inbox entry, so the sidebar has something to select. Its path
// matches the fallback in inboxPathIn, which keeps both pointing at the same cache key.
QList<CachedFolder> sidebarFolders(const QList<CachedFolder> &list)
{
    if (!list.isEmpty())
        return list;
    return {CachedFolder{QStringLiteral("INBOX"), QStringLiteral("INBOX"), FolderKind::inbox}};
}

QString inboxPathIn(const QList<CachedFolder> &folders)
{
    for (const auto &folder : folders)
        if (folder.kind == FolderKind::inbox)
            return folder.path;
    return QStringLiteral("INBOX");
}

namespace {

// Folder lists are looked up by lower-cased address, while cacheKey gets the address as stored. An
// account with no list yet yields an empty one, and so the path "INBOX".
QString inboxKey(const MailListInputs &in, const KorvaMailAccount &account)
{
    return cacheKey(account.email, inboxPathIn(in.folderLists->value(account.email.toLower())));
}

} // namespace

// One list per folder on show. Search results win over any source, and drafts give no parts. An
// account whose inbox is not cached is skipped, so there can be fewer parts than accounts. The
// search pointer may be null; the other pointers must be set for the branches that use them.
QList<QList<CachedMail>> visibleParts(const MailListInputs &in)
{
    if (in.searchResults && *in.searchResults)
        return {**in.searchResults};
    if (in.source.drafts)
        return {};
    QList<QList<CachedMail>> parts;
    if (in.source.unified()) {
        for (const auto &account : *in.accounts) {
            const auto found = in.folderCaches->constFind(inboxKey(in, account));
            if (found != in.folderCaches->constEnd())
                parts.append(found->messages);
        }
        return parts;
    }
    const auto found = in.folderCaches->constFind(cacheKey(in.source.account, in.source.path));
    if (found != in.folderCaches->constEnd())
        parts.append(found->messages);
    return parts;
}

QList<CachedMail> joinVisibleParts(const QList<QList<CachedMail>> &parts)
{
    if (parts.isEmpty())
        return {};
    // A single part is returned as it stands, without sorting, and shares its storage with the
    // cache.
    if (parts.size() == 1)
        return parts.first();
    qsizetype total = 0;
    bool ordered = true;
    for (const auto &part : parts) {
        total += part.size();
        ordered = ordered && std::is_sorted(part.begin(), part.end(), compareMailByDate);
    }
    QList<CachedMail> all;
    all.reserve(total);
    // The merge below needs sorted parts. If one is out of order, everything is joined and sorted
    // instead; the stable sort keeps ties in account order, as the merge does.
    if (!ordered) {
        for (const auto &part : parts)
            all.append(part);
        std::stable_sort(all.begin(), all.end(), compareMailByDate);
        return all;
    }
    // One pass over the sorted inboxes, each message copied once: a pairwise merge copies the
    // whole list again for every inbox it adds.
    std::vector<qsizetype> next(parts.size(), 0);
    // With A holding days 9 and 5, and B holding 9 and 7, the result is A9, B9, B7, A5. While
    // messages are left, some part still has one to give, so best is a valid index after the inner
    // loop.
    for (qsizetype left = total; left > 0; --left) {
        qsizetype best = -1;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (next[i] >= parts[i].size())
                continue;
            // Strictly newer only: a tie keeps the earlier inbox first, as a stable sort would.
            if (best < 0 || compareMailByDate(parts[i].at(next[i]), parts[best].at(next[best])))
                best = i;
        }
        all.append(parts[best].at(next[best]++));
    }
    return all;
}

// Compares storage, not messages, so the cost depends on the number of parts. Qt lists are
// copy-on-write: while an earlier result is held, changing the cached list detaches it and the
// test fails. Equal messages in separate storage also count as different. Empty lists are matched
// by emptiness, since they need not share storage.
bool sameVisibleParts(const QList<QList<CachedMail>> &a, const QList<QList<CachedMail>> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!a[i].isSharedWith(b[i]) && !(a[i].isEmpty() && b[i].isEmpty()))
            return false;
    return true;
}

QList<CachedMail> _visible(const MailListInputs &in)
{
    return joinVisibleParts(visibleParts(in));
}

// Tests the source in the same order as visibleParts, so the title fits the list. A path not found
// in the account's folder list is shown as it is.
QString _sourceTitle(const MailListInputs &in)
{
    if (in.searchResults && *in.searchResults)
        return QStringLiteral("Arama sonuçları");
    if (in.source.drafts)
        return QStringLiteral("Taslaklarım");
    if (in.source.unified())
        return QStringLiteral("Birleşik Gelen Kutusu");
    for (const auto &folder : in.folderLists->value(in.source.account.toLower()))
        if (folder.path == in.source.path)
            return folderLabel(folder);
    return in.source.path;
}

// The set must hold the same keys as the folder caches. The unified inbox counts as syncing as
// soon as one account's inbox is.
bool _sourceSyncing(const MailListInputs &in, const QSet<QString> &syncing)
{
    if (in.source.drafts)
        return false;
    if (in.source.unified()) {
        for (const auto &account : *in.accounts)
            if (syncing.contains(inboxKey(in, account)))
                return true;
        return false;
    }
    return syncing.contains(cacheKey(in.source.account, in.source.path));
}

// Counts the cached inboxes whatever source is on show. An inbox not cached yet adds nothing, so
// the sum can grow as caches fill.
int unifiedUnread(const MailListInputs &in)
{
    int sum = 0;
    for (const auto &account : *in.accounts) {
        const auto found = in.folderCaches->constFind(inboxKey(in, account));
        if (found != in.folderCaches->constEnd())
            sum += found->unread();
    }
    return sum;
}

QString replyAllCc(const CachedMail &mail, const QString &sendingAddress)
{
    QStringList kept;
    QSet<QString> seen{sendingAddress.trimmed().toLower(), mail.fromEmail.trimmed().toLower()};
    for (const QString &field : {mail.to, mail.cc})
        for (const QString &piece : field.split(QStringLiteral(", "))) {
            const QString address = piece.trimmed();
            if (address.isEmpty() || seen.contains(address.toLower()))
                continue;
            seen.insert(address.toLower());
            kept.append(address);
        }
    return kept.join(QStringLiteral(", "));
}

namespace {

// Mail text arrives with CRLF line ends; the editor keeps only "\n" and would change a quoted body
// as soon as it showed it.
QString editorLineBreaks(QString text)
{
    // Pairs must go first; replacing lone "\r" first would turn each "\r\n" into two line breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

} // namespace

// The pieces are joined with + so that a "%1" in a subject or body stays as text; chained arg()
// calls could replace it.
QString forwardBody(const CachedMail &mail, const QString &text)
{
    const QString name = mail.fromName.isEmpty() ? mail.fromEmail : mail.fromName;
    return QStringLiteral("\n\n---------- İletilen ileti ----------\nKimden: ") + name + QStringLiteral(" <") +
           mail.fromEmail + QStringLiteral(">\nKonu: ") + mail.subject + QStringLiteral("\n\n") + text;
}

// The author goes in "to" even when replying to all; the other recipients go in "cc". The
// original's message ID is carried along so the reply can be tied to it.
MailDraft replyDraft(const CachedMail &mail, const QString &from, const QString &text, bool replyAll)
{
    MailDraft draft(from);
    draft.to = mail.fromEmail;
    if (replyAll)
        draft.cc = replyAllCc(mail, from);
    draft.subject = replySubject(mail.subject);
    draft.body =
        quoteBody(editorLineBreaks(text), mail.dateTime(), mail.fromName.isEmpty() ? mail.fromEmail : mail.fromName);
    draft.inReplyTo = mail.messageId;
    return draft;
}

// Recipients and the reply ID are not set here, unlike in replyDraft, since a forward starts a new
// exchange.
MailDraft forwardDraft(const CachedMail &mail, const QString &from, const QString &text)
{
    MailDraft draft(from);
    draft.subject = replySubject(mail.subject, true);
    draft.body = forwardBody(mail, editorLineBreaks(text));
    return draft;
}

// Returns the first problem found, or nothing when the draft may go. "To" must be filled even if
// "cc" or "bcc" is. An address needs a dot after the "@", so "user@host" is refused. A subject or
// a body is enough on its own.
std::optional<QString> composeError(const QString &to, const QString &cc, const QString &bcc, const QString &subject,
                                    const QString &body)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    static const QRegularExpression address(QStringLiteral("^[^@\\s,;]+@[^@\\s,;]+\\.[^@\\s,;]+$"));
    if (to.trimmed().isEmpty())
        return QStringLiteral("En az bir alıcı yaz.");
    const QStringList pieces = QStringList{to, cc, bcc}.join(QLatin1Char(',')).split(separators, Qt::SkipEmptyParts);
    for (const QString &piece : pieces)
        if (!address.match(piece).hasMatch())
            return QStringLiteral("Geçersiz adres: ") + piece;
    if (subject.trimmed().isEmpty() && body.trimmed().isEmpty())
        return QStringLiteral("Konu veya ileti metni yaz.");
    return std::nullopt;
}

// Empty text, or text that is not a whole decimal number, gives the fallback.
int parsePort(const QString &text, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : fallback;
}

// Checks run in the order address, password, IMAP host, and stop at the first failure. The account
// part is filled after all have passed, so it must not be used when an error is set. The password
// is not copied into the result.
AddAccountCheck checkAddAccount(const AddAccountInput &input)
{
    static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    AddAccountCheck check;
    const QString email = input.email.trimmed();
    if (!address.match(email).hasMatch()) {
        check.error = QStringLiteral("Geçerli bir e-posta adresi yaz.");
        return check;
    }
    if (input.password.isEmpty()) {
        check.error = QStringLiteral("Parolayı yaz.");
        return check;
    }
    if (input.imapHost.trimmed().isEmpty()) {
        check.error = QStringLiteral("Gelen posta (IMAP) sunucusunu yaz.");
        // Set for this error alone, as the missing host is a server setting and not one of the
        // basic fields.
        check.openServers = true;
        return check;
    }
    check.account.email = email;
    check.account.host = input.imapHost.trimmed();
    check.account.smtpHost = input.smtpHost.trimmed();
    // An unreadable port falls back to the standard TLS ports, 993 for IMAP and 465 for mail
    // submission.
    check.account.imapPort = parsePort(input.imapPort, 993);
    check.account.smtpPort = parsePort(input.smtpPort, 465);
    check.account.imapSecurity = input.imapSecurity;
    check.account.smtpSecurity = input.smtpSecurity;
    return check;
}

} // namespace korva::mail
