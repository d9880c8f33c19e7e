// korva-cli mail: the mail area without a window, on the same files, passwords and rules.

#include "cli/cli.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/error_text.h"
#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/features/mail/mail_account_flows.h"
#include "app/features/mail/mail_attachments.h"
#include "app/features/mail/mail_drafts.h"
#include "app/features/mail/mail_flows.h"
#include "app/features/mail/mail_html_sanitizer.h"
#include "app/features/mail/mail_insights.h"
#include "app/features/mail/mail_presentation.h"
#include "app/features/mail/mail_repository.h"

#include <QDateTime>
#include <QDir>
#include <QHash>

#include <iostream>
#include <iterator>

namespace korva::cli {

namespace {

using namespace korva::mail;

// Shared by the usage errors, the help output and the registrar at the end. It must stay above the
// registrar, since objects in one source file are initialised in the order they are declared.
const QString kUsage = QStringLiteral(
    "korva-cli mail accounts list\n"
    "korva-cli mail accounts add ADRES [--imap-host H] [--imap-port P] [--imap-security ssl|starttls|none]\n"
    "                                  [--smtp-host H] [--smtp-port P] [--smtp-security ssl|starttls|none] [--group "
    "AD]\n"
    "korva-cli mail accounts rm ADRES\n"
    "korva-cli mail folders HESAP\n"
    "korva-cli mail sync HESAP [KLASÖR]\n"
    "korva-cli mail list HESAP [KLASÖR] [--older] [--limit N]\n"
    "korva-cli mail read HESAP KLASÖR UID [--html [--allow-remote-images]] [--code]\n"
    "korva-cli mail search SORGU\n"
    "korva-cli mail send --from HESAP --to ALICILAR [--cc ...] [--bcc ...] [--subject ...]\n"
    "                    [--in-reply-to ID] [--references ID...]   (gövde standart girdiden)\n"
    "korva-cli mail flag|unflag|seen|unseen|archive|delete HESAP KLASÖR UID\n"
    "korva-cli mail save-attachment HESAP KLASÖR UID EK [KLASÖR]");

// Carries messages already worded for the user. Unlike UsageError, which mailCommand passes on to
// its caller, this one is caught there and turned into an exit code by ctx.fail.
class MailCliError : public Error {
public:
    using Error::Error;
};

// Marked noreturn so that a coroutine such as accountsCommand can end with this call and needs no
// co_return after it.
[[noreturn]] void usage()
{
    throw UsageError{QStringLiteral("Kullanım:\n") + kUsage};
}

// Fetches a required positional argument and supplies the usage text as the message for a missing
// one. Optional arguments are read with positional.value and a default instead.
QString argument(const Options &options, qsizetype index)
{
    return options.argument(index, QStringLiteral("Kullanım:\n") + kUsage);
}

// Accepts 1 to 65535. Text such as "abc" fails through ok, while "0" and "70000" parse as numbers
// and are refused by the range test.
int portValue(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw MailCliError(QStringLiteral("Geçersiz port: %1").arg(text));
    return port;
}

// Returns the lower-case form, so "STARTTLS" is stored as "starttls". The unencrypted-connection
// warning in accountsCommand compares with the exact word "none" and relies on this.
QString securityValue(const QString &text)
{
    const QString word = text.toLower();
    if (word != QLatin1String("ssl") && word != QLatin1String("starttls") && word != QLatin1String("none"))
        throw MailCliError(QStringLiteral("Güvenlik ssl, starttls veya none olmalı: %1").arg(text));
    return word;
}

// Both results are 16 characters wide, a date like 05.03.2024 14:07 or a padded dash, so the
// columns after it in printMails stay aligned.
QString shortDate(const CachedMail &mail)
{
    const auto date = mail.dateTime();
    return date ? date->toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"))
                : QStringLiteral("—").leftJustified(16);
}

// Builds the object shared by the list, search and read output. Account and path are included in
// each case, because a UID identifies a message only within its folder. A message without a date
// gets null, and the test on mail.date comes before dateTime() is dereferenced.
json::Json mailJson(const CachedMail &mail)
{
    json::Json object = json::Json::object();
    object["account"] = json::utf8(mail.account);
    object["path"] = json::utf8(mail.path);
    object["uid"] = mail.uid;
    object["subject"] = json::utf8(mail.subject);
    object["fromName"] = json::utf8(mail.fromName);
    object["fromEmail"] = json::utf8(mail.fromEmail);
    object["to"] = json::utf8(mail.to);
    object["cc"] = json::utf8(mail.cc);
    object["date"] =
        mail.date ? json::Json(json::utf8(mail.dateTime()->toString(Qt::ISODateWithMs))) : json::Json(nullptr);
    object["seen"] = mail.seen;
    object["flagged"] = mail.flagged;
    object["answered"] = mail.answered;
    object["hasAttachments"] = mail.hasAttachments;
    object["messageId"] = json::utf8(mail.messageId);
    return object;
}

// Prints one JSON array or one text row per message, in the order given. withAccount affects the
// text rows alone, since the JSON objects carry account and path anyway.
void printMails(Context &ctx, const QList<CachedMail> &mails, bool withAccount)
{
    if (ctx.json) {
        json::Json list = json::Json::array();
        for (const auto &mail : mails)
            list.push_back(mailJson(mail));
        ctx.out << QString::fromUtf8(json::dump(list)) << Qt::endl;
        return;
    }
    for (const auto &mail : mails) {
        // Four fixed columns: unread, flagged, answered, attachments. An unread message with an
        // attachment and no other mark gives "*  @", and a read one with no marks gives four
        // spaces, so the sender always starts in the same column.
        const QString flags = QString(mail.seen ? QLatin1Char(' ') : QLatin1Char('*')) +
                              (mail.flagged ? QLatin1Char('F') : QLatin1Char(' ')) +
                              (mail.answered ? QLatin1Char('A') : QLatin1Char(' ')) +
                              (mail.hasAttachments ? QLatin1Char('@') : QLatin1Char(' '));
        const QString sender = !mail.fromName.isEmpty()    ? mail.fromName
                               : !mail.fromEmail.isEmpty() ? mail.fromEmail
                                                           : QStringLiteral("(Gönderen yok)");
        ctx.out << QString::number(mail.uid).rightJustified(7) << "  " << shortDate(mail) << "  " << flags << "  "
                << sender.left(28).leftJustified(28) << "  "
                << (mail.subject.isEmpty() ? QStringLiteral("(Konu yok)") : mail.subject);
        if (withAccount)
            ctx.out << "  [" << mail.account << " / " << mail.path << "]";
        ctx.out << "\n";
    }
    ctx.out << Qt::flush;
}

// The state one command works on. The connector is built from the cache and the secrets and is
// declared last, so it is destroyed before them; keep that order when adding members.
struct Mail {
    QString data;
    std::shared_ptr<MailCacheStore> cache;
    KorvaMailSecrets secrets;
    std::unique_ptr<KorvaMailConnector> connector;

    KorvaMailAccount account(const QString &email) const
    {
        // Returns a copy, so the caller's account stays valid when the connector's account list
        // changes, as it may while removeAccount runs.
        if (const auto found = connector->accountFor(email))
            return *found;
        throw MailCliError(QStringLiteral("Hesap bulunamadı: %1").arg(email));
    }
};

// Builds the working state every subcommand starts from: data directory, cache, accounts, then the
// connector with its callbacks. No server session is requested here, so commands that read the
// cache can run offline. The result is held by unique_ptr, which keeps the struct at one address
// while ownership passes to the caller.
QCoro::Task<std::unique_ptr<Mail>> openMail(Context &ctx)
{
    const auto dir = dataDirectory();
    if (!dir)
        throw MailCliError(missingDataDirectoryMessage());
    auto mail = std::make_unique<Mail>();
    mail->data = *dir;
    mail->cache = std::make_shared<MailCacheStore>(*dir);
    MailStartup startup = co_await openMailAccounts(*dir, mail->secrets);
    mail->connector = std::make_unique<KorvaMailConnector>(mail->cache, mail->secrets);
    mail->connector->accounts = startup.accounts;
    // The stored folder lists are loaded up front under the lower-cased address. listCommand asks
    // the connector for the inbox path without connecting first, so the lists have to come from
    // disk.
    for (const auto &account : startup.accounts) {
        const QList<CachedFolder> folders = co_await mail->cache->loadFolders(account.email);
        mail->connector->folderLists.insert(account.email.toLower(), folders);
    }
    // The callbacks keep this pointer inside the connector, so the Context must outlive the Mail
    // object. Capturing a pointer by value also avoids a reference to a local of this coroutine,
    // which is gone once it returns.
    Context *context = &ctx;
    mail->connector->requestPassword = [context](QString email) -> QCoro::Task<std::optional<QString>> {
        co_return context->readPassword(QStringLiteral("%1 parolası: ").arg(email));
    };
    // Connector notices go to the error stream, which leaves standard output to the command's own
    // result, for instance a JSON document being piped elsewhere.
    mail->connector->toast = [context](const QString &text) { context->err << text << Qt::endl; };
    co_return mail;
}

// Turns the connector's way of reporting failure, a null session plus lastError, into an
// exception. Callers can therefore use the returned session without a null test.
QCoro::Task<std::shared_ptr<KorvaMailSession>> sessionFor(Mail &mail, const QString &email)
{
    // Cleared first so that a message left by an earlier step is not reported as the reason for
    // this failure. If the connector sets none, the general connection message is used.
    mail.connector->lastError.reset();
    auto session = co_await mail.connector->sessionFor(email);
    if (!session)
        throw MailCliError(mail.connector->lastError.value_or(QStringLiteral("Posta sunucusuna bağlanılamadı.")));
    co_return session;
}

// Looks in the connector's map first, then on disk, and puts what it read from disk into the map.
// It never contacts the server: a folder that was not synced is an error that names the command to
// run. The caller gets a copy, so changes to it reach neither the map nor the disk until they are
// saved explicitly.
QCoro::Task<FolderCache> folderCache(Mail &mail, const QString &account, const QString &path)
{
    const QString key = cacheKey(account, path);
    if (mail.connector->folderCaches.contains(key))
        co_return mail.connector->folderCaches.value(key);
    std::optional<FolderCache> loaded = co_await mail.cache->loadFolder(account, path);
    if (!loaded)
        throw MailCliError(
            QStringLiteral("Bu klasör önbellekte yok; önce eşitle: korva-cli mail sync %1 %2").arg(account, path));
    mail.connector->folderCaches.insert(key, *loaded);
    co_return *loaded;
}

// A UID that is not a number and a UID absent from the cache give different messages. The search
// covers cached messages alone, so a message that exists on the server but was not synced is
// reported as missing from the cache.
CachedMail findMail(const FolderCache &cache, const QString &uidText)
{
    bool ok = false;
    const qint64 uid = uidText.toLongLong(&ok);
    if (!ok)
        throw MailCliError(QStringLiteral("Geçersiz UID: %1").arg(uidText));
    for (const auto &mail : cache.messages)
        if (mail.uid == uid)
            return mail;
    throw MailCliError(QStringLiteral("İleti önbellekte yok: %1").arg(uidText));
}

// What "HESAP KLASÖR UID", the first three arguments, name: from the account list and the cache.
struct MessageAt {
    KorvaMailAccount account;
    QString path;
    FolderCache cache;
    CachedMail message;
};

// Resolves the three arguments in order, since each step needs the one before: the account gives
// the address, address and path give the folder cache, and the cache gives the message. Nothing
// here needs a connection.
QCoro::Task<MessageAt> messageAt(Mail &mail, const Options &options)
{
    MessageAt at;
    at.account = mail.account(argument(options, 0));
    at.path = argument(options, 1);
    at.cache = co_await folderCache(mail, at.account.email, at.path);
    at.message = findMail(at.cache, argument(options, 2));
    // The message takes the address from the account list, because bodyFor uses message.account
    // both as part of the body's cache key and to choose the server session.
    at.message.account = at.account.email;
    co_return at;
}

// Handles list, add and rm; with no action word it lists. Any other word falls through to the
// usage error at the end.
QCoro::Task<int> accountsCommand(Context &ctx, const Options &options)
{
    const QString action = options.positional.value(0, QStringLiteral("list"));
    auto mail = co_await openMail(ctx);
    const KorvaMailRepository repository(mail->data);
    // A reference to the connector's own list, not a copy, so it shows the accounts openMail
    // loaded there.
    QList<KorvaMailAccount> &accounts = mail->connector->accounts;
    if (action == QLatin1String("list")) {
        if (ctx.json) {
            json::Json list = json::Json::array();
            for (const auto &account : accounts)
                list.push_back(account.toJson());
            ctx.out << QString::fromUtf8(json::dump(list)) << Qt::endl;
            co_return 0;
        }
        if (accounts.isEmpty())
            ctx.out << "Kayıtlı hesap yok." << Qt::endl;
        // An empty SMTP host is shown as the IMAP host. The add action accepts an empty SMTP host
        // but refuses an empty IMAP host.
        for (const auto &account : accounts)
            ctx.out << account.email << "  IMAP " << account.host << ":" << account.imapPort << " ("
                    << account.imapSecurity << ")  SMTP "
                    << (account.smtpHost.isEmpty() ? account.host : account.smtpHost) << ":" << account.smtpPort << " ("
                    << account.smtpSecurity << ")"
                    << (account.groupName.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(account.groupName))
                    << Qt::endl;
        co_return 0;
    }
    if (action == QLatin1String("add")) {
        KorvaMailAccount account;
        const auto imapHost = options.value(QStringLiteral("--imap-host"));
        const auto imapPort = options.value(QStringLiteral("--imap-port"));
        const auto imapSecurity = options.value(QStringLiteral("--imap-security"));
        const auto smtpHost = options.value(QStringLiteral("--smtp-host"));
        const auto smtpPort = options.value(QStringLiteral("--smtp-port"));
        const auto smtpSecurity = options.value(QStringLiteral("--smtp-security"));
        const auto group = options.value(QStringLiteral("--group"));
        account.email = argument(options, 1).trimmed();
        if (options.positional.size() > 2)
            usage();
        if (!wellFormedAddress(account.email))
            throw MailCliError(QStringLiteral("Geçersiz e-posta adresi: %1").arg(account.email));
        if (mail->connector->accountFor(account.email))
            throw MailCliError(QStringLiteral("Bu hesap zaten ekli: %1").arg(account.email));
        // Each setting is taken from its option if given, and otherwise from the guess made from
        // the address. With just --imap-port 1143, the IMAP port is 1143 and the hosts, the SMTP
        // port and both security modes come from the guess. An option given with an empty value
        // still replaces the guess, so --imap-host "" ends in the missing-server error below.
        const MailServerGuess guess = guessMailServers(account.email);
        account.host = imapHost.value_or(guess.imap).trimmed();
        account.imapPort = imapPort ? portValue(*imapPort) : guess.imapPort;
        account.imapSecurity = imapSecurity ? securityValue(*imapSecurity) : guess.imapSec;
        account.smtpHost = smtpHost.value_or(guess.smtp).trimmed();
        account.smtpPort = smtpPort ? portValue(*smtpPort) : guess.smtpPort;
        account.smtpSecurity = smtpSecurity ? securityValue(*smtpSecurity) : guess.smtpSec;
        account.groupName = group.value_or(QString()).trimmed();
        if (account.host.isEmpty())
            throw MailCliError(QStringLiteral("Hesap adresi veya IMAP sunucusu eksik."));
        // Choosing "none" for either direction is allowed; the warning appears before the password
        // prompt, so the user can still stop.
        if (account.imapSecurity == QLatin1String("none") || account.smtpSecurity == QLatin1String("none"))
            ctx.err << "Uyarı: şifresiz bağlantı seçildi; parola ve iletiler ağda açık gider." << Qt::endl;
        // Asked for after the address, duplicate and server checks, so a mistake in the command
        // line is reported before the user types a password.
        std::optional<QString> password = ctx.readPassword(QStringLiteral("%1 parolası: ").arg(account.email));
        if (!password || password->isEmpty())
            throw MailCliError(QStringLiteral("Parola boş olamaz."));
        // The login is tried first: nothing is stored for an account that cannot sign in.
        std::shared_ptr<KorvaMailSession> session;
        // The exception is kept and rethrown later in friendly wording, so that the password is
        // cleansed below both when the login succeeds and when it fails.
        std::exception_ptr error;
        try {
            session = co_await addAccount(*mail->connector, repository, account, *password);
        } catch (...) {
            error = std::current_exception();
        }
        crypto::cleanse(*password);
        if (error)
            throw MailCliError(friendlyError(error));
        // The folder list is saved without waiting by the connector; the CLI ends right after.
        co_await mail->cache->saveFolders(account.email, session->cachedFolders());
        co_await session->close();
        ctx.out << "Hesap eklendi: " << account.email << " (" << account.host << ")" << Qt::endl;
        co_return 0;
    }
    // The account is looked up first, so an unknown address is an error, and the copy still holds
    // the address for the closing message once the account has been removed.
    if (action == QLatin1String("rm") || action == QLatin1String("remove")) {
        const KorvaMailAccount account = mail->account(argument(options, 1));
        co_await removeAccount(*mail->connector, repository, account.email);
        ctx.out << "Hesap kaldırıldı: " << account.email << Qt::endl;
        co_return 0;
    }
    usage();
}

// Connects before listing, unlike listCommand, so an unreachable server is an error here. The
// folders are copied out of the session, then printed, and the connections are closed last.
QCoro::Task<int> foldersCommand(Context &ctx, const Options &options)
{
    auto mail = co_await openMail(ctx);
    const KorvaMailAccount account = mail->account(argument(options, 0));
    auto session = co_await sessionFor(*mail, account.email);
    const QList<CachedFolder> folders = session->cachedFolders();
    if (ctx.json) {
        json::Json list = json::Json::array();
        for (const auto &folder : folders)
            list.push_back(folder.toJson());
        ctx.out << QString::fromUtf8(json::dump(list)) << Qt::endl;
    } else {
        for (const auto &folder : folders)
            ctx.out << folderLabel(folder).leftJustified(16) << "  " << folder.path << "\n";
        ctx.out << Qt::flush;
    }
    co_await mail->connector->closeAll();
    co_return 0;
}

// Syncs one folder, the inbox by default, and reports the difference by comparing the cache on
// disk before the run with the connector's cache after it. The counts come from that comparison,
// not from the sync call itself.
QCoro::Task<int> syncCommand(Context &ctx, const Options &options)
{
    auto mail = co_await openMail(ctx);
    const KorvaMailAccount account = mail->account(argument(options, 0));
    auto session = co_await sessionFor(*mail, account.email);
    const QString path = options.positional.value(1, mail->connector->inboxPath(account.email));
    if (!session->folderByPath(path))
        throw MailCliError(QStringLiteral("Bu klasör sunucuda yok: %1").arg(path));
    // The snapshot has to be taken before syncFolder runs; loaded later, it could already hold the
    // new state and the counts would come out as zero. A folder never synced has no snapshot.
    const std::optional<FolderCache> before = co_await mail->cache->loadFolder(account.email, path);
    // syncFolder's failures are read from lastError here, so an older message must be cleared
    // first or a successful sync would be taken for a failed one.
    mail->connector->lastError.reset();
    co_await mail->connector->syncFolder(account.email, path);
    if (mail->connector->lastError)
        co_return ctx.fail(*mail->connector->lastError);
    const FolderCache after = mail->connector->folderCaches.value(cacheKey(account.email, path));
    // In IMAP, UIDs are comparable only while UIDVALIDITY stays the same. If it changed, or there
    // was no earlier cache, this map stays empty: each message counts as new and none as changed
    // or removed.
    QHash<qint64, CachedMail> old;
    if (before && before->uidValidity == after.uidValidity)
        for (const auto &m : before->messages)
            old.insert(m.uid, m);
    // Example: UIDs 1, 2, 3 before and 2, 3, 4 after, with 3 now read. UID 4 is missing from the
    // old map, so added is 1; 3 differs in seen, so changed is 1; 1 is missing from the new set,
    // so removed is 1.
    int added = 0, changed = 0;
    for (const auto &m : after.messages) {
        const auto it = old.constFind(m.uid);
        if (it == old.constEnd())
            ++added;
        else if (it->seen != m.seen || it->flagged != m.flagged || it->answered != m.answered)
            ++changed;
    }
    QSet<qint64> now;
    for (const auto &m : after.messages)
        now.insert(m.uid);
    int removed = 0;
    for (auto it = old.constBegin(); it != old.constEnd(); ++it)
        removed += now.contains(it.key()) ? 0 : 1;
    if (ctx.json) {
        json::Json report = json::Json::object();
        report["account"] = json::utf8(account.email);
        report["path"] = json::utf8(path);
        report["new"] = added;
        report["changed"] = changed;
        report["removed"] = removed;
        report["cached"] = after.messages.size();
        report["unread"] = after.unread();
        report["complete"] = after.complete;
        ctx.out << QString::fromUtf8(json::dump(report)) << Qt::endl;
    } else {
        ctx.out << account.email << " / " << path << ": " << added << " yeni, " << changed << " değişen, " << removed
                << " silinen; önbellekte " << after.messages.size() << " ileti (" << after.unread() << " okunmamış)"
                << (after.complete ? "" : ", daha eski iletiler var") << Qt::endl;
    }
    co_await mail->connector->closeAll();
    co_return 0;
}

// Without --older this reads the cache alone and asks for no password. The folder must have been
// synced before in either case, because folderCache runs first.
QCoro::Task<int> listCommand(Context &ctx, const Options &options)
{
    const bool older = options.has(QStringLiteral("--older"));
    const auto limitText = options.value(QStringLiteral("--limit"));
    auto mail = co_await openMail(ctx);
    const KorvaMailAccount account = mail->account(argument(options, 0));
    const QString path = options.positional.value(1, mail->connector->inboxPath(account.email));
    FolderCache cache = co_await folderCache(*mail, account.email, path);
    // folderCache has already placed the folder in the connector's map. After loadOlder the local
    // copy is out of date, so it is fetched again from that map before printing.
    if (older) {
        mail->connector->lastError.reset();
        co_await mail->connector->loadOlder(account.email, path);
        if (mail->connector->lastError)
            co_return ctx.fail(*mail->connector->lastError);
        cache = mail->connector->folderCaches.value(cacheKey(account.email, path));
        co_await mail->connector->closeAll();
    }
    // The default is 50 messages from the front of the cached list. 0 means no limit, and a
    // negative or non-numeric value is a usage error.
    int limit = 50;
    if (limitText) {
        bool ok = false;
        limit = limitText->toInt(&ok);
        if (!ok || limit < 0)
            usage();
    }
    printMails(ctx, limit == 0 ? cache.messages : cache.messages.mid(0, limit), false);
    // The hint goes to the error stream and depends on the cache being incomplete, not on the
    // limit having cut the list.
    if (!ctx.json && !cache.complete)
        ctx.err << "(Daha eski iletiler için: --older)" << Qt::endl;
    co_return 0;
}

// Returns the stored body if there is one, and otherwise fetches it and stores it. The key
// includes uidValidity, so a body kept under an earlier numbering is not returned for a reused
// UID. The folder cache is passed by reference because a first read may change it.
QCoro::Task<CachedBody> bodyFor(Mail &mail, FolderCache &cache, const CachedMail &message)
{
    std::optional<CachedBody> cached =
        co_await mail.cache->loadBody(message.account, message.path, cache.uidValidity, message.uid);
    if (cached)
        co_return *cached;
    auto server = co_await mail.connector->withServer(message.account, message.path);
    FetchedBody fetched = co_await server.first->fetchBody(message, server.second);
    co_await mail.cache->saveBody(message.account, message.path, cache.uidValidity, message.uid, fetched.body);
    // After a fetch, an unread message is recorded as read in the caller's folder cache and on
    // disk. A body found in the cache returned earlier, so rereading it leaves the stored flag as
    // it was.
    if (!message.seen) {
        cache.update(message.copyWith(true));
        co_await mail.cache->saveFolder(cache);
    }
    co_return fetched.body;
}

// Gives a plain-text message a form the HTML path can use. Escaping makes <b> appear as typed
// instead of acting as markup, and the pre element keeps line breaks and spacing.
QString htmlEscaped(const QString &text)
{
    return QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre>");
}

// The output forms are tried in a fixed order: --code, then --html, then JSON, then text.
// Combining --code with --html therefore prints the code alone, and --html prints HTML even when
// JSON was asked for.
QCoro::Task<int> readCommand(Context &ctx, const Options &options)
{
    const bool html = options.has(QStringLiteral("--html"));
    const bool allowRemote = options.has(QStringLiteral("--allow-remote-images"));
    const bool codeOnly = options.has(QStringLiteral("--code"));
    auto mail = co_await openMail(ctx);
    MessageAt at = co_await messageAt(*mail, options);
    // Refers to the separate copy in at, not to the entry in at.cache. When bodyFor marks the
    // message as read, this copy keeps its old value, so the JSON output shows the seen state from
    // before this read.
    const CachedMail &message = at.message;
    const CachedBody body = co_await bodyFor(*mail, at.cache, message);
    // The body is in memory by now, so the connections can be closed before the several exits
    // below.
    co_await mail->connector->closeAll();
    const QString text = mailPlainText(body);
    if (codeOnly) {
        const auto code = findVerificationCode(message.subject, text);
        if (!code)
            co_return ctx.fail(QStringLiteral("Doğrulama kodu bulunamadı."));
        ctx.out << *code << Qt::endl;
        co_return 0;
    }
    if (html) {
        // Both HTML bodies and wrapped plain text pass through the sanitizer. The number of
        // blocked images goes to the error stream, so standard output holds just the HTML.
        const SanitizedMailHtml clean = sanitizeMailHtml(body.html.value_or(htmlEscaped(body.text)), allowRemote);
        ctx.out << clean.html << Qt::endl;
        if (clean.blockedImages > 0)
            ctx.err << clean.blockedImages << " uzak görsel engellendi (--allow-remote-images ile göster)." << Qt::endl;
        co_return 0;
    }
    if (ctx.json) {
        json::Json object = mailJson(message);
        object["text"] = json::utf8(text);
        object["body"] = body.toJson();
        ctx.out << QString::fromUtf8(json::dump(object)) << Qt::endl;
        co_return 0;
    }
    const QString sender = message.fromName.isEmpty()
                               ? message.fromEmail
                               : message.fromName + QStringLiteral(" <") + message.fromEmail + '>';
    ctx.out << "Kimden: " << sender << "\nKime: " << message.to << "\n";
    if (!message.cc.isEmpty())
        ctx.out << "Bilgi: " << message.cc << "\n";
    ctx.out << "Tarih: " << shortDate(message) << "\nKonu: " << message.subject << "\n\n" << text << "\n";
    for (const auto &attachment : body.attachments)
        ctx.out << "\nEk " << attachment.id << ": " << attachment.name
                << (attachment.size ? QStringLiteral(" (%1 B)").arg(*attachment.size) : QString()) << "  "
                << attachment.mimeType;
    if (const auto code = findVerificationCode(message.subject, text))
        ctx.out << "\nDoğrulama kodu: " << *code;
    ctx.out << Qt::endl;
    co_return 0;
}

QCoro::Task<int> searchCommand(Context &ctx, const Options &options)
{
    // The positional words are joined with spaces, so searching for fatura mart works without
    // quotes as the single query "fatura mart".
    const QString query = options.positional.join(QLatin1Char(' ')).trimmed();
    if (query.isEmpty())
        usage();
    auto mail = co_await openMail(ctx);
    QStringList addresses;
    for (const auto &account : mail->connector->accounts)
        addresses.append(account.email);
    // Searches the local cache across the listed accounts without connecting. With no hits, JSON
    // output is still an empty array, while the text form prints a sentence.
    const QList<CachedMail> hits = co_await mail->cache->search(query, addresses);
    if (hits.isEmpty() && !ctx.json) {
        ctx.out << "Eşleşen ileti yok" << Qt::endl;
        co_return 0;
    }
    printMails(ctx, hits, true);
    co_return 0;
}

// Takes the headers from options and the body from standard input. The order is fixed: check the
// arguments, open the session, which may read a password, then read the body, then send.
QCoro::Task<int> sendCommand(Context &ctx, const Options &options)
{
    MailSendRequest request;
    const auto from = options.value(QStringLiteral("--from"));
    request.to = options.value(QStringLiteral("--to")).value_or(QString());
    request.cc = options.value(QStringLiteral("--cc")).value_or(QString());
    request.bcc = options.value(QStringLiteral("--bcc")).value_or(QString());
    request.subject = options.value(QStringLiteral("--subject")).value_or(QString());
    request.inReplyTo = options.value(QStringLiteral("--in-reply-to")).value_or(QString());
    request.references = options.value(QStringLiteral("--references")).value_or(QString());
    // Stray words are refused rather than dropped: with an unquoted --subject Toplantı notu, the
    // second word ends up positional and gives the usage error.
    if (!from || !options.positional.isEmpty())
        usage();
    // Checked before anyone is asked for a password.
    if (mime::splitAddresses(request.to).isEmpty())
        throw MailFormatException(QStringLiteral("Alıcı adresi gerekli."));
    auto mail = co_await openMail(ctx);
    const KorvaMailAccount account = mail->account(*from);
    auto session = co_await sessionFor(*mail, account.email);
    // After any password line (--password-stdin): the rest of standard input is the body.
    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // The stream is read to its end, with spaces and line breaks kept, and decoded as UTF-8. An
    // empty body is not refused here.
    request.body = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
    // A false result means the message was sent but its copy was not stored, so the exit code is
    // still 0; an error code could lead a script to send it twice.
    const bool stored = co_await session->send(request);
    co_await mail->connector->closeAll();
    ctx.out << (stored ? "Gönderildi." : "Gönderildi; Gönderilmiş klasörüne kopyası kaydedilemedi.") << Qt::endl;
    co_return 0;
}

// Carries out one change on the server and then mirrors it in the folder cache. If the server call
// throws, the cache lines are skipped, so the cache does not claim a change that did not happen.
QCoro::Task<int> actionCommand(Context &ctx, QString action, const Options &options)
{
    auto mail = co_await openMail(ctx);
    MessageAt at = co_await messageAt(*mail, options);
    const CachedMail &message = at.message;
    FolderCache &cache = at.cache;
    // withServer returns a pair: the first part is what the calls are made on, the second is
    // passed along with each of them.
    auto server = co_await mail->connector->withServer(at.account.email, at.path);
    if (action == QLatin1String("flag") || action == QLatin1String("unflag")) {
        const bool on = action == QLatin1String("flag");
        // The third argument is the read state and the fourth the flagged state. std::nullopt
        // marks the one this action does not set, and copyWith follows the same order.
        co_await server.first->setFlags(message, server.second, std::nullopt, on);
        cache.update(message.copyWith(std::nullopt, on));
    } else if (action == QLatin1String("seen") || action == QLatin1String("unseen")) {
        const bool on = action == QLatin1String("seen");
        co_await server.first->setFlags(message, server.second, on, std::nullopt);
        cache.update(message.copyWith(on));
    } else if (action == QLatin1String("archive")) {
        co_await server.first->archive(message, server.second);
        cache.remove(message.uid);
    } else {
        // This branch is delete: mailCommand lets just the six action words through, and the other
        // five are handled above. A new action word needs its own branch, or it would delete the
        // message.
        co_await server.first->remove(message, server.second);
        cache.remove(message.uid);
    }
    // The cache is a copy made by folderCache, so without this save the next run would still show
    // the old flags or the moved message.
    co_await mail->cache->saveFolder(cache);
    co_await mail->connector->closeAll();
    ctx.out << "Tamam." << Qt::endl;
    co_return 0;
}

// Saves one attachment, named by the id that the read command prints after "Ek". The target is the
// fifth argument, or the downloads directory if it is omitted.
QCoro::Task<int> saveAttachmentCommand(Context &ctx, const Options &options)
{
    auto mail = co_await openMail(ctx);
    MessageAt at = co_await messageAt(*mail, options);
    const CachedMail &message = at.message;
    const QString part = argument(options, 3);
    const QString folder = options.positional.value(4, downloadsDirectory(mail->data));
    // The body is needed for its attachment list, which maps the id to a file name. An id not in
    // that list is refused before the download is requested.
    const CachedBody body = co_await bodyFor(*mail, at.cache, message);
    QString name = QStringLiteral("ek");
    bool known = false;
    for (const auto &attachment : body.attachments)
        if (attachment.id == part) {
            name = attachment.name;
            known = true;
        }
    if (!known)
        throw MailStateException(QStringLiteral("Ek okunamadı."));
    auto server = co_await mail->connector->withServer(at.account.email, at.path);
    const QString saved = co_await server.first->saveAttachment(message, server.second, part, folder, name);
    co_await mail->connector->closeAll();
    ctx.out << "Kaydedildi: " << QDir::toNativeSeparators(saved) << Qt::endl;
    co_return 0;
}

// A file that could not be written says which; protocol and network failures read the way the mail
// screen words them.
QString fallbackText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const files::FileError &) {
        return QStringLiteral("Dosya yazılamadı: %1").arg(errorDetail(error));
    } catch (...) {
        return friendlyError(error);
    }
}

// The options of each subcommand; the rest of its command line is positional, in order.
OptionTable optionsOf(const QString &sub)
{
    if (sub == QLatin1String("accounts"))
        return {{QStringLiteral("--imap-host"), QStringLiteral("--imap-port"), QStringLiteral("--imap-security"),
                 QStringLiteral("--smtp-host"), QStringLiteral("--smtp-port"), QStringLiteral("--smtp-security"),
                 QStringLiteral("--group")},
                {}};
    if (sub == QLatin1String("list"))
        return {{QStringLiteral("--limit")}, {QStringLiteral("--older")}};
    if (sub == QLatin1String("read"))
        return {{}, {QStringLiteral("--html"), QStringLiteral("--allow-remote-images"), QStringLiteral("--code")}};
    if (sub == QLatin1String("send"))
        return {{QStringLiteral("--from"), QStringLiteral("--to"), QStringLiteral("--cc"), QStringLiteral("--bcc"),
                 QStringLiteral("--subject"), QStringLiteral("--in-reply-to"), QStringLiteral("--references")},
                {}};
    return {};
}

// Takes the subcommand word off a copy of the arguments, parses the rest with that subcommand's
// option table, runs it and turns its failure into an exit code.
QCoro::Task<int> mailCommand(Context &ctx)
{
    QStringList args = ctx.args;
    const std::optional<QString> sub = takeWord(ctx, args);
    if (!sub || *sub == QLatin1String("help") || *sub == QLatin1String("--help")) {
        (sub ? ctx.out : ctx.err) << "Kullanım:\n" << kUsage << Qt::endl;
        co_return sub ? 0 : 2;
    }
    const Options options = parseOptions(ctx, args, optionsOf(*sub));
    if (options.has(QStringLiteral("--help"))) {
        ctx.out << "Kullanım:\n" << kUsage << Qt::endl;
        co_return 0;
    }
    std::exception_ptr error;
    int code = 0;
    try {
        if (*sub == QLatin1String("accounts"))
            code = co_await accountsCommand(ctx, options);
        else if (*sub == QLatin1String("folders"))
            code = co_await foldersCommand(ctx, options);
        else if (*sub == QLatin1String("sync"))
            code = co_await syncCommand(ctx, options);
        else if (*sub == QLatin1String("list"))
            code = co_await listCommand(ctx, options);
        else if (*sub == QLatin1String("read"))
            code = co_await readCommand(ctx, options);
        else if (*sub == QLatin1String("search"))
            code = co_await searchCommand(ctx, options);
        else if (*sub == QLatin1String("send"))
            code = co_await sendCommand(ctx, options);
        else if (*sub == QLatin1String("save-attachment"))
            code = co_await saveAttachmentCommand(ctx, options);
        else if (QStringList{"flag", "unflag", "seen", "unseen", "archive", "delete"}.contains(*sub))
            code = co_await actionCommand(ctx, *sub, options);
        else
            usage();
    } catch (const UsageError &) {
        // Usage errors pass through unchanged to the caller of this command. This handler must
        // come before the general one, which would otherwise report them as mail failures through
        // ctx.fail.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        co_return code;
    co_return ctx.fail(errorText(error, fallbackText(error)));
}

const Registrar registrar{{QStringLiteral("mail"),
                           QStringLiteral("KorvaPost: hesaplar, eşitleme, okuma, arama, gönderme"), kUsage,
                           mailCommand}};

} // namespace

} // namespace korva::cli
