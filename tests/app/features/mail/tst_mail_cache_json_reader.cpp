/*
 * Feeds damaged and unusual folder cache files to the readers of the mail cache and of the search
 * index and checks that their results agree. Each row gives the file's bytes, the folder expected
 * from them and whether the fast cache reader takes the file itself. The same bytes first go
 * through the store's decoder, whose result is encoded again and compared as text, then through
 * the fast cache reader alone. At the end both search readers index them, with the general one as
 * the reference.
 */
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_cache_json_reader.h"
#include "app/features/mail/mail_search_index.h"

#include <QtTest>

using namespace korva::mail;

namespace {

const QString kAccount = QStringLiteral("a@x.test");
const QString kPath = QStringLiteral("INBOX");
const QString kNothing = QStringLiteral("nothing");

// Gives well-formed JSON: depth 3 yields [[[]]]. The count is the number of arrays open at the
// deepest point.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// Puts raw member text into the second message of an otherwise valid folder; the braces around it
// are added here, so members must not bring its own. The first message always has UID 1, so a row
// that also uses UID 1 tests replacement, while another UID leaves two messages.
QByteArray withMessage(const QByteArray &members)
{
    return R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":1,"s":"a"},{)" + members + "}]}";
}

// A folder as the store would write it again, or "nothing".
QString outcomeOf(const std::optional<FolderCache> &cache)
{
    // Comparing the encoded text covers the order of messages, filled-in defaults and dropped
    // members in one step.
    return cache ? QString::fromUtf8(MailCacheStore::encodeFolder(*cache)) : kNothing;
}

} // namespace

// Damaged and unusual folder files: the fast readers read them exactly as the general ones do or
// hand them over.
class TestMailCacheJsonReader : public QObject {
    Q_OBJECT

private slots:
    void damagedFolderFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("outcome");
        // False does not mean that the file is unreadable: "version 1.0" still has a folder as its
        // outcome, only not from the fast reader.
        QTest::addColumn<bool>("fast"); // read by the fast cache reader itself

        const QByteArray good = withMessage(R"("u":2,"s":"Sözleşme","fn":"Ayşe","fe":"a@y.test","t":"b@x.test",)"
                                            R"("c":"c@z.test","d":1700000000001,"r":1,"f":1,"a":1,"x":1,"m":"<i@d>")");
        // UID 2 comes second in the input but first here. Missing texts are written as "" and a
        // missing date as null, while unset flags, cc and message id are left out.
        const QString goodOutcome = QStringLiteral(
            R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":2,"s":"Sözleşme","fn":"Ayşe",)"
            R"("fe":"a@y.test","t":"b@x.test","c":"c@z.test","d":1700000000001,"r":1,"f":1,"a":1,"x":1,"m":"<i@d>"},)"
            R"({"u":1,"s":"a","fn":"","fe":"","t":"","d":null}]})");
        // The later entry of UID 1 replaces the first.
        const QString oneMessage =
            QStringLiteral(R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":1,"s":"","fn":"",)"
                           R"("fe":"","t":"","d":null}]})");
        QTest::newRow("as written") << good << goodOutcome << true;

        // Truncated.
        QTest::newRow("cut in half") << good.left(good.size() / 2) << kNothing << false;
        // The offset counts bytes and ö takes two of them, so four bytes keep "Söz". The cut falls
        // between characters, and what fails is the unclosed text, not its encoding.
        QTest::newRow("cut in a text") << good.left(good.indexOf("Sözleşme") + 4) << kNothing << false;
        QTest::newRow("last brace missing") << good.chopped(1) << kNothing << false;
        QTest::newRow("empty") << QByteArray() << kNothing << false;

        // Wrong types.
        QTest::newRow("version text") << QByteArray(R"({"v":"1","m":[]})") << kNothing << false;
        // A version of 1.0 counts as 1 and is written back as 1. Members missing here come back as
        // null, or as false for "c".
        QTest::newRow("version 1.0") << QByteArray(R"({"v":1.0,"p":"INBOX","m":[]})")
                                     << QStringLiteral(R"({"v":1,"p":"INBOX","uv":null,"c":false,"at":null,"m":[]})")
                                     << false;
        QTest::newRow("messages an object") << QByteArray(R"({"v":1,"m":{}})") << kNothing << false;
        QTest::newRow("uid a real") << withMessage(R"("u":2.5)") << kNothing << false;
        // This is 2^64 + 1. Wrapped to 64 bits it would become 1 and replace the first message, so
        // it has to be refused.
        QTest::newRow("uid beyond 64 bits") << withMessage(R"("u":18446744073709551617)") << kNothing << false;
        QTest::newRow("subject a list") << withMessage(R"("u":2,"s":["x"])") << kNothing << false;
        QTest::newRow("cc a number") << withMessage(R"("u":2,"c":4)") << kNothing << false;
        // Wrong kinds in the date and flags do not spoil the file: the text date becomes null,
        // true, "1" and null leave their flags unset, and 1.0 sets "f". The unknown "z" is
        // skipped.
        QTest::newRow("tolerated kinds") << withMessage(R"("u":2,"d":"dün","r":true,"f":1.0,"a":"1","x":null,"z":{})")
                                         << QStringLiteral(
                                                R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":2,)"
                                                R"("s":"","fn":"","fe":"","t":"","d":null,"f":1},{"u":1,"s":"a",)"
                                                R"("fn":"","fe":"","t":"","d":null}]})")
                                         << true;

        // Repeated members: the general reader keeps the last one.
        QTest::newRow("subject twice") << withMessage(R"("u":2,"s":"eski","s":"yeni")")
                                       << QStringLiteral(
                                              R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":2,)"
                                              R"("s":"yeni","fn":"","fe":"","t":"","d":null},{"u":1,"s":"a",)"
                                              R"("fn":"","fe":"","t":"","d":null}]})")
                                       << false;
        // Taken alone, "x" as a UID would make the file unreadable, but the later 1 wins. That
        // message then replaces the first one, so a single entry is left.
        QTest::newRow("uid twice")
            << withMessage(R"("u":"x","u":1,"s":"b")")
            << QStringLiteral(R"({"v":1,"p":"INBOX","uv":3,"c":true,"at":1700000000000,"m":[{"u":1,"s":"b",)"
                              R"("fn":"","fe":"","t":"","d":null}]})")
            << false;

        // Deep nesting.
        QTest::newRow("nested 100") << withMessage("\"u\":1,\"z\":" + nested(100)) << oneMessage << true;
        // Same content as the row above, only deeper: the fast reader gives up somewhere between
        // 100 and 5000 levels, and the outcome must not change.
        QTest::newRow("nested 5000") << withMessage("\"u\":1,\"z\":" + nested(5000)) << oneMessage << false;
        QTest::newRow("nested unclosed") << withMessage("\"u\":1,\"z\":" + QByteArray(3000, '[')) << kNothing << false;

        // Text encodings.
        QTest::newRow("invalid UTF-8") << withMessage("\"u\":2,\"s\":\"\xff\"") << kNothing << false;
        // A low surrogate with no high one before it stands for no character.
        QTest::newRow("lone surrogate") << withMessage("\"u\":2,\"s\":\"\\udc00\"") << kNothing << false;
        QTest::newRow("raw control character") << withMessage("\"u\":2,\"s\":\"a\nb\"") << kNothing << false;
        // The escaped slash comes back plain, and the surrogate pair becomes one emoji. Quote,
        // backslash and tab must be escaped again on writing.
        QTest::newRow("escapes") << withMessage("\"u\":1,\"s\":\"\\\"\\\\\\/\\t\\u00e7\\ud83d\\ude00\"")
                                 << QStringLiteral("{\"v\":1,\"p\":\"INBOX\",\"uv\":3,\"c\":true,\"at\":1700000000000,"
                                                   "\"m\":[{\"u\":1,\"s\":\"\\\"\\\\/\\tç😀\",\"fn\":\"\","
                                                   "\"fe\":\"\",\"t\":\"\",\"d\":null}]}")
                                 << true;

        // Other syntax.
        QTest::newRow("trailing text") << good + "x" << kNothing << false;
        // A member nobody reads still has to be valid JSON.
        QTest::newRow("bad literal in unknown") << withMessage(R"("u":2,"z":nul)") << kNothing << false;
    }

    void damagedFolderFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, outcome);
        QFETCH(bool, fast);
        QCOMPARE(outcomeOf(MailCacheStore::decodeFolder(bytes, kAccount, kPath)), outcome);
        QCOMPARE(readFolderCacheFast(bytes, kAccount, kPath).has_value(), fast);

        // The search's reader of the same file finds what the general one finds.
        const IndexedFile general = readFolderFileGeneral(bytes);
        // This reader may decline a file, and then there is nothing to compare. The "fast" column
        // speaks only for the cache reader.
        if (const auto indexed = readFolderFileFast(bytes)) {
            QCOMPARE(indexed->path, general.path);
            QCOMPARE(indexed->haystacks, general.haystacks);
            QCOMPARE(indexed->ends, general.ends);
            // A failed QCOMPARE leaves the function, so the loop below can index both lists with
            // the same i.
            QCOMPARE(indexed->messages.size(), general.messages.size());
            for (std::size_t i = 0; i < general.messages.size(); ++i) {
                QCOMPARE(indexed->messages[i].readable, general.messages[i].readable);
                const IndexedMail &m = indexed->messages[i];
                // The fast index needs the message's own bytes, cut from the file by begin and
                // size, while the general one answers without them. Unreadable entries are
                // compared by their flag alone.
                if (general.messages[i].readable)
                    QCOMPARE(indexed->mailAt(i, QByteArrayView(bytes).sliced(m.begin, m.size)), general.mailAt(i));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestMailCacheJsonReader)
#include "tst_mail_cache_json_reader.moc"
