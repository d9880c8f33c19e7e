#pragma once

// The web view's network guard, in a plugin of its own: the web engine (a very large library) is
// loaded only when the first HTML body is shown, never at start-up.

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQuickWebEngineProfile;

namespace korva::mail {

class MailRequestInterceptor;

// Attached to a WebEngineProfile in QML: installs the interceptor and carries the reader's choice.
class MailWebGuard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *profile READ profile WRITE setProfile NOTIFY profileChanged)
    Q_PROPERTY(bool allowImages READ allowImages WRITE setAllowImages NOTIFY allowImagesChanged)
public:
    explicit MailWebGuard(QObject *parent = nullptr);
    ~MailWebGuard() override;

    QObject *profile() const;
    void setProfile(QObject *profile);
    bool allowImages() const;
    void setAllowImages(bool allow);

signals:
    void profileChanged();
    void allowImagesChanged();

private:
    QPointer<QQuickWebEngineProfile> _profile;
    std::unique_ptr<MailRequestInterceptor> _interceptor;
};

} // namespace korva::mail
