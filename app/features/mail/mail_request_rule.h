#pragma once

#include <QString>
#include <QUrl>

namespace korva::mail {

// Whether a request leaves the reader: only https images, and only when allowed; data: and
// about: documents are the reader's own content. Shared by the web view's plugin and its tests.
inline bool mailRequestAllowed(const QString &url, bool image, bool mainFrame, bool allowImages)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (mainFrame)
        return scheme == QLatin1String("data") || url == QLatin1String("about:blank");
    if (scheme == QLatin1String("data"))
        return image;
    return image && allowImages && scheme == QLatin1String("https") && !parsed.host().isEmpty();
}

} // namespace korva::mail
