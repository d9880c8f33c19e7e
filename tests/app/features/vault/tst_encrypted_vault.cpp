/*
 * Exercises EncryptedKorvaVault through real files: password rules, file format, parsing, saving,
 * locking and failed writes. Each test works in its own folder below one temporary home and waits
 * for the vault's coroutine tasks with wait(). Odd or damaged files are built with record() and
 * content() and encrypted by sealedEnvelope(), which lets a test reach the checks that come after
 * decryption. failureOf() turns an expected exception into text to compare. Several tests open a
 * second vault object on the same folder, so that what they compare comes from disk and not from
 * memory.
 */
#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/vault/encrypted_vault.h"
#include "tests/app/core/sealed_envelope_fixture.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace korva;
using namespace korva::vault;
using korva::json::Json;

namespace {

const QString kPassword = QStringLiteral("doğru ana parola 42");
const QString kFixturePassword = QStringLiteral("bağımsız ana parola 2024");
const QString kFixtureDir = QStringLiteral(KORVA_SOURCE_DIR "/tests/app/features/vault/fixtures");

using korva::testing::wait;

// The message of the KorvaVaultException that `op` throws, "WRONG" for WrongVaultPassword, or "" when
// it throws nothing.
QString failureOf(const std::function<void()> &op)
{
    // Other exception types pass through, so tests of failing writes use QVERIFY_THROWS_EXCEPTION
    // and tests of cancellation have their own catch.
    try {
        op();
    } catch (const KorvaVaultException &e) {
        return e.message();
    } catch (const WrongVaultPassword &) {
        return QStringLiteral("WRONG");
    }
    return QString();
}

// A file that cannot be opened gives the same empty array as an empty file, so a comparison of two
// reads says something only when one of them is known to have content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Must return void, because QVERIFY leaves the function with a bare return. A failure here is
// recorded, but the calling test still runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

Json sealedEnvelope(const QByteArray &content, const QString &password = kPassword)
{
    return korva::test::sealedEnvelope(content, password);
}

// Builds the smallest record the reader accepts: id, title and updatedAt. Tests then add, change
// or erase one member to see how the reader treats it.
Json record(const char *id, const char *title, const char *updatedAt = "2024-05-01T10:20:30.123Z")
{
    Json r = Json::object();
    r["id"] = id;
    r["title"] = title;
    r["updatedAt"] = updatedAt;
    return r;
}

// The entries are raw Json and the schema is a free number, so a test can seal content in forms
// the vault does not write, such as schema 1, schema 3 or an entry that is plain text.
QByteArray content(const Json &entries, int schema = 2)
{
    Json c = Json::object();
    c["schemaVersion"] = schema;
    c["entries"] = entries;
    return json::dump(c);
}

// A new id on each call makes every result a separate record, even when titles and passwords
// repeat. The times are left for save() to set.
KorvaVaultEntry login(const QString &title, const QString &password = QStringLiteral("Kx7!mW2#pZ9$rT4%"))
{
    KorvaVaultEntry e;
    e.id = EncryptedKorvaVault::newId();
    e.title = title;
    e.password = password;
    return e;
}

// Looks at fixed system paths instead of PATH, because the modules needed later come from Debian
// packages and another interpreter found first might not see them. An empty result makes the
// caller skip its test.
QString debianPython()
{
    for (const QString &candidate : {QStringLiteral("/usr/bin/python3"), QStringLiteral("/bin/python3")})
        if (QFileInfo(candidate).isExecutable())
            return candidate;
    return QString();
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot of
// the same name, and init() runs before each test and again before each table row.
class TestEncryptedVault : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // The vault folder of the current test or table row. init() only computes the path and does
    // not create it, so tests can also see what happens when the folder is missing.
    QString _dir;

private slots:
    void init()
    {
        QVERIFY(_home.isValid());
        qputenv("LOCALAPPDATA", _home.path().toLocal8Bit());
        // The data tag keeps table rows apart, since create() refuses a folder that already holds
        // a vault. Row "11 characters" of passwordRules, for example, ends in
        // passwordRules11_characters; a test without rows adds nothing after its name.
        _dir = QDir(_home.path())
                   .filePath(QStringLiteral("Korva/KorvaKasa/") + QTest::currentTestFunction() +
                             QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    }

    void passwordRules_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("11 characters") << QStringLiteral("abcdefghijk") << false;
        QTest::newRow("12 characters") << QStringLiteral("abcdefghijkl") << true;
        // The key symbol lies outside the basic plane, so each one takes two UTF-16 units in a
        // QString. Counting size() would give 24 for these 12 characters.
        QString astral;
        for (int i = 0; i < 12; ++i)
            astral += QString::fromUcs4(U"🔑");
        QTest::newRow("12 astral characters, 24 units") << astral << true;
        // The first 22 units are 11 whole characters, one below the minimum. A check that counted
        // units would wrongly accept this row.
        QTest::newRow("11 astral characters, 22 units") << astral.left(22) << false;
        // The upper limit counts UTF-8 bytes: this letter takes two, so 512 of them make exactly
        // 1024, and the extra x in the next row makes 1025.
        QTest::newRow("1024 bytes") << QString(512, QChar(u'ş')) << true;
        QTest::newRow("1025 bytes") << QString(512, QChar(u'ş')) + QLatin1Char('x') << false;
    }

    void passwordRules()
    {
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        EncryptedKorvaVault vault(_dir);
        // Too short and too long passwords are expected to give the same message, although its
        // text speaks only of the 12 character minimum.
        QCOMPARE(failureOf([&] { wait(vault.create(password)); }),
                 accepted ? QString() : QStringLiteral("Ana parola en az 12 karakter olmalı."));
        QCOMPARE(vault.exists(), accepted);
        QCOMPARE(vault.isUnlocked(), accepted);
        if (accepted) {
            // A fresh object has to derive the key from the password and the stored salt again,
            // which shows that the accepted password really opens the file.
            EncryptedKorvaVault again(_dir);
            wait(again.unlock(password));
            QVERIFY(again.isUnlocked());
        }
    }

    void createWritesTheEnvelopeAndRefusesAnExistingFile()
    {
        EncryptedKorvaVault vault(_dir);
        QVERIFY(!vault.exists());
        QCOMPARE(vault.filePath(), QDir(_dir).filePath(QStringLiteral("vault.korva")));
        wait(vault.create(kPassword));
        QVERIFY(vault.isUnlocked());
        QVERIFY(vault.entries().isEmpty());
        // Writes go through a .tmp file beside the vault, and a finished write must not leave it
        // behind.
        QVERIFY(!QFileInfo::exists(vault.filePath() + QStringLiteral(".tmp")));

        const QByteArray bytes = readFile(vault.filePath());
        const Json envelope = *json::parse(bytes);
        // Parsing and dumping gives back the same bytes only if the file has no extra whitespace
        // and the JSON type keeps the order of the members, which the key list below relies on
        // too.
        QCOMPARE(json::dump(envelope), bytes); // compact
        QStringList keys;
        for (auto it = envelope.begin(); it != envelope.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, QStringList({"formatVersion", "kdf", "memoryKiB", "iterations", "parallelism", "cipher", "salt",
                                    "nonce", "ciphertext", "mac"}));
        QVERIFY(envelope["formatVersion"] == 1);
        QVERIFY(envelope["kdf"] == "argon2id");
        QVERIFY(envelope["memoryKiB"] == 19456);
        QVERIFY(envelope["iterations"] == 2);
        QVERIFY(envelope["parallelism"] == 1);
        QVERIFY(envelope["cipher"] == "aes-256-gcm");
        // The sizes are those of the decoded bytes: a 16 byte salt for Argon2id, a 12 byte nonce,
        // which is the usual length for GCM, and the full 16 byte GCM tag.
        QCOMPARE(crypto::base64Decode(QByteArray::fromStdString(envelope["salt"]))->size(), 16);
        QCOMPARE(crypto::base64Decode(QByteArray::fromStdString(envelope["nonce"]))->size(), 12);
        QCOMPARE(crypto::base64Decode(QByteArray::fromStdString(envelope["mac"]))->size(), 16);

        // Even the right password must not let create() replace an existing vault; the file stays
        // byte for byte the same and the second object stays locked.
        EncryptedKorvaVault second(_dir);
        QCOMPARE(failureOf([&] { wait(second.create(kPassword)); }), QStringLiteral("KorvaKasa zaten oluşturulmuş."));
        QCOMPARE(readFile(vault.filePath()), bytes);
        QVERIFY(!second.isUnlocked());
    }

    void roundTripKeepsEveryField()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        KorvaVaultEntry card;
        card.id = EncryptedKorvaVault::newId();
        card.type = KorvaVaultType::card;
        card.title = QStringLiteral("Maaş kartı");
        card.notes = QStringLiteral("  satır\n");
        card.folder = QStringLiteral("Banka");
        card.fields = {{QStringLiteral("cardNumber"), QStringLiteral("4111 1111 1111 1111")},
                       {QStringLiteral("cardCvv"), QStringLiteral("123")},
                       {QStringLiteral("custom"), QStringLiteral("değer")}};
        // save() returns the record as it was stored, with its times filled in, so later
        // comparisons must use this value and not the card passed in.
        const KorvaVaultEntry stored = wait(vault.save(card));
        KorvaVaultEntry web = login(QStringLiteral("Posta 📬"));
        web.totp = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        web.favorite = true;
        wait(vault.save(web));

        EncryptedKorvaVault reopened(_dir);
        wait(reopened.unlock(kPassword));
        QCOMPARE(reopened.entries(), vault.entries());
        // The card was saved first but sits at index 1, because the web login is a favourite and
        // favourites come first.
        QCOMPARE(reopened.entries().at(1), stored);
        QCOMPARE(stored.field(QStringLiteral("custom")), QStringLiteral("değer"));
        // An unknown field name gives an empty string, not an error.
        QCOMPARE(stored.field(QStringLiteral("missing")), QString());
    }

    void wrongPasswordLeavesTheVaultLocked()
    {
        {
            // This object goes away with its key before the attempts below, so they start from the
            // file alone.
            EncryptedKorvaVault vault(_dir);
            wait(vault.create(kPassword));
            wait(vault.save(login(QStringLiteral("a"))));
        }
        EncryptedKorvaVault vault(_dir);
        const QByteArray before = readFile(vault.filePath());
        // A wrong password has its own exception type, which failureOf() reports as "WRONG". It
        // must leave nothing unlocked, no entries visible and the file untouched.
        QCOMPARE(failureOf([&] { wait(vault.unlock(kPassword + QLatin1Char('!'))); }), QStringLiteral("WRONG"));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.entries().isEmpty());
        QCOMPARE(readFile(vault.filePath()), before);
        // A short password is no length error on unlock, just a wrong one.
        QCOMPARE(failureOf([&] { wait(vault.unlock(QStringLiteral("kısa"))); }), QStringLiteral("WRONG"));
    }

    void unlockFailures_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");

        // The messages follow the layers of the file. Outer text that is no JSON object is
        // unreadable, foreign parameters are unsupported, and binary members of the wrong form are
        // damaged. Once decrypted, the content is checked in turn and can be unreadable, unknown
        // or corrupt.
        const QString unreadable = QStringLiteral("Kasa dosyası okunamıyor.");
        const QString unsupported = QStringLiteral("Kasa biçimi desteklenmiyor.");
        const QString damaged = QStringLiteral("Kasa dosyası bozuk.");
        const QString unknown = QStringLiteral("Kasa içeriği tanınmıyor. Korva’ı güncellemen gerekebilir.");
        const QString corrupt = QStringLiteral("Kasa içeriği bozuk.");
        const Json good = sealedEnvelope(content(Json::array({record("a", "A")})));
        // Returns the good envelope with one member replaced, or removed when the value is the
        // discarded marker named gone below. Working on a copy keeps each row down to a single
        // defect.
        const auto spoiled = [&good](const char *key, const Json &value) {
            Json e = good;
            if (value.is_discarded())
                e.erase(key);
            else
                e[key] = value;
            return json::dump(e);
        };
        const Json gone = Json(Json::value_t::discarded);

        QTest::newRow("not json") << QByteArray("vault") << unreadable;
        // The byte 0xff cannot occur in UTF-8, so this file fails as text although its brackets
        // and quotes are in order.
        QTest::newRow("invalid utf-8") << QByteArray("{\"formatVersion\":\"\xff\"}") << unreadable;
        QTest::newRow("top level list") << QByteArray("[1]") << unreadable;
        QTest::newRow("empty file") << QByteArray() << unreadable;
        QTest::newRow("memoryKiB 65536") << spoiled("memoryKiB", 65536) << unsupported;
        QTest::newRow("iterations 3") << spoiled("iterations", 3) << unsupported;
        QTest::newRow("parallelism missing") << spoiled("parallelism", gone) << unsupported;
        QTest::newRow("formatVersion 2") << spoiled("formatVersion", 2) << unsupported;
        // The right number in the wrong JSON type is refused as well; "1" is not taken for 1.
        QTest::newRow("formatVersion as text") << spoiled("formatVersion", "1") << unsupported;
        QTest::newRow("kdf argon2i") << spoiled("kdf", "argon2i") << unsupported;
        QTest::newRow("cipher chacha") << spoiled("cipher", "chacha20-poly1305") << unsupported;
        // Valid base64 of the wrong length counts as damaged, exactly like text that is not base64
        // or a value that is no string.
        QTest::newRow("salt of 15 bytes") << spoiled("salt", QByteArray(15, 'x').toBase64().toStdString()) << damaged;
        QTest::newRow("salt not base64") << spoiled("salt", "***") << damaged;
        QTest::newRow("salt a number") << spoiled("salt", 16) << damaged;
        QTest::newRow("nonce of 16 bytes") << spoiled("nonce", QByteArray(16, 'x').toBase64().toStdString()) << damaged;
        QTest::newRow("mac missing") << spoiled("mac", gone) << damaged;
        QTest::newRow("ciphertext not base64") << spoiled("ciphertext", "!!") << damaged;
        // These 16 bytes have the right form, so only the authentication of the ciphertext fails.
        // GCM cannot tell a changed tag from a wrong key, hence the same result as for a wrong
        // password.
        QTest::newRow("tag of another file") << spoiled("mac", QByteArray(16, 'x').toBase64().toStdString()) << "WRONG";
        // From here on the envelope is sound and the password right, so each failure comes from
        // the decrypted content.
        QTest::newRow("content not json") << json::dump(sealedEnvelope("{\"schemaVersion\":")) << unreadable;
        // 0xc3 opens a two byte UTF-8 sequence, but a quote follows instead of the second byte.
        QTest::newRow("content not utf-8")
            << json::dump(sealedEnvelope("{\"schemaVersion\":2,\"entries\":[\"\xc3\"]}")) << unreadable;
        QTest::newRow("content a list") << json::dump(sealedEnvelope("[]")) << corrupt;
        // A schema number that is too high, a missing one and entries of the wrong type all give
        // the message that asks for an update, while a content that is no object at all counts as
        // corrupt.
        QTest::newRow("schema 3") << json::dump(sealedEnvelope(content(Json::array(), 3))) << unknown;
        QTest::newRow("schema missing") << json::dump(sealedEnvelope("{\"entries\":[]}")) << unknown;
        QTest::newRow("entries an object")
            << json::dump(sealedEnvelope("{\"schemaVersion\":2,\"entries\":{}}")) << unknown;
        Json noId = record("a", "A");
        noId.erase("id");
        QTest::newRow("entry without id") << json::dump(sealedEnvelope(content(Json::array({noId})))) << corrupt;
        Json numericTitle = record("a", "A");
        numericTitle["title"] = 5;
        QTest::newRow("numeric title") << json::dump(sealedEnvelope(content(Json::array({numericTitle})))) << corrupt;
        Json numericUser = record("a", "A");
        // A number is refused here, whereas a null username is read as empty; readingRules()
        // covers that case.
        numericUser["username"] = 5;
        QTest::newRow("numeric username") << json::dump(sealedEnvelope(content(Json::array({numericUser})))) << corrupt;
        QTest::newRow("entry not an object") << json::dump(sealedEnvelope(content(Json::array({"a"})))) << corrupt;
        // A date in text form that cannot be parsed gives the unreadable message, while a missing
        // date, two rows further down, gives the corrupt one.
        Json noDate = record("a", "A", "dün");
        QTest::newRow("updatedAt not a date")
            << json::dump(sealedEnvelope(content(Json::array({noDate})))) << unreadable;
        Json missingDate = record("a", "A");
        missingDate.erase("updatedAt");
        QTest::newRow("updatedAt missing")
            << json::dump(sealedEnvelope(content(Json::array({missingDate})))) << corrupt;
    }

    void unlockFailures()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        EncryptedKorvaVault vault(_dir);
        // The file is placed at the path the vault reports, and writeFile() makes the folder,
        // since the vault has created nothing yet.
        writeFile(vault.filePath(), file);
        QCOMPARE(failureOf([&] { wait(vault.unlock(kPassword)); }), message);
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.entries().isEmpty());
        // A failed unlock must not repair, rewrite or remove the file, so a user can still save a
        // copy or open it with a newer release.
        QCOMPARE(readFile(vault.filePath()), file);
        QVERIFY(!QFileInfo::exists(vault.filePath() + QStringLiteral(".tmp")));
    }

    void unlockOfAMissingFile()
    {
        EncryptedKorvaVault vault(_dir);
        QCOMPARE(failureOf([&] { wait(vault.unlock(kPassword)); }), QStringLiteral("KorvaKasa oluşturulmamış."));
        // Trying to unlock must not create the folder as a side effect.
        QVERIFY(!QFileInfo::exists(_dir));
    }

    void readingRules()
    {
        // Collects members that are tolerated instead of refused: an unknown type, a null text, a
        // favourite flag given as text, fields that are not strings, a createdAt that is no date
        // and a member nobody knows.
        Json odd = record("odd", "Tek");
        odd["type"] = "wallet";
        odd["username"] = nullptr;
        odd["favorite"] = "true";
        odd["fields"] = Json::object({{"cardNumber", "4111"}, {"pin", 1234}, {"note", nullptr}, {"cardCvv", "12"}});
        odd["createdAt"] = "yarın";
        odd["extra"] = "ignored";
        // The time carries an offset: 13:20:30.5 at +03:00 is 10:20:30.500 in UTC, the value
        // expected below. Its fields member is a list and is read as no fields at all.
        Json card = record("card", "Kart", "2024-05-01T13:20:30.5+03:00");
        card["type"] = "card";
        card["favorite"] = true;
        card["fields"] = Json::array({"x"});
        card["createdAt"] = "2024-01-01T00:00:00Z";
        Json typeNumber = record("num", "Sayı", "2023-01-01T00:00:00.000001Z");
        typeNumber["type"] = 3;
        // Schema 1 content: records may lack everything but id, title and updatedAt.
        EncryptedKorvaVault vault(_dir);
        writeFile(vault.filePath(), json::dump(sealedEnvelope(content(Json::array({odd, card, typeNumber}), 1))));
        wait(vault.unlock(kPassword));

        const QList<KorvaVaultEntry> entries = vault.entries();
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0].id, QStringLiteral("card")); // favourite first
        QCOMPARE(entries[0].type, KorvaVaultType::card);
        QVERIFY(entries[0].fields.isEmpty());
        QCOMPARE(entries[0].updatedAt, *isotime::parse(QStringLiteral("2024-05-01T10:20:30.500Z")));
        QCOMPARE(entries[0].createdAt, isotime::parse(QStringLiteral("2024-01-01T00:00:00Z")));

        // After the favourite the newest change comes first, so the record of May 2024 stands
        // before the one of January 2023.
        QCOMPARE(entries[1].id, QStringLiteral("odd"));
        QCOMPARE(entries[1].type, KorvaVaultType::login);
        QCOMPARE(entries[1].username, QString());
        QVERIFY(!entries[1].favorite);
        // Only the members with text values survive, in their original order; the number 1234 and
        // the null are dropped.
        QCOMPARE(entries[1].fields, (KorvaVaultFields{{QStringLiteral("cardNumber"), QStringLiteral("4111")},
                                                      {QStringLiteral("cardCvv"), QStringLiteral("12")}}));
        QVERIFY(!entries[1].createdAt);

        QCOMPARE(entries[2].type, KorvaVaultType::login);
        // Times are held in microseconds, so the single microsecond at the end must survive
        // reading and formatting.
        QCOMPARE(isotime::format(entries[2].updatedAt), QStringLiteral("2023-01-01T00:00:00.000001Z"));

        // The next write is schema 2 with the record form in its fixed order.
        wait(vault.deleteEntry(QStringLiteral("none")));
        QCOMPARE(vault.entries(), entries);
    }

    void recordFormIsFixed()
    {
        KorvaVaultEntry e;
        e.id = QStringLiteral("x");
        e.title = QStringLiteral("T");
        e.type = KorvaVaultType::identity;
        e.updatedAt = *isotime::parse(QStringLiteral("2024-05-01T10:20:30.123456Z"));
        e.fields = {{QStringLiteral("phone"), QStringLiteral("1")}};
        // The order of the members is part of the format. createdAt is not set here and is
        // therefore left out, not written as null.
        QCOMPARE(json::dump(e.toJson()),
                 QByteArray(R"({"id":"x","type":"identity","title":"T","username":"","password":"","website":"",)"
                            R"("notes":"","folder":"","favorite":false,"totp":"","fields":{"phone":"1"},)"
                            R"("updatedAt":"2024-05-01T10:20:30.123456Z"})"));
        e.createdAt = *isotime::parse(QStringLiteral("2024-05-01T10:20:30Z"));
        // A whole second is written with three decimals, while the .123456 above needs six.
        // createdAt comes last when it is present.
        QVERIFY(json::dump(e.toJson()).endsWith(R"(,"createdAt":"2024-05-01T10:20:30.000Z"})"));
        QCOMPARE(KorvaVaultEntry::fromJson(e.toJson()), e);

        QCOMPARE(KorvaVaultTypes::parse(QStringLiteral("note")), KorvaVaultType::note);
        // Type names are case sensitive, and a name that does not match falls back to login.
        QCOMPARE(KorvaVaultTypes::parse(QStringLiteral("Note")), KorvaVaultType::login);
        QStringList labels;
        for (KorvaVaultType t : KorvaVaultTypes::all)
            labels << KorvaVaultTypes::label(t);
        QCOMPARE(labels, QStringList({"Giriş", "Kart", "Kimlik", "Güvenli not"}));
    }

    void contentTextIsTheCompactJson()
    {
        // Gathers what JSON writers commonly treat differently: all 32 control characters, DEL,
        // quote, backslash, slash, letters of several byte lengths, the line separator U+2028 and
        // half a surrogate pair.
        QString awkward;
        for (char16_t c = 0; c < 0x20; ++c)
            awkward += QChar(c);
        awkward += QStringLiteral("\x7f \" \\ / ç İ € 🔑 \u2028");
        awkward += QChar(0xD800); // a lone surrogate
        KorvaVaultEntry e;
        e.id = QStringLiteral("a\"b");
        e.title = awkward;
        e.password = awkward;
        e.notes = QStringLiteral("çok\nsatır");
        e.updatedAt = 1714558830123456;
        // The key k occurs twice with different values, so vaultContentText() must settle
        // duplicates just as building a JSON object does.
        e.fields = {
            {QStringLiteral("k"), QStringLiteral("1")}, {awkward, awkward}, {QStringLiteral("k"), QStringLiteral("2")}};
        KorvaVaultEntry plain = login(QStringLiteral("Düz"));
        plain.createdAt = 0;
        const QList<KorvaVaultEntry> entries{e, plain};
        Json expected = Json::object();
        expected["schemaVersion"] = 2;
        expected["entries"] = Json::array({e.toJson(), plain.toJson()});
        // vaultContentText() produces its text separately from toJson() and dump(), and both must
        // agree byte for byte. A change to the record form has to be made on both sides.
        QCOMPARE(vaultContentText(entries), json::dump(expected));
        QCOMPARE(vaultContentText({}), QByteArray(R"({"schemaVersion":2,"entries":[]})"));

        // Times across the calendar, leap days and the edges of the four-digit years included.
        QList<isotime::Micros> times{0,
                                     -1,
                                     1,
                                     951782400000000,
                                     951868799999999,
                                     4107542400000000,
                                     253402300799999999,
                                     -62135596800000000,
                                     -62135596800000001,
                                     253402300800000000,
                                     1714558830123000};
        for (int i = 0; i < 2000; ++i)
            times << QRandomGenerator::global()->bounded(qint64(-70000000000), qint64(300000000000)) * 1000000 +
                         QRandomGenerator::global()->bounded(qint64(1000000));
        for (const isotime::Micros t : times) {
            KorvaVaultEntry timed = plain;
            timed.updatedAt = t;
            // The offset of 999 lets the two times differ in form: 1714558830123000 needs three
            // decimals, while adding 999 needs six. From the last microsecond of a day it also
            // crosses midnight.
            timed.createdAt = t + 999;
            Json one = Json::object();
            one["schemaVersion"] = 2;
            one["entries"] = Json::array({timed.toJson()});
            QCOMPARE(vaultContentText({timed}), json::dump(one));
            QCOMPARE(KorvaVaultEntry::fromJson(timed.toJson()), timed);
        }
    }

    void saveTrimsAndStamps()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        // The title is checked after trimming, so one made of spaces counts as missing and nothing
        // is added.
        KorvaVaultEntry blank = login(QStringLiteral("   "));
        QCOMPARE(failureOf([&] { wait(vault.save(blank)); }), QStringLiteral("Başlık gerekli."));
        QVERIFY(vault.entries().isEmpty());

        KorvaVaultEntry e = login(QStringLiteral("  Posta \t"), QStringLiteral("  parola  "));
        e.username = QStringLiteral(" ayse ");
        e.website = QStringLiteral(" example.com ");
        e.folder = QStringLiteral(" İş ");
        e.totp = QStringLiteral(" GEZDGNBV GY3TQOJQ ");
        e.notes = QStringLiteral("  not  ");
        e.fields = {{QStringLiteral(" k "), QStringLiteral(" v ")}, {QStringLiteral("empty"), QStringLiteral("   ")}};
        const isotime::Micros before = isotime::nowMicros();
        const KorvaVaultEntry stored = wait(vault.save(e));
        QCOMPARE(stored.title, QStringLiteral("Posta"));
        QCOMPARE(stored.username, QStringLiteral("ayse"));
        QCOMPARE(stored.website, QStringLiteral("example.com"));
        QCOMPARE(stored.folder, QStringLiteral("İş"));
        // Only the ends of the TOTP secret are trimmed; the space in the middle stays.
        QCOMPARE(stored.totp, QStringLiteral("GEZDGNBV GY3TQOJQ"));
        // Spaces may belong to a password, and notes may be indented on purpose, so neither is
        // trimmed.
        QCOMPARE(stored.password, QStringLiteral("  parola  "));
        QCOMPARE(stored.notes, QStringLiteral("  not  "));
        // Field names keep their spaces while values are trimmed, and a field whose value is blank
        // after that is dropped.
        QCOMPARE(stored.fields, (KorvaVaultFields{{QStringLiteral(" k "), QStringLiteral("v")}}));
        QVERIFY(stored.updatedAt >= before);
        // A new record gets one time stamp for both members, so they are equal and not just close.
        QCOMPARE(stored.createdAt, std::optional(stored.updatedAt));

        // An edit keeps the creation time and replaces the record in place.
        KorvaVaultEntry edit = stored;
        edit.title = QStringLiteral("Posta 2");
        const KorvaVaultEntry edited = wait(vault.save(edit));
        QCOMPARE(edited.createdAt, stored.createdAt);
        QVERIFY(edited.updatedAt >= stored.updatedAt);
        QCOMPARE(vault.entries().size(), 1);
        QCOMPARE(vault.entries().first(), edited);
    }

    void orderFavouritesAndDelete()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        KorvaVaultEntry fav = login(QStringLiteral("fav"));
        fav.favorite = true;
        fav = wait(vault.save(fav));
        const KorvaVaultEntry old = wait(vault.save(login(QStringLiteral("old"))));
        QTest::qWait(2); // distinct save times
        const KorvaVaultEntry fresh = wait(vault.save(login(QStringLiteral("new"))));
        const auto titles = [&vault] {
            QStringList t;
            for (const auto &e : vault.entries())
                t << e.title;
            return t;
        };
        // fav is the oldest of the three and still leads, because the favourite flag counts before
        // the time; new and old then follow by latest change.
        QCOMPARE(titles(), QStringList({"fav", "new", "old"}));

        QTest::qWait(2);
        const KorvaVaultEntry toggled = wait(vault.toggleFavorite(old));
        QVERIFY(toggled.favorite);
        QVERIFY(toggled.updatedAt > old.updatedAt);
        // Toggling also renews updatedAt, so old now stands before fav among the favourites, and
        // new is the only one left below them.
        QCOMPARE(titles(), QStringList({"old", "fav", "new"}));

        wait(vault.deleteEntry(fav.id));
        QCOMPARE(titles(), QStringList({"old", "new"}));
        EncryptedKorvaVault reopened(_dir);
        wait(reopened.unlock(kPassword));
        QCOMPARE(reopened.entries(), vault.entries());
        Q_UNUSED(fresh);
    }

    void lockForgetsEverything()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        const KorvaVaultEntry e = wait(vault.save(login(QStringLiteral("a"))));
        vault.lock();
        // Locking a locked vault must do nothing, hence the second call.
        vault.lock();
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.entries().isEmpty());
        QVERIFY(vault.folders().isEmpty());
        // The three writing calls need an unlocked vault and fail with the same message instead of
        // touching the file.
        QCOMPARE(failureOf([&] { wait(vault.save(e)); }), QStringLiteral("Önce KorvaKasa’yı aç."));
        QCOMPARE(failureOf([&] { wait(vault.deleteEntry(e.id)); }), QStringLiteral("Önce KorvaKasa’yı aç."));
        QCOMPARE(failureOf([&] { wait(vault.toggleFavorite(e)); }), QStringLiteral("Önce KorvaKasa’yı aç."));
        // lock() clears memory only; the entry is still in the file and comes back with the
        // password.
        wait(vault.unlock(kPassword));
        QCOMPARE(vault.entries().size(), 1);
    }

    void everyWriteTakesAFreshNonce()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        // Deleting an unknown id is no error and still writes the file, which makes it a simple
        // way to force two writes of the same content.
        wait(vault.deleteEntry(QStringLiteral("nothing")));
        const QByteArray first = readFile(vault.filePath());
        wait(vault.deleteEntry(QStringLiteral("nothing")));
        const QByteArray second = readFile(vault.filePath());
        QVERIFY(first != second);
        QVERIFY((*json::parse(first))["salt"] == (*json::parse(second))["salt"]);
        // The salt stays, so both files are encrypted under the same key. AES-GCM loses its
        // protection when a nonce is used twice with one key, which is why each write needs a new
        // one.
        QVERIFY((*json::parse(first))["nonce"] != (*json::parse(second))["nonce"]);
        for (const QByteArray &bytes : {first, second}) {
            // Each file must open on its own, the older one too, so the nonce is read from the
            // envelope and not from any state of the writing object.
            writeFile(vault.filePath(), bytes);
            EncryptedKorvaVault other(_dir);
            wait(other.unlock(kPassword));
            QVERIFY(other.isUnlocked());
        }
    }

    void failedWritesPutMemoryBack()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        const KorvaVaultEntry kept = wait(vault.save(login(QStringLiteral("kept"))));
        const QByteArray before = readFile(vault.filePath());
        // A folder where the temporary file should go makes every write fail, even for root.
        QVERIFY(QDir().mkpath(vault.filePath() + QStringLiteral(".tmp")));

        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(vault.save(login(QStringLiteral("lost")))));
        // Adding, deleting and toggling all change the list in memory, so after each failed write
        // it must again equal what the file holds.
        QCOMPARE(vault.entries(), QList<KorvaVaultEntry>{kept});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(vault.deleteEntry(kept.id)));
        QCOMPARE(vault.entries(), QList<KorvaVaultEntry>{kept});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(vault.toggleFavorite(kept)));
        QCOMPARE(vault.entries(), QList<KorvaVaultEntry>{kept});
        QCOMPARE(readFile(vault.filePath()), before);
        // A failed write does not lock the vault, so the user can try again.
        QVERIFY(vault.isUnlocked());
    }

    void failedCreateLeavesItLocked()
    {
        // The vault folder cannot be made: a file stands where its parent should be.
        writeFile(_dir, "not a folder");
        EncryptedKorvaVault vault(QDir(_dir).filePath(QStringLiteral("KorvaKasa")));
        // The file at _dir keeps the folder below it from being made, so create() fails before
        // there is a vault. It must not stay unlocked with content that was never stored.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wait(vault.create(kPassword)));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(!vault.exists());
    }

    void foldersAndIds()
    {
        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        // Seven saves give five names: the blank folder is left out, the repeated banka counts
        // once, Banka stays separate because of its capital, and the spaces before İş are trimmed.
        for (const char *folder : {"banka", "  İş", "", "Alışveriş", "Banka", "banka", "zeta"}) {
            KorvaVaultEntry e = login(QStringLiteral("x"));
            e.folder = QString::fromUtf8(folder);
            wait(vault.save(e));
        }
        const QStringList folders = vault.folders();
        QCOMPARE(folders.size(), 5);
        QCOMPARE(folders.first(), QStringLiteral("Alışveriş"));
        // The two spellings differ only in case, so the test accepts either order for them but
        // insists on places 1 and 2, between Alışveriş and İş.
        QVERIFY(folders.indexOf(QStringLiteral("banka")) >= 1 && folders.indexOf(QStringLiteral("banka")) <= 2);
        QVERIFY(folders.indexOf(QStringLiteral("Banka")) >= 1 && folders.indexOf(QStringLiteral("Banka")) <= 2);
        QCOMPARE(folders.mid(3), QStringList({"İş", "zeta"}));

        QSet<QString> ids;
        for (int i = 0; i < 100; ++i) {
            const QString id = EncryptedKorvaVault::newId();
            // 22 base64url characters without padding decode to 16 bytes.
            QCOMPARE(id.size(), 22);
            QVERIFY(crypto::base64UrlDecode(id.toLatin1()).has_value());
            ids.insert(id);
        }
        QCOMPARE(ids.size(), 100);
    }

    void searchAndLoginHealth()
    {
        KorvaVaultEntry card;
        card.type = KorvaVaultType::card;
        card.title = QStringLiteral("Maaş");
        card.password = QStringLiteral("123456");
        card.fields = {{QStringLiteral("cardholder"), QStringLiteral("AYŞE YILMAZ")}};
        // A blank query matches every entry, and spaces around other queries are ignored.
        QVERIFY(matchesVaultSearch(card, QStringLiteral("  ")));
        QVERIFY(matchesVaultSearch(card, QStringLiteral(" maa")));
        QVERIFY(matchesVaultSearch(card, QStringLiteral("ayşe y")));
        QVERIFY(!matchesVaultSearch(card, QStringLiteral("123456"))); // passwords are not searched

        KorvaVaultEntry a = login(QStringLiteral("a"), QStringLiteral("123456"));
        KorvaVaultEntry b = login(QStringLiteral("b"), QStringLiteral("123456"));
        // The card shares the password of both logins yet appears in neither set, so only logins
        // are judged. Its id is empty and would show up as an extra element.
        const VaultHealth health = loginHealth({card, a, b});
        QCOMPARE(health.weak, (QSet<QString>{a.id, b.id}));
        QCOMPARE(health.reused, (QSet<QString>{a.id, b.id}));
    }

    void lockDuringUnlockWins()
    {
        // Reports whether the task ended because of a lock. Any other exception leaves the lambda
        // and fails the test, so it cannot be mistaken for a cancellation.
        const auto cancelled = [](QCoro::Task<> task) {
            try {
                wait(std::move(task));
            } catch (const CancelledByLock &) {
                return true;
            }
            return false;
        };
        {
            EncryptedKorvaVault vault(_dir);
            // The call returns a task while the work is still under way, which lets lock() come in
            // before the result is awaited.
            auto creating = vault.create(kPassword);
            vault.lock();
            QVERIFY(cancelled(std::move(creating)));
            QVERIFY(!vault.isUnlocked());
            QVERIFY(vault.exists()); // written, but shut
        }
        EncryptedKorvaVault vault(_dir);
        auto pending = vault.unlock(kPassword);
        vault.lock(); // e.g. the application went to the background while the key was derived
        QVERIFY(cancelled(std::move(pending)));
        QVERIFY(!vault.isUnlocked());
        QVERIFY(vault.entries().isEmpty());
        // An earlier lock cancels only the work that was pending then; a new unlock on the same
        // object must succeed.
        wait(vault.unlock(kPassword));
        QVERIFY(vault.isUnlocked());

        // The vault object may go away while its derivation still runs.
        auto orphan = std::make_unique<EncryptedKorvaVault>(_dir);
        auto running = orphan->unlock(kPassword);
        // The task outlives its vault here. It has to end as cancelled and must not store its
        // result in the destroyed object.
        orphan.reset();
        QVERIFY(cancelled(std::move(running)));
    }

    void independentFixtureOpens()
    {
        EncryptedKorvaVault vault(_dir);
        // QFile::copy() does not create folders, so the target folder must exist first.
        QVERIFY(QDir().mkpath(_dir));
        QVERIFY(QFile::copy(kFixtureDir + QStringLiteral("/independent/vault.korva"), vault.filePath()));
        wait(vault.unlock(kFixturePassword));
        const QList<KorvaVaultEntry> entries = vault.entries();
        QCOMPARE(entries.size(), 3);
        const KorvaVaultEntry &mail = entries[0];
        QCOMPARE(mail.title, QStringLiteral("Posta"));
        QVERIFY(mail.favorite);
        QCOMPARE(mail.username, QStringLiteral("ayşe@example.com"));
        QCOMPARE(mail.password, QStringLiteral("  boşluklu parola  "));
        QCOMPARE(mail.folder, QStringLiteral("İş"));
        QCOMPARE(mail.notes, QStringLiteral("çok satırlı\nnot"));
        // The six decimals check that microseconds of a file made elsewhere are read without
        // rounding.
        QCOMPARE(isotime::format(*mail.createdAt), QStringLiteral("2024-01-02T03:04:05.006007Z"));
        QCOMPARE(entries[1].type, KorvaVaultType::card);
        QCOMPARE(entries[1].field(QStringLiteral("cardCvv")), QStringLiteral("123"));
        QCOMPARE(entries[2].title, QStringLiteral("Kurtarma kodları 🔑"));
        QCOMPARE(entries[2].type, KorvaVaultType::note);
        // The vault is already open at this point, and a further unlock must still check the
        // password it is given.
        QCOMPARE(failureOf([&] { wait(vault.unlock(kPassword)); }), QStringLiteral("WRONG"));
    }

    void independentImplementationOpensOurFile()
    {
        const QString python = debianPython();
        if (python.isEmpty() ||
            QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import argon2, cryptography")}) != 0)
            QSKIP("Debian's python3-argon2 and python3-cryptography are not installed");

        EncryptedKorvaVault vault(_dir);
        wait(vault.create(kPassword));
        // Quotes, a backslash and a line break test the escaping, and the four byte symbol tests
        // the UTF-8 output.
        KorvaVaultEntry e = login(QStringLiteral("Çift 🔐 \"tırnak\""), QStringLiteral(" p\\a\"s\ns "));
        e.fields = {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}};
        wait(vault.save(e));
        wait(vault.save(login(QStringLiteral("ikinci"))));

        QProcess process;
        process.start(python, {QStringLiteral(KORVA_SOURCE_DIR "/tests/app/core/fixtures/sealed_envelope.py"),
                               QStringLiteral("open"), kPassword, vault.filePath()});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        const QByteArray plain = process.readAllStandardOutput();
        Json expected = Json::object();
        expected["schemaVersion"] = 2;
        expected["entries"] = Json::array();
        // Rebuilds the expected content from the entries in memory, so the decrypted text must
        // agree in the order of entries and members as well as in the values.
        for (const KorvaVaultEntry &entry : vault.entries())
            expected["entries"].push_back(entry.toJson());
        QCOMPARE(plain, json::dump(expected));
    }
};

// The vault's tasks need an event loop but no window, so a main function with only a
// QCoreApplication is enough. The moc file is included because the class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(TestEncryptedVault)
#include "tst_encrypted_vault.moc"
