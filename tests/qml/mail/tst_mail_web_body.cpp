// The reader's request rule in the real web engine: a loopback server counts every connection
// the rendered body makes.

#include "app/features/mail/mail_html_sanitizer.h"
#include "app/features/mail/mail_web_guard.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Links in the statically built plugin's registration, so that the import of Korva.Mail in show()
// finds its types.
Q_IMPORT_QML_PLUGIN(Korva_MailPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)

namespace {

// Counts connections and the request lines that arrive in clear text; answers nothing useful.
class CountingServer : public QObject {
public:
    CountingServer()
    {
        // Port 0 lets the system choose a free port, which port() reports. Two servers in one test
        // thus never share a port, and their counts stay apart.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // drained until it gives null. Taking one socket per signal could leave the count too
            // low.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // Counted on accept, before a byte is read, so a TLS handshake that later fails
                // still counts as contact.
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray bytes = socket->readAll();
                    // A TLS handshake starts with a binary record and not with "GET ", so just
                    // clear-text requests are listed here.
                    if (bytes.startsWith("GET "))
                        requests.append(bytes.left(bytes.indexOf('\r')));
                    // To an https client this is not a TLS answer, so its handshake fails and the
                    // image ends in an error instead of holding up the load.
                    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int connections = 0;
    QList<QByteArray> requests;

private:
    QTcpServer _server;
};

} // namespace

class TestMailWebBody : public QObject {
    Q_OBJECT

    QString messageHtml(const CountingServer &secure, const CountingServer &plain) const
    {
        // The %1 addresses lead to the secure server and the %2 addresses to the plain one; each
        // arg() call fills every place that has its number. Two of the six references are images.
        // The links, the stylesheet and the background are there to show that they cause no
        // contact either.
        return QStringLiteral("<p>Merhaba</p><img src=\"https://127.0.0.1:%1/logo.png\">"
                              "<img src=\"http://127.0.0.1:%2/track.gif\">"
                              "<a href=\"http://127.0.0.1:%2/link\">bağlantı</a>"
                              "<a href=\"https://127.0.0.1:%1/link\">güvenli</a>"
                              "<link rel=\"stylesheet\" href=\"https://127.0.0.1:%1/s.css\">"
                              "<div style=\"background:url(http://127.0.0.1:%2/bg.png)\">x</div>")
            .arg(secure.port())
            .arg(plain.port());
    }

    // The engine must outlive the returned window. The tests declare the engine first, so the
    // window is destroyed before it.
    std::unique_ptr<QQuickWindow> show(QQmlEngine &engine, const QString &html, bool allowImages)
    {
        engine.addImportPath(QStringLiteral(KORVA_PLUGIN_QML_DIR));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Korva.Mail\nWindow { width: 640; height: 480; visible: true\n"
                          "  MailBody { objectName: \"body\"; width: 600; html: \"\"; allowImages: false } }",
                          QUrl(QStringLiteral("qrc:/Korva/Mail/Test.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
        if (!window)
            qWarning() << component.errors();
        auto *body = window->findChild<QQuickItem *>(QStringLiteral("body"));
        // The permission is set before the html, so the body already knows whether images are
        // allowed when the content arrives.
        body->setProperty("allowImages", allowImages);
        body->setProperty("html", html);
        return window;
    }

    // The view is loaded and has settled (the engine reports loading done).
    static bool settle(QQuickWindow &window)
    {
        // The view may not exist yet when the window is returned, so it is polled for by name.
        // Each of the two waits has its own 20 seconds, and running out of either gives false.
        QObject *view = nullptr;
        if (!QTest::qWaitFor([&] { return (view = window.findChild<QObject *>(QStringLiteral("webBody"))); }, 20000))
            return false;
        // Not loading is also true before a load has begun, so the progress must have reached 100
        // as well.
        return QTest::qWaitFor(
            [&] { return !view->property("loading").toBool() && view->property("loadProgress").toInt() == 100; },
            20000);
    }

private slots:
    // A failure here makes Qt Test skip the other tests, which would mean nothing without a
    // running engine.
    void initTestCase() { QVERIFY2(korva::mail::mailWebEngineAvailable(), "the web engine did not start"); }

    void blockedImagesReachNobody()
    {
        CountingServer secure, plain;
        QQmlEngine engine;
        const auto clean = korva::mail::sanitizeMailHtml(messageHtml(secure, plain), false);
        // The https logo and the http tracker make 2; the background and the stylesheet are not in
        // this count.
        QCOMPARE(clean.blockedImages, 2);
        auto window = show(engine, clean.html, false);
        QVERIFY(settle(*window));
        // The load has finished with its images tried; let pending accepts arrive.
        QTest::qWait(300);
        QCOMPARE(secure.connections, 0);
        QCOMPARE(plain.connections, 0);
    }

    void onlyAllowedHttpsImagesAreFetched()
    {
        CountingServer secure, plain;
        QQmlEngine engine;
        const auto clean = korva::mail::sanitizeMailHtml(messageHtml(secure, plain), true);
        QCOMPARE(clean.blockedImages, 1); // the http one stays blocked
        auto window = show(engine, clean.html, true);
        QVERIFY(settle(*window));
        // At least one, not exactly one: the engine may connect again after a failed handshake.
        QTRY_VERIFY_WITH_TIMEOUT(secure.connections >= 1, 20000);
        QTest::qWait(300);
        QCOMPARE(plain.connections, 0);     // no http image, no link, no background
        QVERIFY(secure.requests.isEmpty()); // what reached it was TLS, never a clear-text request

        // Even with a raw https image in the page, the view refuses it while images are not allowed.
        CountingServer again;
        QQmlEngine second;
        // This html does not pass through sanitizeMailHtml, so the zero below rests on the view's
        // own rule. The new server starts at zero, untouched by the fetches above.
        auto refused =
            show(second, QStringLiteral("<img src=\"https://127.0.0.1:%1/x.png\">").arg(again.port()), false);
        QVERIFY(settle(*refused));
        QTest::qWait(300);
        QCOMPARE(again.connections, 0);
    }
};

int main(int argc, char **argv)
{
    // Qt WebEngine has to be set up before the application object exists, so this call stays
    // first.
    korva::mail::prepareMailWebEngine();
    QGuiApplication app(argc, argv);
    TestMailWebBody test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mail_web_body.moc"
