// The envelope both formats write and read, its limits and its messages, against envelopes built
// here with OpenSSL and libargon2 directly rather than with the cipher under test.

#include "app/core/crypto.h"
#include "app/features/sync/sync_payload_cipher.h"

#include "tests/app/core/sealed_envelope_fixture.h"
#include "tests/support/await_task.h"

#include <QTest>

using namespace korva;
using namespace korva::sync;
using korva::testing::wait;

namespace {

// 32 bytes encode to 44 Base64 characters ending in one "=". This text drops the "=" and has 43.
// It has to stay the encoding of keyBytes(), because the cipher gets this string while the
// independent OpenSSL side uses the raw bytes.
const QString kKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"); // bytes 0..31, Base64url
const QString kPass = QStringLiteral("correct horse battery");

// The raw form of kKey. It is filled in a loop because byte 0 would end a C string literal early.
QByteArray keyBytes()
{
    QByteArray k;
    for (int i = 0; i < 32; ++i)
        k.append(char(i));
    return k;
}

// The member order matters: format2IsByteExactAndOpensIndependently compares the sealed plaintext
// with a literal in this same order.
Json notesOnly()
{
    return Json::parse(R"({"notes":{"vaultFile":"QUJD","requirePassword":true,"unlockSecret":null}})");
}

// An independent format 2 envelope of the given plaintext.
QString envelope2(const QByteArray &plain, const QByteArray &key = keyBytes())
{
    // 12 random bytes for each call, so envelopes made under the shared key do not repeat a nonce,
    // which GCM does not tolerate.
    const QByteArray nonce = crypto::randomBytes(12);
    const auto sealed = crypto::aesGcmEncrypt(key, nonce, plain);
    Json e = Json::object();
    // Members are added in the order that the format 2 test expects from the cipher itself.
    e["formatVersion"] = 2;
    e["kdf"] = "profile-key-v1";
    e["cipher"] = "aes-256-gcm";
    e["nonce"] = nonce.toBase64().toStdString();
    e["ciphertext"] = sealed.ciphertext.toBase64().toStdString();
    e["mac"] = sealed.tag.toBase64().toStdString();
    return QString::fromUtf8(json::dump(e));
}

// Returned as Json rather than text so that a test can alter or erase a member before passing it
// through text(). The salt is 16 random bytes, the length that format 1 test expects of the
// cipher.
Json envelope1(const QByteArray &plain, const QString &passphrase = kPass)
{
    return korva::test::sealedEnvelope(plain, passphrase, crypto::randomBytes(16));
}

QString text(const Json &j)
{
    return QString::fromUtf8(json::dump(j));
}

// Turns the outcome of a call into one string, so success and failure rows can share a single
// QCOMPARE. WrongSyncPassphrase is reported by its type name, and a call that returns normally
// gives "no error". An exception of another type is not caught here and fails the test.
template <typename F> QString messageOf(F &&f)
{
    try {
        f();
    } catch (const KorvaSyncException &e) {
        return e.message();
    } catch (const WrongSyncPassphrase &) {
        return QStringLiteral("WrongSyncPassphrase");
    }
    return QStringLiteral("no error");
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named with _data first fills the rows for
// the slot it is named after. The one cipher object serves every test. Expected results come from
// envelope2() and envelope1() or from decrypting with the crypto functions, so an error made alike
// in sealing and opening would still show.
class TstSyncPayloadCipher : public QObject {
    Q_OBJECT

    KorvaSyncPayloadCipher cipher;

private slots:
    void format2IsByteExactAndOpensIndependently()
    {
        const QString sealed = wait(cipher.sealWithKey(notesOnly(), kKey));
        const Json e = Json::parse(sealed.toStdString());
        QStringList names;
        for (const auto &[k, v] : e.items())
            names << QString::fromStdString(k);
        // Compares the order of the names as well as their presence, so reordering the members in
        // the cipher fails here even though a JSON reader would accept it.
        QCOMPARE(names, QStringList({"formatVersion", "kdf", "cipher", "nonce", "ciphertext", "mac"}));
        QVERIFY(!sealed.contains(' '));
        const auto nonce = crypto::base64Decode(QByteArray::fromStdString(e["nonce"].get<std::string>()));
        const auto ct = crypto::base64Decode(QByteArray::fromStdString(e["ciphertext"].get<std::string>()));
        const auto tag = crypto::base64Decode(QByteArray::fromStdString(e["mac"].get<std::string>()));
        // QVERIFY leaves the test on failure, so the three optionals below are dereferenced only
        // when each one decoded.
        QVERIFY(nonce && ct && tag);
        const auto plain = crypto::aesGcmDecrypt(keyBytes(), *nonce, *ct, *tag);
        QVERIFY(plain);
        // The decrypted bytes are compared as they are, not parsed, which pins the wrapper with
        // schemaVersion first and the compact spacing.
        QCOMPARE(
            *plain,
            QByteArray(
                R"({"schemaVersion":1,"data":{"notes":{"vaultFile":"QUJD","requirePassword":true,"unlockSecret":null}}})"));
        // Fresh nonce each time.
        QVERIFY(wait(cipher.sealWithKey(notesOnly(), kKey)) != sealed);
        QVERIFY(wait(cipher.openWithKey(sealed, kKey)) == notesOnly());
    }

    void format1IsByteExactAndOpensIndependently()
    {
        const QString sealed = wait(cipher.seal(kPass, notesOnly()));
        const Json e = Json::parse(sealed.toStdString());
        // The prefix fixes the first six members with their values and order, and runs up to the
        // opening quote of the salt. That is why the name check below starts at index 6.
        const QString head =
            QStringLiteral("{\"formatVersion\":1,\"kdf\":\"argon2id\",\"memoryKiB\":19456,"
                           "\"iterations\":2,\"parallelism\":1,\"cipher\":\"aes-256-gcm\",\"salt\":\"");
        QVERIFY(sealed.startsWith(head));
        QStringList names;
        for (const auto &[k, v] : e.items())
            names << QString::fromStdString(k);
        QCOMPARE(names.mid(6), QStringList({"salt", "nonce", "ciphertext", "mac"}));
        const auto salt = crypto::base64Decode(QByteArray::fromStdString(e["salt"].get<std::string>()));
        QCOMPARE(salt->size(), 16);
        // Derives the 32-byte key from the published parameters: 19456 KiB of memory, 2
        // iterations, 1 lane. If the cipher used other values than those it writes, the key would
        // differ and the tag check in aesGcmDecrypt would fail.
        const QByteArray key = crypto::argon2id(kPass.toUtf8(), *salt, 19456, 2, 1, 32);
        const auto plain =
            crypto::aesGcmDecrypt(key, *crypto::base64Decode(QByteArray::fromStdString(e["nonce"].get<std::string>())),
                                  *crypto::base64Decode(QByteArray::fromStdString(e["ciphertext"].get<std::string>())),
                                  *crypto::base64Decode(QByteArray::fromStdString(e["mac"].get<std::string>())));
        QVERIFY(plain);
        QVERIFY(plain->startsWith(R"({"schemaVersion":1,"data":{"notes")"));
        const QString again = wait(cipher.seal(kPass, notesOnly()));
        QVERIFY(Json::parse(again.toStdString())["salt"] != e["salt"]);
        QVERIFY(wait(cipher.open(sealed, kPass)) == notesOnly());
        // Opens an envelope the cipher did not produce, and shows that a null inside the data
        // comes back as null instead of being dropped.
        QVERIFY(wait(cipher.open(text(envelope1(R"({"schemaVersion":1,"data":{"vault":{"vaultFile":null}}})")),
                                 kPass)) == Json::parse(R"({"vault":{"vaultFile":null}})"));
    }

    void keyAndPassphraseRules_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("base64url, no padding") << kKey << true;
        QTest::newRow("standard with padding") << QString::fromLatin1(keyBytes().toBase64()) << true;
        // 31, 32 and 33 bytes each take 44 characters in padded Base64, so the length of the text
        // cannot tell these rows from a good key. Only the decoded size can.
        QTest::newRow("31 bytes") << QString::fromLatin1(keyBytes().left(31).toBase64()) << false;
        QTest::newRow("33 bytes") << QString::fromLatin1((keyBytes() + 'x').toBase64()) << false;
        QTest::newRow("not base64") << QStringLiteral("not a key at all, not even close to one!!!!") << false;
        QTest::newRow("empty") << QString() << false;
        // Still 43 characters long, but the first one lies outside Latin-1, so a lossy conversion
        // must not turn it into an acceptable key.
        QTest::newRow("non-latin") << QString(kKey).replace(0, 1, QChar(0x15F)) << false;
    }
    void keyAndPassphraseRules()
    {
        QFETCH(QString, key);
        QFETCH(bool, accepted);
        const QString got = messageOf([&] { wait(cipher.sealWithKey(notesOnly(), key)); });
        QCOMPARE(got, accepted ? QStringLiteral("no error") : cipher_messages::badSyncKey);
        // The envelope is sound but its plaintext "{}" is no valid payload. Getting badSyncKey
        // shows that the key is judged before the content is.
        if (!accepted)
            QCOMPARE(messageOf([&] { wait(cipher.openWithKey(envelope2("{}"), key)); }), cipher_messages::badSyncKey);
    }

    // Two limits are checked in different units: at least 12 UTF-16 units and at most 1024 UTF-8
    // bytes. 512 characters of two bytes each make 1024 and pass, while 513 make 1026 and fail
    // although they are far fewer than 1024 units.
    void passphraseCountsUtf16Units()
    {
        const QString rule = cipher_messages::passphraseRule;
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(QString(11, 'a')); }), rule);
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(QString(12, 'a')); }),
                 QStringLiteral("no error"));
        // Six characters outside the basic plane, each stored as a surrogate pair, give 6 x 2 = 12
        // units and so just reach the minimum.
        const QString astral = QString::fromUcs4(U"\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511");
        QCOMPARE(astral.size(), 12);
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(astral); }), QStringLiteral("no error"));
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(QString(1025, 'a')); }), rule);
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(QString(512, QChar(0x11F))); }),
                 QStringLiteral("no error")); // 1024 bytes
        QCOMPARE(messageOf([&] { KorvaSyncPayloadCipher::_validatePassphrase(QString(513, QChar(0x11F))); }), rule);
        // "{}" is no valid envelope either, so receiving the passphrase rule shows that open()
        // checks the passphrase first.
        QCOMPARE(messageOf([&] { wait(cipher.open(QStringLiteral("{}"), QStringLiteral("short"))); }), rule);
    }

    void scope_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("notes") << QByteArray(R"({"notes":{}})") << true;
        QTest::newRow("all three") << QByteArray(R"({"mailAccounts":{},"notes":{},"vault":{}})") << true;
        QTest::newRow("settings besides") << QByteArray(R"({"notes":{},"settings":{}})") << false;
        QTest::newRow("empty") << QByteArray("{}") << false;
    }
    // Each map goes through both sealing methods and is then wrapped by hand into a format 2
    // envelope for openWithKey. An unknown section beside a known one is refused, and so is a map
    // with no section.
    void scope()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        const Json map = Json::parse(data.toStdString());
        const QString expected = accepted ? QStringLiteral("no error") : cipher_messages::scope;
        QCOMPARE(messageOf([&] { wait(cipher.sealWithKey(map, kKey)); }), expected);
        QCOMPARE(messageOf([&] { wait(cipher.seal(kPass, map)); }), expected);
        // Received maps go through the same check.
        QCOMPARE(
            messageOf([&] { wait(cipher.openWithKey(envelope2(R"({"schemaVersion":1,"data":)" + data + "}"), kKey)); }),
            expected);
    }

    void openWithKeyFailures_data()
    {
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("message");
        Json good = Json::parse(envelope2(R"({"schemaVersion":1,"data":{"notes":{}}})").toStdString());
        // Works on a copy of good, so each row differs from a valid envelope in just the one
        // member it names.
        const auto with = [&](const char *key, Json value) {
            Json e = good;
            e[key] = std::move(value);
            return text(e);
        };
        const auto without = [&](const char *key) {
            Json e = good;
            e.erase(key);
            return text(e);
        };
        const QString bad = cipher_messages::badEnvelope;
        QTest::newRow("format 1 envelope") << text(envelope1("{}")) << bad;
        QTest::newRow("not json") << QStringLiteral("{nope") << bad;
        QTest::newRow("array") << QStringLiteral("[]") << bad;
        QTest::newRow("formatVersion 3") << with("formatVersion", 3) << bad;
        QTest::newRow("formatVersion text") << with("formatVersion", "2") << bad;
        QTest::newRow("kdf") << with("kdf", "argon2id") << bad;
        QTest::newRow("cipher") << with("cipher", "aes-128-gcm") << bad;
        QTest::newRow("nonce missing") << without("nonce") << bad;
        QTest::newRow("nonce 11 bytes") << with("nonce", QByteArray(11, 'n').toBase64().toStdString()) << bad;
        QTest::newRow("mac 15 bytes") << with("mac", QByteArray(15, 't').toBase64().toStdString()) << bad;
        QTest::newRow("ciphertext not base64") << with("ciphertext", "***") << bad;
        QTest::newRow("ciphertext number") << with("ciphertext", 5) << bad;
        // Two things are odd here: a member "x" and a different key. The result is the wrong key
        // error rather than badEnvelope, so the extra member did not stop the envelope from
        // reaching decryption. Format 1 is stricter, as openFailures_data shows.
        QTest::newRow("extra member ignored, wrong key") << [] {
            Json e = Json::parse(envelope2("{}", QByteArray(32, 'k')).toStdString());
            e["x"] = 1;
            return text(e);
        }() << QStringLiteral("WrongSyncPassphrase");
        std::string ct = good["ciphertext"].get<std::string>();
        QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(ct));
        // Flips the lowest bit of the first ciphertext byte. The length and the Base64 stay valid,
        // so only the GCM tag can notice. A failed tag looks the same for altered data and for a
        // wrong key, hence the same expected result.
        raw[0] = char(raw[0] ^ 1);
        QTest::newRow("one byte changed")
            << with("ciphertext", raw.toBase64().toStdString()) << QStringLiteral("WrongSyncPassphrase");
        // From here to "plaintext array" the envelopes are sealed with the right key. Decryption
        // succeeds and the error comes from reading the plaintext.
        QTest::newRow("plaintext not json") << envelope2("not json") << cipher_messages::unreadableContent;
        // An ordinary literal rather than a raw one, so that \xff becomes a single byte, which
        // cannot occur in UTF-8.
        QTest::newRow("plaintext bad utf-8")
            << envelope2("{\"schemaVersion\":1,\"data\":{\"notes\":\"\xff\"}}") << cipher_messages::unreadableContent;
        QTest::newRow("schemaVersion 2") << envelope2(R"({"schemaVersion":2,"data":{"notes":{}}})")
                                         << cipher_messages::unreadableContent;
        QTest::newRow("data array") << envelope2(R"({"schemaVersion":1,"data":[]})")
                                    << cipher_messages::unreadableContent;
        QTest::newRow("plaintext array") << envelope2(R"([1])") << cipher_messages::badContentType;
        // One byte over the limit. Spaces alone are not JSON either, so the size has to be checked
        // before parsing to give this message.
        QTest::newRow("too large") << QString(KorvaSyncPayloadCipher::kMaxEnvelopeBytes + 1, ' ')
                                   << cipher_messages::envelopeTooLarge;
        // 24 MiB counted in UTF-8 bytes, not characters.
        QTest::newRow("too large in utf-8") << QString(KorvaSyncPayloadCipher::kMaxEnvelopeBytes / 2 + 1, QChar(0x15F))
                                            << cipher_messages::envelopeTooLarge;
    }
    void openWithKeyFailures()
    {
        QFETCH(QString, envelope);
        QFETCH(QString, message);
        QCOMPARE(messageOf([&] { wait(cipher.openWithKey(envelope, kKey)); }), message);
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("message");
        const Json good = envelope1(R"({"schemaVersion":1,"data":{"notes":{}}})");
        const auto with = [&](const char *key, Json value) {
            Json e = good;
            e[key] = std::move(value);
            return text(e);
        };
        // Format 1 separates two kinds of refusal. A different set of members or other parameter
        // values gives unsupportedSecurity, while text that is not JSON or a salt or nonce of the
        // wrong size or type gives badEnvelope.
        const QString unsupported = cipher_messages::unsupportedSecurity;
        QTest::newRow("format 2 envelope") << envelope2("{}") << unsupported;
        QTest::newRow("extra member") << with("comment", "hi") << unsupported;
        Json missing = good;
        missing.erase("parallelism");
        QTest::newRow("missing member") << text(missing) << unsupported;
        QTest::newRow("memory") << with("memoryKiB", 65536) << unsupported;
        QTest::newRow("iterations") << with("iterations", 3) << unsupported;
        QTest::newRow("kdf") << with("kdf", "scrypt") << unsupported;
        QTest::newRow("not json") << QStringLiteral("nope") << cipher_messages::badEnvelope;
        QTest::newRow("salt 8 bytes") << with("salt", QByteArray(8, 's').toBase64().toStdString())
                                      << cipher_messages::badEnvelope;
        QTest::newRow("nonce not text") << with("nonce", nullptr) << cipher_messages::badEnvelope;
        // The plaintext "{}" would not pass as a payload, but the tag check fails first, so that
        // error does not appear.
        QTest::newRow("wrong passphrase")
            << text(envelope1("{}", QStringLiteral("another passphrase"))) << QStringLiteral("WrongSyncPassphrase");
    }
    void openFailures()
    {
        QFETCH(QString, envelope);
        QFETCH(QString, message);
        QCOMPARE(messageOf([&] { wait(cipher.open(envelope, kPass)); }), message);
    }

    void sealRefusesOversizedPlaintext()
    {
        Json big = Json::object();
        // The value alone fills the whole limit, so the 39 bytes of JSON around it push the
        // plaintext over.
        big["notes"] = std::string(KorvaSyncPayloadCipher::kMaxPlaintextBytes, 'a');
        QCOMPARE(messageOf([&] { wait(cipher.sealWithKey(big, kKey)); }), cipher_messages::payloadTooLarge);
        // With the 39 bytes of wrapping, checked on the next line, the plaintext is the limit
        // minus 40 plus 39, one byte below the maximum. If the wrapper changes length, the 40 has
        // to change with it.
        big["notes"] = std::string(KorvaSyncPayloadCipher::kMaxPlaintextBytes - 40, 'a');
        QCOMPARE(QByteArray(R"({"schemaVersion":1,"data":{"notes":""}})").size(), 39);
        QCOMPARE(messageOf([&] { wait(cipher.sealWithKey(big, kKey)); }), QStringLiteral("no error"));
    }

    // No passphrase is passed, so the answer comes from the envelope's outer text. The content
    // "{}" does not matter, and JSON that is not an object gives false instead of an exception.
    void recognisesPassphraseCopies()
    {
        QVERIFY(KorvaSyncPayloadCipher::isPassphraseEnvelope(text(envelope1("{}"))));
        QVERIFY(!KorvaSyncPayloadCipher::isPassphraseEnvelope(envelope2("{}")));
        QVERIFY(!KorvaSyncPayloadCipher::isPassphraseEnvelope(QStringLiteral("[1]")));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include has to follow
// because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TstSyncPayloadCipher)
#include "tst_sync_payload_cipher.moc"
