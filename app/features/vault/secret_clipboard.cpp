#include "app/features/vault/secret_clipboard.h"

#include "app/core/crypto.h"
#include "app/features/hub/korva_hub.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <openssl/crypto.h>

namespace korva::vault {

QString ownCopy(const QString &text)
{
    return text.isEmpty() ? QString() : QString(text.constData(), text.size());
}

void wipeScreenText(const QString &text)
{
    // Static (literal) data is read-only and no secret.
    if (!text.isEmpty() && const_cast<QString &>(text).data_ptr().d_ptr())
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

QMimeData *secretMimeData(const QString &value)
{
    auto *data = new QMimeData;
    data->setText(value);
    // Desktop clipboard managers (Klipper and those that follow it) keep such content out of history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
#ifdef Q_OS_WIN
    // Registered clipboard formats that keep the copy out of clipboard history, cloud clipboard and
    // clipboard monitors. The DWORD 0 says "no"; the presence of the first format is enough.
    const QByteArray no(4, '\0');
    data->setData(
        QStringLiteral("application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\""),
        QByteArray(1, '\0'));
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\""), no);
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\"CanUploadToCloudClipboard\""), no);
#endif
    return data;
}

QString SystemClipboard::text() const
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

void SystemClipboard::setText(const QString &value, bool secret)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    if (secret)
        clipboard->setMimeData(secretMimeData(value));
    else
        clipboard->setText(value);
}

void SystemClipboard::clear()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->clear();
}

SecretClipboard::SecretClipboard(std::shared_ptr<Clock> clock, std::unique_ptr<ClipboardAccess> clipboard,
                                 QObject *parent)
    : QObject(parent), _clock(std::move(clock)), _clipboard(std::move(clipboard))
{
    // A normal quit leaves no secret behind; the destructor comes too late once the GUI is gone.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &SecretClipboard::clearSecret);
}

SecretClipboard::~SecretClipboard()
{
    clearSecret();
}

SecretClipboard *SecretClipboard::forHub(hub::KorvaHub *hub)
{
    if (!hub)
        return forApplication();
    if (auto *existing = hub->findChild<SecretClipboard *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto *guard = new SecretClipboard(hub->clock(), std::make_unique<SystemClipboard>(), hub);
    QPointer<hub::KorvaHub> watched(hub);
    connect(hub, &hub::KorvaHub::changed, guard, [guard, watched] {
        const auto &vault = watched ? watched->passwordVault() : nullptr;
        if (!vault || !vault->isUnlocked())
            guard->clearSecret();
    });
    return guard;
}

SecretClipboard *SecretClipboard::forApplication()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (auto *existing = app->findChild<SecretClipboard *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new SecretClipboard(systemClock(), std::make_unique<SystemClipboard>(), app);
}

void SecretClipboard::copy(const QString &value, bool secret)
{
    if (value.isEmpty())
        return;
    if (!secret) {
        _clipboard->setText(ownCopy(value), false);
        return;
    }
    // The clipboard gets characters of its own (plain copies too): the screen that showed the value
    // may wipe its copy (a detail that changes, a lock) while the clipboard must still hold it. Once
    // the clipboard lets go of a secret, this is the last holder and the wipe reaches it.
    _forget();
    _secret = ownCopy(value);
    _clipboard->setText(_secret, true);
    _timer = _clock->startOneShot(clearAfter, [this] {
        auto expired = std::move(_timer);
        clearSecret();
    });
}

void SecretClipboard::clearSecret()
{
    _timer.reset();
    if (_secret.isEmpty())
        return;
    // Someone else's content (copied in another program meanwhile) is left alone.
    if (_clipboard->text() == _secret)
        _clipboard->clear();
    _forget();
}

void SecretClipboard::_forget()
{
    _timer.reset();
    crypto::cleanse(_secret);
}

} // namespace korva::vault
