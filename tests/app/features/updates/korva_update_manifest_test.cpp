// The manifest's proof and rules, the address rules, the version order, the Ed25519 policy and the
// streamed digest.

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"
#include "app/features/updates/sha256_stream.h"
#include "test_signer.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace korva;
using namespace korva::updates;
using json::Json;
using korva::updates::test::kKeyId;
using korva::updates::test::kReleaseHost;
using korva::updates::test::TestSigner;
using korva::updates::test::validManifest;

// Checks the update code without a network, in layers: signed manifests as a whole, single
// addresses, the version order, and at the bottom the signature check and the digest against
// vector files. Manifests are built by a test signer whose key pair belongs to the class, so any
// content can be given a genuine signature and then altered. Failures arrive as exceptions, which
// small helpers turn into text, so that a data row can name the exact message it expects. The
// declaration here lets the rows carry functions that edit a manifest.
Q_DECLARE_METATYPE(std::function<void(Json &)>)

namespace {

// Stands for "nothing was thrown" and shares a column with the error messages, so it must not
// equal any of them.
const QString kOk = QStringLiteral("OK");

// Missing vectors abort the whole run through qFatal, so a wrong path cannot pass as a test with
// nothing to check.
Json readVectors(const char *relative)
{
    QFile file(QStringLiteral(KORVA_TESTDATA_DIR "/vectors/") + QLatin1String(relative));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test vectors %s", relative);
    return *json::parse(file.readAll());
}

QByteArray hex(const Json &value)
{
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

// Catches only the update code's own exception type. Anything else escapes to Qt Test and fails
// the row, so a rule cannot pass by throwing some other error.
QString verifyMessage(const QString &text, const QByteArray &publicKey,
                      const QString &platform = QStringLiteral("linux"))
{
    try {
        KorvaUpdateManifest::verifyJson(text, platform, publicKey, kKeyId, kReleaseHost);
        return kOk;
    } catch (const KorvaUpdateException &e) {
        return e.message();
    }
}

// The same translation for a single address call; results have to leave through the callable's
// captures, as downloadUrls() does.
QString urlMessage(const std::function<void()> &call)
{
    try {
        call();
        return kOk;
    } catch (const KorvaUpdateException &e) {
        return e.message();
    }
}

} // namespace

class KorvaUpdateManifestTest : public QObject {
    Q_OBJECT

    TestSigner signer;
    // Held by the class so that the folder exists until the last test has run.
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("LOCALAPPDATA", home.path().toUtf8());
    }

    void verifiedManifestCarriesItsFields()
    {
        const auto m = KorvaUpdateManifest::verifyJson(signer.sign(validManifest()), QStringLiteral("linux"),
                                                       signer.publicKey(), kKeyId, kReleaseHost);
        QCOMPARE(m.platform, KorvaReleasePlatform::linuxDesktop);
        QCOMPARE(m.version, QStringLiteral("1.0.18"));
        QCOMPARE(m.build, 19);
        QCOMPARE(m.size, 1234);
        // The digest in the manifest is 64 lower-case hex digits; rules_data() shows that capitals
        // and a length of 63 are refused.
        QCOMPARE(m.sha256, QString(64, QLatin1Char('a')));
        QCOMPARE(m.downloadUrl.toString(),
                 QStringLiteral("https://releases.korva.test/releases/korva/linux/Korva-1.0.18-x86_64.AppImage"));
        // Version and build joined by a plus sign, here 1.0.18 and 19.
        QCOMPARE(m.displayVersion(), QStringLiteral("1.0.18+19"));
    }

    // The signed bytes: keys in UTF-16 order (not UTF-8 order), compact, minimal escaping, nested
    // members left as they came.
    void signedMessageIsCanonical()
    {
        // {"z":{"b":1,"a":[true,null,1.5]},"\uff61":"x","\ud83d\ude00":"y","signature":{"value":"ignored"},
        //  "a":"ç\"\\/\n\u0001\u007f€","n":-0}
        const QString text = QString::fromUtf8("{\"z\":{\"b\":1,\"a\":[true,null,1.5]},\"\\uff61\":\"x\","
                                               "\"\\ud83d\\ude00\":\"y\",\"signature\":{\"value\":\"ignored\"},"
                                               "\"a\":\"ç\\\"\\\\/\\n\\u0001\\u007f€\",\"n\":-0}");
        // The emoji's first UTF-16 unit is D83D, below FF61, so it sorts first, although its UTF-8
        // form starts with F0 and the other key's with EF. The signature member is dropped, -0
        // becomes 0, U+0001 stays escaped while U+007F is written raw, and "b" stays before "a"
        // inside "z".
        const QByteArray expected = QString::fromUtf8("{\"a\":\"ç\\\"\\\\/\\n\\u0001\x7f"
                                                      "€\",\"n\":0,\"z\":{\"b\":1,"
                                                      "\"a\":[true,null,1.5]},\"😀\":\"y\",\"｡\":\"x\"}")
                                        .toUtf8();
        QCOMPARE(KorvaUpdateManifest::signedMessage(*json::parse(text.toUtf8())), expected);
    }

    // Only what is decoded is signed: order of keys and white space between tokens do not matter.
    void layoutOutsideValuesDoesNotMatter()
    {
        // Adds an array, a nested object and a text with a space, so that the comparison also
        // covers values that must be kept as they are.
        Json manifest = validManifest();
        manifest["extra"] = {{"nested", {3, 2, 1}}, {"text", "a b"}};
        // Signed once, before the reordering. The signature stays valid only if the verifier
        // rebuilds the same bytes from another layout.
        const Json signedObject = signer.signedObject(manifest);
        Json reordered = Json::object();
        std::vector<std::string> keys;
        for (auto it = signedObject.begin(); it != signedObject.end(); ++it)
            keys.push_back(it.key());
        // Json keeps the order of insertion, so filling the new object from the reversed list
        // really changes the text.
        std::reverse(keys.begin(), keys.end());
        for (const auto &key : keys)
            reordered[key] = signedObject[key];
        // No value below holds a comma, so this only touches the space between tokens.
        const QString spaced = QString::fromUtf8(json::dumpIndented(reordered, 4))
                                   .replace(QStringLiteral(",\n"), QStringLiteral(" ,\r\n\t"));
        QCOMPARE(verifyMessage(spaced, signer.publicKey()), kOk);
    }

    // Each row edits the manifest at two points. A change before signing gets a genuine signature,
    // so only the content rules can refuse it; a change after signing leaves the old signature in
    // place and tests the proof itself.
    void rules_data()
    {
        QTest::addColumn<std::function<void(Json &)>>("beforeSigning");
        QTest::addColumn<std::function<void(Json &)>>("afterSigning");
        QTest::addColumn<QString>("message");
        const auto none = [](Json &) {};
        // The key is captured as a pointer, which holds because the callers pass string literals;
        // the value is copied into the lambda.
        const auto set = [](const char *key, Json value) { return [key, value](Json &m) { m[key] = value; }; };
        const auto drop = [](const char *key) { return [key](Json &m) { m.erase(key); }; };
        const auto sig = [](const char *key, Json value) {
            return [key, value](Json &m) { m["signature"][key] = value; };
        };

        // The baseline for the rows below. The casts are needed because the value given to a row
        // must have exactly the type declared for its column, and each lambda has a type of its
        // own.
        QTest::newRow("valid") << std::function<void(Json &)>(none) << std::function<void(Json &)>(none) << kOk;
        QTest::newRow("unknown keys are signed and kept out of the way")
            << std::function<void(Json &)>(set("channel", Json{{"name", "stable"}}))
            << std::function<void(Json &)>(none) << kOk;
        // The schema is compared as a number. The build is stricter: 19.0 is among the refused
        // values further down.
        QTest::newRow("schema 1.0 equals 1")
            << std::function<void(Json &)>(set("schema", 1.0)) << std::function<void(Json &)>(none) << kOk;
        // The last size that is accepted; one byte more, 536870913, appears among the wrong
        // fields.
        QTest::newRow("largest size") << std::function<void(Json &)>(set("size", 536870912))
                                      << std::function<void(Json &)>(none) << kOk;

        // This row and the next four have a signature block of the wrong shape or with foreign
        // names. They share one message, and it is given before any signature bytes are checked.
        QTest::newRow("no signature") << std::function<void(Json &)>(none)
                                      << std::function<void(Json &)>(drop("signature"))
                                      << QStringLiteral("Güncelleme imzası tanınmıyor.");
        QTest::newRow("signature not an object")
            << std::function<void(Json &)>(none) << std::function<void(Json &)>(set("signature", "abc"))
            << QStringLiteral("Güncelleme imzası tanınmıyor.");
        QTest::newRow("other algorithm") << std::function<void(Json &)>(none)
                                         << std::function<void(Json &)>(sig("algorithm", "ed25519"))
                                         << QStringLiteral("Güncelleme imzası tanınmıyor.");
        QTest::newRow("other key id") << std::function<void(Json &)>(none)
                                      << std::function<void(Json &)>(sig("key_id", "old-key"))
                                      << QStringLiteral("Güncelleme imzası tanınmıyor.");
        QTest::newRow("value not a string")
            << std::function<void(Json &)>(none) << std::function<void(Json &)>(sig("value", 12))
            << QStringLiteral("Güncelleme imzası tanınmıyor.");
        // The block has the right shape here, but its value cannot be decoded, so the message is
        // the one used for unreadable text.
        QTest::newRow("value not Base64")
            << std::function<void(Json &)>(none) << std::function<void(Json &)>(sig("value", "not base64!"))
            << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
        // Decodes without trouble but is one byte short of an Ed25519 signature, so it must fail
        // on length, with a message different from a failed verification.
        QTest::newRow("value of 63 bytes")
            << std::function<void(Json &)>(none)
            << std::function<void(Json &)>(sig("value", crypto::base64Encode(QByteArray(63, 'x')).toStdString()))
            << QStringLiteral("Güncelleme imzası geçersiz.");
        // The space is inside a string and so part of the signed bytes, unlike the space between
        // tokens in the test above.
        QTest::newRow("a space added inside a value")
            << std::function<void(Json &)>(none)
            << std::function<void(Json &)>(set("published_at", "2026-12-01T09:30:00.000Z "))
            << QStringLiteral("Güncelleme imzası doğrulanamadı.");
        // 20 would be a perfectly good build, so nothing but the signature can catch this change.
        QTest::newRow("build raised after signing")
            << std::function<void(Json &)>(none) << std::function<void(Json &)>(set("build", 20))
            << QStringLiteral("Güncelleme imzası doğrulanamadı.");
        // Even a key the program does not use is covered by the signature. The same kind of key
        // added before signing is accepted, as the channel row shows.
        QTest::newRow("unknown key added after signing")
            << std::function<void(Json &)>(none) << std::function<void(Json &)>(set("note", "x"))
            << QStringLiteral("Güncelleme imzası doğrulanamadı.");

        const QString notKorva = QStringLiteral("Bu güncelleme Korva için değil.");
        QTest::newRow("schema 2") << std::function<void(Json &)>(set("schema", 2)) << std::function<void(Json &)>(none)
                                  << notKorva;
        QTest::newRow("schema as text") << std::function<void(Json &)>(set("schema", "1"))
                                        << std::function<void(Json &)>(none) << notKorva;
        QTest::newRow("other product") << std::function<void(Json &)>(set("product", "Korva"))
                                       << std::function<void(Json &)>(none) << notKorva;
        // A correctly signed manifest for Windows, checked by a caller that asks for Linux.
        QTest::newRow("other platform") << std::function<void(Json &)>(set("platform", "windows"))
                                        << std::function<void(Json &)>(none)
                                        << QStringLiteral("Güncelleme başka bir platform için.");

        const QString badFields = QStringLiteral("Güncelleme alanları geçersiz.");
        // Near misses that loose checks would let through. The version with a final newline
        // catches a pattern whose end anchor tolerates one, the one with Arabic-Indic digits a
        // check for any Unicode digit. 19.0 and "19" must not pass as the integer 19, nor 1 or
        // "true" as a boolean.
        const std::pair<const char *, Json> wrongFields[] = {
            {"version", "1.0"},
            {"version", "1.0.18\n"},
            {"version", "v1.0.18"},
            {"version", "1.0.١٨"},
            {"build", 0},
            {"build", 19.0},
            {"build", "19"},
            {"size", 0},
            {"size", 536870913},
            {"size", -1},
            {"sha256", std::string(64, 'A')},
            {"sha256", std::string(63, 'a')},
            {"mandatory", "true"},
            {"mandatory", 1},
            {"published_at", 20261201},
        };
        // The value is part of the row name because several rows share a key and would otherwise
        // look alike in a report.
        for (const auto &[key, value] : wrongFields)
            QTest::addRow("%s = %s", key, value.dump().c_str())
                << std::function<void(Json &)>(set(key, value)) << std::function<void(Json &)>(none) << badFields;
        // A missing field gets the same message as a malformed one. download_url is tested
        // separately below, since it has a message of its own.
        for (const char *key : {"version", "build", "size", "sha256", "mandatory", "published_at"})
            QTest::addRow("%s missing", key)
                << std::function<void(Json &)>(drop(key)) << std::function<void(Json &)>(none) << badFields;
        // Text of any kind passes the type check, so this fails one step later than the number
        // 20261201 above and with a different message.
        QTest::newRow("published_at not a date")
            << std::function<void(Json &)>(set("published_at", "yesterday")) << std::function<void(Json &)>(none)
            << QStringLiteral("Yayın tarihi geçersiz.");
        QTest::newRow("download_url missing")
            << std::function<void(Json &)>(drop("download_url")) << std::function<void(Json &)>(none)
            << QStringLiteral("İndirme adresi geçersiz.");
        QTest::newRow("download_url over http")
            << std::function<void(Json &)>(
                   set("download_url", "http://releases.korva.test/releases/korva/linux/Korva.AppImage"))
            << std::function<void(Json &)>(none) << QStringLiteral("İndirme adresi güvenli değil.");
        QTest::newRow("notes_url not a string")
            << std::function<void(Json &)>(set("notes_url", Json::array())) << std::function<void(Json &)>(none)
            << QStringLiteral("Sürüm notu adresi geçersiz.");
        // The right host and https are not enough; the path has to lie in the changelog folder
        // that notesUrls_data() uses.
        QTest::newRow("notes_url elsewhere")
            << std::function<void(Json &)>(set("notes_url", "https://releases.korva.test/blog/1.0.18"))
            << std::function<void(Json &)>(none) << QStringLiteral("Sürüm notu adresi güvenli değil.");
        // The first broken rule decides.
        QTest::newRow("wrong platform before bad fields") << std::function<void(Json &)>([](Json &m) {
            // Both values are wrong. Getting the platform message shows that the platform is
            // checked before the field types.
            m["platform"] = "android";
            m["build"] = "x";
        }) << std::function<void(Json &)>(none) << QStringLiteral("Güncelleme başka bir platform için.");
    }

    void rules()
    {
        QFETCH(std::function<void(Json &)>, beforeSigning);
        QFETCH(std::function<void(Json &)>, afterSigning);
        QFETCH(QString, message);
        Json manifest = validManifest();
        // The order of the next three steps is the point of the test: edit, sign, edit again. Each
        // row starts from a new valid manifest, so no change leaks into the next one.
        beforeSigning(manifest);
        Json signedObject = signer.signedObject(manifest);
        afterSigning(signedObject);
        QCOMPARE(verifyMessage(QString::fromUtf8(json::dump(signedObject)), signer.publicKey()), message);
    }

    void textRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QString padded = QStringLiteral("{}");
        // Two characters of JSON plus 65534 spaces make exactly 65536. Trailing space is legal
        // JSON, so the text is parsed and fails only for its missing signature, which proves that
        // it was read.
        padded += QString(65536 - padded.size(), QLatin1Char(' '));
        QTest::newRow("65536 characters are read") << padded << QStringLiteral("Güncelleme imzası tanınmıyor.");
        // One space more, and the size message replaces the signature message although the JSON
        // itself is still fine.
        QTest::newRow("65537 characters are not")
            << padded + QLatin1Char(' ') << QStringLiteral("Güncelleme bilgisi fazla büyük.");
        QTest::newRow("syntax error") << QStringLiteral("{\"schema\":1,}")
                                      << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
        QTest::newRow("trailing text") << QStringLiteral("{} x") << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
        QTest::newRow("empty") << QString() << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
        // With 30000 opening and 30000 closing brackets the text has 60006 characters, below the
        // size limit, so it is the depth that must be refused. A recursive parser could run out of
        // stack here; the test asks for an ordinary message.
        QTest::newRow("deeply nested") << QStringLiteral("{\"a\":") + QString(30000, QLatin1Char('[')) +
                                              QString(30000, QLatin1Char(']')) + QLatin1Char('}')
                                       << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
        // The same number of brackets as plain text. A depth check that counted characters without
        // tracking quotes would refuse this one too.
        QTest::newRow("brackets inside strings do not nest")
            << QStringLiteral("{\"a\":\"") + QString(30000, QLatin1Char('[')) + QStringLiteral("\"}")
            << QStringLiteral("Güncelleme imzası tanınmıyor.");
        // Valid JSON that is not an object gets its own message, distinct from a syntax error.
        QTest::newRow("array") << QStringLiteral("[1,2]") << QStringLiteral("Güncelleme bilgisi geçersiz.");
        QTest::newRow("string") << QStringLiteral("\"korva\"") << QStringLiteral("Güncelleme bilgisi geçersiz.");
    }

    void textRules()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QCOMPARE(verifyMessage(text, signer.publicKey()), message);
    }

    void publicKeyMustBe32Bytes()
    {
        // A key cut to 31 bytes is reported like a signature of the wrong length, that is, as
        // malformed input.
        QCOMPARE(verifyMessage(signer.sign(validManifest()), signer.publicKey().left(31)),
                 QStringLiteral("Güncelleme imzası geçersiz."));
        // A second signer gives a key of the right length that does not belong to the signature,
        // so the check runs and fails.
        TestSigner other;
        QCOMPARE(verifyMessage(signer.sign(validManifest()), other.publicKey()),
                 QStringLiteral("Güncelleme imzası doğrulanamadı."));
    }

    void platformsAskedFor()
    {
        for (const QString &platform :
             {QStringLiteral("windows"), QStringLiteral("android"), QStringLiteral("linux")}) {
            // Manifest and request name the same platform in each round, so this shows that the
            // signature and field rules hold for all three.
            const QString text = signer.sign(validManifest(platform));
            QCOMPARE(verifyMessage(text, signer.publicKey(), platform), kOk);
        }
        // Manifest and request agree here as well, but ios is not a platform the code knows, so
        // the message is the general one and not the mismatch.
        QCOMPARE(
            verifyMessage(signer.sign(validManifest(QStringLiteral("ios"))), signer.publicKey(), QStringLiteral("ios")),
            QStringLiteral("Güncelleme bilgisi geçersiz."));
    }

    void downloadUrls_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected"); // the address kept, or the message
        const QString unsafe = QStringLiteral("İndirme adresi güvenli değil.");
        const QString win = QStringLiteral("windows");
        const QString lin = QStringLiteral("linux");
        const QString base = QStringLiteral("https://releases.korva.test/releases/korva/windows/");
        QTest::newRow("plain") << win << base + "Korva-Setup.exe" << base + "Korva-Setup.exe";
        QTest::newRow("capital extension") << win << base + "KORVA-SETUP.EXE" << base + "KORVA-SETUP.EXE";
        // Scheme and host come back in lower case. The default port is accepted when written out,
        // and it stays in the address.
        QTest::newRow("explicit 443 and upper-case host")
            << win << QStringLiteral("HTTPS://Releases.Korva.TEST:443/releases/korva/windows/a.exe")
            << QStringLiteral("https://releases.korva.test:443/releases/korva/windows/a.exe");
        QTest::newRow("sub folder") << win << base + "1.0.18/Korva_1.0.18+19.exe"
                                    << base + "1.0.18/Korva_1.0.18+19.exe";
        // The file name is 157 letters plus ".exe", 161 characters, the longest accepted; the next
        // row has 158 + 4 = 162.
        QTest::newRow("161 characters") << win << base + QString(157, QLatin1Char('k')) + ".exe"
                                        << base + QString(157, QLatin1Char('k')) + ".exe";
        QTest::newRow("162 characters") << win << base + QString(158, QLatin1Char('k')) + ".exe" << unsafe;
        QTest::newRow("other port") << win
                                    << QStringLiteral("https://releases.korva.test:8443/releases/korva/windows/a.exe")
                                    << unsafe;
        QTest::newRow("query") << win << base + "a.exe?x=1" << unsafe;
        // A bare question mark still gives the address a query, only an empty one, so testing for
        // an empty query text would not be enough.
        QTest::newRow("empty query") << win << base + "a.exe?" << unsafe;
        QTest::newRow("fragment") << win << base + "a.exe#top" << unsafe;
        QTest::newRow("user information")
            << win << QStringLiteral("https://user:pw@releases.korva.test/releases/korva/windows/a.exe") << unsafe;
        // The real host name is only the beginning of this one, so the comparison has to cover the
        // whole host.
        QTest::newRow("other host") << win
                                    << QStringLiteral("https://releases.korva.test.evil/releases/korva/windows/a.exe")
                                    << unsafe;
        QTest::newRow("http") << win << QStringLiteral("http://releases.korva.test/releases/korva/windows/a.exe")
                              << unsafe;
        // The folder must match the platform asked for; host and file name alone would be
        // acceptable here.
        QTest::newRow("android folder") << win
                                        << QStringLiteral("https://releases.korva.test/releases/korva/android/a.exe")
                                        << unsafe;
        QTest::newRow("outside the folder")
            << win << QStringLiteral("https://releases.korva.test/downloads/a.exe") << unsafe;
        // Three steps up from /releases/korva/windows/ end at /evil/a.exe, so a check that the
        // text starts with the right folder would be fooled.
        QTest::newRow("climbing out") << win << base + "../../../evil/a.exe" << unsafe;
        // %2E is an encoded dot, in both letter cases. Once decoded, the path climbs two levels
        // just like the plain form.
        QTest::newRow("climbing out, encoded") << win << base + "%2E%2E/%2e%2e/x/a.exe" << unsafe;
        // %2F is an encoded slash: as written this is one file name, but decoding it later would
        // turn it into a path that climbs.
        QTest::newRow("encoded slash in the name") << win << base + "x%2F..%2Fa.exe" << unsafe;
        QTest::newRow("other extension") << win << base + "a.msi" << unsafe;
        // The extension has to end the name; finding it somewhere inside is not enough.
        QTest::newRow("extension only in the middle") << win << base + "a.exe.zip" << unsafe;
        QTest::newRow("name starts with a dot") << win << base + ".exe" << unsafe;
        QTest::newRow("name with a space") << win << base + "a%20b.exe" << unsafe;
        QTest::newRow("no name") << win << base << unsafe;
        // Without a scheme the text parses as a relative path with no host. It is still text, so
        // the answer is "not safe" and not "not valid".
        QTest::newRow("not an address") << win << QStringLiteral("releases.korva.test/releases/korva/windows/a.exe")
                                        << unsafe;
        QTest::newRow("AppImage") << lin
                                  << QStringLiteral("https://releases.korva.test/releases/korva/linux/Korva.AppImage")
                                  << QStringLiteral("https://releases.korva.test/releases/korva/linux/Korva.AppImage");
        QTest::newRow("deb")
            << lin << QStringLiteral("https://releases.korva.test/releases/korva/linux/korva_1.0.18_amd64.deb")
            << QStringLiteral("https://releases.korva.test/releases/korva/linux/korva_1.0.18_amd64.deb");
        // Allowed extensions depend on the platform: the same name passes in the Windows folder.
        QTest::newRow("exe on linux") << lin << QStringLiteral("https://releases.korva.test/releases/korva/linux/a.exe")
                                      << unsafe;
    }

    void downloadUrls()
    {
        QFETCH(QString, platform);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QString got;
        const QString message = urlMessage([&] {
            // Compared in fully encoded form, so the result shows the address as it would be
            // requested and not a prettified version.
            got = KorvaUpdateService::_allowedUrl(Json(url.toStdString()), *platformFromName(platform), kReleaseHost)
                      .toString(QUrl::FullyEncoded);
        });
        // The expected column holds an address for accepted rows and a message for refused ones,
        // so the side to compare is chosen by whether the call threw.
        QCOMPARE(message == kOk ? got : message, expected);
    }

    void downloadUrlMustBeText()
    {
        // null, a number, an array holding a text, and a boolean: the type is checked before the
        // address, which gives "not valid" instead of "not safe".
        for (const Json &value : {Json(), Json(5), Json::array({"https://x"}), Json(true)})
            QCOMPARE(urlMessage(
                         [&] { KorvaUpdateService::_allowedUrl(value, KorvaReleasePlatform::windows, kReleaseHost); }),
                     QStringLiteral("İndirme adresi geçersiz."));
    }

    void notesUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("message");
        const QString unsafe = QStringLiteral("Sürüm notu adresi güvenli değil.");
        QTest::newRow("plain") << QStringLiteral("https://releases.korva.test/changelog/korva/1.0.18") << kOk;
        // The bare folder is fine for notes, whereas a download address without a file name is
        // refused.
        QTest::newRow("the folder itself") << QStringLiteral("https://releases.korva.test/changelog/korva/") << kOk;
        QTest::newRow("other folder") << QStringLiteral("https://releases.korva.test/changelog/other/1.0.18") << unsafe;
        QTest::newRow("climbing out") << QStringLiteral("https://releases.korva.test/changelog/korva/../../x")
                                      << unsafe;
        // The parent domain does not count as the release host.
        QTest::newRow("other host") << QStringLiteral("https://korva.test/changelog/korva/1.0.18") << unsafe;
        QTest::newRow("port") << QStringLiteral("https://releases.korva.test:444/changelog/korva/1") << unsafe;
        QTest::newRow("query") << QStringLiteral("https://releases.korva.test/changelog/korva/1?a") << unsafe;
        QTest::newRow("fragment") << QStringLiteral("https://releases.korva.test/changelog/korva/1#a") << unsafe;
        QTest::newRow("user") << QStringLiteral("https://u@releases.korva.test/changelog/korva/1") << unsafe;
        QTest::newRow("http") << QStringLiteral("http://releases.korva.test/changelog/korva/1") << unsafe;
    }

    void notesUrls()
    {
        QFETCH(QString, url);
        QFETCH(QString, message);
        QCOMPARE(urlMessage([&] { KorvaUpdateService::_allowedNotesUrl(Json(url.toStdString()), kReleaseHost); }),
                 message);
        // Does not depend on the row; a value that is not text must get the message about an
        // invalid address.
        QCOMPARE(urlMessage([&] { KorvaUpdateService::_allowedNotesUrl(Json(3), kReleaseHost); }),
                 QStringLiteral("Sürüm notu adresi geçersiz."));
    }

    void isNewer_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<bool>("newer");
        // The rows assume this running version together with build 18, which isNewer() sets.
        const QString current = QStringLiteral("1.0.17");
        QTest::newRow("same version and build") << current << QStringLiteral("1.0.17") << qint64(18) << false;
        QTest::newRow("same version, next build") << current << QStringLiteral("1.0.17") << qint64(19) << true;
        QTest::newRow("same version, older build") << current << QStringLiteral("1.0.17") << qint64(17) << false;
        // An older version loses whatever its build number; the build counts only when the
        // versions are equal.
        QTest::newRow("older patch, any build") << current << QStringLiteral("1.0.16") << qint64(999) << false;
        QTest::newRow("newer minor, build 1") << current << QStringLiteral("1.1.0") << qint64(1) << true;
        QTest::newRow("newer patch") << current << QStringLiteral("1.0.18") << qint64(1) << true;
        QTest::newRow("older major") << current << QStringLiteral("0.9.99") << qint64(999) << false;
        // As text "9" sorts after "17", so this row fails if the parts are ever compared as
        // strings.
        QTest::newRow("numbers, not text") << current << QStringLiteral("1.0.9") << qint64(999) << false;
        // 01.00.017 has the same numbers as 1.0.17, so the versions tie and build 19 against 18
        // decides.
        QTest::newRow("leading zeros") << current << QStringLiteral("01.00.017") << qint64(19) << true;
        // The last part does not fit into 64 bits. It must still compare as larger than 17 and
        // neither wrap around nor count as unreadable.
        QTest::newRow("beyond 64 bits") << current << QStringLiteral("1.0.99999999999999999999999") << qint64(1)
                                        << true;
        // Read as numbers 1.1 would be ahead, but a version without three parts is unreadable, and
        // an unreadable version is not offered.
        QTest::newRow("two parts") << current << QStringLiteral("1.1") << qint64(99) << false;
        // The same holds for the running side: if it cannot be read, even 9.9.9 is not newer.
        QTest::newRow("running version unreadable")
            << QStringLiteral("1.0.17-dev") << QStringLiteral("9.9.9") << qint64(99) << false;
    }

    void isNewer()
    {
        QFETCH(QString, running);
        QFETCH(QString, version);
        QFETCH(qint64, build);
        QFETCH(bool, newer);
        KorvaUpdateSettings settings;
        settings.currentVersion = running;
        // Fixed for all rows; the expected results with builds 17, 18 and 19 turn on this number.
        settings.currentBuild = 18;
        const KorvaUpdateService service(settings);
        QCOMPARE(service._isNewer(version, build), newer);
    }

    void buildSettings()
    {
        const KorvaUpdateService service;
        // A service built without settings reports the version of the program itself, so these two
        // values have to be changed along with each new version or build.
        QCOMPARE(service.settings().currentVersion, QStringLiteral("1.0.17"));
        QCOMPARE(service.settings().currentBuild, 18);
        KorvaUpdateSettings settings;
        settings.channel = {kReleaseHost, signer.publicKey(), kKeyId};
        settings.platform = KorvaReleasePlatform::windows;
        // The address is put together from the channel's host and the platform's short name;
        // linuxDesktop becomes "linux" in the path.
        QCOMPARE(KorvaUpdateService(settings).manifestUrl().toString(),
                 QStringLiteral("https://releases.korva.test/update/korva/windows/stable.json"));
        settings.platform = KorvaReleasePlatform::linuxDesktop;
        QCOMPARE(KorvaUpdateService(settings).manifestUrl().toString(),
                 QStringLiteral("https://releases.korva.test/update/korva/linux/stable.json"));
    }

    // Checked against Wycheproof: every "valid" case verifies, every "invalid" one does not.
    void ed25519Wycheproof()
    {
        const Json vectors = readVectors("wycheproof/ed25519_test.json");
        int checked = 0;
        for (const Json &group : vectors["testGroups"]) {
            const QByteArray key = hex(group["publicKey"]["pk"]);
            for (const Json &t : group["tests"]) {
                // Any result other than "valid" counts as one that must not verify.
                const bool expected = t["result"].get<std::string>() == "valid";
                QVERIFY2(crypto::ed25519Verify(key, hex(t["msg"]), hex(t["sig"])) == expected,
                         qPrintable(QStringLiteral("tcId %1").arg(t["tcId"].get<int>())));
                ++checked;
            }
        }
        // Compares with the total stated in the file, so a group that is skipped or empty cannot
        // go unnoticed.
        QCOMPARE(checked, vectors["numberOfTests"].get<int>());
    }

    // The verifier's policy on the points where Ed25519 implementations legitimately differ, as
    // OpenSSL 3 implements it and as we pin it: the cofactorless equation [S]B = R + [k]A, S below
    // the group order, R compared in its canonical encoding (so a non-canonical R never verifies),
    // A decoded as given (non-canonical and low-order public keys are not refused by themselves).
    // Our public key is our own, so the A-side leniency cannot be reached by an attacker; what
    // matters is that one signature has exactly one accepted encoding.
    void ed25519EdgeCasePolicy()
    {
        const Json vectors = readVectors("ed25519/cctv_ed25519vectors.json");
        int accepted = 0;
        for (const Json &v : vectors) {
            bool nonCanonicalR = false;
            bool cofactoredOnly = false;
            // The flags may be absent as a list, so they are read only when they form an array; a
            // vector without flags is expected to verify.
            if (v["flags"].is_array()) {
                for (const Json &flag : v["flags"]) {
                    nonCanonicalR |= flag == "non_canonical_R";
                    cofactoredOnly |= flag == "low_order_residue";
                }
            }
            // Either flag alone is enough for a refusal. The other flags in the file do not affect
            // the expectation, which is how the leniency towards public keys described above is
            // put to the test.
            const bool expected = !nonCanonicalR && !cofactoredOnly;
            // The message is used as plain text, while key and signature are hex.
            const QByteArray message = QByteArray::fromStdString(v["msg"].get<std::string>());
            QVERIFY2(crypto::ed25519Verify(hex(v["key"]), message, hex(v["sig"])) == expected,
                     qPrintable(QStringLiteral("vector %1").arg(v["number"].get<int>())));
            accepted += expected;
        }
        // 914 vectors with 208 accepted leaves 706 refused. Fixed totals show when the vector file
        // changes or a flag is renamed, which the loop alone would not reveal.
        QCOMPARE(vectors.size(), std::size_t(914));
        QCOMPARE(accepted, 208);
    }

    void sha256Stream()
    {
        const Json vectors = readVectors("sha256/sha256_vectors.json");
        // A fixed seed gives the same splits on each run, so a failure can be repeated.
        QRandomGenerator random(20261215);
        for (const Json &v : vectors["vectors"]) {
            const auto length = v["length_bytes"].get<qsizetype>();
            QByteArray message;
            if (v.contains("message_hex")) {
                message = hex(v["message_hex"]);
            } else if (v["message_pattern"].get<std::string>().find("0x61") != std::string::npos) {
                message = QByteArray(length, 'a');
            } else {
                message.resize(length);
                // Rebuilds the byte pattern of the remaining vectors: index 0 gives 7, index 1
                // gives 38, and index 9 gives 286, which wraps to 30.
                for (qsizetype i = 0; i < length; ++i)
                    message[i] = static_cast<char>((i * 31 + 7) % 256);
            }
            // Guards the input itself: a message of the wrong length would otherwise look like a
            // fault in the digest.
            QCOMPARE(message.size(), length);
            const QByteArray expected = hex(v["sha256"]);

            // The digest of the whole message in one piece comes first, so a failure further down
            // points to the splitting.
            Sha256Stream whole;
            whole.add(message);
            QCOMPARE(whole.finish(), expected);
            // Splits of every size up to a little over a 64 KiB network chunk, empty pieces included.
            for (int round = 0; round < 3; ++round) {
                Sha256Stream stream;
                for (qsizetype at = 0; at < length;) {
                    // The upper bound is exclusive: round 0 gives pieces of 0 to 129 bytes, which
                    // cross the 64-byte block limits of SHA-256 in many ways, and the later rounds
                    // up to 69999. A piece of 0 leaves `at` unchanged and the loop simply draws
                    // again; the minimum keeps the last piece inside the message.
                    const qsizetype piece = std::min<qsizetype>(length - at, random.bounded(round == 0 ? 130 : 70000));
                    stream.add(message.constData() + at, piece);
                    at += piece;
                }
                QCOMPARE(stream.finish(), expected);
            }
        }
    }
};

QTEST_GUILESS_MAIN(KorvaUpdateManifestTest)
#include "korva_update_manifest_test.moc"
