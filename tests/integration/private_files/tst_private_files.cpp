// Every store's first write under a permissive umask: files holding user data come out 0600 and
// the folders Korva makes 0700, whatever the umask would have given.

#include "app/core/files.h"
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_drafts.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/sync/sync_preferences.h"
#include "app/features/vault/encrypted_vault.h"
#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace korva;
using korva::testing::wait;

namespace {

// Writes through the notebook, the password vault, the mail stores, the sync preferences, the
// secret channel and an atomic file write, all into one fresh folder, then walks that folder and
// checks the mode of what it finds. The umask is 022 for the whole run, so a file or folder made
// with the usual default modes would come out as 0644 or 0755 and fail. The walk has to come last,
// as it sees only what is already on disk.
const QString kPassword = QStringLiteral("izinler için ana parola");

// lstat judges a symbolic link by its own mode, not its target's. The mask keeps setuid, setgid
// and sticky, so 02700 does not pass for 0700. A failed call gives 0xFFFF, which is above 07777
// and so equals no real mode.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

} // namespace

class TestPrivateFiles : public QObject {
    Q_OBJECT

    mode_t _umask = 0;

private slots:
    // The umask belongs to the whole process; the call returns the previous one, kept so that
    // cleanupTestCase can put it back.
    void initTestCase() { _umask = ::umask(022); }
    void cleanupTestCase() { ::umask(_umask); }

    void everyStoreWritesPrivately()
    {
        QTemporaryDir base;
        const QString data = base.filePath(QStringLiteral("Korva"));
        qputenv("LOCALAPPDATA", base.path().toLocal8Bit());

        notes::EncryptedNotesVault notebook(notes::EncryptedNotesVault::folderIn(data));
        wait(notebook.create(kPassword));
        wait(notebook.createPage(std::nullopt, QStringLiteral("Sayfa")));

        vault::EncryptedKorvaVault passwords(QDir(data).filePath(QStringLiteral("KorvaKasa")));
        wait(passwords.create(kPassword));

        mail::KorvaMailRepository accounts(data, false);
        mail::KorvaMailAccount account;
        account.email = QStringLiteral("a@b.c");
        account.host = QStringLiteral("imap.b.c");
        account.smtpHost = QStringLiteral("smtp.b.c");
        wait(accounts.saveAccounts({account}));
        mail::MailDraftStore drafts(data);
        wait(drafts.save(mail::MailDraft(QStringLiteral("a@b.c"))));
        mail::MailCacheStore cache(data);
        wait(cache.saveFolders(
            QStringLiteral("a@b.c"),
            {mail::CachedFolder{QStringLiteral("INBOX"), QStringLiteral("Gelen"), mail::FolderKind::inbox}}));
        wait(cache.saveFolder(mail::FolderCache(QStringLiteral("a@b.c"), QStringLiteral("INBOX"), {}, 7)));
        wait(cache.saveBody(QStringLiteral("a@b.c"), QStringLiteral("INBOX"), 7, 1,
                             mail::CachedBody{QStringLiteral("gövde"), {}, {}}));

        sync::KorvaSyncPreferences{}.copyWith(true).save(data);

        bridge::Messenger messenger;
        auto host = secrets::registerSecretChannels(messenger);
        bridge::MethodChannel channel(&messenger, QString::fromLatin1(secrets::kMailChannel));
        const QVariantMap args{{QStringLiteral("email"), QStringLiteral("a@b.c")},
                               {QStringLiteral("secret"), QStringLiteral("parola")}};
        const QString write = QStringLiteral("write");
        // The inputs are parameters because a coroutine copies those into its frame; captures
        // would stay in the lambda object, a temporary that ends with this statement.
        wait([](bridge::MethodChannel *ch, QString method, QVariantMap arguments) -> QCoro::Task<> {
            auto call = ch->invokeMethod(method, arguments);
            co_await call;
        }(&channel, write, args));

        // A temporary file left behind by an older run with open rights does not pass them on.
        const QString stale = QDir(data).filePath(QStringLiteral("received.json"));
        QFile leftover(stale + QStringLiteral(".sync-tmp"));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.close();
        // These flags make 0644. The name is the target plus the suffix passed to writeAtomic
        // below, so that call meets this very file.
        QVERIFY(QFile::setPermissions(leftover.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ReadOther | QFileDevice::ReadGroup));
        files::writeAtomic(stale, "{}", QStringLiteral(".sync-tmp"));

        QStringList seen;
        QDirIterator it(data, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const bool folder = QFileInfo(path).isDir();
            seen << QDir(data).relativeFilePath(path);
            QCOMPARE(QString::number(modeOf(path), 8), QString::number(folder ? 0700 : 0600, 8));
        }
        // The iterator reports what lies below its start folder but not the folder itself, so that
        // one is checked apart.
        QCOMPARE(QString::number(modeOf(data), 8), QStringLiteral("700"));
        for (const char *expected : {"KorvaNot/notes.vault", "KorvaKasa/vault.korva", "KorvaPost/accounts.json",
                                     "sync_preferences.json", "sealing.key", "received.json"})
            QVERIFY2(seen.contains(QString::fromLatin1(expected)), expected);
        // The loop would also pass on an empty folder. The six names above, their three parent
        // folders, mail-secrets and its one entry make 11, so 12 needs at least one more entry,
        // such as a draft or cache file.
        QVERIFY(seen.size() >= 12);
        // The trailing slash leaves out the folder's own entry, so one write must have left
        // exactly one entry inside.
        QVERIFY(seen.filter(QStringLiteral("mail-secrets/")).size() == 1);
    }
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_private_files.moc"
