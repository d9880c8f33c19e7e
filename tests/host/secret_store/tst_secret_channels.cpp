/*
 * Sends calls to the mail, notes and sync secret channels and then checks both the reply and the
 * files left on disk. For each test and each data row, init() points LOCALAPPDATA at an empty
 * folder and registers a new host on a new messenger. The tests reach the host through call(),
 * which folds a reply, an error or an unknown method into one Outcome. Between calls they damage,
 * move or remove the sealed files and Korva/sealing.key directly, and the next call shows how the
 * host copes. The host's sealer is asked only where a test needs the exact state of a blob.
 */
#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"
#include "app/core/primitives.h"
#include "host/secret_store/secret_files.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace korva;

namespace {

const QString kMail = QString::fromLatin1(secrets::kMailChannel);
const QString kNotes = QString::fromLatin1(secrets::kNotesChannel);
const QString kSync = QString::fromLatin1(secrets::kSyncChannel);

// An "error" fills code and message, a "value" fills only value, and "missing" fills nothing else.
// A null value with the kind "value" is a normal answer: it is what a read gives when nothing is
// stored.
struct Outcome {
    QString kind; // "value", "error", "missing"
    QVariant value;
    QString code;
    QString message;
};

// Works out the file name apart from the host's own code, so a change of naming there, which would
// leave stored secrets unfound, fails the tests. The address is hashed as given, without trimming
// or lower-casing: 64 hex digits and .bin, 68 characters in all.
QString hashName(const QString &email)
{
    return QString::fromLatin1(QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".bin");
}

// Calls itself for each folder and puts the folder's name in front, so a result reads like
// Korva/notes-unlock.bin. Hidden files are included, so a leftover temporary with a leading dot
// shows up too. A folder without files adds no entry.
QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDir d(dir);
    for (const auto &info : d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.isDir())
            for (const auto &f : filesBelow(info.filePath()))
                out << info.fileName() + QLatin1Char('/') + f;
        else
            out << info.fileName();
    }
    // Sorted over the full relative paths, so a caller can compare the result with a fixed list.
    out.sort();
    return out;
}

} // namespace

class TestSecretChannels : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _base;
    std::unique_ptr<bridge::Messenger> _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _host;

    QString base() const { return _base->path(); }
    QString mailFile(const QString &email) const { return base() + QStringLiteral("/Korva/mail-secrets/") + hashName(email); }
    // The older folder lies beside Korva, not in it, and uses the same hashed file name. Renaming
    // a file from the one place to the other is therefore enough to make an older secret.
    QString legacyFile(const QString &email) const
    {
        return base() + QStringLiteral("/KorvaPost/credentials/") + hashName(email);
    }

    // The exceptions are caught inside the task, so an expected failure comes back as data that a
    // test can compare. The channel object is local and outlives the wait.
    Outcome call(const QString &channel, const QString &method, const QVariant &args = {})
    {
        Outcome outcome;
        bridge::MethodChannel ch(_messenger.get(), channel);
        korva::testing::wait([&]() -> QCoro::Task<> {
            try {
                outcome.value = co_await ch.invokeMethod(method, args);
                outcome.kind = QStringLiteral("value");
            } catch (const bridge::PlatformException &e) {
                outcome = {QStringLiteral("error"), {}, e.code, e.message};
            } catch (const bridge::MissingPluginException &) {
                outcome.kind = QStringLiteral("missing");
            }
        }());
        return outcome;
    }

    // A successful write answers with null. When a check in here fails, it returns from this
    // helper only: the test is marked as failed, but its caller goes on with the next line.
    void writeOk(const QString &channel, const QVariantMap &args)
    {
        const Outcome o = call(channel, QStringLiteral("write"), args);
        QCOMPARE(o.kind, QStringLiteral("value"));
        QVERIFY(o.value.isNull());
    }

private slots:
    void init()
    {
        _base = std::make_unique<QTemporaryDir>();
        // Set before the host is registered. The variable belongs to the whole process, so no test
        // may count on its value from an earlier one.
        qputenv("LOCALAPPDATA", base().toLocal8Bit());
        _messenger = std::make_unique<bridge::Messenger>();
        _host = secrets::registerSecretChannels(*_messenger);
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the host before the messenger it is
        // registered on, and the folder last, when nothing uses it any more.
        _host.reset();
        _messenger.reset();
        _base.reset();
    }

    void argumentRules_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("args");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");

        const QString badEmail = QStringLiteral("Hesap adresi geçersiz.");
        const QVariant goodEmail = QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")}};
        // Five ways of not giving an address: no argument, an argument that is not a map, a map
        // without the key, a value that is not a string, and an empty string.
        const QList<std::pair<const char *, QVariant>> noEmail = {
            {"no map", QVariant()},
            {"not a map", QVariant(QStringLiteral("a@b.c"))},
            {"no key", QVariant(QVariantMap{{QStringLiteral("secret"), QStringLiteral("x")}})},
            {"not a string", QVariant(QVariantMap{{QStringLiteral("email"), 42}})},
            {"empty", QVariant(QVariantMap{{QStringLiteral("email"), QString()}})},
        };
        // Six names with five forms make 30 rows. "unknown" and "Read" are among them to fix the
        // order of checks: without a valid address they give invalid_email, and only with one, in
        // the two rows after this loop, do they count as missing methods.
        for (const char *method : {"read", "write", "delete", "migrateLegacy", "unknown", "Read"})
            for (const auto &[form, args] : noEmail)
                QTest::addRow("mail %s %s", method, form)
                    << kMail << QString::fromLatin1(method) << args << "error" << "invalid_email" << badEmail;
        QTest::newRow("mail unknown with email") << kMail << "unknown" << goodEmail << "missing" << "" << "";
        QTest::newRow("mail method names are case-sensitive") << kMail << "Read" << goodEmail << "missing" << "" << "";

        const QString noSecret = QStringLiteral("Parola boş olamaz.");
        // An invalid QVariant stands for leaving the key out. The empty string is still a valid
        // QVariant, so that row sends the key with an empty text. Three forms on three channels
        // make nine rows.
        for (const auto &[form, secret] : {std::pair<const char *, QVariant>{"missing", QVariant()},
                                           {"not a string", QVariant(7)},
                                           {"empty", QVariant(QString())}}) {
            // The address is valid here, so the error must be about the secret.
            QVariantMap m{{QStringLiteral("email"), QStringLiteral("a@b.c")}};
            if (secret.isValid())
                m[QStringLiteral("secret")] = secret;
            QTest::addRow("mail write secret %s", form) << kMail << "write" << QVariant(m) << "error"
                                                        << "invalid_secret" << noSecret;
            QVariantMap n;
            if (secret.isValid())
                n[QStringLiteral("secret")] = secret;
            QTest::addRow("notes write secret %s", form)
                << kNotes << "write" << QVariant(n) << "error" << "invalid_secret"
                << QStringLiteral("KorvaNot kilidi için anahtar oluşturulamadı.");
            QVariantMap s;
            if (secret.isValid())
                s[QStringLiteral("value")] = secret;
            QTest::addRow("sync write value %s", form) << kSync << "write" << QVariant(s) << "error" << "invalid_value"
                                                       << QStringLiteral("Eşitleme cihaz bilgisi boş.");
        }
        QTest::newRow("sync write takes value, not secret")
            << kSync << "write" << QVariant(QVariantMap{{QStringLiteral("secret"), QStringLiteral("x")}}) << "error"
            << "invalid_value" << QStringLiteral("Eşitleme cihaz bilgisi boş.");
        // Neither channel takes an argument for read or delete, so a number in place of a map does
        // no harm. On the empty folder both answer with null.
        for (const QString &ch : {kNotes, kSync}) {
            QTest::addRow("%s unknown", qPrintable(ch)) << ch << "list" << QVariant() << "missing" << "" << "";
            QTest::addRow("%s read ignores arguments", qPrintable(ch)) << ch << "read" << QVariant(42) << "value" << "" << "";
            QTest::addRow("%s delete ignores arguments", qPrintable(ch)) << ch << "delete" << QVariant(42) << "value" << ""
                                                                          << "";
        }
    }

    void argumentRules()
    {
        QFETCH(QString, channel);
        QFETCH(QString, method);
        QFETCH(QVariant, args);
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const Outcome o = call(channel, method, args);
        QCOMPARE(o.kind, kind);
        QCOMPARE(o.code, code);
        QCOMPARE(o.message, message);
        // The rows that expect a value are the reads and deletes on an empty folder, which have
        // nothing to return.
        if (kind == QLatin1String("value"))
            QVERIFY(o.value.isNull());
        // Argument errors touch nothing: not even the data folder appears.
        QVERIFY(filesBelow(base()).isEmpty());
    }

    void roundTripOnEachChannel_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("file");
        // The address has letters outside ASCII, so the expected name holds only if the host
        // hashes the UTF-8 bytes.
        QTest::newRow("mail") << kMail << "secret" << QStringLiteral("Korva/mail-secrets/") + hashName("ayşe@örnek.com");
        QTest::newRow("notes") << kNotes << "secret" << "Korva/notes-unlock.bin";
        QTest::newRow("sync") << kSync << "value" << "Korva/sync-device.bin";
    }

    void roundTripOnEachChannel()
    {
        QFETCH(QString, channel);
        QFETCH(QString, key);
        QFETCH(QString, file);
        const QString secret = QStringLiteral("Çok gizli parola ğüşiöç 🔑");
        QVariantMap args{{key, secret}};
        QVariantMap readArgs;
        // Only the mail channel keeps one secret per address; the other two have a single fixed
        // file and read without arguments.
        if (channel == kMail)
            args[QStringLiteral("email")] = readArgs[QStringLiteral("email")] = QStringLiteral("ayşe@örnek.com");

        // Reading before the first write is no error. Callers tell "nothing stored" by the null
        // value.
        Outcome none = call(channel, QStringLiteral("read"), readArgs);
        QCOMPARE(none.kind, QStringLiteral("value"));
        QVERIFY(none.value.isNull());

        writeOk(channel, args);
        // The second write goes to the same place and must replace the first secret, not add a
        // file beside it.
        args[key] = QStringLiteral("ikinci değer");
        writeOk(channel, args);
        QCOMPARE(call(channel, QStringLiteral("read"), readArgs).value.toString(), QStringLiteral("ikinci değer"));

        // Exactly one sealed file and no temporary left; the secret's bytes are nowhere in it.
        QStringList files = filesBelow(base());
        // The first write also makes the key file. It is taken out of the list so that the
        // comparison sees the sealed file alone.
        files.removeAll(QStringLiteral("Korva/sealing.key"));
        QCOMPARE(files, QStringList{file});
        QFile sealed(base() + QLatin1Char('/') + file);
        QVERIFY(sealed.open(QIODevice::ReadOnly));
        const QByteArray blob = sealed.readAll();
        QVERIFY(!blob.contains(QByteArray("ikinci")));
        QVERIFY(!blob.contains(QStringLiteral("ikinci değer").toUtf8()));

        const Outcome removed = call(channel, QStringLiteral("delete"), readArgs);
        QCOMPARE(removed.kind, QStringLiteral("value"));
        // The mail channel reports a removal with true or false, while notes and sync answer null
        // and report a failure as an error.
        QCOMPARE(removed.value, channel == kMail ? QVariant(true) : QVariant());
        QVERIFY(!QFile::exists(base() + QLatin1Char('/') + file));
        // A second delete of what is gone still counts as removed.
        QCOMPARE(call(channel, QStringLiteral("delete"), readArgs).value,
                 channel == kMail ? QVariant(true) : QVariant());
    }

    void hostDoesNotNormaliseTheAddress()
    {
        writeOk(kMail, {{QStringLiteral("email"), QStringLiteral("a@b.c")}, {QStringLiteral("secret"), QStringLiteral("lower")}});
        QVERIFY(QFile::exists(mailFile(QStringLiteral("a@b.c"))));
        const Outcome other = call(kMail, QStringLiteral("read"), QVariantMap{{QStringLiteral("email"), QStringLiteral("A@B.c ")}});
        QVERIFY(other.value.isNull());
    }

    void failuresOfTheFileSystem()
    {
        // A file where the folder should be: writing cannot create "Korva".
        QFile blocker(base() + QStringLiteral("/Korva"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Each channel has its own message for the same failure, so the three are checked one by
        // one.
        QCOMPARE(call(kMail, QStringLiteral("write"),
                      QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")}, {QStringLiteral("secret"), QStringLiteral("x")}})
                     .message,
                 QStringLiteral("Güvenli hesap deposuna yazılamadı."));
        QCOMPARE(call(kNotes, QStringLiteral("write"), QVariantMap{{QStringLiteral("secret"), QStringLiteral("x")}}).message,
                 QStringLiteral("KorvaNot anahtarı güvenli kaydedilemedi."));
        QCOMPARE(call(kSync, QStringLiteral("write"), QVariantMap{{QStringLiteral("value"), QStringLiteral("x")}}).message,
                 QStringLiteral("Eşitleme cihazı güvenli kaydedilemedi."));
        // The blocking file has to go before mkpath can make folders below Korva.
        QVERIFY(blocker.remove());

        // A folder in place of the file: the removal is refused, even for root.
        for (const QString &path : {base() + QStringLiteral("/Korva/notes-unlock.bin/x"),
                                    base() + QStringLiteral("/Korva/sync-device.bin/x"),
                                    mailFile(QStringLiteral("a@b.c")) + QStringLiteral("/x")})
            QVERIFY(QDir().mkpath(path));
        // Each path above ends in /x, so the name that delete aims at is now a folder with
        // something in it.
        QCOMPARE(call(kNotes, QStringLiteral("delete")).message, QStringLiteral("KorvaNot anahtarı kaldırılamadı."));
        QCOMPARE(call(kSync, QStringLiteral("delete")).message, QStringLiteral("Eşitleme cihazı kaldırılamadı."));
        const Outcome mail = call(kMail, QStringLiteral("delete"), QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")}});
        // The same obstacle is no error on the mail channel: it answers with the value false.
        QCOMPARE(mail.kind, QStringLiteral("value"));
        QCOMPARE(mail.value, QVariant(false));
    }

    void migrateLegacy()
    {
        const QVariantMap who{{QStringLiteral("email"), QStringLiteral("eski@posta.com")}};
        // No older file: false, nothing created.
        QCOMPARE(call(kMail, QStringLiteral("migrateLegacy"), who).value, QVariant(false));
        QVERIFY(!QFileInfo::exists(base() + QStringLiteral("/Korva/mail-secrets")));

        // An older file sealed for this user: copied to the current folder, the older one untouched.
        writeOk(kMail, {{QStringLiteral("email"), QStringLiteral("eski@posta.com")}, {QStringLiteral("secret"), QStringLiteral("eski-parola")}});
        // The older secret is made by writing it through the channel and moving the file, so it is
        // sealed under the present key. The target folder comes first, because a rename does not
        // create it.
        QVERIFY(QDir().mkpath(QFileInfo(legacyFile(QStringLiteral("eski@posta.com"))).absolutePath()));
        // The move also leaves the current folder without this secret, so the migration has
        // something to copy.
        QVERIFY(QFile::rename(mailFile(QStringLiteral("eski@posta.com")), legacyFile(QStringLiteral("eski@posta.com"))));
        QFile legacy(legacyFile(QStringLiteral("eski@posta.com")));
        QVERIFY(legacy.open(QIODevice::ReadOnly));
        // Kept to show after the migration that the older file still has the same bytes.
        const QByteArray legacyBytes = legacy.readAll();
        legacy.close();
        QCOMPARE(call(kMail, QStringLiteral("migrateLegacy"), who).value, QVariant(true));
        QCOMPARE(call(kMail, QStringLiteral("read"), who).value.toString(), QStringLiteral("eski-parola"));
        QVERIFY(legacy.open(QIODevice::ReadOnly));
        QCOMPARE(legacy.readAll(), legacyBytes);
        legacy.close();

        // Both present: true, and the current secret stays as it is.
        writeOk(kMail, {{QStringLiteral("email"), QStringLiteral("eski@posta.com")}, {QStringLiteral("secret"), QStringLiteral("yeni-parola")}});
        // The older file still holds eski-parola here. The read that follows would return it if
        // the migration overwrote the current secret.
        QCOMPARE(call(kMail, QStringLiteral("migrateLegacy"), who).value, QVariant(true));
        QCOMPARE(call(kMail, QStringLiteral("read"), who).value.toString(), QStringLiteral("yeni-parola"));

        // An older file that does not open for this user: false.
        const QVariantMap other{{QStringLiteral("email"), QStringLiteral("bozuk@posta.com")}};
        QFile junk(legacyFile(QStringLiteral("bozuk@posta.com")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a sealed blob at all");
        junk.close();
        // The host must not copy a blob it cannot open: the answer is false and no file appears in
        // the current folder.
        QCOMPARE(call(kMail, QStringLiteral("migrateLegacy"), other).value, QVariant(false));
        QVERIFY(!QFile::exists(mailFile(QStringLiteral("bozuk@posta.com"))));
    }

    void unreadableBlobsReadAsNothing_data()
    {
        // The number selects a branch in the test: 0 to 2 change the sealed file, 3 leaves it
        // alone and takes away the key.
        QTest::addColumn<int>("damage");
        QTest::newRow("flipped byte") << 0;
        QTest::newRow("truncated") << 1;
        QTest::newRow("empty file") << 2;
        QTest::newRow("sealed under another user's key") << 3;
    }

    void unreadableBlobsReadAsNothing()
    {
        QFETCH(int, damage);
        writeOk(kNotes, {{QStringLiteral("secret"), QStringLiteral("anahtar")}});
        const QString path = base() + QStringLiteral("/Korva/notes-unlock.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray blob = f.readAll();
        f.close();
        // Going by the sizes checked in aBlobWithoutKeyIdStillOpens, the seven letters of anahtar
        // make a blob of 1 + 8 + 12 + 7 + 16 = 44 bytes, so one bit of byte 22 is flipped.
        if (damage == 0)
            blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x01);
        else if (damage == 1)
            blob.chop(3);
        else if (damage == 2)
            blob.clear();
        else
            QVERIFY(QFile::remove(base() + QStringLiteral("/Korva/sealing.key")));
        // Truncate matters for the shortened blobs, which would otherwise keep the old bytes
        // behind their new end. With damage 3 the file stays as the channel wrote it.
        if (damage != 3) {
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(blob);
            f.close();
        }
        // All four cases must look like a secret that was never stored: a null value and no error.
        const Outcome o = call(kNotes, QStringLiteral("read"));
        QCOMPARE(o.kind, QStringLiteral("value"));
        QVERIFY(o.value.isNull());
    }

    void keyFileIsPrivate()
    {
        // The key is made by the first write, so there has to be one before the file can be
        // examined.
        writeOk(kSync, {{QStringLiteral("value"), QStringLiteral("{}")}});
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(base() + QStringLiteral("/Korva/sealing.key")).constData(), &st), 0);
        // The mask removes the file type bits from st_mode, leaving the permissions: read and
        // write for the owner, nothing for others.
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(st.st_size, 32);
    }

    // Blobs name their key; those from before key ids (version 1) still open.
    void aBlobWithoutKeyIdStillOpens()
    {
        // The key is put in place before the first call, so the host finds it and makes none of
        // its own. Its 32 bytes match the size that keyFileIsPrivate expects.
        const std::string key(32, '\x42');
        QVERIFY(secrets::files::atomicReplace((base() + QStringLiteral("/Korva/sealing.key")).toStdString(), key));
        const std::string nonce(12, '\x07');
        const auto sealed = primitives::aesGcmEncrypt(key, nonce, "eski anahtar", "Korva secure value");
        QVERIFY(sealed);
        // The layout of version 1: the version byte, 12 bytes of nonce, the encrypted text and the
        // tag. No key id stands between version and nonce.
        const std::string blob = std::string(1, '\x01') + nonce + sealed->ciphertext + sealed->tag;
        const QString path = base() + QStringLiteral("/Korva/notes-unlock.bin");
        QVERIFY(secrets::files::atomicReplace(path.toStdString(), blob));
        QCOMPARE(call(kNotes, QStringLiteral("read")).value.toString(), QStringLiteral("eski anahtar"));
        // The diagnosis has to agree with the read: a blob without a key id counts as one that
        // opens.
        QCOMPARE(_host->sealer().inspect(blob), secrets::Sealer::BlobState::Opens);

        // A new write carries the key's id, and the same key opens it.
        writeOk(kNotes, {{QStringLiteral("secret"), QStringLiteral("yeni")}});
        const std::string written = secrets::files::readFile(path.toStdString());
        // The first byte tells the layouts apart; the length cannot. Version 1 with its 12 letters
        // has 1 + 12 + 12 + 16 = 41 bytes, and the new blob below comes to 41 as well.
        QCOMPARE(int(written[0]), 2);
        // Version, key id, nonce, the four letters of yeni and the tag.
        QCOMPARE(written.size(), std::size_t(1 + 8 + 12 + 4 + 16));
        QCOMPARE(call(kNotes, QStringLiteral("read")).value.toString(), QStringLiteral("yeni"));
    }

    // The diagnosis tells a blob of another key from a damaged one.
    void inspectTellsAnotherKeyFromDamage()
    {
        writeOk(kSync, {{QStringLiteral("value"), QStringLiteral("{\"d\":1}")}});
        const std::string blob =
            secrets::files::readFile((base() + QStringLiteral("/Korva/sync-device.bin")).toStdString());
        std::string flipped = blob;
        // The last byte belongs to the tag. The key id is left whole, so the blob still names this
        // host's key but no longer passes the check.
        flipped[flipped.size() - 1] ^= 1;
        QCOMPARE(_host->sealer().inspect(blob), secrets::Sealer::BlobState::Opens);
        QCOMPARE(_host->sealer().inspect(flipped), secrets::Sealer::BlobState::Damaged);
        // Ten bytes hold the version, the 8 bytes of the id and one byte more. The id is complete
        // and right, so a cut blob must count as damaged and not as one of another key.
        QCOMPARE(_host->sealer().inspect(blob.substr(0, 10)), secrets::Sealer::BlobState::Damaged);
        std::string other = blob;
        // Bytes 1 to 8 hold the id, and one changed bit there is enough for the blob to name a
        // different key.
        other[1] ^= 1; // another key's id
        QCOMPARE(_host->sealer().inspect(other), secrets::Sealer::BlobState::OtherKey);
    }

    // Losing the key file while sealed secrets remain never makes a new key that would orphan them:
    // writes fail and leave every file as it was, until nothing sealed is left.
    void aLostKeyIsNotReplacedWhileSecretsRemain()
    {
        const QVariantMap who{{QStringLiteral("email"), QStringLiteral("a@b.c")}};
        writeOk(kMail, {{QStringLiteral("email"), QStringLiteral("a@b.c")},
                        {QStringLiteral("secret"), QStringLiteral("parola")}});
        const QString keyFile = base() + QStringLiteral("/Korva/sealing.key");
        // Renamed and not deleted, so that the same key can come back further down.
        QVERIFY(QFile::rename(keyFile, keyFile + QStringLiteral(".saved")));
        // The write goes to the notes channel while the secret that remains is a mail one: the
        // rule spans the channels, since they share one key file.
        const Outcome refused =
            call(kNotes, QStringLiteral("write"), QVariantMap{{QStringLiteral("secret"), QStringLiteral("k")}});
        QCOMPARE(refused.code, QStringLiteral("secure_storage"));
        QCOMPARE(refused.message, QStringLiteral("KorvaNot anahtarı güvenli kaydedilemedi."));
        QVERIFY(!QFile::exists(keyFile));
        QVERIFY(!QFile::exists(base() + QStringLiteral("/Korva/notes-unlock.bin")));
        QVERIFY(QFile::exists(mailFile(QStringLiteral("a@b.c"))));
        // Without its key the mail secret reads as nothing, though its file is still there.
        QVERIFY(call(kMail, QStringLiteral("read"), who).value.isNull());

        // The key comes back (restored from a backup): everything opens again.
        QVERIFY(QFile::rename(keyFile + QStringLiteral(".saved"), keyFile));
        QCOMPARE(call(kMail, QStringLiteral("read"), who).value.toString(), QStringLiteral("parola"));

        // Gone for good and its secrets deleted: a fresh key may be made.
        QVERIFY(QFile::remove(keyFile));
        // Deleting needs no key. It removes the last sealed file, and only then may the next write
        // make a new key.
        QCOMPARE(call(kMail, QStringLiteral("delete"), who).value, QVariant(true));
        writeOk(kNotes, {{QStringLiteral("secret"), QStringLiteral("k")}});
        QVERIFY(QFile::exists(keyFile));
    }

    // Every channel names the sealing in use (the tests force the key file), with no argument,
    // and asking creates nothing.
    void namesTheSealing()
    {
        for (const QString &channel : {kMail, kNotes, kSync}) {
            // The mail channel answers this without an address, although it asks for one before
            // read, write, delete and migrateLegacy.
            const Outcome outcome = call(channel, QStringLiteral("sealing"));
            QCOMPARE(outcome.kind, QStringLiteral("value"));
            QCOMPARE(outcome.value.toString(), QStringLiteral("key-file"));
        }
        QVERIFY(filesBelow(base()).isEmpty());
    }

    // The key file belongs to the first write. A read on an empty folder has nothing to open and
    // must not leave a key behind.
    void readsDoNotCreateAKey()
    {
        QVERIFY(call(kNotes, QStringLiteral("read")).value.isNull());
        QVERIFY(filesBelow(base()).isEmpty());
    }

    // The host was registered by init() with LOCALAPPDATA set and is not registered again, so the
    // folder has to be looked up anew for the calls made here.
    void baseFolderRules()
    {
        // No LOCALAPPDATA: the XDG data folder (when absolute), else ~/.local/share.
        QTemporaryDir xdg, home;
        const QByteArray saved = qgetenv("LOCALAPPDATA");
        qunsetenv("LOCALAPPDATA");
        const QByteArray savedXdg = qgetenv("XDG_DATA_HOME"), savedHome = qgetenv("HOME");
        // Runs on every way out, including the early return of a failed check, because the
        // environment is shared by the whole process.
        auto restore = qScopeGuard([&] {
            qputenv("LOCALAPPDATA", saved);
            // qgetenv gives a null array for a variable that was not set. It is unset again in
            // that case, since an empty value is not the same as none.
            savedXdg.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", savedXdg);
            qputenv("HOME", savedHome);
        });
        qputenv("XDG_DATA_HOME", xdg.path().toLocal8Bit());
        qputenv("HOME", home.path().toLocal8Bit());
        writeOk(kNotes, {{QStringLiteral("secret"), QStringLiteral("k")}});
        QVERIFY(QFile::exists(xdg.path() + QStringLiteral("/Korva/notes-unlock.bin")));

        // A relative path does not count, so the secret must land below HOME instead.
        qputenv("XDG_DATA_HOME", "relative/path");
        writeOk(kNotes, {{QStringLiteral("secret"), QStringLiteral("k")}});
        QVERIFY(QFile::exists(home.path() + QStringLiteral("/.local/share/Korva/notes-unlock.bin")));

        // Nothing to go on: reads null, writes fail, migration false.
        qunsetenv("XDG_DATA_HOME");
        // With this, all three variables are gone and there is no folder to use. Reads treat that
        // as nothing stored, while writes report it, because the caller would otherwise believe
        // the secret was kept.
        qunsetenv("HOME");
        QVERIFY(call(kNotes, QStringLiteral("read")).value.isNull());
        QCOMPARE(call(kNotes, QStringLiteral("write"), QVariantMap{{QStringLiteral("secret"), QStringLiteral("k")}}).code,
                 QStringLiteral("secure_storage"));
        const QVariantMap who{{QStringLiteral("email"), QStringLiteral("a@b.c")}};
        QCOMPARE(call(kMail, QStringLiteral("write"), QVariantMap{{QStringLiteral("email"), QStringLiteral("a@b.c")}, {QStringLiteral("secret"), QStringLiteral("k")}}).code,
                 QStringLiteral("secure_storage"));
        QVERIFY(call(kMail, QStringLiteral("read"), who).value.isNull());
        QCOMPARE(call(kMail, QStringLiteral("migrateLegacy"), who).value, QVariant(false));
    }

    // The probe runs twice, once to write and once to read. The second process can open the secret
    // only with what the first left on disk, so neither the key nor the value may exist in memory
    // alone.
    void anotherProcessReadsWhatOneWrote()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The probe must work in the same folder as this process, or the last read below would
        // find nothing.
        env.insert(QStringLiteral("LOCALAPPDATA"), base());
        auto run = [&](const QStringList &args) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(SECRET_PROBE), args);
            // The text "timeout" equals none of the expected outputs, so a probe that hangs or
            // does not start fails the comparison.
            if (!p.waitForFinished(30000))
                return QStringLiteral("timeout");
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        QCOMPARE(run({QStringLiteral("write"), QStringLiteral("mail"), QStringLiteral("süreç-arası"), QStringLiteral("x@y.z")}),
                 QStringLiteral("ok"));
        QCOMPARE(run({QStringLiteral("read"), QStringLiteral("mail"), QStringLiteral("x@y.z")}), QStringLiteral("süreç-arası"));
        // And this process, with its own sealer instance, reads it too.
        QCOMPARE(call(kMail, QStringLiteral("read"), QVariantMap{{QStringLiteral("email"), QStringLiteral("x@y.z")}}).value.toString(),
                 QStringLiteral("süreç-arası"));
    }
};

// A core application is enough here: the tests use processes and coroutines but no windows, so
// they run without a display.
QTEST_GUILESS_MAIN(TestSecretChannels)
#include "tst_secret_channels.moc"
