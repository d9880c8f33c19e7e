/*
 * Runs a table of vault contents through the full unlock path and checks three things: the outcome
 * text, the resulting entries, and whether the fast reader handled the content itself. Each
 * content is sealed with a real key, written to a temporary folder and opened with the same
 * password, so the JSON is reached only after decryption succeeds. When a vault opens, its entries
 * are compared with a list built separately by the general reader and sorted the same way. Content
 * laid out in the expected form is then tested again inside a much larger document.
 */
#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_json_reader.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <optional>

using namespace korva;
using namespace korva::vault;
using korva::json::Json;

namespace {

const QString kPassword = QStringLiteral("doğru ana parola 42");
const QString kOpens = QStringLiteral("opens");

// Encrypts the content and wraps it in the JSON envelope that unlock reads. The cost numbers stand
// twice, in the argon2id call and in the envelope, and must stay equal: unlock has only the
// envelope to derive the key from, so a mismatch would give a different key.
QByteArray sealed(const QByteArray &content)
{
    static const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    // Static, so the deliberately slow derivation runs once for all rows; the nonce below is fresh
    // on each call because AES-GCM must not reuse one under the same key.
    static const QByteArray key = crypto::argon2id(kPassword.toUtf8(), salt, 19456, 2, 1, 32);
    const QByteArray nonce = crypto::randomBytes(12);
    const crypto::Sealed box = crypto::aesGcmEncrypt(key, nonce, content);
    const Json envelope = {{"formatVersion", 1},
                           {"kdf", "argon2id"},
                           {"memoryKiB", 19456},
                           {"iterations", 2},
                           {"parallelism", 1},
                           {"cipher", "aes-256-gcm"},
                           {"salt", salt.toBase64().toStdString()},
                           {"nonce", nonce.toBase64().toStdString()},
                           {"ciphertext", box.ciphertext.toBase64().toStdString()},
                           {"mac", box.tag.toBase64().toStdString()}};
    return json::dump(envelope);
}

// Content with one record whose members are `members` followed by the required ones.
QByteArray oneEntry(const QByteArray &members)
{
    // A non-empty `members` must end with a comma, as in `"password":1234,`, since `"id"` follows
    // directly.
    return R"({"schemaVersion":2,"entries":[{)" + members +
           R"("id":"a","title":"Banka","updatedAt":"2024-05-01T10:20:30.123Z"}]})";
}

// Balanced empty lists, so the depth is the only unusual thing about them: 2 gives `[[]]`.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// Returns kOpens or the text of the failure, so one string column covers both. `entries` is
// assigned only after a successful unlock.
QString unlockOutcome(const QString &dir, const QByteArray &content, QList<KorvaVaultEntry> &entries)
{
    EncryptedKorvaVault vault(dir);
    // QFile does not create missing folders, so the vault's folder has to exist before the open.
    QDir().mkpath(QFileInfo(vault.filePath()).absolutePath());
    QFile file(vault.filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write");
    file.write(sealed(content));
    // Closing flushes the buffered bytes, so unlock reads the complete file.
    file.close();
    try {
        korva::testing::wait(vault.unlock(kPassword));
    } catch (const KorvaVaultException &e) {
        return e.message();
    } catch (const WrongVaultPassword &) {
        return QStringLiteral("wrong");
    }
    entries = vault.entries();
    return kOpens;
}

// What the general reader alone makes of the content, in the vault's order.
QList<KorvaVaultEntry> generalEntries(const QByteArray &content)
{
    QList<KorvaVaultEntry> entries;
    // The parse result is dereferenced unchecked, so call this only for content that is known to
    // open.
    const Json document = *json::parse(content);
    for (const Json &element : document["entries"])
        entries.append(KorvaVaultEntry::fromJson(element));
    // Favorites come first, then the newest. The stable sort keeps records with equal times in
    // document order, which matters for the 300 filler records, as they all share one time.
    std::stable_sort(entries.begin(), entries.end(), [](const KorvaVaultEntry &a, const KorvaVaultEntry &b) {
        return a.favorite != b.favorite ? a.favorite : a.updatedAt > b.updatedAt;
    });
    return entries;
}

// The content's records amid many more, in a document large enough to be read on two cores, with
// texts that look like the ends of records; nothing unless the content is laid out as the vault
// writes it.
std::optional<QByteArray> amidManyEntries(const QByteArray &content)
{
    const QByteArray prefix = content.left(qsizetype(std::strlen(R"({"schemaVersion":2,"entries":[)")));
    // A content qualifies only with a one-character version: `2.0` shifts the text, so the 30-byte
    // prefix no longer ends in `[`. An empty list is refused too, because joining it would leave
    // two commas in a row.
    if (!prefix.startsWith(R"({"schemaVersion":)") || !prefix.endsWith(R"(,"entries":[)") || !content.endsWith("]}") ||
        content.size() == prefix.size() + 2)
        return std::nullopt;
    const QByteArray inner = content.sliced(prefix.size(), content.size() - prefix.size() - 2);
    // Written with ' for a quote and ~ for a backslash.
    const auto json = [](const char *text) { return QByteArray(text).replace('\'', '"').replace('~', '\\'); };
    QByteArray out = prefix;
    // Each filler record is a little under 300 bytes, about 88,000 in all. Its title ends in an
    // escaped backslash right before the closing quote, and its notes hold an escaped backslash
    // followed by an escaped quote, so finding the end of a text takes correct escape handling.
    for (int i = 0; i < 300; ++i)
        out += json("{'id':'f") + QByteArray::number(i) +
               json("','title':'}]},{~'id~':~'x~'} ~~','notes':'~~~'}],{','fields':{'k':'~u007d]'},") +
               json("'updatedAt':'2023-05-01T10:20:30.123Z','password':'") + QByteArray(150, 'p') + json("'},");
    return out + inner + json(",{'id':'z','title':'son','updatedAt':'2022-05-01T10:20:30Z'}]}");
}

} // namespace

// Damaged and unusual vault content: the fast reader either reads it exactly as the general reader
// does or hands it over, and the messages stay the general reader's.
class TestVaultJsonReader : public QObject {
    Q_OBJECT

    QTemporaryDir _home;

private slots:
    // Qt Test calls this once before the rows, so paths taken from this variable lead into the
    // temporary folder.
    void initTestCase() { qputenv("LOCALAPPDATA", _home.path().toLocal8Bit()); }

    void damagedContent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("fast"); // read by the fast reader itself

        // Compared in full with the exception's message, so a changed wording must be changed here
        // too. The rows expect the first for broken JSON or a bad `updatedAt`, the second for an
        // unusable version or entry list, and the third for other values of the wrong kind.
        const QString unreadable = QStringLiteral("Kasa dosyası okunamıyor.");
        const QString unknown = QStringLiteral("Kasa içeriği tanınmıyor. Korva’ı güncellemen gerekebilir.");
        const QString corrupt = QStringLiteral("Kasa içeriği bozuk.");

        const QByteArray good =
            oneEntry(R"("type":"card","username":"ali","password":"Kx7!mW2#","website":"https://b.test",)"
                     R"("notes":"not","folder":"İş","favorite":true,"totp":"JBSWY3DP","fields":{"cardNumber":)"
                     R"("4111","cardCvv":"123"},"createdAt":"2024-01-01T00:00:00.000001Z",)");
        QTest::newRow("as written") << good << kOpens << true;
        QTest::newRow("schema 1, required only")
            << QByteArray(R"({"schemaVersion":1,"entries":[{"id":"a",)"
                          R"("title":"t","updatedAt":"2024-05-01T13:20:30+03:00"}]})")
            << kOpens << true;

        // Truncated.
        QTest::newRow("cut in half") << good.left(good.size() / 2) << unreadable << false;
        // Ends right after `Kx`, inside the password's text.
        QTest::newRow("cut in a text") << good.left(good.indexOf("Kx7") + 2) << unreadable << false;
        QTest::newRow("last brace missing") << good.chopped(1) << unreadable << false;
        QTest::newRow("empty") << QByteArray() << unreadable << false;

        // Wrong types.
        QTest::newRow("content a list") << QByteArray("[]") << corrupt << false;
        QTest::newRow("schema as text") << QByteArray(R"({"schemaVersion":"2","entries":[]})") << unknown << false;
        // The general reader accepts 2.0 as the version, while the fast one hands it over.
        QTest::newRow("schema 2.0") << QByteArray(R"({"schemaVersion":2.0,"entries":[]})") << kOpens << false;
        QTest::newRow("entries null") << QByteArray(R"({"schemaVersion":2,"entries":null})") << unknown << false;
        QTest::newRow("entry a list") << QByteArray(R"({"schemaVersion":2,"entries":[[]]})") << corrupt << false;
        QTest::newRow("id a number") << QByteArray(R"({"schemaVersion":2,"entries":[{"id":1,"title":"t",)"
                                                   R"("updatedAt":"2024-05-01T10:20:30.123Z"}]})")
                                     << corrupt << false;
        QTest::newRow("password a number") << oneEntry(R"("password":1234,)") << corrupt << false;
        QTest::newRow("notes a list") << oneEntry(R"("notes":[],)") << corrupt << false;
        QTest::newRow("updatedAt not a date") << QByteArray(R"({"schemaVersion":2,"entries":[{"id":"a","title":"t",)"
                                                            R"("updatedAt":"dün"}]})")
                                              << unreadable << false;
        // Unlike a numeric password, these odd values do not stop the vault from opening, and the
        // fast reader must arrive at the same entries as the general one.
        QTest::newRow("tolerated kinds")
            << oneEntry(R"("type":7,"favorite":"true","username":null,"fields":{"pin":1234,"note":null,"c":"x",)"
                        R"("d":{"e":[1]}},"createdAt":"yarın",)")
            << kOpens << true;
        QTest::newRow("fields a list") << oneEntry(R"("fields":["x"],"createdAt":5,)") << kOpens << true;

        // Repeated members: the general reader keeps the last one.
        QTest::newRow("password twice") << oneEntry(R"("password":"eski","password":"yeni",)") << kOpens << false;
        QTest::newRow("field twice") << oneEntry(R"("fields":{"pin":"1","x":"2","pin":"3"},)") << kOpens << false;
        // Rejecting the record at the 5 would be wrong, as the later text replaces it.
        QTest::newRow("bad then good") << oneEntry(R"("notes":5,"notes":"iyi",)") << kOpens << false;

        // Deep nesting.
        QTest::newRow("nested 100") << oneEntry("\"z\":" + nested(100) + ",") << kOpens << true;
        // Together with the row above, this places the fast reader's depth limit somewhere between
        // the two.
        QTest::newRow("nested 5000") << oneEntry("\"z\":" + nested(5000) + ",") << kOpens << false;
        QTest::newRow("entry nested 5000")
            << "{\"schemaVersion\":2,\"entries\":[" + nested(5000) + "]}" << corrupt << false;

        // Text encodings.
        QTest::newRow("invalid UTF-8") << oneEntry("\"password\":\"\xff\",") << unreadable << false;
        QTest::newRow("lone surrogate") << oneEntry("\"password\":\"\\ud800\",") << unreadable << false;
        // The `\n` here is a real line break inside the text, which JSON forbids; the next row has
        // the escaped form.
        QTest::newRow("raw control character") << oneEntry("\"notes\":\"a\nb\",") << unreadable << false;
        // The last member's name is itself escaped and reads `password`, so names must be decoded
        // before they are matched.
        QTest::newRow("escapes") << oneEntry("\"notes\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e7\\ud83d\\ude00\","
                                             "\"\\u0070assword\":\"p\",")
                                 << kOpens << true;

        // Other syntax.
        QTest::newRow("trailing text") << good + " x" << unreadable << false;
        // A member the vault does not know is still checked for syntax.
        QTest::newRow("bad literal in unknown") << oneEntry(R"("z":fals,)") << unreadable << false;
    }

    void damagedContent()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, outcome);
        QFETCH(bool, fast);
        QTemporaryDir dir;
        QList<KorvaVaultEntry> entries;
        QCOMPARE(unlockOutcome(dir.path(), content, entries), outcome);
        if (outcome == kOpens)
            QCOMPARE(entries, generalEntries(content));
        // Unlocking gives the same result whichever reader did the work, so only this direct call
        // notices a fast reader that hands over too much or too little.
        QCOMPARE(readVaultEntriesFast(content).has_value(), fast);

        // The surrounding records are valid, so outcome and reader must match those of the small
        // document.
        if (const std::optional<QByteArray> large = amidManyEntries(content)) {
            QTemporaryDir largeDir;
            QList<KorvaVaultEntry> largeEntries;
            QCOMPARE(unlockOutcome(largeDir.path(), *large, largeEntries), outcome);
            if (outcome == kOpens)
                QCOMPARE(largeEntries, generalEntries(*large));
            QCOMPARE(readVaultEntriesFast(*large).has_value(), fast);
        }
    }
};

QTEST_GUILESS_MAIN(TestVaultJsonReader)
#include "tst_vault_json_reader.moc"
