#pragma once

// How received HTML is rendered without letting it reach the network: a web engine profile per
// reader whose request interceptor (web/mail_web_guard.h) refuses everything except https images
// of a message whose remote images the user allowed, and a rich-text fallback where the engine
// cannot run.

#include "app/features/mail/mail_request_rule.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace korva::mail {

// Prepares for the web engine if this machine can host it. Must run before the application object
// is made; returns whether the engine is available (also as MailWebSupport.available in QML).
bool prepareMailWebEngine();
bool mailWebEngineAvailable();

// The sanitised HTML for the rich-text fallback: images keep only https (when allowed) or data:
// sources, since Qt's text engine would otherwise resolve relative and local sources itself.
QString richTextMailHtml(const QString &sanitized, bool allowImages);

class MailWebSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool available READ available CONSTANT)
public:
    using QObject::QObject;
    bool available() const { return mailWebEngineAvailable(); }
    Q_INVOKABLE static QString richText(const QString &sanitized, bool allowImages)
    {
        return richTextMailHtml(sanitized, allowImages);
    }
    // The document the web view loads: the body in a page whose colours the reader chooses.
    Q_INVOKABLE static QString document(const QString &sanitized, bool dark);
    // A link the user clicked: opened in the system browser when it is http(s), mailto or tel.
    Q_INVOKABLE static bool openLink(const QString &url);
};

} // namespace korva::mail
