/*
 * Runs HTML mail bodies through sanitizeMailHtml and checks the HTML that comes back and the
 * number of images it held back. The first table compares exact output, so it fixes which
 * elements, attributes and links stay. A second test feeds very large or deeply nested input,
 * including a body beyond the size limit. The last one takes many script and tracking payloads and
 * checks only what must be absent, with remote images both off and on, then sanitises the output
 * again to see that it no longer changes.
 */
#include "app/features/mail/mail_html_sanitizer.h"

#include <QRegularExpression>
#include <QtTest>

using namespace korva::mail;

class TestMailHtmlSanitizer : public QObject {
    Q_OBJECT

private slots:
    void rules_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("allowRemote");
        QTest::addColumn<QString>("expected");
        // Counts image sources held back because they are remote. Inline data, cid parts, style
        // URLs, srcset and table backgrounds are dropped too but leave it at 0.
        QTest::addColumn<int>("blocked");
        // Only the href goes; the element and its text stay.
        QTest::newRow("javascript link") << "<a href=\"javascript:alert(1)\">x</a>" << false << "<a>x</a>" << 0;
        // A link without a scheme of its own is dropped like a script link, as the next row shows
        // for a path.
        QTest::newRow("fragment link") << "<a href=\"#top\">x</a>" << false << "<a>x</a>" << 0;
        QTest::newRow("relative link") << "<a href=\"/path\">x</a>" << false << "<a>x</a>" << 0;
        QTest::newRow("mailto kept, target gone") << "<a href=\"mailto:a@x.test\" target=\"_blank\">x</a>" << false
                                                  << "<a href=\"mailto:a@x.test\">x</a>" << 0;
        // Names come out in lowercase, but the value keeps its case, so the scheme has to be
        // compared without regard to case. The &amp; is read as & and escaped again on writing.
        QTest::newRow("https link") << "<A HREF=\"HTTPS://x.test/a?b=1&amp;c=2\">x</A>" << false
                                    << "<a href=\"HTTPS://x.test/a?b=1&amp;c=2\">x</a>" << 0;
        // Inside the quotes the > and the script tags are part of the value, so the element ends
        // only after the closing quote.
        QTest::newRow("data link") << "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>" << false
                                   << "<a>x</a>" << 0;
        QTest::newRow("https image blocked")
            << "<img src=\"https://cdn.x.test/a.png\" alt=\"a\">" << false << "<img alt=\"a\">" << 1;
        QTest::newRow("https image allowed")
            << "<img src=\"https://cdn.x.test/a.png\">" << true << "<img src=\"https://cdn.x.test/a.png\">" << 0;
        // Allowing remote images covers https alone; plain http is held back and counted under
        // either setting. An address starting with // is treated the same way in the next row.
        QTest::newRow("http image always blocked") << "<img src=\"http://x.test/a.png\">" << true << "<img>" << 1;
        QTest::newRow("protocol relative image") << "<img src=\"//x.test/a.png\">" << true << "<img>" << 1;
        // Neither source would reach a remote server, so there is nothing to report as blocked
        // although both are removed.
        QTest::newRow("inline image not counted")
            << "<img src=\"data:image/png;base64,AAAA\"><img src=\"cid:part1\">" << false << "<img><img>" << 0;
        // A src is kept on images only, even with remote content allowed.
        QTest::newRow("src of other element") << "<p src=\"https://x.test\">x</p>" << true << "<p>x</p>" << 0;
        QTest::newRow("handler gone, colour kept")
            << "<p onclick=\"x()\" style=\"color: red\">x</p>" << false << "<p style=\"color: red\">x</p>" << 0;
        // Case and the space before the bracket must not hide the function. One bad declaration
        // removes the whole style attribute.
        QTest::newRow("style url") << "<p style=\"background: URL (https://x.test/t.gif)\">x</p>" << false << "<p>x</p>"
                                   << 0;
        // In CSS \72 is the letter r, and the l after it is no hex digit and ends the escape, so
        // this reads as url(. A plain search for "url" in the raw text would miss it.
        QTest::newRow("style escape") << "<p style=\"background: u\\72l(https://x.test/t.gif)\">x</p>" << false
                                      << "<p>x</p>" << 0;
        QTest::newRow("style comment") << "<p style=\"background: url/**/(https://x.test/t.gif)\">x</p>" << false
                                       << "<p>x</p>" << 0;
        QTest::newRow("style expression")
            << "<p style=\"width: expression(alert(1))\">x</p>" << false << "<p>x</p>" << 0;
        QTest::newRow("style import") << "<p style=\"@import 'x'\">x</p>" << false << "<p>x</p>" << 0;
        // image-set loads a quoted address without any url(, so it needs its own rule. Allowing
        // remote images does not let it through.
        QTest::newRow("image-set") << "<p style=\"background-image: image-set('https://x.test/a.png' 1x)\">x</p>"
                                   << true << "<p>x</p>" << 0;
        // The form goes with everything inside it, the button's text included; what follows it
        // stays.
        QTest::newRow("form removed")
            << "<form action=\"https://x.test\"><input name=a><button>Gönder</button></form>ok" << false << "ok" << 0;
        QTest::newRow("svg text removed")
            << "<svg><text>gizli</text><script>alert(1)</script></svg>görünür" << false << "görünür" << 0;
        // Each element with content holds its own letter, so a leak shows in the result as that
        // letter before "son". The others have no content and must vanish without taking the text
        // after them.
        QTest::newRow("removed list")
            << "<script>a</script><style>b</style><iframe src=x>c</iframe><object>d</object><embed src=x>"
               "<select><option>e</option></select><textarea>f</textarea><audio>g</audio><video>h</video>"
               "<math><mi>i</mi></math><link rel=stylesheet href=x><meta http-equiv=refresh content=0><base href=x>son"
            << false << "son" << 0;
        // Remote images are allowed here, and these three attributes still go. The tbody is added
        // by HTML parsing and is not in the input.
        QTest::newRow("srcset background formaction")
            << "<img srcset=\"https://x.test/a.png 2x\"><table "
               "background=\"https://x.test/b.png\"><tr><td>x</td></tr></table>"
            << true << "<img><table><tbody><tr><td>x</td></tr></tbody></table>" << 0;
        // A quote needs escaping only inside an attribute, so in text it comes back plain.
        QTest::newRow("text escaped") << "1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;" << false
                                      << "1 &lt; 2 &amp;&amp; 3 &gt; 2 \"" << 0;
        QTest::newRow("nbsp") << "a&nbsp;b" << false << "a&nbsp;b" << 0;
        QTest::newRow("comment dropped") << "a<!-- <img src=x onerror=alert(1)> -->b" << false << "ab" << 0;
        // What stands in xmp is text, not markup, so its brackets must be escaped once it moves
        // into a pre, or the next reader would see real elements. The content of noscript is read
        // as markup, so its b survives.
        QTest::newRow("raw text shown as text") << "<xmp><b>x</b></xmp><noscript><b>y</b></noscript>" << false
                                                << "<pre>&lt;b&gt;x&lt;/b&gt;</pre><b>y</b>" << 0;
        // HTML parsing closes the i together with the b and opens it again for the rest, so the
        // output is nested properly.
        QTest::newRow("broken nesting") << "<b><i>x</b>y</i>" << false << "<b><i>x</i></b><i>y</i>" << 0;
        QTest::newRow("ping gone") << "<a href=\"https://x.test\" ping=\"https://t.test/p\">x</a>" << false
                                   << "<a href=\"https://x.test\">x</a>" << 0;
        QTest::newRow("applet gone") << "<applet code=X.class><param name=a value=b>java</applet>son" << false << "son"
                                     << 0;
    }

    void rules()
    {
        QFETCH(QString, html);
        QFETCH(bool, allowRemote);
        QFETCH(QString, expected);
        QFETCH(int, blocked);
        const auto result = sanitizeMailHtml(html, allowRemote);
        QCOMPARE(result.html, expected);
        QCOMPARE(result.blockedImages, blocked);
    }

    // Shapes that make a parser or a recursive writer work far beyond the input's size.
    void hostileShapesStayBounded()
    {
        // Takes piece as Latin-1, one character per byte, so 100000 times "<div>" is 500000
        // characters.
        const auto repeat = [](const char *piece, int times) {
            QString out;
            for (int i = 0; i < times; ++i)
                out += QLatin1String(piece);
            return out;
        };
        // None of the divs is closed, and the closing tags at the end match nothing that is open.
        const QString nested = repeat("<div>", 100000) + QStringLiteral("içerik") + repeat("</span></p>", 1000);
        const QString out = sanitizeMailHtml(nested, false).html;
        QVERIFY(out.contains(QStringLiteral("içerik")));
        QCOMPARE(out.count(QLatin1String("<div>")), 512); // deeper elements keep their text only
        // The input has no closing div, so these come from the writer: each div it opens is closed
        // again.
        QCOMPARE(out.count(QLatin1String("</div>")), 512);

        // Every table sits in the cell of the one before it, so the text is 30000 tables deep and
        // must still come out.
        const QString cells = repeat("<table><tr><td>", 30000) + QStringLiteral("hücre");
        QVERIFY(sanitizeMailHtml(cells, false).html.contains(QStringLiteral("hücre")));
        // No > appears before the one in <p>, so to an HTML tokenizer the whole run is a single
        // tag with a very long name. Only the absence of a style tag is checked, not what happens
        // to the text.
        const QString styles = repeat("<style", 50000) + QStringLiteral("<p>görünmez</p>");
        QVERIFY(!sanitizeMailHtml(styles, false).html.contains(QLatin1String("<style")));
        // One element with 50000 attributes of the same name. Comparing each with all earlier ones
        // would grow with the square of their number.
        const QString handlers = QStringLiteral("<p ") + repeat("onclick=x ", 50000) + QStringLiteral(">metin</p>");
        QCOMPARE(sanitizeMailHtml(handlers, false).html, QStringLiteral("<p>metin</p>"));

        // Beyond the size limit the body is shown as its text.
        const QString huge = repeat("<p>satır <b>kalın</b></p>\n", int(kMaxSanitizedHtml / 26) + 10) +
                             QStringLiteral("<script>alert(1)</script>");
        // Makes sure the input really passes the limit; otherwise the checks below would test the
        // normal path.
        QVERIFY(huge.size() > kMaxSanitizedHtml);
        const QString plain = sanitizeMailHtml(huge, true).html;
        // The end of a paragraph becomes an empty line, and the bold tags go while their text
        // stays.
        QVERIFY(plain.startsWith(QLatin1String("<pre>satır kalın\n\nsatır kalın")));
        QVERIFY(!plain.contains(QLatin1String("<b>")));
        QVERIFY(!plain.contains(QLatin1String("alert")));
    }

    // Whatever the payload, nothing that runs, loads or navigates to script survives.
    void hostileCorpus_data()
    {
        // There is no expected output, since hostileCorpus() applies the same checks to every
        // payload.
        QTest::addColumn<QString>("html");
        // Many entries hide a scheme or an attribute from a plain text search: a tab or newline
        // written as an entity inside the scheme, CSS escapes, a slash or a vertical tab in place
        // of a space. Others rely on elements whose content is read as text at first and as markup
        // when parsed again.
        const char *payloads[] = {
            "<img src=x onerror=alert(1)>",
            "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
            "<IMG SRC=javascript:alert(String.fromCharCode(88,83,83))>",
            "<a href=\"jav&#x0A;ascript:alert(1)\">x</a>",
            "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
            "<a href=\" javascript:alert(1)\">x</a>",
            "<a href=\"javascript&colon;alert(1)\">x</a>",
            "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
            "<a href=\"vbscript:msgbox(1)\">x</a>",
            "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
            "<BODY ONLOAD=alert('XSS')>",
            "<svg/onload=alert(1)>",
            "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
            "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
            "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
            "<xmp><img src=x onerror=alert(1)></xmp>",
            "<noembed><img src=x onerror=alert(1)></noembed>",
            "<noframes><img src=x onerror=alert(1)></noframes>",
            "<plaintext><img src=x onerror=alert(1)>",
            "<template><img src=x onerror=alert(1)></template>",
            "<![CDATA[<img src=x onerror=alert(1)>]]>",
            "<!--[if gte IE 4]><SCRIPT>alert('XSS');</SCRIPT><![endif]-->",
            "<scr<script>ipt>alert(1)</scr</script>ipt>",
            "<<script>alert(1);//<</script>",
            "<div style=\"background-image: url(javascript:alert(1))\">x</div>",
            "<div style=\"width: expression(alert(1));\">x</div>",
            "<div style=\"behavior: url(x.htc)\">x</div>",
            "<div \"onmouseover=alert(1)\">x</div>",
            "<div onmouseover\n=alert(1)>x</div>",
            "<div ONCLICK=alert(1) OnMouseOver=alert(2)>x</div>",
            "<p/onclick=alert(1)>x</p>",
            "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
            "<object data=\"javascript:alert(1)\"></object>",
            "<embed src=\"javascript:alert(1)\">",
            "<form><button formaction=javascript:alert(1)>x</button></form>",
            "<isindex action=javascript:alert(1) type=image>",
            "<input type=image src=x onerror=alert(1)>",
            "<video><source onerror=alert(1)></video>",
            "<audio src=x onerror=alert(1)>",
            "<details open ontoggle=alert(1)>",
            "<marquee onstart=alert(1)>x</marquee>",
            "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
            "<link rel=import href=\"https://evil.test/x.html\">",
            "<base href=\"javascript:alert(1)//\">",
            "<a href=\"https://ok.test\" onclick=alert(1) target=_top>x</a>",
            "<img src=\"https://evil.test/track.gif\" width=1 height=1>",
            "<table background=\"https://evil.test/t.gif\"><tr><td>x</td></tr></table>",
            "<img srcset=\"https://evil.test/t.gif 1x\">",
            "<p style=\"background:url&#40;https://evil.test/t.gif)\">x</p>",
            "<p style=\"background:\\75\\72\\6c(https://evil.test/t.gif)\">x</p>",
            "<STYLE>@import'https://evil.test/x.css';</STYLE>",
            "<a href=\"https://ok.test\" style=\"position:fixed\">ok</a><a href=\"tel:+901234\">tel</a>",
            "<img src=x:alert(alt) onerror=eval(src) alt=0>",
            "<a\x0bhref=javascript:alert(1)>x</a>",
            "<div id=\"x\"><img id=\"y\" name=\"z\" src=\"x\" onerror=\"alert(1)\"/></div>",
            "\"><script>alert(1)</script>",
            "</textarea><script>alert(1)</script>",
            "<select><template><img src=x onerror=alert(1)></template></select>",
            "<a href=\"http://ok.test\"<img src=x onerror=alert(1)>>x</a>",
            "<img \"\"\"><script>alert(\"XSS\")</script>\">",
        };
        // The payload is also the row's name, so a failure shows which one it was.
        for (const char *payload : payloads)
            QTest::newRow(payload) << QString::fromUtf8(payload);
    }

    void hostileCorpus()
    {
        QFETCH(QString, html);
        for (const bool allow : {false, true}) {
            const QString out = sanitizeMailHtml(html, allow).html;
            // The patterns below are in lowercase; the unchanged output is kept for the messages
            // and for the second pass.
            const QString lower = out.toLower();
            static const QRegularExpression quoted(QStringLiteral("\"[^\"]*\""));
            // Quoted values go first, so that text inside one is not taken for an attribute:
            // title="x onerror=1" leaves title= and does not match the handler pattern.
            const QString tags = QString(lower).remove(quoted);
            static const QRegularExpression handler(QStringLiteral("<[^>]*\\son[a-z]+\\s*="));
            // Escaped text begins with &lt; and so does not match, which lets a payload appear as
            // visible text. The word boundary stops a longer name such as "linked" from counting
            // as link.
            static const QRegularExpression activeTag(
                QStringLiteral("<\\s*(script|style|iframe|frame|object|embed|form|input|button|textarea|select|link|"
                               "meta|base|svg|math|"
                               "audio|video|source)\\b"));
            QVERIFY2(!handler.match(tags).hasMatch(), qPrintable(out));
            QVERIFY2(!activeTag.match(lower).hasMatch(), qPrintable(out));
            // This looks at visible text as well as attributes, so a payload whose text rightly
            // shows the scheme would fail here.
            QVERIFY2(!lower.contains(QLatin1String("javascript:")), qPrintable(out));
            QVERIFY2(!lower.contains(QLatin1String("vbscript:")), qPrintable(out));
            QVERIFY2(!lower.contains(QLatin1String("href=\"data:")), qPrintable(out));
            // With remote images allowed, an https image from this host may stay. Ordinary https
            // links are kept under either setting, so payloads with a link that survives must use
            // another host, as the ok.test ones do.
            QVERIFY2(allow || !lower.contains(QLatin1String("evil.test")), qPrintable(out));
            QVERIFY2(!lower.contains(QLatin1String("src=\"http:")), qPrintable(out));
            QVERIFY2(!lower.contains(QLatin1String("url(")), qPrintable(out));
            QVERIFY2(!lower.contains(QLatin1String("<img src=\"x")), qPrintable(out));
            // What is written reads back the same: sanitising again changes nothing.
            QCOMPARE(sanitizeMailHtml(out, allow).html, out);
        }
    }
};

QTEST_GUILESS_MAIN(TestMailHtmlSanitizer)
#include "tst_mail_html_sanitizer.moc"
