#include "app/features/mail/mail_web_guard.h"

#include <QDesktopServices>
#include <QQuickWebEngineProfile>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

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
    QtWebEngineQuick::initialize();
    g_available = true;
    return true;
}

bool mailWebEngineAvailable()
{
    return g_available;
}

bool mailRequestAllowed(const QString &url, bool image, bool mainFrame, bool allowImages)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (mainFrame)
        return scheme == QLatin1String("data") || url == QLatin1String("about:blank");
    if (scheme == QLatin1String("data"))
        return image;
    return image && allowImages && scheme == QLatin1String("https") && !parsed.host().isEmpty();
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

class MailRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    std::atomic<bool> allowImages{false};

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const bool image = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage ||
                           info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeFavicon;
        const bool mainFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        const bool favicon = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeFavicon;
        if (favicon || !mailRequestAllowed(info.requestUrl().toString(), image, mainFrame, allowImages.load()))
            info.block(true);
    }
};

MailWebGuard::MailWebGuard(QObject *parent) : QObject(parent), _interceptor(std::make_unique<MailRequestInterceptor>())
{
}

MailWebGuard::~MailWebGuard()
{
    if (_profile)
        _profile->setUrlRequestInterceptor(nullptr);
}

QObject *MailWebGuard::profile() const
{
    return _profile;
}

void MailWebGuard::setProfile(QObject *profile)
{
    auto *typed = qobject_cast<QQuickWebEngineProfile *>(profile);
    if (typed == _profile)
        return;
    if (_profile)
        _profile->setUrlRequestInterceptor(nullptr);
    _profile = typed;
    if (_profile)
        _profile->setUrlRequestInterceptor(_interceptor.get());
    emit profileChanged();
}

bool MailWebGuard::allowImages() const
{
    return _interceptor->allowImages.load();
}

void MailWebGuard::setAllowImages(bool allow)
{
    if (allow == _interceptor->allowImages.load())
        return;
    _interceptor->allowImages.store(allow);
    emit allowImagesChanged();
}

} // namespace korva::mail
