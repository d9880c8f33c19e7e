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
        QTest::newRow("dotted capital then a dot") << QStringLiteral("İ\u0307x") << QStringLiteral("i\u0307x");
        QTest::newRow("i with a combining dot") << QStringLiteral("i\u0307s") << QStringLiteral("is");
        QTest::newRow("other scripts") << QStringLiteral("Straße ΣΟΦΊΑ Işık") << QStringLiteral("straße σοφία isik");
        QTest::newRow("nul and controls") << QStringLiteral("A\u0000B\tÇ") << QStringLiteral("a\u0000b\tc");
        QTest::newRow("empty") << QString() << QString();
    }

    void folds()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(korva::foldText(text), folded);
    }
};

QTEST_GUILESS_MAIN(TestTextFold)
#include "tst_text_fold.moc"
