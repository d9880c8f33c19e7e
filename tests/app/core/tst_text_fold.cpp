/*
 * Checks that text is folded alike from a QString with foldText and from UTF-8 bytes with
 * appendFolded. Each row gives a text and its folded form, and folds() runs both ways on it.
 * Broken UTF-8 has no expected text written out; there the result must equal decoding with Qt
 * first and folding after.
 */
#include "app/core/text_fold.h"

#include <QtTest>

// Folding as searches match: the quick way for ASCII and Turkish letters and the general way for
// everything else must fold alike.
class TestTextFold : public QObject {
    Q_OBJECT

private slots:
    void folds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("ascii") << QStringLiteral("Fatura NO 42 [x]") << QStringLiteral("fatura no 42 [x]");
        QTest::newRow("turkish capitals") << QStringLiteral("İŞ ĞÜÖÇ I") << QStringLiteral("is guoc i");
        QTest::newRow("turkish small") << QStringLiteral("ış ğüöç i") << QStringLiteral("is guoc i");
        // İ lowercases in Unicode to i and a combining dot. One dot is dropped, so the second one
        // written here stays, while the single dot of the next row goes.
        QTest::newRow("dotted capital then a dot") << QStringLiteral("İ\u0307x") << QStringLiteral("i\u0307x");
        QTest::newRow("i with a combining dot") << QStringLiteral("i\u0307s") << QStringLiteral("is");
        QTest::newRow("other scripts") << QStringLiteral("Straße ΣΟΦΊΑ Işık") << QStringLiteral("straße σοφία isik");
        QTest::newRow("dash, quotes, emoji")
            << QStringLiteral("Fatura – “Ödeme” 😀 İÇİN") << QStringLiteral("fatura – “odeme” 😀 icin");
        QTest::newRow("beyond the first plane")
            << QString::fromUcs4(U"\U00010400x\u212A") << QString::fromUcs4(U"\U00010428xk");
        QTest::newRow("capital I then a dot") << QStringLiteral("I\u0307ş ı\u0307") << QStringLiteral("is i");
        QTest::newRow("nul and controls") << QStringLiteral("A\u0000B\tÇ") << QStringLiteral("a\u0000b\tc");
        QTest::newRow("empty") << QString() << QString();
    }

    void folds()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(korva::foldText(text), folded);
        // Folding straight from UTF-8 onto a text already there gives the same.
        QString out = QStringLiteral("önce ");
        const QByteArray utf8 = text.toUtf8();
        korva::appendFolded(out, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        // The ö of the text already there must stay as it is, which shows that just the added part
        // is folded.
        QCOMPARE(out, QStringLiteral("önce ") + folded);
    }

    void foldsBrokenUtf8AsDecoded()
    {
        // The literal is split after \xFF because A is a hex digit and would join the escape. The
        // first and last arrays end inside a character, so reading must stop at the end of the
        // view.
        for (const QByteArray &bytes : {QByteArray("kes\xC4"),
                                        QByteArray("\xFF"
                                                   "A\xC3\xBC"),
                                        QByteArray("a\xC4\xB1\xE2\x80")}) {
            QString out;
            korva::appendFolded(out, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            QCOMPARE(out, korva::foldText(QString::fromUtf8(bytes)));
        }
    }
};

QTEST_GUILESS_MAIN(TestTextFold)
#include "tst_text_fold.moc"
