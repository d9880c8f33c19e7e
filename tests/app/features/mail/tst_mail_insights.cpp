/*
 * Checks how the mail code turns a message into other things: HTML into plain text, a subject and
 * text into a verification code, a mail into note blocks. Most tests are tables: a slot ending in
 * _data fills rows, and the slot named without that ending runs once per row and fetches the
 * columns by name. The HTML conversion is also compared with a reference built from regular
 * expressions, on random mixtures. The last test pins the matching rules of the regex helper
 * behind that reference.
 */
#include "app/features/mail/mail_insights.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace korva::mail;

class TestMailInsights : public QObject {
    Q_OBJECT

private slots:
    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::newRow("paragraphs") << "<p>Bir</p><p>İki</p>"
                                    << "Bir\nİki";
        // A closing li gives a line break and an opening one gives a break and a dash, so two
        // items in a row end up with a blank line between them.
        QTest::newRow("list") << "<ul><li>a</li><LI class=x>b</li></ul>"
                              << "- a\n\n- b";
        QTest::newRow("hidden") << "<HEAD><title>t</title></head><STYLE>p{}</style><script>x</SCRIPT>metin"
                                << "metin";
        QTest::newRow("comment") << "a<!-- <p>gizli</p> -->b"
                                 << "ab";
        // &amp; is decoded last and once: &amp;lt; becomes &lt; and stops there. &eacute; is not
        // among the decoded entities and stays as written.
        QTest::newRow("entities") << "&lt;b&gt; &amp;lt; &quot;x&quot; &#39;y&#39; a&nbsp;b&#160;c &eacute;"
                                  << "<b> &lt; \"x\" 'y' a b c &eacute;";
        // Blanks beside a break go first, which leaves four breaks in a row before c; runs of
        // three or more breaks then shrink to two.
        QTest::newRow("blanks and breaks") << "a  <br>\t b<br><br><br><br>c"
                                           << "a\nb\n\nc";
        QTest::newRow("headings and tables") << "<h1>Başlık</h1><table><tr><td>1</td></tr></table>son"
                                             << "Başlık\n1\n\nson";
    }

    void plainText()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(htmlToPlainText(html), expected);
    }

    // The conversion is defined as a row of pattern replacements; it is done by hand so hostile
    // bodies stay linear. Against the patterns themselves, on many small mixtures of the pieces
    // that matter, it must give the same text.
    void plainTextMatchesItsPatterns()
    {
        // The order matters: hidden elements and comments go whole, then the tags that mean a
        // break or a list item are replaced, and only then are other tags dropped. Dropping tags
        // first would lose the breaks and leave style and script text behind.
        const auto reference = [](QString text) {
            // The back-reference makes the closing name equal the opening one in any case. Since
            // anything may follow the name in the opening tag, a header tag also opens a head
            // here, while a closing name followed by a blank does not close it.
            static const QRegularExpression hidden(
                regex::scriptPattern(QStringLiteral("<(style|script|head|title)[^>]*>[\\s\\S]*?</"), true) +
                QStringLiteral("(?i:\\1)>"));
            static const QRegularExpression comment = regex::script(QStringLiteral("<!--[\\s\\S]*?-->"));
            // The names are matched as prefixes, so a closing pre counts as a closing p; h needs a
            // digit after it.
            static const QRegularExpression breaks =
                regex::script(QStringLiteral("<(br|/p|/div|/tr|/li|/h\\d|/table)[^>]*>"), true);
            static const QRegularExpression item = regex::script(QStringLiteral("<li[^>]*>"), true);
            static const QRegularExpression tag = regex::script(QStringLiteral("<[^>]+>"));
            static const QRegularExpression spaceBefore = regex::script(QStringLiteral("[ \\t]+\\n"));
            static const QRegularExpression spaceAfter = regex::script(QStringLiteral("\\n[ \\t]+"));
            static const QRegularExpression manyBreaks = regex::script(QStringLiteral("\\n{3,}"));
            text.replace(hidden, QString());
            text.replace(comment, QString());
            text.replace(breaks, QStringLiteral("\n"));
            text.replace(item, QStringLiteral("\n- "));
            text.replace(tag, QString());
            // &nbsp; turns into an ordinary blank before the clean-up below, so it is stripped
            // next to breaks too. &amp; has to stay last, or &amp;lt; would be decoded twice, down
            // to a bare bracket.
            for (const auto &[from, to] : {std::pair{"&nbsp;", " "},
                                           {"&#160;", " "},
                                           {"&quot;", "\""},
                                           {"&#39;", "'"},
                                           {"&lt;", "<"},
                                           {"&gt;", ">"},
                                           {"&amp;", "&"}})
                text.replace(QLatin1String(from), QLatin1String(to));
            text.replace(spaceBefore, QStringLiteral("\n"));
            text.replace(spaceAfter, QStringLiteral("\n"));
            // Runs after the blanks are gone: breaks parted only by spaces are neighbours by now
            // and count as one run.
            text.replace(manyBreaks, QStringLiteral("\n\n"));
            return text.trimmed();
        };
        // Whole tags are mixed with near misses, such as an unclosed script tag, a closing title
        // with a blank in it, and header against head.
        const QStringList pieces{
            "<style>", "</style>",  "<STYLE a=1>", "</Style>", "<script", "</script>", "<head>", "<header>", "</head>",
            "<title>", "</title >", "<!--",        "-->",      "<br>",    "<BR/>",     "</p>",   "</pre>",   "</h2>",
            "</h>",    "<li>",      "<LI x>",      "<",        ">",       "<>",        "<b>",    "a",        "ş",
            " ",       "\t",        "\n",          "\n\n\n",   "&amp;",   "&lt;",      "&nbsp;", "&amp;lt;"};
        // The fixed seed repeats the same mixtures, so a failure can be reproduced.
        QRandomGenerator random(20261215);
        for (int round = 0; round < 3000; ++round) {
            QString html;
            const int length = random.bounded(1, 14);
            for (int i = 0; i < length; ++i)
                html += pieces[random.bounded(int(pieces.size()))];
            QCOMPARE(htmlToPlainText(html), reference(html));
        }
    }

    void bodyText()
    {
        // Plain text wins over HTML and comes back trimmed; a text of blanks counts as missing and
        // the HTML is converted instead.
        QCOMPARE(mailPlainText(CachedBody{QStringLiteral("  metin "), QStringLiteral("<p>html</p>"), {}}),
                 QStringLiteral("metin"));
        QCOMPARE(mailPlainText(CachedBody{QStringLiteral(" "), QStringLiteral("<p>html</p>"), {}}),
                 QStringLiteral("html"));
        QCOMPARE(mailPlainText(CachedBody{}), QString());
    }

    void codes_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: no code
        QTest::newRow("turkish groups") << "Giriş"
                                        << "Doğrulama kodunuz: 123 456"
                                        << "123456";
        QTest::newRow("hyphen groups") << ""
                                       << "Your verification code is 1234-5678."
                                       << "12345678";
        QTest::newRow("plain") << "Your OTP"
                               << "Use 482913 to sign in"
                               << "482913";
        QTest::newRow("capital Turkish word") << ""
                                              << "GÜVENLİK KODU 5521"
                                              << "5521";
        // 2024 has four digits and stands nearer to the first word, but a year is passed over and
        // the search goes on to 7788.
        QTest::newRow("year") << ""
                              << "Kod 2024 yılı için: 7788"
                              << "7788";
        QTest::newRow("only a year") << ""
                                     << "Giriş 1999"
                                     << "";
        // In this row and the next five the digits are long enough for a code; what follows them,
        // a currency, a decimal part or a percent sign, rules them out.
        QTest::newRow("currency TL") << ""
                                     << "Onay: 1500 TL ödendi"
                                     << "";
        QTest::newRow("currency symbol") << ""
                                         << "Onay: 1500₺"
                                         << "";
        QTest::newRow("currency usd") << ""
                                      << "verify 2500 USD"
                                      << "";
        QTest::newRow("dollar") << ""
                                << "code 2500 $"
                                << "";
        QTest::newRow("decimal") << ""
                                 << "code 1234.50"
                                 << "";
        QTest::newRow("percent") << ""
                                 << "code 1234%"
                                 << "";
        QTest::newRow("no code word") << "Merhaba"
                                      << "Sipariş 482913 hazır"
                                      << "";
        // None of the groups may be taken alone, though 0532 has four digits like some codes
        // above.
        QTest::newRow("phone") << ""
                               << "Destek kodu için arayın: 0532 123 45 67"
                               << "";
        QTest::newRow("phone with plus") << ""
                                         << "code line +90 555 123 4567"
                                         << "";
        QTest::newRow("glued to word") << ""
                                       << "code A123456"
                                       << "";
        QTest::newRow("far from word") << "code" << QString(120, QLatin1Char('x')) + " 123456 " + QString(60, 'y')
                                       << "";
        QTest::newRow("word after") << ""
                                    << "123456 is your code"
                                    << "123456";
        // Matching ignores case, but the dotted capital İ does not fold to i, so this is not the
        // word login; scriptPatterns pins the same rule.
        QTest::newRow("dotted capital i is no match for login") << ""
                                                                << "LOGİN 123456"
                                                                << "";
        // Codes found in this table have four to eight digits; three are too few and nine too
        // many, and no part of the nine is taken.
        QTest::newRow("too short") << ""
                                   << "pin 123"
                                   << "";
        QTest::newRow("nine digits") << ""
                                     << "pin 123456789"
                                     << "";
        QTest::newRow("date") << ""
                              << "code 12/03/2024"
                              << "";
        QTest::newRow("time") << ""
                              << "login at 1230:45"
                              << "";
        // The line break keeps the two numbers apart, and the year does not end the search.
        QTest::newRow("code at the end after a year line") << "Giriş kodu"
                                                           << "Tarih: 2024\n738291"
                                                           << "738291";
        QTest::newRow("after 4000") << ""
                                    << "code " + QString(4000, QLatin1Char(' ')) + "123456"
                                    << "";
    }

    void codes()
    {
        QFETCH(QString, subject);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto code = findVerificationCode(subject, text);
        QCOMPARE(code.value_or(QString()), expected);
    }

    void noteBlocks()
    {
        using korva::notes::NoteBlockType;
        CachedMail mail;
        mail.account = QStringLiteral("a@x.test");
        mail.fromEmail = QStringLiteral("b@y.test");
        QString text = QStringLiteral("> alıntı\n>>  iki\n  > girintili\n• madde\n - tire\n*yıldız\n\n   \nson  ");
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("\nsatır %1").arg(i);
        const auto blocks = mailToNoteBlocks(mail, text);
        // The callout, 500 blocks from the text and the note on the cut. The opening lines give
        // seven blocks, as the two blank ones give none, so 493 of the 600 added lines are kept.
        QCOMPARE(blocks.size(), 1 + 500 + 1);
        QCOMPARE(blocks[0].type, NoteBlockType::callout);
        QCOMPARE(blocks[0].text, QStringLiteral("Kimden: b@y.test\nHesap: a@x.test"));
        QCOMPARE(blocks[1].type, NoteBlockType::quote);
        QCOMPARE(blocks[1].text, QStringLiteral("alıntı"));
        // The whole run of > marks goes with one blank after it; the second blank stays.
        QCOMPARE(blocks[2].text, QStringLiteral(" iki"));
        // A > after an indent is not a quote mark, whereas the indented dash below still makes a
        // bullet.
        QCOMPARE(blocks[3].type, NoteBlockType::paragraph);
        QCOMPARE(blocks[3].text, QStringLiteral("> girintili"));
        QCOMPARE(blocks[4].type, NoteBlockType::bullet);
        QCOMPARE(blocks[4].text, QStringLiteral("madde"));
        QCOMPARE(blocks[5].type, NoteBlockType::bullet);
        QCOMPARE(blocks[6].type, NoteBlockType::paragraph); // no blank after "*"
        QCOMPARE(blocks[7].text, QStringLiteral("son"));
        QCOMPARE(blocks.last().text, QStringLiteral("… (ileti kısaltıldı)"));
        QVERIFY(blocks[1].id != blocks[2].id);
        QVERIFY(!blocks[1].checked);

        mail.fromName = QStringLiteral("Bora");
        // Built in local time and expected as the same clock reading, so the result does not
        // depend on the machine's zone.
        mail.date = QDateTime(QDate(2024, 1, 2), QTime(3, 4)).toMSecsSinceEpoch();
        QCOMPARE(mailToNoteBlocks(mail, QString()).first().text,
                 QStringLiteral("Kimden: Bora <b@y.test> · 02.01.2024 03:04\nHesap: a@x.test"));
    }

    void scriptPatterns()
    {
        // Without Unicode mode, non-ASCII letters fold only among themselves.
        const auto word = regex::script(QStringLiteral("^giriş$"), true);
        QVERIFY(word.match(QStringLiteral("GİRİŞ")).hasMatch() == false);
        QVERIFY(word.match(QStringLiteral("GirİŞ")).hasMatch() == false);
        QVERIFY(word.match(QStringLiteral("GIRIŞ")).hasMatch());
        // The no-break space counts as white space, but the digit class below takes ASCII digits
        // only; Qt's option for Unicode properties would let U+0663 through as well.
        QVERIFY(regex::script(QStringLiteral("^a\\sb$")).match(QStringLiteral("a\u00A0b")).hasMatch());
        QVERIFY(regex::script(QStringLiteral("^\\d$")).match(QStringLiteral("\u0663")).hasMatch() == false);
    }
};

QTEST_GUILESS_MAIN(TestMailInsights)
#include "tst_mail_insights.moc"
