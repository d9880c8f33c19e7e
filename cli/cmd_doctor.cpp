/*
 * Reports the state of the local installation without opening its stores or printing secret
 * contents. The command locates the data directory, asks the sealer for its description, counts
 * sealed mail passwords and unreadable secrets, then writes either one JSON object or a Turkish
 * text listing. Both forms draw on the same table of store names and paths, so a new entry there
 * appears in each. A missing data directory gives exit code 1, while unreadable secrets are
 * reported without changing the exit code.
 */
#include "cli/cli.h"

#include "app/core/data_directory.h"
#include "app/core/json.h"
#include "host/secret_store/secret_files.h"

#include <QDir>
#include <QFileInfo>

namespace korva::cli {

namespace {

// The name is the JSON key and the label in the text listing. The path is tested with exists(),
// which accepts a folder as well as a file.
struct StoreFile {
    const char *name;
    const char *path; // below the data directory
};

// What the desktop program keeps; secrets are reported by presence only.
constexpr StoreFile kStores[] = {
    {"appearance", "appearance.json"},
    {"mailAccounts", "KorvaPost/accounts.json"},
    {"mailCache", "KorvaPost/cache"},
    {"mailDrafts", "KorvaPost/drafts.json"},
    {"notesVault", "KorvaNot/notes.vault"},
    {"notesSecurity", "notes_security_settings.json"},
    {"passwordVault", "KorvaKasa/vault.korva"},
    {"syncPreferences", "sync_preferences.json"},
    {"syncState", "sync_server_state.json"},
    {"notesUnlockKey", "notes-unlock.bin"},
    {"syncDevice", "sync-device.bin"},
};

// Sealed secrets this machine's key cannot open: sealed under another key (a keyring that is locked,
// gone or replaced) or damaged. They read as "nothing stored" everywhere else.
int unreadableSecrets(Context &ctx, const QString &dataDirectory)
{
    int count = 0;
    // The search starts at the parent of the data directory: for /home/a/data, absolutePath()
    // gives /home/a.
    const auto base = std::filesystem::path(QFileInfo(dataDirectory).absolutePath().toStdString());
    for (const auto &file : secrets::sealedSecretFiles(base)) {
        std::string blob = secrets::files::readFile(file);
        if (ctx.secrets.sealer().inspect(blob) != secrets::Sealer::BlobState::Opens)
            ++count;
        // Wiped on every pass, because the blob was read just to be inspected and need not stay in
        // memory.
        secrets::files::wipe(blob);
    }
    return count;
}

QCoro::Task<int> doctor(Context &ctx)
{
    const Options options = parseOptions(ctx, ctx.args);
    if (options.has(QStringLiteral("--help"))) {
        ctx.out << "korva-cli doctor [--json]" << Qt::endl;
        co_return 0;
    }
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("doctor bağımsız değişken almaz.")};
    const auto dir = dataDirectory();
    const QString sealing = QString::fromStdString(ctx.secrets.sealer().describe());
    // Counts *.bin files by name without reading them; with no data directory the count is 0.
    const int mailSecrets =
        dir ? static_cast<int>(QDir(QDir(*dir).filePath(QStringLiteral("mail-secrets")))
                                   .entryList({QStringLiteral("*.bin")}, QDir::Files)
                                   .size())
            : 0;
    const int unreadable = dir ? unreadableSecrets(ctx, *dir) : 0;

    // JSON callers get a full report even with no data directory: dataDirectory is null, each
    // store is false, both counts are 0 and the exit code is 1. The text form prints an error
    // instead.
    if (ctx.json) {
        json::Json report;
        report["dataDirectory"] = dir ? json::Json(json::utf8(*dir)) : json::Json(nullptr);
        report["sealing"] = json::utf8(sealing);
        json::Json stores = json::Json::object();
        for (const auto &store : kStores)
            stores[store.name] = dir && QFileInfo::exists(QDir(*dir).filePath(QString::fromLatin1(store.path)));
        stores["mailPasswords"] = mailSecrets;
        report["stores"] = stores;
        report["unreadableSecrets"] = unreadable;
        ctx.out << QString::fromUtf8(json::dump(report)) << Qt::endl;
        co_return dir ? 0 : 1;
    }

    if (!dir) {
        ctx.err << missingDataDirectoryMessage() << Qt::endl;
        co_return 1;
    }
    ctx.out << "Veri klasörü: " << QDir::toNativeSeparators(*dir) << "\n";
    ctx.out << "Gizli değer koruması: " << sealing << "\n";
    for (const auto &store : kStores) {
        const bool present = QFileInfo::exists(QDir(*dir).filePath(QString::fromLatin1(store.path)));
        ctx.out << "  " << QString::fromLatin1(store.name).leftJustified(18) << (present ? "var" : "yok") << "\n";
    }
    ctx.out << "  " << QStringLiteral("mailPasswords").leftJustified(18) << mailSecrets << Qt::endl;
    if (unreadable > 0)
        ctx.out << "Uyarı: " << unreadable
                << " gizli değer bu makinenin anahtarıyla açılamıyor (başka bir anahtarla kilitlenmiş ya da bozuk)."
                << Qt::endl;
    co_return 0;
}

const Registrar registrar{{QStringLiteral("doctor"), QStringLiteral("Veri klasörünü, koruma yöntemini ve depoları gösterir"),
                           QStringLiteral("korva-cli doctor"), doctor}};

} // namespace

} // namespace korva::cli
