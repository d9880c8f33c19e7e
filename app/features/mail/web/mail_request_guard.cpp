/*
 * Vets each request of a web profile against the shared mail rule and blocks what it refuses. The
 * guard keeps one interceptor for its whole life and moves it from profile to profile, so the
 * image choice can be set before a profile is attached and survives a change.
 */
#include "app/features/mail/web/mail_request_guard.h"

#include "app/features/mail/mail_request_rule.h"

#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <atomic>

namespace korva::mail {

class MailRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    std::atomic<bool> allowImages{false};

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const bool image = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage ||
                           info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeFavicon;
        const bool mainFrame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        const bool favicon = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeFavicon;
        // Favicons are blocked before the rule is asked, even when images are allowed.
        if (favicon || !mailRequestAllowed(info.requestUrl().toString(), image, mainFrame, allowImages.load()))
            info.block(true);
    }
};

MailWebGuard::MailWebGuard(QObject *parent) : QObject(parent), _interceptor(std::make_unique<MailRequestInterceptor>())
{
}

MailWebGuard::~MailWebGuard()
{
    // The profile may outlive this guard, and would then keep a pointer to the destroyed
    // interceptor.
    if (_profile)
        _profile->setUrlRequestInterceptor(nullptr);
}

QObject *MailWebGuard::profile() const
{
    return _profile;
}

void MailWebGuard::setProfile(QObject *profile)
{
    // An object of another type casts to null, so it detaches the current profile just as null
    // does.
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
    // Only requests intercepted from here on see the new choice; nothing here reloads the page.
    _interceptor->allowImages.store(allow);
    emit allowImagesChanged();
}

} // namespace korva::mail
