#include "app/features/mail/mail_web_guard.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace korva::mail {

namespace {
bool g_available = false;
}

bool prepareMailWebEngine()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // The offscreen platform cannot host the engine: readers fall back to rich text.
    if (platform.startsWith("offscreen") || qEnvironmentVariableIsSet("KORVA_NO_WEBENGINE")) {
        std::fputs("korva: mail bodies render as rich text (no web engine on this platform)\n", stderr);
        return false;
    }
#ifndef Q_OS_WIN
    // Chromium refuses to start its sandbox as root; only then is it turned off.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    // The engine itself is loaded with the first HTML body (its plugin, see web/); all it needs
    // from start-up is a context its surfaces can share with the window's and the OpenGL renderer.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGLRhi);
    g_available = true;
    return true;
}

bool mailWebEngineAvailable()
{
    return g_available;
}

QString richTextMailHtml(const QString &sanitized, bool allowImages)
{
    static const QRegularExpression src(QStringLiteral("\\ssrc=\"([^\"]*)\""));
    QString out;
    out.reserve(sanitized.size());
    qsizetype last = 0;
    for (auto it = src.globalMatch(sanitized); it.hasNext();) {
        const auto match = it.next();
        out += QStringView(sanitized).mid(last, match.capturedStart() - last);
        const QString value = match.captured(1).trimmed();
        const QString scheme = QUrl(value).scheme().toLower();
        if (scheme == QLatin1String("data") || (allowImages && scheme == QLatin1String("https")))
            out += match.captured(0);
        last = match.capturedEnd();
    }
    out += QStringView(sanitized).mid(last);
    return out;
}

QString MailWebSupport::document(const QString &sanitized, bool dark)
{
    Q_UNUSED(dark);
    // The box is white in both themes so mail made for light backgrounds stays legible.
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                          "img-src https: data:; style-src 'unsafe-inline'\">"
                          "<style>html,body{margin:0;background:#ffffff;color:rgb(27,27,27);"
                          "font-family:sans-serif;font-size:15px;line-height:1.45;overflow-wrap:anywhere}"
                          "body{padding:16px}img{max-width:100%;height:auto}</style></head><body>") +
           sanitized + QStringLiteral("</body></html>");
}

bool MailWebSupport::openLink(const QString &url)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto") &&
        scheme != QLatin1String("tel"))
        return false;
    return QDesktopServices::openUrl(parsed);
}

} // namespace korva::mail
