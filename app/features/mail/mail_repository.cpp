/*
 * Keeps the mail account list as a JSON array in accounts.json, and takes over the list of an
 * older installation when there is none yet. Loading reads and decodes that file; without it, an
 * allowed import fills the list, which is saved so that the next load finds it. Opening the mail
 * area looks for the old list, loads the current one, then moves the password of each account
 * over.
 */
#include "app/features/mail/mail_repository.h"

#include "app/core/data_directory.h"
#include "app/core/files.h"

#include <QDir>
#include <QFileInfo>

#include <QSet>

namespace korva::mail {

const LegacyImportResult &LegacyImportResult::none()
{
    static const LegacyImportResult empty;
    return empty;
}

KorvaMailRepository::KorvaMailRepository(QString baseDirectory, bool allowLegacyImport)
    : _mailDirectory(QDir(baseDirectory).filePath(QStringLiteral("KorvaPost"))), _allowLegacyImport(allowLegacyImport)
{
}

QString KorvaMailRepository::accountsFile() const
{
    return QDir(_mailDirectory).filePath(QStringLiteral("accounts.json"));
}

QString KorvaMailRepository::legacyAccountsFile()
{
    // An empty result means there is no base folder; importLegacyAccounts takes it as nothing to
    // import.
    const auto base = baseFolderPath();
    if (!base || base->isEmpty())
        return {};
    return QDir(*base).filePath(QStringLiteral("KorvaPost/accounts.json"));
}

QList<KorvaMailAccount> KorvaMailRepository::decodeAccounts(const QByteArray &text)
{
    json::Json root;
    try {
        root = json::Json::parse(text.constBegin(), text.constEnd());
    } catch (const json::Json::exception &error) {
        // Text that does not parse throws, while valid JSON that is not an array gives an empty
        // list, so callers can tell the two apart.
        throw MailAccountsParseError(QString::fromUtf8(error.what()));
    }
    QList<KorvaMailAccount> accounts;
    if (!root.is_array())
        return accounts;
    QSet<QString> seen;
    for (const auto &element : root) {
        if (!element.is_object())
            continue;
        try {
            KorvaMailAccount account = KorvaMailAccount::fromJson(element);
            const QString key = accountKey(account.email);
            // Two entries are the same account when accountKey gives the same key: of entries with
            // keys a, b, a the first two stay, in file order.
            if (seen.contains(key))
                continue;
            seen.insert(key);
            // An entry's format error drops that entry alone; any other exception ends the whole
            // decoding.
            accounts.append(std::move(account));
        } catch (const MailAccountFormatError &) {
        }
    }
    return accounts;
}

QByteArray KorvaMailRepository::encodeAccounts(const QList<KorvaMailAccount> &accounts)
{
    json::Json list = json::Json::array();
    for (const auto &account : accounts)
        list.push_back(account.toJson());
    return json::dumpIndented(list, 2);
}

QCoro::Task<QList<KorvaMailAccount>> KorvaMailRepository::loadAccounts() const
{
    try {
        files::makeFolder(_mailDirectory);
    } catch (const files::FileError &) {
        // Reading needs no folder; a later save reports it.
    }
    const QString file = accountsFile();
    // The file's existence decides, not its content: a saved "[]" loads as no accounts and does
    // not bring the old list back.
    if (QFileInfo::exists(file)) {
        const auto bytes = files::readAll(file);
        // An unreadable file must not pass for an empty list, which a later save would write over
        // it.
        if (!bytes)
            throw files::FileError("cannot read " + file.toStdString());
        co_return decodeAccounts(*bytes);
    }
    LegacyImportResult legacy;
    if (_allowLegacyImport)
        legacy = co_await importLegacyAccounts();
    if (legacy.imported)
        co_await saveAccounts(legacy.accounts);
    co_return legacy.accounts;
}

QCoro::Task<> KorvaMailRepository::saveAccounts(QList<KorvaMailAccount> accounts) const
{
    // Unlike in loadAccounts, a folder error leaves this task, since nothing could be written.
    files::makeFolder(_mailDirectory);
    files::writeAtomic(accountsFile(), encodeAccounts(accounts));
    co_return;
}

// Only reads the old list; saving is left to loadAccounts, which is also where _allowLegacyImport
// is checked.
QCoro::Task<LegacyImportResult> KorvaMailRepository::importLegacyAccounts() const
{
    const QString file = legacyAccountsFile();
    if (file.isEmpty() || !QFileInfo::exists(file))
        co_return LegacyImportResult::none();
    const auto bytes = files::readAll(file);
    if (!bytes)
        co_return LegacyImportResult::none();
    try {
        LegacyImportResult result;
        result.accounts = decodeAccounts(*bytes);
        // An old list without a usable entry counts as not imported, so loadAccounts writes no
        // file for it.
        result.imported = !result.accounts.isEmpty();
        co_return result;
    } catch (const MailAccountsParseError &) {
        co_return LegacyImportResult::none();
    }
}

QCoro::Task<MailStartup> openMailAccounts(QString dataDirectory, KorvaMailSecrets secrets)
{
    const KorvaMailRepository repository(dataDirectory, true);
    MailStartup startup;
    // Asked separately because loadAccounts does not tell where its list came from, and skips the
    // import once accounts.json exists.
    const LegacyImportResult legacy = co_await repository.importLegacyAccounts();
    startup.legacyFound = legacy.imported;
    startup.accounts = co_await repository.loadAccounts();
    if (startup.legacyFound) {
        // Goes through the current list, not the old one, and runs at every opening while the old
        // list still has an account.
        for (const auto &account : startup.accounts) {
            try {
                co_await secrets.migrateLegacy(account.email);
            } catch (const bridge::MissingPluginException &) {
                break;
            } catch (const bridge::PlatformException &) {
            }
        }
    }
    co_return startup;
}

} // namespace korva::mail
