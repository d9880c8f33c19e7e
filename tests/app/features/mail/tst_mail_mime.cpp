/*
 * Tests how messages are read and written at the MIME level: header dates, attachment names, 8-bit
 * headers, address lists, transfer encodings and the choice of the body to show. Most tests run
 * over tables filled by a _data slot. Some results are held against a second reading of the same
 * input: random dates against Qt's parser, random headers against libetpan's phrase parser, and
 * parts decoded in pieces against the whole. Broken messages must yield something to show or a
 * runtime error. No test leaves state for another.
 */
#include "app/features/mail/mail_attachments.h"
#include "app/features/mail/mail_errors.h"
#include "app/features/mail/mail_mime.h"

#include <QtTest>

#include <libetpan/libetpan.h>

#include <cstdlib>
#include <iterator>
#include <random>

using namespace korva::mail;

namespace {

// One message with a text part and an attachment whose MIME headers are `headers`.
QByteArray withAttachment(const QByteArray &headers)
{
    // The caller's headers come without a closing line break, which is added here. attachmentNames
    // replaces the encoding line and the base64 body by their exact text, so a change to them has
    // to be made there too.
    return "From: a@x.test\r\nSubject: ek\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nmetin\r\n"
           "--b\r\n" +
           headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
}

} // namespace

class TestMailMime : public QObject {
    Q_OBJECT

private slots:
    // File names as mail programs write them, and the name the file is saved under.
    // Header dates to milliseconds since 1970 UTC, each zone taken off; what the parser cannot
    // read goes to the lenient reading, and nothing when neither can.
    void dates_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("expected"); // ISO 8601 in UTC, empty for none
        QTest::newRow("UTC") << QByteArray("Tue, 14 Nov 2023 22:13:20 +0000") << "2023-11-14T22:13:20Z";
        QTest::newRow("east") << QByteArray("Wed, 15 Nov 2023 01:13:20 +0300") << "2023-11-14T22:13:20Z";
        // The zone is taken off, so a western one adds: 16:43:20 plus 5:30 is 22:13:20 UTC.
        QTest::newRow("west, half hour") << QByteArray("Tue, 14 Nov 2023 16:43:20 -0530") << "2023-11-14T22:13:20Z";
        QTest::newRow("no weekday, no seconds") << QByteArray("1 Mar 2024 00:00 +0100") << "2024-02-29T23:00:00Z";
        // The result is negative here, so a negative number cannot stand for a failed parse; the
        // empty optional does.
        QTest::newRow("before 1970") << QByteArray("Mon, 20 Jul 1969 20:17:40 +0000") << "1969-07-20T20:17:40Z";
        QTest::newRow("names in small letters")
            << QByteArray("tue, 14 nov 2023 22:13:20 +0000") << "2023-11-14T22:13:20Z";
        QTest::newRow("zone comment") << QByteArray("Tue, 14 Nov 2023 22:13:20 +0000 (UTC)") << "2023-11-14T22:13:20Z";
        QTest::newRow("zone name") << QByteArray("Tue, 14 Nov 2023 17:13:20 EST") << "2023-11-14T22:13:20Z";
        // Values out of range are refused, not rolled over: neither 2 March here nor the next day
        // for hour 24 below.
        QTest::newRow("day out of range") << QByteArray("31 Feb 2024 10:00:00 +0000") << "";
        QTest::newRow("hour out of range") << QByteArray("1 Feb 2024 24:00:00 +0000") << "";
        QTest::newRow("not a date") << QByteArray("yarın") << "";
        QTest::newRow("empty") << QByteArray("") << "";
    }
    void dates()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, expected);
        const std::optional<qint64> parsed = mime::parseDate(header.constData());
        if (expected.isEmpty()) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(*parsed, Qt::UTC).toString(Qt::ISODate), expected);
    }

    // Dates in the form nearly every message has are read directly; they must come out as the
    // toolkit's own reading of the same text has them.
    void usualDatesAgree()
    {
        std::mt19937 random(11);
        const char *days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const int zoneMinutes[] = {0, 30, 45};
        for (int i = 0; i < 3000; ++i) {
            const QDate date = QDate(1900, 1, 1).addDays(static_cast<qint64>(random() % 73000));
            const int hour = static_cast<int>(random() % 24), minute = static_cast<int>(random() % 60);
            const int second = static_cast<int>(random() % 60);
            // Written as hhmm digits, not as minutes: 5 and 30 give 530, padded to 0530 below.
            // Hours run to 14.
            const int zone = static_cast<int>(random() % 15) * 100 + zoneMinutes[random() % 3];
            const bool weekday = random() % 2, seconds = random() % 2, west = random() % 2;
            // dayOfWeek() counts from 1 for Monday, hence the minus one. The names come from
            // tables, as mail headers use English ones in any locale.
            QString text = weekday ? QString::fromLatin1(days[date.dayOfWeek() - 1]) + QStringLiteral(", ") : QString();
            text += QString::number(date.day()) + QLatin1Char(' ') + QString::fromLatin1(months[date.month() - 1]) +
                    QLatin1Char(' ') + QString::number(date.year()) + QLatin1Char(' ') +
                    QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
            if (seconds)
                text += QStringLiteral(":%1").arg(second, 2, 10, QLatin1Char('0'));
            text += QStringLiteral(" %1%2").arg(west ? '-' : '+').arg(zone, 4, 10, QLatin1Char('0'));
            // Parsing the text again, instead of using the numbers above, also covers the seconds
            // left out: both readings then take zero.
            const QDateTime expected = QDateTime::fromString(text, Qt::RFC2822Date);
            QVERIFY2(expected.isValid(), qPrintable(text));
            QCOMPARE(mime::parseDate(text.toLatin1().constData()), std::optional<qint64>(expected.toMSecsSinceEpoch()));
        }
    }

    void attachmentNames_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fileName");
        const QString turkish = QStringLiteral("Sözleşme şablonu.pdf");
        QTest::newRow("plain") << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                                             "filename=\"rapor.pdf\"")
                               << "rapor.pdf"
                               << "rapor.pdf";
        // The form is charset, language and percent-encoded bytes, split by apostrophes; the
        // language is empty here. %C3%B6 is ö and %C5%9F is ş in UTF-8.
        QTest::newRow("extended value") << QByteArray(
                                               "Content-Type: application/pdf\r\nContent-Disposition: "
                                               "attachment; filename*=UTF-8''S%C3%B6zle%C5%9Fme%20%C5%9Fablonu.pdf")
                                        << turkish << turkish;
        QTest::newRow("extended with language")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename*=utf-8'tr'S%C3%B6zle%C5%9Fme%20%C5%9Fablonu.pdf")
            << turkish << turkish;
        // A star after the number marks a piece as percent-encoded. The last piece has none, so
        // its bytes are taken as they are, yet in the charset named by the first piece. The
        // literal is cut after \x9f because the a and b that follow would be read as more hex
        // digits.
        QTest::newRow("continuations")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=UTF-8''S%C3%B6"
                   "zle;\r\n filename*1*=%C5%9Fme%20;\r\n filename*2=\"\xC5\x9f"
                   "ablonu.pdf\"")
            << turkish << turkish;
        // The pieces are joined by number, not in the order they stand.
        QTest::newRow("continuations out of order")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*1=\"b.pdf\"; "
                          "filename*0=\"a\"")
            << "ab.pdf"
            << "ab.pdf";
        QTest::newRow("extended in a Latin charset")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename*=iso-8859-9''S%F6zle%FEme%20%FEablonu.pdf")
            << turkish << turkish;
        QTest::newRow("extended beats plain")
            << QByteArray(
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"Sozlesme.pdf\"; "
                   "filename*=UTF-8''S%C3%B6zle%C5%9Fme%20%C5%9Fablonu.pdf")
            << turkish << turkish;
        QTest::newRow("encoded word in quotes")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename=\"=?UTF-8?B?U8O2emxlxZ9tZSDFn2FibG9udS5wZGY=?=\"")
            << turkish << turkish;
        // The blank between two neighbouring encoded words is dropped; the one in the name comes
        // from the underscore at the end of the first word.
        QTest::newRow("encoded words split")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename=\"=?UTF-8?Q?S=C3=B6zle=C5=9Fme_?= =?UTF-8?Q?=C5=9Fablonu.pdf?=\"")
            << turkish << turkish;
        QTest::newRow("name of the content type only")
            << QByteArray("Content-Type: application/pdf; name=\"=?UTF-8?B?U8O2emxlxZ9tZSDFn2FibG9udS5wZGY=?=\"\r\n"
                          "Content-Disposition: attachment")
            << turkish << turkish;
        QTest::newRow("extended name of the content type")
            << QByteArray("Content-Type: application/pdf; name*=UTF-8''S%C3%B6zle%C5%9Fme%20%C5%9Fablonu.pdf\r\n"
                          "Content-Disposition: attachment")
            << turkish << turkish;
        QTest::newRow("raw UTF-8") << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                                                 "filename=\"S\xC3\xB6zle\xC5\x9Fme \xC5\x9F"
                                                 "ablonu.pdf\"")
                                   << turkish << turkish;
        // These bytes are not valid UTF-8, so the charset of the part itself decides: \xF6 is ö
        // and \xFE is ş.
        QTest::newRow("raw Latin-5 with the part's charset")
            << QByteArray("Content-Type: application/pdf; charset=iso-8859-9\r\nContent-Disposition: attachment; "
                          "filename=\"S\xF6zle\xFEme \xFE"
                          "ablonu.pdf\"")
            << turkish << turkish;
        // The slashes appear only once %2F is decoded, so they must be replaced in the decoded
        // name: each becomes an underscore in the file name, while the shown name keeps them.
        QTest::newRow("a name that decodes to a path")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename*=UTF-8''..%2F..%2Fx")
            << "../../x"
            << ".._.._x";
        QTest::newRow("encoded path with a backslash")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename=\"=?UTF-8?Q?..=5C..=5Cx.exe?=\"")
            << "..\\..\\x.exe"
            << ".._.._x.exe";
        QTest::newRow("no name") << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment")
                                 << "ek"
                                 << "ek";
        // What cannot be decoded stays as it was written: neither the bad escapes nor the unknown
        // charset lose the name.
        QTest::newRow("broken percent and unknown charset")
            << QByteArray("Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                          "filename*=x-unknown''a%ZZ%4")
            << "a%ZZ%4"
            << "a%ZZ%4";
        // The name comes from the subject of the enclosed message, which attachmentNames puts in
        // for this row, with .eml added.
        QTest::newRow("forwarded message")
            << QByteArray("Content-Type: message/rfc822\r\nContent-Disposition: attachment") << "Iç ileti.eml"
            << "Iç ileti.eml";
    }

    void attachmentNames()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QString, name);
        QFETCH(QString, fileName);
        QByteArray raw = withAttachment(headers);
        // The enclosed message is written as plain text, so the base64 line has to go with the
        // body. The new text starts with a line break, which ends the part's headers.
        if (headers.contains("message/rfc822"))
            raw.replace("Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n",
                        "\r\nSubject: =?UTF-8?Q?I=C3=A7_ileti?=\r\nFrom: b@y.test\r\n\r\niç\r\n");
        const mime::ParsedMessage message(raw);
        const auto attachments = message.attachments();
        QCOMPARE(attachments.size(), 1);
        QCOMPARE(attachments[0].name, name);
        QCOMPARE(attachmentFileName(attachments[0].name), fileName);
    }

    void eightBitHeaders_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("charset");
        QTest::addColumn<QString>("expected");
        QTest::newRow("UTF-8") << QByteArray("Gel\xC4\xB1r raporu") << QByteArray() << "Gelır raporu";
        QTest::newRow("declared Latin-5") << QByteArray("S\xF6zle\xFEme") << QByteArray("iso-8859-9") << "Sözleşme";
        // \x80 is the euro sign in windows-1252 and a control character in Latin-1, so this row
        // tells the two apart.
        QTest::newRow("undeclared: windows-1252") << QByteArray("Caf\xE9 \x80 5") << QByteArray() << "Café € 5";
        QTest::newRow("unknown charset: windows-1252") << QByteArray("Caf\xE9") << QByteArray("x-none") << "Café";
        QTest::newRow("8-bit beside an encoded word")
            << QByteArray("Caf\xE9 =?UTF-8?Q?=C5=9Fey?=") << QByteArray() << "Café şey";
    }

    void eightBitHeaders()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, charset);
        QFETCH(QString, expected);
        QCOMPARE(mime::decodeHeader(value.constData(), charset.isEmpty() ? nullptr : charset.constData()), expected);
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected"); // empty with an error text: refused
        QTest::addColumn<QString>("error");
        QTest::newRow("list") << "a@x.test; b@y.test,c@z.test  d@w.test"
                              << QStringList{"a@x.test", "b@y.test", "c@z.test", "d@w.test"} << "";
        QTest::newRow("name and address")
            << "Ayşe Yılmaz <ayse@example.test>" << QStringList{"ayse@example.test"} << "";
        // The comma inside the quotes belongs to the name and does not split the entry; the names
        // are dropped.
        QTest::newRow("quoted name with a comma")
            << "\"Yılmaz, Ayşe\" <ayse@example.test>, <b@y.test>" << QStringList{"ayse@example.test", "b@y.test"} << "";
        QTest::newRow("blanks only") << " ,; " << QStringList{} << "";
        QTest::newRow("bare name") << "Ayşe" << QStringList{} << "Geçersiz e-posta adresi: Ayşe";
        QTest::newRow("name with a bad address") << "Ayşe <ayse>" << QStringList{} << "Geçersiz e-posta adresi: ayse";
        // The line break separates like a blank, so Bcc: becomes an entry of its own. One bad
        // entry refuses the whole list, including the good address before it.
        QTest::newRow("header smuggling")
            << "a@x.test\r\nBcc: c@z.test" << QStringList{} << "Geçersiz e-posta adresi: Bcc:";
    }

    void addresses()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QFETCH(QString, error);
        try {
            QCOMPARE(mime::splitAddresses(text), expected);
            // A row that expects an error has an empty list, so a call that returned an empty list
            // without throwing would pass the comparison above; this line catches it. In the other
            // rows an exception fails below, as its message is compared with an empty text.
            QVERIFY(error.isEmpty());
        } catch (const MailFormatException &e) {
            QCOMPARE(e.message(), error);
        }
    }

    void quotedPrintable_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("encoded");
        // A blank at the end of a line may be stripped on the way, so it is written as =20; inside
        // a line it stays.
        QTest::newRow("signature separator") << QByteArray("-- \r\nAli") << QByteArray("--=20\r\nAli");
        QTest::newRow("trailing tab at the end") << QByteArray("a\t") << QByteArray("a=09");
        QTest::newRow("inner blanks stay") << QByteArray("a b\tc") << QByteArray("a b\tc");
        QTest::newRow("equals and UTF-8") << QByteArray("1=1 \xC3\xBC") << QByteArray("1=3D1 =C3=BC");
        // A line holds 75 characters plus the = of the soft break, 76 in all: 80 letters split
        // into 75 and 5.
        QTest::newRow("long line") << QByteArray(80, 'x') << QByteArray(75, 'x') + "=\r\n" + QByteArray(5, 'x');
        // After 74 letters, =C3 would need columns 75 to 77, past the limit, so the break comes
        // before it and the escape stays whole.
        QTest::newRow("encoded byte not split")
            << QByteArray(74, 'x') + "\xC3\xBC" << QByteArray(74, 'x') + "=\r\n=C3=BC";
        // Only CR LF together counts as a line break; a lone line feed is data and becomes =0A.
        QTest::newRow("lone line feed") << QByteArray("a\nb") << QByteArray("a=0Ab");
    }

    void quotedPrintable()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, encoded);
        QCOMPARE(mime::quotedPrintable(text), encoded);
    }

    // Broken messages are read as far as they go: no crash, no hang, something to show.
    void malformedMessages_data()
    {
        QTest::addColumn<QByteArray>("raw");
        const QByteArray head =
            "From: a@x.test\r\nSubject: s\r\nDate: 99 Foo 20245 99:99:99 +9999\r\nMIME-Version: 1.0\r\n";
        QTest::newRow("missing boundary") << head + "Content-Type: multipart/mixed\r\n\r\n--x\r\nmetin\r\n--x--\r\n";
        QTest::newRow("boundary never used")
            << head + "Content-Type: multipart/mixed; boundary=b\r\n\r\nmetin ama sınır yok\r\n";
        QTest::newRow("empty multipart") << head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b--\r\n";
        QTest::newRow("broken base64")
            << head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n@@@@!!!===\r\n";
        QTest::newRow("broken quoted-printable")
            << head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=ZZb=\r\n=4\r\n";
        QTest::newRow("unknown charset") << head + "Content-Type: text/plain; charset=x-mars\r\n\r\nmerhaba\r\n";
        QByteArray deep = head;
        // 300 multiparts, each inside the one before and none closed, to try the depth of nesting
        // the reader bears.
        for (int i = 0; i < 300; ++i)
            deep += "Content-Type: multipart/mixed; boundary=b" + QByteArray::number(i) + "\r\n\r\n--b" +
                    QByteArray::number(i) + "\r\n";
        deep += "Content-Type: text/plain\r\n\r\nen derin\r\n";
        QTest::newRow("deep nesting") << deep;
        QByteArray words = "From: a@x.test\r\nSubject:";
        // One subject of 5000 words: work that grows with the square of their number would show as
        // a long run.
        for (int i = 0; i < 5000; ++i)
            words += " =?UTF-8?B?w7w=?=";
        QTest::newRow("thousands of encoded words") << words + "\r\n\r\ngövde\r\n";
        QTest::newRow("headers only") << QByteArray("Subject: yalnız başlık\r\n");
        QTest::newRow("nothing") << QByteArray();
    }

    void malformedMessages()
    {
        QFETCH(QByteArray, raw);
        try {
            const mime::ParsedMessage message(raw);
            const CachedBody body = message.body();
            QVERIFY(!body.text.isEmpty() || body.html);
            (void)message.attachments();
        } catch (const std::runtime_error &) {
            // "does not parse" is an answer too; the caller shows its own message
        }
    }

    void partsDecodeInPieces_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");
        QByteArray binary;
        // The factor is odd, so every 256 steps run through all byte values once, zero and the
        // high ones included.
        for (int i = 0; i < 5000; ++i)
            binary.append(static_cast<char>((i * 7919) & 0xff));
        QTest::newRow("base64 lines") << QByteArray(
                                             "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64")
                                      << binary.toBase64() << binary;
        QByteArray wrapped;
        const QByteArray flat = binary.toBase64();
        // 70 characters are 17 groups and two more, so every second line break falls inside a
        // group, which has to be carried over it.
        for (qsizetype at = 0; at < flat.size(); at += 70) // lines that do not end on a group of four
            wrapped += flat.mid(at, 70) + "\r\n";
        QTest::newRow("base64 odd lines") << QByteArray("Content-Transfer-Encoding: BASE64") << wrapped << binary;
        QTest::newRow("base64 padded") << QByteArray("Content-Transfer-Encoding: base64")
                                       << QByteArray("JVBERi0xLjQK\r\nYQ==\r\n") << QByteArray("%PDF-1.4\na");
        // A = at the end of a line joins it with the next: sat and ir give satir. The blank before
        // a real line break is kept.
        QTest::newRow("quoted-printable")
            << QByteArray("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable")
            << QByteArray("S=C3=B6zle=C5=9Fme =3D tamam\r\nuzun sat=\r\nir sonu \r\n=E2=82=AC\r\n")
            << QByteArray("S\xc3\xb6zle\xc5\x9f"
                          "me = tamam\r\nuzun satir sonu \r\n\xe2\x82\xac\r\n");
        // 200 KiB on one line: the decoder cannot wait for a line end. The escape in the middle
        // turns three characters into one, so the result is two bytes shorter.
        QByteArray longLine(200 * 1024, 'a');
        longLine.replace(100 * 1024, 3, "=3D");
        QByteArray longExpected(200 * 1024 - 2, 'a');
        longExpected[100 * 1024] = '=';
        QTest::newRow("quoted-printable without breaks")
            << QByteArray("Content-Transfer-Encoding: quoted-printable") << longLine << longExpected;
        QTest::newRow("8bit") << QByteArray("Content-Type: text/plain") << QByteArray("d\xc3\xbcz\r\nmetin")
                              << QByteArray("d\xc3\xbcz\r\nmetin");
        // An attached message is decoded to its bytes like any other part and not opened up.
        QTest::newRow("attached message")
            << QByteArray("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64")
            << QByteArray("U3ViamVjdDogeA0KDQpnw7Z2ZGU=\r\n") << QByteArray("Subject: x\r\n\r\ng\xc3\xb6vde");
    }

    // Any cut of the encoded text gives the bytes the whole part gives.
    void partsDecodeInPieces()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        QCOMPARE(mime::decodePart(headers, body).value_or("?"), expected);
        // The small sizes cut inside base64 groups and = escapes; the largest exceeds every body
        // above and gives it in one piece.
        for (const qsizetype piece : {1, 2, 3, 5, 76, 4096, 1 << 20}) {
            // A decoder carries the remains of one piece into the next, so each run needs a new
            // one.
            auto decoder = mime::PartDecoder::forHeaders(headers);
            QVERIFY(decoder);
            QByteArray joined;
            for (qsizetype at = 0; at < body.size(); at += piece)
                joined += decoder->feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at))).value();
            // Comes after the last piece, as bytes may still be held back by then.
            joined += decoder->finish().value();
            QVERIFY2(joined == expected, qPrintable(QStringLiteral("pieces of %1").arg(piece)));
        }
    }

    // Headers without an encoded word are read without the phrase parser: the result must be what
    // the parser gives, blanks, line breaks and odd characters included.
    void plainHeadersReadAsThePhraseParserDoes()
    {
        // = and ? can meet and look like the start of an encoded word, but with no b or q among
        // the pieces none is ever complete.
        static const char *const pieces[] = {"a", "Z",  " ",  "\t",   "  ",   "\r\n ",    "\n",          "\r", "(",
                                             ")", "\"", "\\", ",",    ";",    "<",        ">",           "@",  ":",
                                             "=", "?",  "_",  "\x01", "\x7f", "\xC3\x87", "\xE2\x82\xAC"};
        std::mt19937 random(23);
        for (int n = 0; n < 4000; ++n) {
            QByteArray value;
            for (int length = static_cast<int>(random() % 10); length > 0; --length)
                value += pieces[random() % std::size(pieces)];
            QString expected = QString::fromUtf8(value);
            std::size_t index = 0;
            char *decoded = nullptr;
            if (mailmime_encoded_phrase_parse("utf-8", value.constData(), static_cast<std::size_t>(value.size()),
                                              &index, "utf-8", &decoded) == MAILIMF_NO_ERROR &&
                decoded) {
                expected = QString::fromUtf8(decoded);
                // libetpan allocates the result and leaves it to the caller to free.
                std::free(decoded);
            }
            QVERIFY2(mime::decodeHeader(value.constData()) == expected, value.toPercentEncoding().constData());
        }
    }

    // Undeclared body text is UTF-8 when it is well-formed UTF-8, else Latin-1, wherever the first
    // non-ASCII byte falls in a run of ASCII.
    void bodyTextIsUtf8OrLatin1_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("utf8");
        // The lengths lie around 8 and 16, where a check that takes several bytes at a time would
        // change over, with 0 and 64 as the shortest and longest runs.
        for (const int ascii : {0, 1, 7, 8, 9, 15, 16, 17, 64}) {
            const QByteArray run(ascii, 'x');
            const QByteArray at = QByteArray::number(ascii);
            QTest::newRow("two bytes after " + at) << run + "\xC3\x87" << true;
            QTest::newRow("three bytes, then ASCII, after " + at) << run + "\xE2\x82\xAC" + run << true;
            // One bad sequence makes the whole text Latin-1. Here the lead byte \xC3 lacks its
            // second byte; in the rows below \xE9 is followed by a letter, \xED\xA0\x80 would be
            // the surrogate U+D800, and \xC0\xAF is a slash spelled in two bytes.
            QTest::newRow("cut off at the end after " + at) << run + "\xC3" << false;
            QTest::newRow("Latin-1 after " + at) << run + "\xE9t\xE9" + run << false;
            QTest::newRow("surrogate after " + at) << run + "\xED\xA0\x80" << false;
            QTest::newRow("overlong after " + at) << run + "\xC0\xAF" << false;
        }
        // Long bodies are decoded another way (into a buffer made ready beforehand).
        const QByteArray longRun(300 * 1024, 'y');
        // The last four bytes are one character beyond U+FFFF, two units in a QString, so the
        // length of the result is neither the byte count nor the character count.
        QTest::newRow("long UTF-8 with a byte order mark")
            << "\xEF\xBB\xBF" + longRun + "\xC3\x87\xF0\x9F\x98\x80" << true;
        QTest::newRow("long Latin-1") << longRun + "\xE9" + longRun << false;
    }

    void bodyTextIsUtf8OrLatin1()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, utf8);
        QCOMPARE(mime::decodeBodyText(bytes, mime::TransferEncoding::identity, nullptr),
                 utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes));
    }

    // A part of blanks alone is no body; the next candidate is shown instead.
    void blankPartsAreNoBody_data()
    {
        QTest::addColumn<QString>("blank");
        QTest::newRow("spaces and line breaks") << QStringLiteral(" \r\n\t \r\n");
        // U+3000 is the ideographic space: blank is meant in the Unicode sense, not as ASCII.
        QTest::newRow("no-break spaces") << QStringLiteral("\u00A0\u3000 ");
        QTest::newRow("empty") << QString();
    }

    void blankPartsAreNoBody()
    {
        QFETCH(QString, blank);
        // The HTML comes first and the text second; blank HTML is dropped, not kept as an empty
        // page.
        const CachedBody plain = mime::readerBody(blank, QStringLiteral("metin"), std::nullopt, {});
        QVERIFY(!plain.html);
        QCOMPARE(plain.text, QStringLiteral("metin"));
        // With every candidate blank, a notice takes the place of the text, so there is still
        // something to show.
        const CachedBody none = mime::readerBody(blank, blank, blank, {});
        QVERIFY(!none.html);
        QCOMPARE(none.text, QStringLiteral("Bu iletide gösterilebilir bir gövde bulunamadı."));
        const CachedBody kept = mime::readerBody(QStringLiteral("<p>x</p>"), blank, std::nullopt, {});
        QCOMPARE(kept.html, QStringLiteral("<p>x</p>"));
        QCOMPARE(kept.text, blank);
    }

    void multipartHasNoDecoder()
    {
        // A multipart only holds other parts and has no content of its own to decode.
        QVERIFY(!mime::PartDecoder::forHeaders("Content-Type: multipart/mixed; boundary=\"b\""));
        QVERIFY(mime::PartDecoder::forHeaders("Content-Type: application/octet-stream\r\n\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestMailMime)
#include "tst_mail_mime.moc"
