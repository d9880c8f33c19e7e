/*
 * Opens the real host window under a test application and checks that it appears once after its
 * first frame, answers the secret channels and closes when asked. A second case gives it a root
 * file that does not exist and expects a refusal with no window left behind. Both cases run after
 * the data folder is pointed at a temporary directory.
 */
#include "host/host_window.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using korva::host::HostWindow;

class TestHostWindow : public QObject {
    Q_OBJECT

    QTemporaryDir _base;

private slots:
    void initTestCase() { qputenv("LOCALAPPDATA", _base.path().toLocal8Bit()); }

    void showsOneWindowAfterItsFirstFrame()
    {
        HostWindow host({QStringLiteral("--ignored"), QStringLiteral("ğ")});
        QSignalSpy shown(&host, &HostWindow::shown);
        QVERIFY(host.open());
        // The signal arrives through the event loop, so the macro keeps it running until the count
        // is 1.
        QTRY_COMPARE(shown.count(), 1);
        QQuickView *view = host.window();
        QVERIFY(view->isVisible());
        QCOMPARE(view->title(), QStringLiteral("Korva"));
        QCOMPARE(view->size(), QSize(1280, 720));
        QCOMPARE(view->position(), QPoint(10, 10));
        QVERIFY(view->rootObject());
        QCOMPARE(QGuiApplication::topLevelWindows().size(), 1);

        // The secret channels answer as soon as the window is up.
        for (const char *name : {korva::secrets::kMailChannel, korva::secrets::kNotesChannel, korva::secrets::kSyncChannel})
            QVERIFY(host.messenger().hasHandler(QString::fromLatin1(name)));

        // Closing is accepted (the Xvfb test checks that the program then exits with 0).
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        view->close();
        QTRY_VERIFY(!view->isVisible());
        QCOMPARE(shown.count(), 1);
    }

    void refusesToOpenWhenTheRootCannotLoad()
    {
        HostWindow host({}, QUrl(QStringLiteral("qrc:/nowhere/Missing.qml")));
        // Must precede open(): it swallows one warning, and the test fails if none comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
        QVERIFY(!host.open());
        QVERIFY(!host.window());
    }
};

QTEST_MAIN(TestHostWindow)
#include "tst_host_window.moc"
