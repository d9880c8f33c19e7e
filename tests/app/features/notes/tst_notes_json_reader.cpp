/*
 * Checks that a notebook opens with the same pages, or fails with the same message, whichever
 * reader handles it. A row's JSON is sealed into a vault file by hand, opened through
 * EncryptedNotesVault and compared with generalPages(), which parses it without the fast reader;
 * readNotebookFast() is also called directly to see whether it took the document. Where the layout
 * allows, amidManyPages() repeats the row inside a document large enough to be split between
 * cores. The last test aims at that split.
 */
#include "notes_test_support.h"

#include "app/core/json.h"
#include "app/features/notes/notes_json_reader.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <optional>

using namespace korva::notes;
using namespace notes_test;
using korva::json::Json;
namespace msg = vault_messages;
namespace crypto = korva::crypto;

namespace {

const QString kPassword = QStringLiteral("on iki karakter+");
// Stands for "no message" in the outcome column, so one string comparison covers both success and
// failure.
const QString kOpens = QStringLiteral("opens");

// Builds the vault file without the vault, so a test can store plaintext that the vault itself
// would not write.
QByteArray sealed(const QByteArray &plaintext)
{
    const QByteArray salt = crypto::randomBytes(16), nonce = crypto::randomBytes(12);
    // Memory, iterations and parallelism must equal the numbers in the envelope below, because the
    // vault derives its key from what the file says. The 32 bytes are the key size of AES-256.
    const QByteArray key = crypto::argon2id(kPassword.toUtf8(), salt, 19456, 2, 1, 32);
    const auto box = crypto::aesGcmEncrypt(key, nonce, plaintext);
    const Json envelope = {{"formatVersion", 1},
                           {"kdf", "argon2id"},
                           {"memoryKiB", 19456},
                           {"iterations", 2},
                           {"parallelism", 1},
                           {"cipher", "aes-256-gcm"},
                           {"salt", crypto::base64Encode(salt).toStdString()},
                           {"nonce", crypto::base64Encode(nonce).toStdString()},
                           {"ciphertext", crypto::base64Encode(box.ciphertext).toStdString()},
                           {"mac", crypto::base64Encode(box.tag).toStdString()}};
    return korva::json::dump(envelope);
}

// The same times on every page, so sorting by updatedAt leaves pages in document order. The
// fraction of a second in the second one is part of the check.
const char *kTimes = R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00.5Z")";

// A notebook of one page whose members are `page` followed by the two times.
QByteArray onePage(const QByteArray &page)
{
    // Adds the comma after `page` itself, so a row must not end with one, except where that is the
    // damage being tested.
    return QByteArray(R"({"schemaVersion":2,"notes":[{)") + page + "," + kTimes + "}]}";
}

// nested(3) is "[[[]]]".
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// The pages as JSON, without the block ids that pages made from their body draw at random.
QByteArrayList shapeOf(const QList<KorvaNote> &pages)
{
    QByteArrayList shapes;
    for (const KorvaNote &page : pages) {
        Json json = page.toJson();
        for (Json &block : json["blocks"])
            block.erase("id");
        shapes.append(korva::json::dump(json));
    }
    return shapes;
}

// What the general reader alone makes of the document: the pages newest first.
QByteArrayList generalPages(const QByteArray &plaintext)
{
    QList<KorvaNote> pages;
    // Dereferenced without a check, so callers pass documents that parse; damagedNotebooks() calls
    // this just for rows that open.
    const Json document = *korva::json::parse(plaintext);
    for (const Json &page : document["notes"])
        pages.append(KorvaNote::fromJson(page));
    // Stable, so pages with equal times keep their document order.
    std::stable_sort(pages.begin(), pages.end(),
                     [](const KorvaNote &a, const KorvaNote &b) { return a.updatedAt() > b.updatedAt(); });
    return shapeOf(pages);
}

// The notebook's pages amid many more, in a document large enough to be read on two cores, with
// texts that look like the ends of pages; nothing unless the notebook is laid out as the store
// writes it.
std::optional<QByteArray> amidManyPages(const QByteArray &plaintext)
{
    // Takes as many bytes as the store's opening has, 28. Schema 1 fits as well, but "2.0" shifts
    // the rest by two bytes and fails the check below.
    const QByteArray prefix = plaintext.left(qsizetype(std::strlen(R"({"schemaVersion":2,"notes":[)")));
    // A cut or extended document fails on its ending. An empty list is refused too, since wrapping
    // it would put two commas side by side.
    if (!prefix.startsWith(R"({"schemaVersion":)") || !prefix.endsWith(R"(,"notes":[)") || !plaintext.endsWith("]}") ||
        plaintext.size() == prefix.size() + 2)
        return std::nullopt;
    const QByteArray inner = plaintext.sliced(prefix.size(), plaintext.size() - prefix.size() - 2);
    // Written with ' for a quote and ~ for a backslash.
    const auto json = [](const char *text) { return QByteArray(text).replace('\'', '"').replace('~', '\\'); };
    // Brackets and braces inside the texts imitate the end of one page and the start of the next.
    // Three backslashes before a quote are an escaped backslash and an escaped quote, so the text
    // goes on; a reader that looks back just one character, or ignores quotes, would cut there.
    const QByteArray filler = json("{'id':'f','title':'}]},{~'id~':~'x~'} ~~','body':'',"
                                   "'blocks':[{'id':'b','t':'code','x':'") +
                              QByteArray(900, 'k') + json("~~~'}],{'},{'x':'~u007d'}],") + kTimes + "}";
    QByteArray out = prefix;
    // With the one added after the notebook, 71 fillers of over 1000 bytes each make more than 70
    // kB, and the row's own pages are neither first nor last.
    for (int i = 0; i < 70; ++i)
        out += filler + ",";
    return out + inner + "," + filler + "]}";
}

} // namespace

// Damaged and unusual notebooks: the fast reader either reads them exactly as the general reader
// does or hands them over, and the messages stay the general reader's.
class TestNotesJsonReader : public QObject {
    Q_OBJECT

    QTemporaryDir _home;

private slots:
    void initTestCase() { qputenv("LOCALAPPDATA", _home.path().toLocal8Bit()); }

    // In the third column, false beside kOpens means that the fast reader declined and the general
    // reader opened the notebook. Failing rows are false throughout, so that the message comes
    // from the general reader.
    void damagedNotebooks_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("fast"); // read by the fast reader itself

        const QByteArray good = onePage(R"("id":"a","title":"Başlık","body":"x","blocks":[{"id":"b1","t":"h1",)"
                                        R"("x":"Merhaba"},{"id":"b2","t":"todo","x":"iş","c":true}],"parentId":"r",)"
                                        R"("icon":"📒","favorite":true)");
        QTest::newRow("as written") << good << kOpens << true;
        // The page has no blocks, so they are made from its Markdown body.
        QTest::newRow("schema 1, body only") << QByteArray(R"({"schemaVersion":1,"notes":[{"id":"a","title":"t",)"
                                                           "\"body\":\"# Bir\\n- iki\\n[x] üç\",") +
                                                    kTimes + "}]}"
                                             << kOpens << true;

        // Truncated.
        QTest::newRow("cut in half") << good.left(good.size() / 2) << msg::unreadable << false;
        // Ends with "Mer", inside a text that is never closed.
        QTest::newRow("cut in a text") << good.left(good.indexOf("Merhaba") + 3) << msg::unreadable << false;
        QTest::newRow("last brace missing") << good.chopped(1) << msg::unreadable << false;
        QTest::newRow("empty") << QByteArray() << msg::unreadable << false;

        // Wrong types.
        QTest::newRow("schema as text") << QByteArray(R"({"schemaVersion":"2","notes":[]})") << msg::unknownSchema
                                        << false;
        // The general reader takes 2.0 for 2; the fast one leaves such a spelling to it.
        QTest::newRow("schema 2.0") << QByteArray(R"({"schemaVersion":2.0,"notes":[]})") << kOpens << false;
        QTest::newRow("notes null") << QByteArray(R"({"schemaVersion":2,"notes":null})") << msg::unknownSchema << false;
        // Sound JSON with the wrong kind of value counts as corrupt, while broken JSON counts as
        // unreadable.
        QTest::newRow("page a list") << QByteArray(R"({"schemaVersion":2,"notes":[[]]})") << msg::corrupt << false;
        QTest::newRow("id a number") << onePage(R"("id":1,"title":"t")") << msg::corrupt << false;
        QTest::newRow("title null") << onePage(R"("id":"a","title":null)") << msg::corrupt << false;
        QTest::newRow("body a number") << onePage(R"("id":"a","title":"t","body":3)") << msg::corrupt << false;
        QTest::newRow("parent a list") << onePage(R"("id":"a","title":"t","parentId":[])") << msg::corrupt << false;
        QTest::newRow("block text a number")
            << onePage(R"("id":"a","title":"t","blocks":[{"id":"b","x":2}])") << msg::corrupt << false;
        QTest::newRow("block id true") << onePage(R"("id":"a","title":"t","blocks":[{"id":true,"x":"q"}])")
                                       << msg::corrupt << false;
        QTest::newRow("date a number") << QByteArray(R"({"schemaVersion":2,"notes":[{"id":"a","title":"t",)"
                                                     R"("createdAt":5,"updatedAt":"2024-01-01T00:00:00Z"}]})")
                                       << msg::corrupt << false;
        // A date of the right kind that cannot be parsed is unreadable, unlike the number in the
        // row above, which is corrupt.
        QTest::newRow("date not a date") << QByteArray(R"({"schemaVersion":2,"notes":[{"id":"a","title":"t",)"
                                                       R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"dün"}]})")
                                         << msg::unreadable << false;
        QTest::newRow("tolerated kinds")
            << onePage(R"("id":"a","title":"t","body":"b","blocks":[7,{"id":"b","t":5,"x":null,"c":"yes"}],)"
                       R"("favorite":1,"icon":null,"parentId":null)")
            << kOpens << true;
        // A "blocks" that is not a list does not stop the page from opening.
        QTest::newRow("blocks a text") << onePage(R"("id":"a","title":"t","body":"## iki","blocks":"x")") << kOpens
                                       << true;

        // Repeated members: the general reader keeps the last one.
        QTest::newRow("title twice") << onePage(R"("id":"a","title":"eski","title":"yeni")") << kOpens << false;
        // Read up to the first member, this would be an unknown schema 3; the last one, 2,
        // decides.
        QTest::newRow("schema twice") << QByteArray(R"({"schemaVersion":3,"schemaVersion":2,"notes":[]})") << kOpens
                                      << false;
        // The wrong kind is harmless here because the later "t" replaces it.
        QTest::newRow("bad then good title") << onePage(R"("id":"a","title":5,"title":"t")") << kOpens << false;
        // Nobody reads "z", so the repetition changes nothing and the fast reader can go on.
        QTest::newRow("unknown twice") << onePage(R"("id":"a","title":"t","z":1,"z":2)") << kOpens << true;

        // Deep nesting, in a member nobody reads and in place of a page.
        QTest::newRow("nested 100") << onePage("\"id\":\"a\",\"title\":\"t\",\"z\":" + nested(100)) << kOpens << true;
        // Sound JSON, but too deep for the fast reader, which still takes a depth of 100 in the
        // row above.
        QTest::newRow("nested 5000") << onePage("\"id\":\"a\",\"title\":\"t\",\"z\":" + nested(5000)) << kOpens
                                     << false;
        QTest::newRow("page nested 5000")
            << "{\"schemaVersion\":2,\"notes\":[" + nested(5000) + "]}" << msg::corrupt << false;
        QTest::newRow("nested unclosed") << onePage("\"id\":\"a\",\"title\":\"t\",\"z\":" + QByteArray(3000, '['))
                                         << msg::unreadable << false;

        // Text encodings.
        QTest::newRow("invalid UTF-8") << onePage("\"id\":\"a\",\"title\":\"\xff\"") << msg::unreadable << false;
        // The bytes C0 AF are a two-byte spelling of "/", which UTF-8 forbids.
        QTest::newRow("overlong UTF-8") << onePage("\"id\":\"a\",\"title\":\"\xc0\xaf\"") << msg::unreadable << false;
        // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
        QTest::newRow("UTF-8 surrogate") << onePage("\"id\":\"a\",\"title\":\"\xed\xa0\x80\"") << msg::unreadable
                                         << false;
        QTest::newRow("lone high surrogate")
            << onePage("\"id\":\"a\",\"title\":\"\\ud800\"") << msg::unreadable << false;
        QTest::newRow("lone low surrogate")
            << onePage("\"id\":\"a\",\"title\":\"\\udc00x\"") << msg::unreadable << false;
        QTest::newRow("raw control character")
            << onePage("\"id\":\"a\",\"title\":\"a\tb\"") << msg::unreadable << false;
        QTest::newRow("unknown escape") << onePage("\"id\":\"a\",\"title\":\"\\q\"") << msg::unreadable << false;
        QTest::newRow("escapes")
            << onePage("\"id\":\"a\",\"title\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e7\\u011F\\ud83d\\ude00\"") << kOpens
            << true;
        QTest::newRow("escaped member name") << onePage("\"\\u0069d\":\"a\",\"title\":\"t\"") << kOpens << true;

        // Other syntax.
        QTest::newRow("trailing text") << good + " x" << msg::unreadable << false;
        QTest::newRow("trailing brace") << good + "}" << msg::unreadable << false;
        QTest::newRow("trailing comma") << onePage(R"("id":"a","title":"t",)") << msg::unreadable << false;
        // "z" is skipped, yet its syntax still counts: here and in the next rows an error in it
        // makes the whole notebook unreadable.
        QTest::newRow("bad literal in unknown")
            << onePage(R"("id":"a","title":"t","z":tru)") << msg::unreadable << false;
        QTest::newRow("leading zero in unknown")
            << onePage(R"("id":"a","title":"t","z":01)") << msg::unreadable << false;
        QTest::newRow("bad escape in unknown")
            << onePage("\"id\":\"a\",\"title\":\"t\",\"z\":[\"\\x\"]") << msg::unreadable << false;
        // Well formed, but beyond the range of a double.
        QTest::newRow("huge number in unknown")
            << onePage(R"("id":"a","title":"t","z":1e999)") << msg::unreadable << false;
        QTest::newRow("missing comma") << QByteArray(R"({"schemaVersion":2 "notes":[]})") << msg::unreadable << false;
        // The general reader skips the three bytes EF BB BF; the fast one declines.
        QTest::newRow("byte order mark") << "\xef\xbb\xbf" + good << kOpens << false;
    }

    void damagedNotebooks()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(QString, outcome);
        QFETCH(bool, fast);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("KorvaNot"));
        // Goes through a real file, so decryption and the hand-over between the readers are
        // covered as well.
        writeFile(folder + QStringLiteral("/notes.vault"), sealed(plaintext));
        EncryptedNotesVault vault(folder);
        QCOMPARE(outcomeOf(vault.unlock(kPassword)).value_or(kOpens), outcome);
        if (outcome == kOpens)
            QCOMPARE(shapeOf(vault.notes()), generalPages(plaintext));
        // Asked directly, because the vault's result looks the same whichever reader produced it.
        QCOMPARE(readNotebookFast(plaintext).has_value(), fast);

        if (const std::optional<QByteArray> large = amidManyPages(plaintext)) {
            const QString largeFolder = dir.filePath(QStringLiteral("Large"));
            writeFile(largeFolder + QStringLiteral("/notes.vault"), sealed(*large));
            EncryptedNotesVault largeVault(largeFolder);
            // Neighbouring pages must change neither the message nor, below, the choice of reader.
            QCOMPARE(outcomeOf(largeVault.unlock(kPassword)).value_or(kOpens), outcome);
            if (outcome == kOpens)
                QCOMPARE(shapeOf(largeVault.notes()), generalPages(*large));
            QCOMPARE(readNotebookFast(*large).has_value(), fast);
        }
    }

    // A large notebook is cut at its pages on several cores from guessed page starts; objects
    // inside a page that look like pages must not be taken for them.
    void pageLikeObjectsInsidePages_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        // Written with ' for a quote.
        const auto json = [](const char *text) { return QByteArray(text).replace('\'', '"'); };
        // `extra` goes in after the blocks, as further members of the page with their own leading
        // comma.
        const auto page = [&](int i, const QByteArray &extra) {
            return json("{'id':'p") + QByteArray::number(i) + json("','title':'Sayfa ") + QByteArray::number(i) +
                   json("','blocks':[{'id':'b','t':'p','x':'") + QByteArray(300, 'x') + json("'}]") + extra + "," +
                   kTimes + "}";
        };
        // 4000 objects of nearly 60 bytes each, some 230 kB, hang in the unread member "z" of one
        // page; a plain page is under 500 bytes.
        QByteArray lookAlikes = json(",'z':[");
        for (int i = 0; i < 4000; ++i)
            lookAlikes += QByteArray(i ? "," : "") + json("{'id':'q','title':'r','updatedAt':'2024-01-01T00:00:00Z'}");
        lookAlikes += "]";
        // The counts are not in document order: the holders of look-alikes come between the
        // `before` and the `after` pages.
        const auto notebook = [&](int before, int after, int holders) {
            QByteArray out = json("{'schemaVersion':2,'notes':[");
            int n = 0;
            for (int i = 0; i < before; ++i)
                out += (n++ ? "," : "") + page(n, {});
            for (int i = 0; i < holders; ++i)
                out += (n++ ? "," : "") + page(n, lookAlikes);
            for (int i = 0; i < after; ++i)
                out += (n++ ? "," : "") + page(n, {});
            return out + "]}";
        };
        // The one holder is several times larger than the 80 plain pages together, so a cut
        // guessed by size is likely to fall inside it.
        QTest::newRow("one page full of them, amid others") << notebook(40, 40, 1);
        // With nothing but holders, cuts fall among look-alikes wherever they are made.
        QTest::newRow("every page full of them") << notebook(0, 0, 6);
        QTest::newRow("first page") << notebook(0, 80, 1);
        QTest::newRow("last page") << notebook(80, 0, 1);
    }

    void pageLikeObjectsInsidePages()
    {
        QFETCH(QByteArray, plaintext);
        const auto fast = readNotebookFast(plaintext);
        // Declining is not enough here: the fast reader has to read these documents itself.
        QVERIFY(fast);
        QList<KorvaNote> pages = *fast;
        // Sorted as in generalPages(). All times are equal, so document order stays, and a page
        // that is lost, doubled or out of place shows up.
        std::stable_sort(pages.begin(), pages.end(),
                         [](const KorvaNote &a, const KorvaNote &b) { return a.updatedAt() > b.updatedAt(); });
        QCOMPARE(shapeOf(pages), generalPages(plaintext));
    }
};

QTEST_GUILESS_MAIN(TestNotesJsonReader)
#include "tst_notes_json_reader.moc"
