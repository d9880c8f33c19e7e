/*
 * Tests the encrypted notes vault through its public calls, against real files in a temporary
 * folder. A test typically creates or unlocks a vault, runs page operations through wait or
 * outcomeOf, and then checks both the memory and the file, the latter by unlocking a second vault
 * on the same folder or by decrypting the envelope directly. Fixtures and a separate Python
 * implementation check the format from outside. WatchedWriter takes the place of the vault's file
 * writer where the order, overlap or content of single writes matters, and it must outlive the
 * vault that uses it.
 */
#include "notes_test_support.h"

#include "app/core/files.h"
#include "app/core/json.h"
#include "tests/app/core/sealed_envelope_fixture.h"

#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>

#include <atomic>

using namespace korva::notes;
using namespace notes_test;
using korva::json::Json;
namespace msg = vault_messages;
namespace crypto = korva::crypto;

namespace {

// Sixteen characters, so it passes the minimum of twelve that create and changePassword enforce.
const QString kPassword = QStringLiteral("on iki karakter+");

// A page with a chosen id and a fixed date in November 2023, in microseconds. The body is
// Markdown, so the page gets one heading block with the title as its text.
KorvaNote pageWith(const QString &id, const QString &title, std::optional<QString> parent = std::nullopt)
{
    KorvaNoteInit init;
    init.id = id;
    init.title = title;
    init.createdAt = 1700000000000000;
    init.updatedAt = 1700000000000000;
    init.parentId = std::move(parent);
    init.body = QStringLiteral("# ") + title;
    return KorvaNote(std::move(init));
}

// Keeps the order of the list, so comparing the result also checks how the vault sorts.
QStringList idsOf(const QList<KorvaNote> &notes)
{
    QStringList ids;
    for (const KorvaNote &n : notes)
        ids << n.id();
    return ids;
}

QStringList titlesOf(const QList<KorvaNote> &notes)
{
    QStringList titles;
    for (const KorvaNote &n : notes)
        titles << n.title();
    return titles;
}

// An envelope around any plaintext, sealed under the password the way the file format says.
QByteArray sealedEnvelope(const QString &password, const QByteArray &plaintext, Json overrides = Json::object())
{
    return korva::test::sealedEnvelopeText(plaintext, password, overrides);
}

// A minimal notebook that is valid in itself. Rows that damage the envelope use it, so that the
// envelope is the only thing wrong.
QByteArray samplePlaintext()
{
    return QByteArrayLiteral(R"({"schemaVersion":2,"notes":[{"id":"a","title":"t","body":"x","createdAt":)"
                             R"("2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}]})");
}

// Writes go through this when a test must watch them: it counts writes running at once and can
// hold a write until the test lets it go.
struct WatchedWriter {
    std::atomic<int> active{0};
    // The highest value active has reached; 1 means that no two writes overlapped.
    std::atomic<int> maxActive{0};
    std::atomic<int> started{0};
    // Stays set after the gate is released, so each later write needs a permit of its own.
    std::atomic<bool> hold{false};
    QSemaphore gate;
    // Guards written, because the vault runs the writer on another thread than the test's.
    QMutex mutex;
    // The bytes of each write in order, added only after the file itself has been written.
    QList<QByteArray> written;

    // The returned function captures this object by pointer. Tests therefore declare the
    // WatchedWriter before the vault, so that it is destroyed after it.
    EncryptedNotesVault::FileWriter writer()
    {
        return [this](const QString &path, const QByteArray &bytes) {
            const int now = ++active;
            int seen = maxActive.load();
            // Raises maxActive to now unless it is already that high. A failed exchange loads the
            // current value into seen, so the loop then compares again: with now 2 and seen 1 it
            // stores 2, but if another write has meanwhile stored 3 it stops.
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            // Counted before the gate, so a test can wait until a write has arrived here and is
            // being held.
            ++started;
            if (hold)
                gate.tryAcquire(1, 10000);
            korva::files::writeAtomic(path, bytes);
            {
                QMutexLocker lock(&mutex);
                written.append(bytes);
            }
            --active;
        };
    }
};

// The page titles inside a written envelope, decrypted with the password.
QStringList titlesInEnvelope(const QByteArray &envelopeBytes, const QString &password)
{
    // Decrypts without the vault, so a fault shared by the vault's own reading and writing does
    // not hide. If the envelope does not open, a marker text comes back and the caller's
    // comparison fails with a clear message.
    const auto plain = korva::test::openEnvelope(envelopeBytes, password);
    if (!plain)
        return {QStringLiteral("<does not open>")};
    QStringList titles;
    const Json document = *korva::json::parse(*plain);
    for (const Json &page : document["notes"])
        titles << QString::fromStdString(page["title"].get<std::string>());
    return titles;
}

} // namespace

// Each test function and each data row gets an empty folder of its own from init, while _home
// lasts for the whole run.
class TestEncryptedNotesVault : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Optional so that it can be replaced between tests: emplace makes a new folder and reset
    // deletes the old one with everything in it.
    std::optional<QTemporaryDir> _dir;

    // The path only. Nothing creates this folder in advance, so the vault has to make it when it
    // first writes.
    QString folder() const { return _dir->filePath(QStringLiteral("KorvaNot")); }
    QString vaultFile() const { return folder() + QStringLiteral("/notes.vault"); }

private slots:
    // Points the application's data location at a temporary folder before any test runs, so that
    // nothing reaches the user's real data.
    void initTestCase() { qputenv("LOCALAPPDATA", _home.path().toLocal8Bit()); }
    void init() { _dir.emplace(); }
    void cleanup() { _dir.reset(); }

    void opensAFileWrittenByAnIndependentImplementation()
    {
        // Works on a copy, so the fixture in the source tree cannot change.
        writeFile(vaultFile(), readFile(kFixtureDir + QStringLiteral("/independent_notes.vault")));
        const QByteArray before = readFile(vaultFile());
        EncryptedNotesVault vault(folder());
        QCOMPARE(vault.file(), vaultFile());
        QVERIFY(vault.exists());
        QVERIFY(!vault.isUnlocked());
        QCOMPARE(outcomeOf(vault.unlock(kFixturePassword)), std::nullopt);
        QVERIFY(vault.isUnlocked());
        const auto notes = vault.notes();
        // The order is newest first, not the order of parents and children: here the child page
        // comes before its parent.
        QCOMPARE(titlesOf(notes), (QStringList{"Alt sayfa", "Haftalık plan", "Eski"}));
        const KorvaNote &plan = notes[1];
        QCOMPARE(plan.icon(), QStringLiteral("📅"));
        QVERIFY(plan.favorite());
        QCOMPARE(plan.blocks().size(), 3);
        QCOMPARE(plan.blocks()[1].type, NoteBlockType::todo);
        QVERIFY(plan.blocks()[1].checked);
        QCOMPARE(plan.blocks()[1].text, QStringLiteral("Çarşı"));
        // The microseconds must survive the way from the file's text to the stored number and
        // back.
        QCOMPARE(korva::isotime::format(plan.createdAt()), QStringLiteral("2024-01-02T03:04:05.006007Z"));
        QCOMPARE(notes[0].parentId(), std::optional<QString>(plan.id()));
        // A line break inside a block is kept as text and does not split the block in two.
        QCOMPARE(notes[0].blocks()[0].text, QStringLiteral("for i in x:\n    print(i)"));
        QVERIFY(notes[2].blocks().isEmpty());
        // Opening alone must not rewrite the file, not even in an equivalent form.
        QCOMPARE(readFile(vaultFile()), before);
    }

    void writesAFileTheIndependentImplementationOpens()
    {
        if (!independentImplementationAvailable())
            QSKIP("Debian's python3-argon2 and python3-cryptography are not installed");
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kFixturePassword)), std::nullopt);
        KorvaNote first = wait(vault.createPage(std::nullopt, QStringLiteral("Kök")));
        KorvaNote child = wait(vault.createPage(first.id(), QStringLiteral("  Çocuk 🌱  ")));
        QCOMPARE(child.id().size(), 22);
        // The spaces around the given title are gone: createPage trims it.
        QCOMPARE(child.title(), QStringLiteral("Çocuk 🌱"));
        // The three lines become a heading, a checked to-do and a paragraph. The heading's first
        // word is what the next check looks for in the raw file.
        child = wait(vault.savePage(child.copyWith(
            {.blocks = blocksFromText(QStringLiteral("# Gizli başlık\n[x] bitti\nmetin")), .favorite = true})));

        const QByteArray file = readFile(vaultFile());
        // No plaintext may show in the file, and the JSON must be written on a single line.
        QVERIFY(!file.contains("Gizli"));
        QVERIFY(!file.contains("\n"));
        // (Not a raw string: moc miscounts braces inside those.)
        QVERIFY(file.startsWith("{\"formatVersion\":1,\"kdf\":\"argon2id\",\"memoryKiB\":19456,\"iterations\":2,"
                                "\"parallelism\":1,\"cipher\":\"aes-256-gcm\",\"salt\":\""));
        // The temporary file of the write must be gone once the save is done.
        QVERIFY(!QFileInfo::exists(vaultFile() + QStringLiteral(".tmp")));

        // Byte for byte what the model writes, newest first.
        Json expected = {{"schemaVersion", 2}, {"notes", Json::array()}};
        // Built from the pages in memory, in the order notes() gives them. The text is compared
        // whole, so member order and spacing count as well.
        for (const KorvaNote &note : vault.notes())
            expected["notes"].push_back(note.toJson());
        QCOMPARE(independentOpen(kFixturePassword, vaultFile()), korva::json::dump(expected));
        QCOMPARE(titlesOf(vault.notes()), (QStringList{"Çocuk 🌱", "Kök"}));
    }

    void schemaOneIsReadAndTheNextSaveWritesSchemaTwo()
    {
        writeFile(vaultFile(), readFile(kFixtureDir + QStringLiteral("/independent_notes_v1.vault")));
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.unlock(kFixturePassword)), std::nullopt);
        // The fallback page keeps the test from reading past the end if the list is empty; the
        // title check then fails instead.
        const KorvaNote page = vault.notes().value(0, pageWith({}, {}));
        QCOMPARE(page.title(), QStringLiteral("Sürüm bir"));
        QList<NoteBlockType> types;
        for (const NoteBlock &b : page.blocks())
            types << b.type;
        QCOMPARE(types, (QList<NoteBlockType>{NoteBlockType::heading1, NoteBlockType::bullet, NoteBlockType::quote,
                                              NoteBlockType::divider}));
        // Saving the page unchanged is enough to bring the whole file to the new schema.
        wait(vault.savePage(page));
        EncryptedNotesVault again(folder());
        QCOMPARE(outcomeOf(again.unlock(kFixturePassword)), std::nullopt);
        QCOMPARE(again.notes().value(0, pageWith({}, {})).blocks(), page.blocks());
        // The vault has already read its own file back above. This extra look at the stored form
        // runs only where the Python packages are installed.
        if (independentImplementationAvailable()) {
            const Json plain = *korva::json::parse(independentOpen(kFixturePassword, vaultFile()));
            QVERIFY(plain["schemaVersion"] == Json(2));
            QCOMPARE(plain["notes"][0]["blocks"].size(), std::size_t(4));
        }
    }

    void wrongPasswordLeavesTheVaultLocked()
    {
        EncryptedNotesVault writer(folder());
        QCOMPARE(outcomeOf(writer.create(kPassword)), std::nullopt);
        wait(writer.createPage());
        EncryptedNotesVault vault(folder());
        // One added character is enough. The failure must leave neither an unlocked state nor
        // pages behind.
        QCOMPARE(outcomeOf(vault.unlock(kPassword + QStringLiteral("x"))), QStringLiteral("wrong"));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.notes().isEmpty());
        // And an unlocked vault keeps its state when a second unlock fails.
        QCOMPARE(outcomeOf(writer.unlock(QStringLiteral("yanlış yanlış yanlış"))), QStringLiteral("wrong"));
        QVERIFY(writer.isUnlocked());
        QCOMPARE(writer.notes().size(), 1);
    }

    void unreadableFilesGiveTheirMessageAndStayUntouched_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        const QByteArray good = sealedEnvelope(kPassword, samplePlaintext());
        const Json goodJson = *korva::json::parse(good);
        // A valid envelope with single members replaced, so each row tests one departure from the
        // format.
        auto with = [&](Json overrides) { return sealedEnvelope(kPassword, samplePlaintext(), std::move(overrides)); };
        // Valid Base64 that decodes to exactly size bytes, so such rows fail for their length or
        // content and not for their encoding.
        auto b64 = [](int size) { return crypto::base64Encode(QByteArray(size, 'a')).toStdString(); };
        // A marker for the envelope helper: a member given this value is left out of the envelope,
        // as in the rows for missing members.
        const Json drop = Json(nlohmann::json::value_t::discarded);

        QTest::newRow("not JSON") << QByteArray("notes") << msg::unreadable;
        QTest::newRow("empty file") << QByteArray() << msg::unreadable;
        QTest::newRow("truncated") << good.left(good.size() / 2) << msg::unreadable;
        // The byte 0xFF cannot occur in UTF-8, so the text is refused before its JSON matters.
        QTest::newRow("bad UTF-8") << QByteArray("{\"kdf\":\"\xff\"}") << msg::unreadable;
        QTest::newRow("array") << QByteArray("[1,2]") << msg::unreadable;
        QTest::newRow("format version 2") << with({{"formatVersion", 2}}) << msg::unsupported;
        QTest::newRow("format version text") << with({{"formatVersion", "1"}}) << msg::unsupported;
        QTest::newRow("kdf argon2i") << with({{"kdf", "argon2i"}}) << msg::unsupported;
        // The derivation parameters must match exactly. Higher memory or more iterations than the
        // format names are refused just as a missing value is.
        QTest::newRow("memory 65536") << with({{"memoryKiB", 65536}}) << msg::unsupported;
        QTest::newRow("iterations 3") << with({{"iterations", 3}}) << msg::unsupported;
        QTest::newRow("no parallelism") << with({{"parallelism", drop}}) << msg::unsupported;
        QTest::newRow("other cipher") << with({{"cipher", "chacha20-poly1305"}}) << msg::unsupported;
        // From here the algorithm and its parameters are right and only the binary members are
        // bad, which gives invalidFormat instead of unsupported.
        QTest::newRow("salt 15 bytes") << with({{"salt", b64(15)}}) << msg::invalidFormat;
        QTest::newRow("salt missing") << with({{"salt", drop}}) << msg::invalidFormat;
        QTest::newRow("salt number") << with({{"salt", 16}}) << msg::invalidFormat;
        QTest::newRow("salt not Base64") << with({{"salt", "****************++++++=="}}) << msg::invalidFormat;
        QTest::newRow("salt Base64url") << with({{"salt", "_-__________________-w=="}}) << msg::invalidFormat;
        QTest::newRow("ciphertext not Base64") << with({{"ciphertext", "a b"}}) << msg::invalidFormat;
        QTest::newRow("nonce missing") << with({{"nonce", drop}}) << msg::invalidFormat;
        QTest::newRow("nonce 16 bytes") << with({{"nonce", b64(16)}}) << msg::invalidFormat;
        QTest::newRow("mac 15 bytes") << with({{"mac", b64(15)}}) << msg::invalidFormat;
        QTest::newRow("mac null") << with({{"mac", nullptr}}) << msg::invalidFormat;
        // The length is right, so the format check passes and only the authentication fails.
        // AES-GCM cannot tell altered data from a wrong key, hence the answer for a wrong
        // password.
        QTest::newRow("altered mac") << with({{"mac", b64(16)}}) << QStringLiteral("wrong");
        Json flipped = goodJson;
        QByteArray ciphertext = *crypto::base64Decode(QByteArray::fromStdString(flipped["ciphertext"]));
        // Flips the lowest bit of the fourth byte. The length and the encoding stay valid, so only
        // the authentication tag can notice the change.
        ciphertext[3] = char(ciphertext[3] ^ 1);
        flipped["ciphertext"] = crypto::base64Encode(ciphertext).toStdString();
        QTest::newRow("altered ciphertext") << korva::json::dump(flipped) << QStringLiteral("wrong");

        // These envelopes are intact and open with the password, so what is wrong shows only after
        // decryption.
        auto sealed = [&](const QByteArray &plaintext) { return sealedEnvelope(kPassword, plaintext); };
        QTest::newRow("plaintext not UTF-8")
            << sealed("{\"schemaVersion\":2,\"notes\":[\"\xc3\x28\"]}") << msg::unreadable;
        QTest::newRow("plaintext not JSON") << sealed("schemaVersion") << msg::unreadable;
        // Text that does not parse is unreadable, while valid JSON of the wrong shape is corrupt
        // or of an unknown schema, depending on the member.
        QTest::newRow("plaintext array") << sealed("[]") << msg::corrupt;
        QTest::newRow("schema 3") << sealed(R"({"schemaVersion":3,"notes":[]})") << msg::unknownSchema;
        QTest::newRow("schema text") << sealed(R"({"schemaVersion":"2","notes":[]})") << msg::unknownSchema;
        QTest::newRow("schema missing") << sealed(R"({"notes":[]})") << msg::unknownSchema;
        QTest::newRow("notes object") << sealed(R"({"schemaVersion":2,"notes":{}})") << msg::unknownSchema;
        QTest::newRow("page not object") << sealed(R"({"schemaVersion":2,"notes":[1]})") << msg::corrupt;
        QTest::newRow("title number")
            << sealed(R"({"schemaVersion":1,"notes":[{"id":"a","title":7,"createdAt":"2024-01-01T00:00:00Z",)"
                      R"("updatedAt":"2024-01-01T00:00:00Z"}]})")
            << msg::corrupt;
        // A date that is a text but does not parse counts as unreadable, unlike the title of the
        // wrong type above, which counts as corrupt.
        QTest::newRow("bad date") << sealed(
                                         R"({"schemaVersion":2,"notes":[{"id":"a","title":"t","createdAt":"yesterday",)"
                                         R"("updatedAt":"2024-01-01T00:00:00Z"}]})")
                                  << msg::unreadable;
    }

    void unreadableFilesGiveTheirMessageAndStayUntouched()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        writeFile(vaultFile(), content);
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::optional<QString>(expected));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.notes().isEmpty());
        // A file that cannot be opened may still be of use to the user, so the failed unlock must
        // leave its bytes as they were and put no other file beside it.
        QCOMPARE(readFile(vaultFile()), content);
        QCOMPARE(QDir(folder()).entryList(QDir::Files), QStringList{"notes.vault"});
    }

    void missingFile()
    {
        EncryptedNotesVault vault(folder());
        QVERIFY(!vault.exists());
        QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::optional<QString>(msg::notCreated));
        // A failed unlock must not leave an empty folder behind either.
        QVERIFY(!QFileInfo::exists(folder()));
    }

    void passwordRule_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QString emoji12;
        // This emoji takes two UTF-16 code units and four UTF-8 bytes, so twelve of them are 24
        // units and 48 bytes.
        for (int i = 0; i < 12; ++i)
            emoji12 += QStringLiteral("🔑");
        QTest::newRow("eleven characters") << QStringLiteral("12345678901") << false;
        QTest::newRow("twelve characters") << QStringLiteral("123456789012") << true;
        QTest::newRow("twelve emoji, 48 bytes") << emoji12 << true;
        // Cutting at 22 units leaves eleven whole emoji. The minimum counts characters: by code
        // units, 22 would have passed.
        QTest::newRow("eleven emoji, 22 code units") << emoji12.left(22) << false;
        // The upper limit counts UTF-8 bytes, not characters. The letter U+015F in the last rows
        // takes two, so 512 of them are exactly 1024 bytes and 513 are 1026.
        QTest::newRow("1024 bytes") << QString(1024, QLatin1Char('a')) << true;
        QTest::newRow("1025 bytes") << QString(1025, QLatin1Char('a')) << false;
        QTest::newRow("512 two-byte letters") << QString(512, QChar(0x015F)) << true;
        QTest::newRow("513 two-byte letters") << QString(513, QChar(0x015F)) << false;
    }

    void passwordRule()
    {
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        bool passed = true;
        // Only the vault's own exception counts as a refusal; another type would leave the
        // function and fail the test.
        try {
            EncryptedNotesVault::validatePassword(password);
        } catch (const NotesVaultException &error) {
            QCOMPARE(error.message(), msg::passwordRule);
            passed = false;
        }
        QCOMPARE(passed, accepted);
    }

    void createRefusesABadPasswordAndAnExistingFile()
    {
        EncryptedNotesVault vault(folder());
        // Eleven characters but twelve bytes in UTF-8, so it would be accepted if the minimum
        // counted bytes.
        QCOMPARE(outcomeOf(vault.create(QStringLiteral("kısa parola"))), std::optional<QString>(msg::passwordRule));
        QVERIFY(!vault.exists());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        QVERIFY(vault.isUnlocked());
        QVERIFY(vault.notes().isEmpty());
        const QByteArray first = readFile(vaultFile());
        // The existing file is refused even for the same password and an open vault, and it must
        // stay byte for byte the same.
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::optional<QString>(msg::alreadyCreated));
        QCOMPARE(readFile(vaultFile()), first);

        // Two creates issued together: the second must not replace the file the first wrote.
        QTemporaryDir other;
        EncryptedNotesVault racing(other.filePath(QStringLiteral("KorvaNot")));
        // Both calls are made before either is waited for, so the second starts when the first may
        // not have written its file yet.
        auto a = racing.create(kPassword);
        auto b = racing.create(QStringLiteral("başka bir parola 123"));
        QCOMPARE(outcomeOf(std::move(a)), std::nullopt);
        QCOMPARE(outcomeOf(std::move(b)), std::optional<QString>(msg::alreadyCreated));
        EncryptedNotesVault reader(other.filePath(QStringLiteral("KorvaNot")));
        // That the first password opens the file shows that the first create's content is what
        // stayed on disk.
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), std::nullopt);
    }

    void pageOperationsNeedAnOpenVault()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        vault.lock();
        QVERIFY(!vault.isUnlocked());
        const QByteArray file = readFile(vaultFile());
        // Every changing call must fail with this message. The password change is refused for the
        // lock although its current password is right.
        auto locked = std::optional<QString>(msg::locked);
        QCOMPARE(outcomeOf(vault.savePage(pageWith("a", "t"))), locked);
        QCOMPARE(outcomeOf(vault.createPage()), locked);
        QCOMPARE(outcomeOf(vault.deletePage(QStringLiteral("a"))), locked);
        QCOMPARE(outcomeOf(vault.changePassword(kPassword, kPassword + QStringLiteral("2"))), locked);
        QCOMPARE(readFile(vaultFile()), file);
    }

    void savePageStoresACopyNewestFirst()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        const KorvaNote a = wait(vault.createPage(std::nullopt, QStringLiteral("A")));
        // Pages are sorted by their time of change. The pause makes sure that the clock has moved
        // on between two saves, so that the order is certain.
        QTest::qWait(1);
        const KorvaNote b = wait(vault.createPage(std::nullopt, QStringLiteral("B")));
        QCOMPARE(titlesOf(vault.notes()), (QStringList{"B", "A"}));
        // A new page is not empty: it starts with one paragraph block.
        QCOMPARE(a.blocks().size(), 1);
        QCOMPARE(a.blocks()[0].type, NoteBlockType::paragraph);
        QVERIFY(a.updatedAt() >= a.createdAt());

        QTest::qWait(1);
        // The caller's page is not changed. The trimmed title and the new time of change are in
        // the returned page, while the creation time stays.
        const KorvaNote saved = wait(vault.savePage(a.copyWith({.title = QStringLiteral("\t A2 \n")})));
        QCOMPARE(saved.title(), QStringLiteral("A2"));
        QVERIFY(saved.updatedAt() > b.updatedAt());
        QCOMPARE(saved.createdAt(), a.createdAt());
        QCOMPARE(titlesOf(vault.notes()), (QStringList{"A2", "B"}));

        // A page the vault has not seen is added.
        const KorvaNote added = wait(vault.savePage(pageWith(QStringLiteral("ext"), QStringLiteral("Dış"))));
        // The page came with a date in 2023 and is still first, because savePage sets the time of
        // change itself.
        QCOMPARE(idsOf(vault.notes()).first(), QStringLiteral("ext"));
        QCOMPARE(vault.notes().size(), 3);
        QCOMPARE(added.blocks()[0].type, NoteBlockType::heading1);

        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), std::nullopt);
        // What was written must read back as exactly what the first vault holds, order included.
        QCOMPARE(reader.notes(), vault.notes());
    }

    void aSaveRightAfterTheUnlockWritesEveryPage()
    {
        // The unlock leaves the pages' JSON to a worker; a save that comes at once waits for it and
        // must neither lose nor garble a page.
        Json pages = Json::array();
        // Many pages with a long text each give the worker enough to do that the save below can
        // arrive while it is still busy.
        for (int i = 0; i < 400; ++i)
            pages.push_back(
                {{"id", "p" + std::to_string(i)},
                 {"title", "Sayfa " + std::to_string(i)},
                 {"blocks", Json::array({{{"id", "b"}, {"t", "p"}, {"x", "çalışma " + std::string(200, 'x')}}})},
                 {"createdAt", "2024-01-01T00:00:00Z"},
                 {"updatedAt", "2024-01-01T00:00:00Z"}});
        const QByteArray plaintext =
            QByteArray::fromStdString(Json({{"schemaVersion", 2}, {"notes", std::move(pages)}}).dump());
        writeFile(vaultFile(), sealedEnvelope(kPassword, plaintext));
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::nullopt);
        const QList<KorvaNote> before = vault.notes();
        // The id p7 is already in the notebook, so this replaces a page: the count stays at 400
        // and the page moves to the front.
        wait(vault.savePage(pageWith(QStringLiteral("p7"), QStringLiteral("Yeni başlık"))));

        QStringList titles = titlesInEnvelope(readFile(vaultFile()), kPassword);
        QCOMPARE(titles.size(), 400);
        QCOMPARE(titles.first(), QStringLiteral("Yeni başlık"));
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), std::nullopt);
        QCOMPARE(reader.notes(), vault.notes());
        // The other 399 pages must come back exactly as the unlock first gave them.
        for (const KorvaNote &page : before)
            if (page.id() != QStringLiteral("p7"))
                QVERIFY(reader.notes().contains(page));
    }

    void savesInARowEachWriteTheirOwnNotebook()
    {
        // Saves reuse their buffers: a notebook that shrinks and grows, a writer that keeps what it
        // was given and a lock in between must still give files that each hold their own pages.
        WatchedWriter watch;
        EncryptedNotesVault vault(folder(), watch.writer());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        const KorvaNote page = wait(vault.createPage(std::nullopt, QStringLiteral("Sayfa")));
        // The letter takes two bytes in UTF-8, so the titles run from about 600 KB down to a few
        // bytes, up to 1.2 MB and down again.
        QList<qsizetype> sizes{300000, 20, 600000, 0};
        QStringList expected;
        for (qsizetype size : sizes) {
            // The suffix keeps the titles distinct and the last one, with size 0, from being
            // empty.
            const QString title = QString(size, QChar(u'ş')) + QStringLiteral("boy %1").arg(size);
            wait(vault.savePage(page.copyWith({.title = title})));
            expected << title;
            if (size == 20) { // a lock drops the buffers; the next unlock's saves make new ones
                vault.lock();
                QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::nullopt);
            }
        }
        // The first two writes come from create and createPage, so the four saves stand at
        // positions 2 to 5.
        QCOMPARE(watch.written.size(), 2 + sizes.size());
        // Checked only after the last save: if a kept array shared a buffer with a later save, its
        // content would have changed by now.
        for (qsizetype i = 0; i < sizes.size(); ++i)
            QCOMPARE(titlesInEnvelope(watch.written[2 + i], kPassword), QStringList{expected[i]});
        QCOMPARE(titlesInEnvelope(readFile(vaultFile()), kPassword), QStringList{expected.last()});
    }

    void deletePageRemovesTheBranch()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        // Parents are saved before their children, so the newest-first list holds the children
        // first. A single pass down that list would miss descendants that stand above their
        // parent.
        for (const auto &[id, parent] : QList<QPair<QString, QString>>{
                 {"root", {}}, {"child", "root"}, {"grandchild", "child"}, {"other", {}}, {"late", "grandchild"}})
            wait(vault.savePage(pageWith(id, id, parent.isEmpty() ? std::nullopt : std::optional(parent))));
        QCOMPARE(vault.subtree(QStringLiteral("child")), (QStringList{"child", "grandchild", "late"}));
        // An unknown id gives a list of just that id, not an empty one.
        QCOMPARE(vault.subtree(QStringLiteral("nobody")), QStringList{"nobody"});

        const QByteArray before = readFile(vaultFile());
        // Deleting an unknown page is not an error. It removes nothing but still writes the file.
        QCOMPARE(outcomeOf(vault.deletePage(QStringLiteral("nobody"))), std::nullopt);
        QCOMPARE(vault.notes().size(), 5);
        QVERIFY(readFile(vaultFile()) != before); // written again, with a fresh nonce

        QCOMPARE(outcomeOf(vault.deletePage(QStringLiteral("root"))), std::nullopt);
        // The root takes its child, grandchild and great-grandchild with it; only the unrelated
        // page stays.
        QCOMPARE(idsOf(vault.notes()), QStringList{"other"});
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), std::nullopt);
        QCOMPARE(idsOf(reader.notes()), QStringList{"other"});
    }

    void changePassword()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        wait(vault.savePage(pageWith("a", "Sayfa")));
        const QByteArray before = readFile(vaultFile());
        const QString next = QStringLiteral("yepyeni ana parola ✓");

        // Either refusal, for a wrong current password or a new one that breaks the rule, must
        // leave the file alone and the vault open.
        QCOMPARE(outcomeOf(vault.changePassword(QStringLiteral("yanlış parola 123"), next)), QStringLiteral("wrong"));
        QCOMPARE(outcomeOf(vault.changePassword(kPassword, QStringLiteral("kısa"))),
                 std::optional<QString>(msg::passwordRule));
        QCOMPARE(readFile(vaultFile()), before);
        QVERIFY(vault.isUnlocked());

        QCOMPARE(outcomeOf(vault.changePassword(kPassword, next)), std::nullopt);
        const Json envelope = *korva::json::parse(readFile(vaultFile()));
        // A changed password comes with a new salt, not only with a new key over the old one.
        QVERIFY(envelope["salt"] != (*korva::json::parse(before))["salt"]);
        // Later saves use the new key.
        wait(vault.savePage(pageWith("b", "İkinci")));
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), QStringLiteral("wrong"));
        QCOMPARE(outcomeOf(reader.unlock(next)), std::nullopt);
        QCOMPARE(reader.notes().size(), 2);
    }

    void writesRunOneAfterAnotherAndAQueuedWriteStoresTheNewestState()
    {
        WatchedWriter watch;
        EncryptedNotesVault vault(folder(), watch.writer());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        QCOMPARE(watch.started.load(), 1);

        // Set only now, so that the write of create passes without waiting.
        watch.hold = true;
        // The three calls are issued without waiting for any of them, so the later two have to
        // queue behind the held write.
        auto first = vault.savePage(pageWith("a", "Bir"));
        auto second = vault.savePage(pageWith("b", "İki"));
        auto third = vault.deletePage(QStringLiteral("a"));
        QTRY_COMPARE(watch.started.load(), 2);
        // The held write is the only one running; the others wait for it.
        QTest::qWait(20);
        QCOMPARE(watch.started.load(), 2);
        // One permit for each of the three writes, since hold stays set.
        watch.gate.release(3);
        QCOMPARE(outcomeOf(std::move(first)), std::nullopt);
        QCOMPARE(outcomeOf(std::move(second)), std::nullopt);
        QCOMPARE(outcomeOf(std::move(third)), std::nullopt);

        QCOMPARE(watch.maxActive.load(), 1);
        QCOMPARE(watch.written.size(), 4);
        // Every file shows its own operation on top of the earlier ones. The delete was issued
        // before the second write ran, yet page a is still in that file and is missing only from
        // the third.
        QCOMPARE(titlesInEnvelope(watch.written[1], kPassword), QStringList{"Bir"});
        QCOMPARE(titlesInEnvelope(watch.written[2], kPassword), (QStringList{"İki", "Bir"}));
        QCOMPARE(titlesInEnvelope(watch.written[3], kPassword), QStringList{"İki"});
        QCOMPARE(readFile(vaultFile()), watch.written[3]);
        QCOMPARE(titlesOf(vault.notes()), QStringList{"İki"});
    }

    void lockWhileAWriteRunsLetsItFinishAndFailsTheQueuedOnes()
    {
        WatchedWriter watch;
        EncryptedNotesVault vault(folder(), watch.writer());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        watch.hold = true;
        auto running = vault.savePage(pageWith("a", "Bir"));
        auto queued = vault.savePage(pageWith("b", "İki"));
        auto password = vault.changePassword(kPassword, QStringLiteral("yepyeni ana parola"));
        // Waits until the first save is inside the writer. A lock before that would meet a save
        // that is still queued.
        QTRY_COMPARE(watch.started.load(), 2);
        vault.lock();
        watch.gate.release(3);
        QCOMPARE(outcomeOf(std::move(running)), std::nullopt);
        // The queued save fails as locked, while the password change reports that the lock
        // cancelled it. Neither reaches the file.
        QCOMPARE(outcomeOf(std::move(queued)), std::optional<QString>(msg::locked));
        QCOMPARE(outcomeOf(std::move(password)), std::optional<QString>(QStringLiteral("cancelled")));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.notes().isEmpty());
        // The write that was already running is on disk under the old password, although the lock
        // has emptied the memory.
        QCOMPARE(titlesInEnvelope(readFile(vaultFile()), kPassword), QStringList{"Bir"});
    }

    void aFailedWritePutsMemoryBack()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        wait(vault.savePage(pageWith("root", "Kök")));
        wait(vault.savePage(pageWith("leaf", "Yaprak", QStringLiteral("root"))));
        const auto notes = vault.notes();
        const QByteArray file = readFile(vaultFile());

        // A folder where the temporary file must go makes every write fail, even for root.
        QVERIFY(QDir().mkpath(vaultFile() + QStringLiteral(".tmp")));
        // True only for a file error. A task that succeeds gives false, and any other exception
        // passes through and fails the test.
        auto failsWithFileError = []<typename T>(QCoro::Task<T> task) {
            try {
                wait(std::move(task));
            } catch (const korva::files::FileError &) {
                return true;
            }
            return false;
        };
        // Adding, changing and deleting are each tried, because each must be undone in its own
        // way; the delete has to bring back a branch of two pages.
        QVERIFY(failsWithFileError(vault.savePage(pageWith("new", "Yeni"))));
        QCOMPARE(vault.notes(), notes);
        QVERIFY(failsWithFileError(vault.savePage(notes[0].copyWith({.title = QStringLiteral("X")}))));
        QCOMPARE(vault.notes(), notes);
        QVERIFY(failsWithFileError(vault.deletePage(QStringLiteral("root"))));
        QCOMPARE(vault.notes(), notes);
        // Here the new key must be given up as well, which the save further down confirms.
        QVERIFY(failsWithFileError(vault.changePassword(kPassword, QStringLiteral("yepyeni ana parola"))));
        QCOMPARE(readFile(vaultFile()), file);
        QVERIFY(vault.isUnlocked());

        // The old key is back: the next save works and the old password still opens the file.
        QVERIFY(QDir(vaultFile() + QStringLiteral(".tmp")).removeRecursively());
        wait(vault.savePage(pageWith("new", "Yeni")));
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kPassword)), std::nullopt);
        // The two pages from before the failures and the new one; the attempts that failed left
        // nothing behind.
        QCOMPARE(reader.notes().size(), 3);

        // A create whose write fails leaves the vault locked and no file behind.
        QTemporaryDir other;
        const QString otherFolder = other.filePath(QStringLiteral("KorvaNot"));
        // This also creates the vault's folder, so the create fails at its temporary file and not
        // for want of a folder.
        QVERIFY(QDir().mkpath(otherFolder + QStringLiteral("/notes.vault.tmp")));
        EncryptedNotesVault fresh(otherFolder);
        QVERIFY(failsWithFileError(fresh.create(kPassword)));
        QVERIFY(!fresh.isUnlocked());
        QVERIFY(!fresh.exists());
    }

    // The hub locks on hide exactly while a key is derived: the lock wins and the call says so.
    void aLockDuringTheDerivationWins_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("create") << "create";
        QTest::newRow("unlock") << "unlock";
        QTest::newRow("changePassword") << "changePassword";
    }

    void aLockDuringTheDerivationWins()
    {
        QFETCH(QString, operation);
        const QString next = QStringLiteral("yepyeni ana parola");
        // Unlocking and changing a password need a file on disk. Another vault makes it, so that
        // the vault under test has no state from doing so.
        if (operation != QLatin1String("create")) {
            EncryptedNotesVault maker(folder());
            QCOMPARE(outcomeOf(maker.create(kPassword)), std::nullopt);
            wait(maker.savePage(pageWith("a", "Bir")));
        }
        EncryptedNotesVault vault(folder());
        if (operation == QLatin1String("changePassword"))
            QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::nullopt);
        auto running = operation == QLatin1String("create")   ? vault.create(kPassword)
                       : operation == QLatin1String("unlock") ? vault.unlock(kPassword)
                                                              : vault.changePassword(kPassword, next);
        // Called directly after the operation, with no event loop running in between, so its
        // result cannot have been taken over yet.
        vault.lock();
        QCOMPARE(outcomeOf(std::move(running)), std::optional<QString>(QStringLiteral("cancelled")));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.notes().isEmpty());
        // What is on disk opens with the password it had before the call (a create has written its file).
        QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::nullopt);
        QCOMPARE(titlesOf(vault.notes()),
                 operation == QLatin1String("create") ? QStringList{} : QStringList{QStringLiteral("Bir")});
    }

    void unlockReadsTheFileAgain()
    {
        EncryptedNotesVault vault(folder());
        QCOMPARE(outcomeOf(vault.create(kPassword)), std::nullopt);
        // Two vaults on one file do not tell each other about changes, so the first still shows
        // its own empty list after the other has saved.
        EncryptedNotesVault other(folder());
        QCOMPARE(outcomeOf(other.unlock(kPassword)), std::nullopt);
        wait(other.savePage(pageWith("a", "Başka pencere")));
        QVERIFY(vault.notes().isEmpty());
        // Unlocking works on an open vault too and replaces its pages with those on disk.
        QCOMPARE(outcomeOf(vault.unlock(kPassword)), std::nullopt);
        QCOMPARE(titlesOf(vault.notes()), QStringList{"Başka pencere"});
        vault.lock();
        QVERIFY(vault.notes().isEmpty());
        QVERIFY(vault.exists());
    }
};

// The tests need an event loop for their waits and tasks but no window, so a core application is
// enough.
QTEST_GUILESS_MAIN(TestEncryptedNotesVault)
#include "tst_encrypted_notes_vault.moc"
