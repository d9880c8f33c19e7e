/*
 * Covers the password requirement setting, the generated keys, the store that holds such a key,
 * and opening a notebook with it. The opening tests set up one combination of notebook file and
 * stored key, call openWithoutPassword on a locked vault and check which outcome it reports:
 * created, opened or recovery. Damaged content and failed writes are expected as exceptions
 * instead. Settings, key and notebook all live under the home that init opens, so each test builds
 * its own starting state.
 */
#include "notes_secret_home.h"

#include "app/core/files.h"
#include "app/features/notes/notes_security_settings.h"

#include <QTemporaryDir>

using namespace korva::notes;
using namespace notes_test;

namespace {

const QString kOldPassword = QStringLiteral("eski ana parola 2023");

} // namespace

// QObject has to stay the first base class, as moc requires. keyFile() names the file behind the
// stored key, which lets the tests check the disk as well as the store's answers.
class TestNotesSecurity : public QObject, notes_test::SecretHome {
    Q_OBJECT

    QString keyFile() const { return dataDir() + QStringLiteral("/notes-unlock.bin"); }

private slots:
    // Each test gets its own data folder and the real host secret store answering on it.
    void init() { openHome(); }

    void cleanup() { closeHome(); }

    void settingsFile_data()
    {
        // Only the JSON literal false switches the password off; a missing, mistyped or unreadable
        // value falls back to true, the stricter choice. formatError marks content that is not a
        // JSON object at all. So {"requirePassword":0} gives true without an error, while [false]
        // gives true with one.
        QTest::addColumn<QByteArray>("content"); // "<none>": no file at all
        QTest::addColumn<bool>("requirePassword");
        QTest::addColumn<bool>("formatError");
        QTest::newRow("no file") << QByteArray("<none>") << true << false;
        QTest::newRow("false") << QByteArray(R"({"requirePassword":false})") << false << false;
        QTest::newRow("false with blanks") << QByteArray("{ \"requirePassword\" : false }\n") << false << false;
        QTest::newRow("true") << QByteArray(R"({"requirePassword":true})") << true << false;
        QTest::newRow("text no") << QByteArray(R"({"requirePassword":"no"})") << true << false;
        QTest::newRow("zero") << QByteArray(R"({"requirePassword":0})") << true << false;
        QTest::newRow("null") << QByteArray(R"({"requirePassword":null})") << true << false;
        QTest::newRow("empty object") << QByteArray("{}") << true << false;
        QTest::newRow("array") << QByteArray("[false]") << true << true;
        QTest::newRow("broken") << QByteArray(R"({"requirePassword":fal)") << true << true;
        QTest::newRow("empty file") << QByteArray() << true << true;
    }

    void settingsFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, requirePassword);
        QFETCH(bool, formatError);
        if (content != "<none>") {
            writeFile(KorvaNotesSecuritySettings::fileIn(dataDir()), content);
            // When decode throws, the comparison inside the try is skipped, so the flag records
            // which way it went. Comparing it with formatError catches a missing exception as well
            // as an unexpected one.
            bool threw = false;
            try {
                QCOMPARE(KorvaNotesSecuritySettings::decode(content).requirePassword, requirePassword);
            } catch (const NotesSettingsFormatError &error) {
                QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Invalid KorvaNot settings."));
                threw = true;
            }
            QCOMPARE(threw, formatError);
        }
        // load hides the format error that decode throws and returns the default, so it is checked
        // for every row, including the one without a file.
        QCOMPARE(KorvaNotesSecuritySettings::load(dataDir()).requirePassword, requirePassword);
    }

    void settingsAreWrittenCompactAndInPlace()
    {
        QCOMPARE(KorvaNotesSecuritySettings{false}.encode(), QByteArray(R"({"requirePassword":false})"));
        QCOMPARE(KorvaNotesSecuritySettings{true}.encode(), QByteArray(R"({"requirePassword":true})"));
        KorvaNotesSecuritySettings{false}.save(dataDir());
        QCOMPARE(readFile(dataDir() + QStringLiteral("/notes_security_settings.json")),
                 QByteArray(R"({"requirePassword":false})"));
        QVERIFY(!KorvaNotesSecuritySettings::load(dataDir()).requirePassword);
        KorvaNotesSecuritySettings{true}.save(dataDir());
        QVERIFY(KorvaNotesSecuritySettings::load(dataDir()).requirePassword);
        // The settings file must be the only file left after two saves; a leftover temporary file
        // would show up here.
        QCOMPARE(QDir(dataDir()).entryList(QDir::Files), QStringList{"notes_security_settings.json"});
    }

    void automaticPasswordsAre43Base64urlCharacters()
    {
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString key = newAutomaticPassword();
            QCOMPARE(key.size(), 43);
            // isLetterOrNumber also accepts letters such as "ş", so the limit of 128 is needed to
            // narrow it to ASCII.
            for (QChar c : key)
                QVERIFY((c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') || c == QLatin1Char('_'));
            // 43 characters carry 258 bits, enough for the 256 bits of a 32-byte key.
            QCOMPARE(korva::crypto::base64UrlDecode(key.toLatin1())->size(), 32);
            seen.insert(key);
        }
        // A repeated key would be merged by the set and make it smaller than 200.
        QCOMPARE(seen.size(), 200);
    }

    void unlockKeyStoreRoundTrip()
    {
        QCOMPARE(storedKey(), std::nullopt);
        wait(store().remove()); // nothing stored: no error
        const QString key = newAutomaticPassword();
        wait(store().write(key));
        QCOMPARE(storedKey(), std::optional<QString>(key));
        QVERIFY(QFileInfo::exists(keyFile()));
        QVERIFY(!readFile(keyFile()).contains(key.toLatin1())); // sealed, not in the clear
        // A second write replaces the first key, so the store holds one key at a time.
        const QString other = newAutomaticPassword();
        wait(store().write(other));
        QCOMPARE(storedKey(), std::optional<QString>(other));
        wait(store().remove());
        QCOMPARE(storedKey(), std::nullopt);
        QVERIFY(!QFileInfo::exists(keyFile()));

        // The host's refusal arrives unchanged.
        try {
            // The store was emptied just before, so the missing file at the end shows that the
            // refused write left nothing behind.
            wait(store().write(QString()));
            QFAIL("an empty key was accepted");
        } catch (const korva::bridge::PlatformException &error) {
            QCOMPARE(error.code, QStringLiteral("invalid_secret"));
            QCOMPARE(error.message, QStringLiteral("KorvaNot kilidi için anahtar oluşturulamadı."));
        }
        QVERIFY(!QFileInfo::exists(keyFile()));
    }

    void noFileAndNoKeyStoresAKeyThenCreatesTheNotebook()
    {
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        // Neither a file nor a key exists here, so both have to come from this one call, and the
        // stored key must be the one that opens the new file.
        const auto result = wait(openWithoutPassword(vault, store()));
        QCOMPARE(result.outcome, AutomaticOpenResult::Outcome::created);
        QVERIFY(vault->isUnlocked());
        QVERIFY(vault->exists());
        const auto key = storedKey();
        QVERIFY(key && key->size() == 43);
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(*key)), std::nullopt);

        // The key goes to the store before the file: a notebook whose write fails leaves the key.
        cleanup();
        // Calling cleanup and init by hand gives the second half a new home. Qt Test still calls
        // cleanup once at the end, so openHome and closeHome stay paired.
        init();
        // A directory occupies the name of the temporary file, so the notebook write cannot open
        // it and throws FileError.
        QVERIFY(QDir().mkpath(folder() + QStringLiteral("/notes.vault.tmp")));
        auto failing = std::make_shared<EncryptedNotesVault>(folder());
        QVERIFY_THROWS_EXCEPTION(korva::files::FileError, wait(openWithoutPassword(failing, store())));
        // A key without a notebook is a state the next start can use, as
        // aStoredKeyWithoutAFileCreatesTheNotebookWithIt shows. In the reverse order, a failed key
        // write would leave a notebook that no stored key opens.
        QVERIFY(storedKey().has_value());
        QVERIFY(!failing->exists());
        QVERIFY(!failing->isUnlocked());
    }

    void aStoredKeyWithoutAFileCreatesTheNotebookWithIt()
    {
        const QString key = newAutomaticPassword();
        wait(store().write(key));
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        QCOMPARE(wait(openWithoutPassword(vault, store())).outcome, AutomaticOpenResult::Outcome::created);
        // The key found in the store is used as it is; a new one must not replace it.
        QCOMPARE(storedKey(), std::optional<QString>(key));
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(key)), std::nullopt);
    }

    void theStoredKeyOpensItsNotebook()
    {
        const QString key = newAutomaticPassword();
        wait(store().write(key));
        {
            // The block ends the writer before the vault under test is made, so the page counted
            // below was read from the file.
            EncryptedNotesVault writer(folder());
            wait(writer.create(key));
            wait(writer.createPage(std::nullopt, QStringLiteral("Otomatik")));
        }
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        const auto result = wait(openWithoutPassword(vault, store()));
        QCOMPARE(result.outcome, AutomaticOpenResult::Outcome::opened);
        QVERIFY(result.message.isEmpty());
        QCOMPARE(vault->notes().size(), 1);
    }

    void recoveryWhenTheKeyIsMissingOrWrong_data()
    {
        // Both rows end in recovery, but the message tells the user whether the key is missing or
        // belongs to another notebook.
        QTest::addColumn<bool>("storeAKey");
        QTest::addColumn<QString>("message");
        QTest::newRow("store empty") << false << kAutomaticKeyMissingMessage;
        QTest::newRow("another key") << true << kAutomaticKeyMismatchMessage;
    }

    void recoveryWhenTheKeyIsMissingOrWrong()
    {
        QFETCH(bool, storeAKey);
        QFETCH(QString, message);
        {
            EncryptedNotesVault writer(folder());
            // Created under a typed password, so neither an empty store nor the generated key can
            // open it.
            wait(writer.create(kOldPassword));
        }
        const QString otherKey = newAutomaticPassword();
        if (storeAKey)
            wait(store().write(otherKey));
        const QByteArray file = readFile(folder() + QStringLiteral("/notes.vault"));

        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        const auto result = wait(openWithoutPassword(vault, store()));
        QCOMPARE(result.outcome, AutomaticOpenResult::Outcome::recovery);
        QCOMPARE(result.message, message);
        QVERIFY(!vault->isUnlocked());
        // Nothing is written: the file, and what the store holds, stay as they were.
        QCOMPARE(readFile(folder() + QStringLiteral("/notes.vault")), file);
        // A new key written here would destroy the stored one, which may still be the right key
        // for another copy of the notebook.
        QCOMPARE(storedKey(), storeAKey ? std::optional<QString>(otherKey) : std::nullopt);
        QCOMPARE(QFileInfo::exists(keyFile()), storeAKey);
    }

    void aDamagedFileIsReportedNotRecovered()
    {
        // With a key in the store, a missing key cannot be the cause, so the error has to come
        // from the content: JSON cut off before its closing brace. Recovery is kept for key
        // problems; damage arrives as an exception.
        wait(store().write(newAutomaticPassword()));
        writeFile(folder() + QStringLiteral("/notes.vault"), QByteArray("{\"formatVersion\":1"));
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        try {
            wait(openWithoutPassword(vault, store()));
            QFAIL("a damaged file opened");
        } catch (const NotesVaultException &error) {
            QCOMPARE(error.message(), vault_messages::unreadable);
        }
    }
};

QTEST_GUILESS_MAIN(TestNotesSecurity)
#include "tst_notes_security.moc"
