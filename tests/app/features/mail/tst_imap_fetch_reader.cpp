/*
 * Checks how IMAP FETCH answers are framed and parsed, on a realistic answer, on small damaged
 * ones and on cut or scrambled bytes. readAnswer collects an answer up to the line tagged k1; it
 * is parsed either afterwards, by parseFetchAnswer, or along the way, by a FetchAnswerParser. The
 * helper read() does both on the same bytes and notes in disagreements any input on which they
 * differ. cleanup() looks at that list after each test and data row, so a test that goes through
 * read() also checks that the two ways agree.
 */
#include "app/features/mail/imap_fetch_reader.h"

#include <QtTest>

#include <random>

using namespace korva::mail;
using namespace korva::mail::imap;

namespace {

// Bytes as a server would send them, handed out line by line and literal by literal.
struct BufferSource {
    QByteArray bytes;
    qsizetype at = 0;
    // The two functions hold this, so the BufferSource must stay in place as long as the returned
    // source is used. Both move at, so a line and a literal each go on from where the last read
    // stopped.
    AnswerSource source()
    {
        return {[this](QByteArray &out) {
                    if (at >= bytes.size())
                        return false;
                    qsizetype end = bytes.indexOf('\n', at);
                    // A last line without a line break is handed out as it is; the next call then
                    // finds nothing and returns false.
                    end = end < 0 ? bytes.size() : end + 1;
                    out.append(bytes.mid(at, end - at));
                    at = end;
                    return true;
                },
                [this](QByteArray &out, qsizetype n) {
                    // A literal comes whole or not at all: with 3 bytes left and 10 wanted, at
                    // stays where it is.
                    if (bytes.size() - at < n)
                        return false;
                    out.append(bytes.mid(at, n));
                    at += n;
                    return true;
                }};
    }
};

bool same(const FetchAnswer &a, const FetchAnswer &b)
{
    if (a.status != b.status || a.text != b.text || a.exists != b.exists || a.expunged != b.expunged ||
        a.records.size() != b.records.size())
        return false;
    for (qsizetype i = 0; i < a.records.size(); ++i) {
        const FetchRecord &x = a.records[i], &y = b.records[i];
        if (x.uid != y.uid || x.seen != y.seen || x.flagged != y.flagged || x.answered != y.answered ||
            x.deleted != y.deleted || !(x.mail == y.mail))
            return false;
    }
    return true;
}

// Answers on which the two ways of reading disagreed; checked after every test.
QList<QByteArray> disagreements;

// Read both ways the session can: framed whole and then parsed, and parsed while being framed.
FetchAnswer read(const QByteArray &bytes, FrameResult *frame = nullptr)
{
    // Reading moves the position in a source, so each way of reading gets its own.
    BufferSource buffer{bytes}, streamed{bytes};
    RawAnswer raw, current;
    FetchAnswerParser parser("k1");
    const FrameResult result = readAnswer(buffer.source(), "k1", raw);
    const FrameResult streamedResult = readAnswer(streamed.source(), "k1", current, &parser);
    if (frame)
        *frame = result;
    // An answer that did not frame is not parsed: a default FetchAnswer is returned for it, and
    // just the two frame results are compared.
    if (result != FrameResult::complete) {
        if (streamedResult != result)
            disagreements.append(bytes);
        return {};
    }
    FetchAnswer answer = parseFetchAnswer(raw, "k1");
    // finish() is called only when both ways framed alike, through the short-circuit. A difference
    // is noted and not asserted, because QVERIFY returns without a value and cannot stand in a
    // function that returns one.
    if (streamedResult != result || !same(answer, parser.finish()))
        disagreements.append(bytes);
    return answer;
}

// Two messages the way Dovecot answers, with what servers add around them: a count and a flag
// list between the answers, a flag update without a UID, items nobody asked for.
const QByteArray kAnswer =
    "* 1 FETCH (UID 7 FLAGS (\\Seen \\Recent $Forwarded) ENVELOPE (\"Tue, 14 Nov 2023 22:13:20 +0000\" "
    "{25}\r\n=?UTF-8?B?xLBsZXRpIDE=?=  ((\"Ay\\\"se \\\\ Y\" NIL \"ayse\" \"korva.test\")) NIL NIL "
    "((NIL NIL \"takim\" NIL)(\"Bora\" NIL \"bora\" \"x.test\")(NIL NIL NIL NIL)(NIL NIL \"ali\" \"korva.test\")) "
    "NIL NIL NIL \" <m1@korva.test> \") BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
    "\"7bit\" 5 1 NIL NIL NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL \"ic\" NIL NIL NIL NIL NIL "
    "NIL NIL NIL) ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL)(\"application\" \"pdf\" "
    "(\"name\" \"a.pdf\") NIL NIL \"base64\" 10 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL) \"mixed\" "
    "(\"boundary\" \"b\") NIL NIL NIL) 12 NIL (\"inline\" NIL) NIL NIL) \"mixed\" (\"boundary\" \"a\") NIL NIL "
    "NIL) MODSEQ (12) BODY[HEADER.FIELDS (X-A)] {4}\r\nab\r\n)\r\n"
    "* 3 EXISTS\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* 2 FETCH (FLAGS (\\FLAGGED))\r\n"
    "* 2 FETCH (UID 9 FLAGS (\\answered \\Deleted) ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
    "BODYSTRUCTURE (\"TEXT\" \"HTML\" NIL NIL NIL \"QUOTED-PRINTABLE\" 0 0 NIL (\"ATTACHMENT\" NIL) NIL NIL))\r\n"
    "* 1 EXPUNGE\r\n"
    "k1 OK Fetch completed (0.001 + 0.000 secs).\r\n";

} // namespace

class TestImapFetchReader : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        // The exchange empties the list, so one disagreement does not fail the tests that follow.
        // The bytes are shown as hex because they can hold NUL and line breaks.
        const QList<QByteArray> found = std::exchange(disagreements, {});
        QVERIFY2(found.isEmpty(), found.value(0).toHex().constData());
    }

    void readsHeaderAnswers()
    {
        const FetchAnswer answer = read(kAnswer);
        QCOMPARE(int(answer.status), int(FetchAnswer::Status::ok));
        QCOMPARE(answer.text, std::string("Fetch completed (0.001 + 0.000 secs)."));
        QCOMPARE(answer.exists, std::optional<qint64>(3));
        QCOMPARE(answer.expunged, 1);
        // One record for each FETCH line, three for two messages: the flag update of message 2 is
        // not merged with the later answer.
        QCOMPARE(answer.records.size(), 3);

        const FetchRecord &first = answer.records[0];
        QCOMPARE(first.uid, std::optional<qint64>(7));
        QVERIFY(first.seen && !first.flagged && !first.answered && !first.deleted);
        // The literal announces 25 bytes: the encoded word of 24 and one of the two spaces after
        // it. That space does not end up in the subject.
        QCOMPARE(first.mail.subject, QStringLiteral("İleti 1"));
        QCOMPARE(first.mail.fromName, QStringLiteral("Ay\"se \\ Y"));
        QCOMPARE(first.mail.fromEmail, QStringLiteral("ayse@korva.test"));
        // Group markers have no host and are left out; an address with no mailbox too.
        QCOMPARE(first.mail.to, QStringLiteral("bora@x.test, ali@korva.test"));
        QCOMPARE(first.mail.cc, QString());
        // The date in the answer is 1700000000 seconds after the start of 1970, kept here in
        // milliseconds.
        QCOMPARE(first.mail.date, std::optional<qint64>(1700000000000));
        QCOMPARE(first.mail.messageId, QStringLiteral("<m1@korva.test>"));
        // The attached message itself is marked inline, so the pdf is found only by going into
        // that message's own multipart body.
        QVERIFY(first.mail.hasAttachments); // inside the attached message

        QVERIFY(!answer.records[1].uid); // the flag update
        // Written \FLAGGED in the answer, and \answered further on: flag names match in any letter
        // case.
        QVERIFY(answer.records[1].flagged);

        const FetchRecord &second = answer.records[2];
        QCOMPARE(second.uid, std::optional<qint64>(9));
        QVERIFY(second.answered && second.deleted && !second.seen);
        // An envelope of ten NILs is valid and leaves these fields empty.
        QVERIFY(second.mail.subject.isEmpty() && second.mail.fromEmail.isEmpty() && !second.mail.date);
        QVERIFY(second.mail.hasAttachments); // a lone part marked as one, in capitals
    }

    void tagged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("no with code") << QByteArray("k1 NO [SERVERBUG] Internal error\r\n")
                                      << int(FetchAnswer::Status::no) << QByteArray("Internal error");
        QTest::newRow("bad") << QByteArray("* BAD what\r\nk1 BAD Error in IMAP command\r\n")
                             << int(FetchAnswer::Status::bad) << QByteArray("Error in IMAP command");
        QTest::newRow("no words") << QByteArray("k1 no\r\n") << int(FetchAnswer::Status::no) << QByteArray();
        QTest::newRow("empty ok, bare LF") << QByteArray("k1 OK\n") << int(FetchAnswer::Status::ok) << QByteArray();
        // k11 starts with k1, so the tag has to be compared as a whole word; a match on the first
        // two bytes would end the answer here.
        QTest::newRow("another tag passes") << QByteArray("k11 OK not ours\r\n+ go on\r\nk1 OK done\r\n")
                                            << int(FetchAnswer::Status::ok) << QByteArray("done");
        QTest::newRow("unknown status") << QByteArray("k1 MAYBE\r\n") << int(FetchAnswer::Status::malformed)
                                        << QByteArray();
    }
    void tagged()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QByteArray, text);
        const FetchAnswer answer = read(bytes);
        QCOMPARE(int(answer.status), status);
        QCOMPARE(QByteArray::fromStdString(answer.text), text);
    }

    // Answers that break the forms are refused whole: no record of them is used.
    void damagedAnswers_data()
    {
        QTest::addColumn<QByteArray>("response");
        // 200 levels, properly closed, so it is the depth alone that is refused and not a missing
        // bracket.
        const QByteArray deep = QByteArray(200, '(') + QByteArray(200, ')');
        // In the row of the too large UID, 99999999999 would fit in a qint64 but not in the 32
        // bits of an IMAP UID. The NUL row is joined from pieces, because a QByteArray made from a
        // plain literal ends at the first NUL.
        const QList<std::pair<const char *, QByteArray>> rows{
            {"unclosed items", "* 1 FETCH (UID 7"},
            {"closed twice", "* 1 FETCH (UID 7))"},
            {"uid not a number", "* 1 FETCH (UID seven)"},
            {"uid too large", "* 1 FETCH (UID 99999999999)"},
            {"no space after the name", "* 1 FETCH (UID7)"},
            {"flags not a list", "* 1 FETCH (FLAGS \\Seen)"},
            {"unclosed quote", "* 1 FETCH (ENVELOPE (\"Tue NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
            {"quote ends in an escape", "* 1 FETCH (ENVELOPE (\"Tue\\"},
            {"short envelope", "* 1 FETCH (ENVELOPE (NIL NIL NIL))"},
            {"address of three", "* 1 FETCH (ENVELOPE (NIL NIL ((NIL NIL \"a\")) NIL NIL NIL NIL NIL NIL NIL))"},
            {"address list an atom", "* 1 FETCH (ENVELOPE (NIL NIL FROM NIL NIL NIL NIL NIL NIL NIL))"},
            {"literal past the end", "* 1 FETCH (ENVELOPE ({400}\r\nabc))"},
            {"literal without line break", "* 1 FETCH (ENVELOPE ({3}abc NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
            {"body without subtype", "* 1 FETCH (BODYSTRUCTURE (\"text\"))"},
            {"text without lines", "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5))x"},
            {"size not a number", "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" x 1))"},
            {"multipart unclosed", "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)"},
            {"deep multipart", "* 1 FETCH (BODYSTRUCTURE " + QByteArray(100, '(') + ")"},
            {"deep unknown item", "* 1 FETCH (X-LIST " + deep + ")"},
            {"deep disposition",
             "* 1 FETCH (BODYSTRUCTURE (\"a\" \"b\" NIL NIL NIL \"7bit\" 1 NIL (\"x\" " + deep + ")))"},
            {"section unclosed", "* 1 FETCH (BODY[HEADER {2}\r\nab)"},
            {"nothing after the number", "* 1 FETCH"},
            {"no items list", "* 1 FETCH UID 7"},
            {"text after the items", "* 1 FETCH (UID 7) more"},
            {"a NUL for a space", QByteArray("* 1 FETCH (UID", 14) + QByteArray(1, '\0') + "7)"},
        };
        for (const auto &[name, response] : rows)
            QTest::newRow(name) << response;
    }
    void damagedAnswers()
    {
        QFETCH(QByteArray, response);
        // A good record comes first, so an empty list shows that the damage after it also throws
        // away what was already read.
        const FetchAnswer answer = read("* 1 FETCH (UID 1 FLAGS ())\r\n" + response + "\r\nk1 OK done\r\n");
        // In the {400} row the literal runs past the bytes there are, so framing already fails and
        // this is the status of the default FetchAnswer.
        QCOMPARE(int(answer.status), int(FetchAnswer::Status::malformed));
        QVERIFY(answer.records.isEmpty());
    }

    void framing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("frame");
        QTest::newRow("closed before the tag") << QByteArray("* 1 FETCH (UID 1)\r\n") << int(FrameResult::streamFailed);
        QTest::newRow("closed mid-line") << QByteArray("* 1 FETCH (UID 1)\r\nk1 O") << int(FrameResult::streamFailed);
        QTest::newRow("closed in a literal")
            << QByteArray("* 1 FETCH (BODY[] {10}\r\nabc") << int(FrameResult::streamFailed);
        // 67108865 is 64 MiB and one byte. No literal data follows in this row or the next, so
        // tooLarge instead of streamFailed shows that the size is refused before reading.
        QTest::newRow("literal over the bound")
            << QByteArray("* 1 FETCH (BODY[] {67108865}\r\n") << int(FrameResult::tooLarge);
        QTest::newRow("literal of many digits")
            << QByteArray("* 1 FETCH (BODY[] {999999999999}\r\n") << int(FrameResult::tooLarge);
        // The tagged line ends the answer even when it looks as if it announced a literal.
        QTest::newRow("tag line with braces") << QByteArray("k1 OK done {5}\r\n") << int(FrameResult::complete);
        // A tag inside a literal is data, not the end.
        QTest::newRow("tag in a literal")
            << QByteArray("* 1 FETCH (BODY[] {13}\r\nk1 OK inner\r\n)\r\nk1 OK done\r\n") << int(FrameResult::complete);
    }
    void framing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, frame);
        BufferSource buffer{bytes};
        RawAnswer raw;
        QCOMPARE(int(readAnswer(buffer.source(), "k1", raw)), frame);
        if (frame == int(FrameResult::complete)) {
            // Framing keeps the bytes as they came, with the tagged line and the contents of
            // literals.
            QCOMPARE(raw.bytes, bytes);
            QCOMPARE(int(parseFetchAnswer(raw, "k1").status), int(FetchAnswer::Status::ok));
        }
    }

    // Every cut of a good answer, and random bytes thrown into it, end in a clear outcome.
    void cutAndScrambledAnswers()
    {
        // cut stays below the full size, so at least the last line feed is missing and no cut can
        // be complete.
        for (qsizetype cut = 0; cut < kAnswer.size(); ++cut) {
            FrameResult frame;
            const FetchAnswer answer = read(kAnswer.left(cut), &frame);
            QVERIFY(frame == FrameResult::streamFailed);
            QVERIFY(answer.records.isEmpty());
            // The same cut closed by a tagged line: framed, but refused or read, never half-used.
            const FetchAnswer closed = read(kAnswer.left(cut) + "\r\nk1 OK done\r\n", &frame);
            // Some closed cuts still do not frame: after {25} the added tag line gives the literal
            // 12 bytes, 13 too few. Others end between two responses and are read in full, so just
            // the malformed ones must be empty.
            if (frame == FrameResult::complete && closed.status == FetchAnswer::Status::malformed)
                QVERIFY(closed.records.isEmpty());
        }
        // The fixed seed gives the same damage on each run, so a failure can be repeated.
        std::mt19937 random(23);
        const char pieces[] = {'(', ')', ' ', '"', '\\', '{', '}', '\r', '\n', '\0', 'N', '9', '[', ']'};
        for (int round = 0; round < 3000; ++round) {
            QByteArray bytes = kAnswer;
            // The last 20 bytes are spared, which keeps the closing line break. The tag before
            // them can be hit, so a round may also fail to frame.
            for (int i = 0; i < 3; ++i)
                bytes[random() % (bytes.size() - 20)] = pieces[random() % sizeof(pieces)];
            FrameResult frame;
            const FetchAnswer answer = read(bytes, &frame);
            // Any outcome is allowed here, as long as a refused answer holds no records and
            // cleanup() finds the two ways of reading in agreement.
            if (answer.status == FetchAnswer::Status::malformed)
                QVERIFY(answer.records.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestImapFetchReader)
#include "tst_imap_fetch_reader.moc"
