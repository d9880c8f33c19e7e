/*
 * Starts the application once per data row, brings it to the row's state and saves a PNG of the
 * window. initTestCase prepares a private data folder and the output folder; render then writes
 * the row's colour mode to disk, shows the view, checks one background pixel, opens settings, the
 * about dialog or search as asked, and grabs the result. Rows share the data folder, and each
 * overwrites the stored appearance before it builds its own messenger and view.
 */
#include "tests/support/app_view.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

// The application as the host shows it, wide and narrow, light and dark, saved as PNGs so the look
// can be compared by eye; the page background is checked on the way.
class ShellScreenshotsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _base;

private slots:
    void initTestCase()
    {
        QVERIFY(_base.isValid());
        // Points the application's data at the temporary folder, so the run neither reads nor
        // changes the user's own settings.
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        QVERIFY(QDir().mkpath(QStringLiteral(KORVA_SCREENSHOT_DIR)));
        QVERIFY(QDir().mkpath(_base.filePath(QStringLiteral("Korva"))));
    }

    void render_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<bool>("about");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QString>("search"); // empty: closed; "-": open with no query
        const QColor light = QColor::fromRgba(0xFFF4F6F9), dark = QColor::fromRgba(0xFF0E141B);
        // The row name becomes part of the PNG's file name, so it must be unique and valid in a
        // path. Plain literals fit the QString columns because QTestData converts const char *
        // values.
        QTest::newRow("wide-light") << "light" << QSize(1280, 720) << false << false << light << QString();
        QTest::newRow("wide-dark") << "dark" << QSize(1280, 720) << false << false << dark << QString();
        QTest::newRow("narrow-light") << "light" << QSize(600, 900) << false << false << light << QString();
        QTest::newRow("narrow-dark") << "dark" << QSize(600, 900) << false << false << dark << QString();
        QTest::newRow("wide-light-settings") << "light" << QSize(1280, 720) << true << false << light << QString();
        QTest::newRow("narrow-dark-settings") << "dark" << QSize(600, 900) << true << false << dark << QString();
        QTest::newRow("wide-dark-about") << "dark" << QSize(1280, 720) << false << true << dark << QString();
        QTest::newRow("wide-light-search") << "light" << QSize(1280, 720) << false << false << light << "-";
        QTest::newRow("wide-dark-search-query")
            << "dark" << QSize(1280, 720) << false << false << dark << QStringLiteral("sö");
        QTest::newRow("narrow-light-search-query")
            << "light" << QSize(600, 900) << false << false << light << QStringLiteral("sö");
        QTest::newRow("narrow-dark-search") << "dark" << QSize(600, 900) << false << false << dark << "-";
    }

    void render()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        QFETCH(bool, settings);
        QFETCH(bool, about);
        QFETCH(QColor, background);
        QFETCH(QString, search);
        // Has to come before the view is built, so that the mode is already on disk when the
        // application starts.
        QVERIFY(korva::testing::writeAppearance(_base.filePath(QStringLiteral("Korva")), mode));

        korva::bridge::Messenger messenger;
        korva::testing::AppView app(messenger);
        auto &view = app.view;
        view.setTitle(QStringLiteral("Korva"));
        // show() reports failure as text, and an empty string means success; the text becomes the
        // test's failure message.
        const QString error = app.show(size);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(qobject_cast<QQuickItem *>(view.rootObject()));
        auto *page = app.page();
        QVERIFY(page);
        auto *state = app.pageState();
        QVERIFY(app.areaItem());
        if (settings)
            QVERIFY(QMetaObject::invokeMethod(state, "openSettings"));
        // A point of the content area in both layouts, clear of any centred content.
        const QPoint probe(size.width() - 8, size.height() / 2);
        // Grabs anew until the pixel matches or the time-out ends, since the first frames may not
        // be painted yet. For 1280x720 the probe is (1272, 360), for 600x900 it is (592, 450). It
        // runs before the dialog and the search open, so neither can cover or dim the point.
        QTRY_COMPARE(view.grabWindow().pixelColor(probe), background);
        if (about) {
            QVERIFY(QMetaObject::invokeMethod(page, "showKorvaAbout"));
            auto *dialog = page->property("aboutDialog").value<QObject *>();
            QVERIFY(dialog);
            // Waits for "opened", not just for visibility, because a popup sets it only after its
            // enter transition has finished.
            QTRY_VERIFY(dialog->property("opened").toBool());
        }
        if (!search.isEmpty()) {
            QVERIFY(QMetaObject::invokeMethod(state, "openSearch"));
            auto *popup = page->property("search").value<QObject *>();
            QVERIFY(popup);
            QTRY_VERIFY(popup->property("opened").toBool());
            // "-" leaves the field empty and shows search as it first opens; another value, such
            // as "sö", is typed in by setting the field's text.
            if (search != QLatin1String("-")) {
                auto *panel = popup->property("panel").value<QObject *>();
                auto *field = panel->property("field").value<QObject *>();
                field->setProperty("text", search);
            }
            // Gives the popup's content time to settle after the text change; no property is
            // polled for this.
            QTest::qWait(300);
        }
        const QImage shot = view.grabWindow();
        // The grab is in device pixels: at a ratio of 2, a 1280x720 window must give a 2560x1440
        // image.
        QCOMPARE(shot.size(), size * view.devicePixelRatio());
        const QString path =
            QDir(QStringLiteral(KORVA_SCREENSHOT_DIR))
                .filePath(QStringLiteral("shell-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        // The name depends only on the row, for example shell-wide-light.png, so a new run
        // replaces the previous pictures.
        QVERIFY(shot.save(path));
        view.close();
    }
};

QTEST_MAIN(ShellScreenshotsTest)
#include "shell_screenshots_test.moc"
