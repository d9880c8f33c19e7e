#pragma once

// Copies values to the system clipboard; a copied secret is marked so clipboard managers and
// clipboard history keep it out, and is cleared again after 30 seconds, when the vault locks and
// when the application quits, each time only while the clipboard still holds it. The clearing
// belongs to the hub (or the application), not to a screen, so switching areas does not leave a
// secret behind.

#include "app/core/clock.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>

class QMimeData;

namespace korva::hub {
class KorvaHub;
}

namespace korva::vault {

// A copy with characters of its own, so the screens can wipe theirs without touching the vault's.
QString ownCopy(const QString &text);
// Overwrites the characters where they are, for every holder of this buffer. Only for texts that
// the screens alone hold (a field's contents, an own copy); never for one shared with the vault.
void wipeScreenText(const QString &text);

// The clipboard as SecretClipboard uses it; tests give it one they can inspect.
class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    virtual QString text() const = 0;
    virtual void setText(const QString &value, bool secret) = 0;
    virtual void clear() = 0;
};

// QGuiApplication's clipboard.
class SystemClipboard final : public ClipboardAccess {
public:
    QString text() const override;
    void setText(const QString &value, bool secret) override;
    void clear() override;
};

// The clipboard formats a secret copy carries besides its text.
QMimeData *secretMimeData(const QString &value);

class SecretClipboard : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds clearAfter{30'000};

    SecretClipboard(std::shared_ptr<Clock> clock, std::unique_ptr<ClipboardAccess> clipboard,
                    QObject *parent = nullptr);
    ~SecretClipboard() override;

    // The one that lives as long as the hub: clears on the hub's vault lock and with the hub. Made on
    // first use.
    static SecretClipboard *forHub(hub::KorvaHub *hub);
    // Without a hub: one for the application.
    static SecretClipboard *forApplication();

    void copy(const QString &value, bool secret);
    // Empties the clipboard when it still holds the last copied secret; forgets that secret.
    void clearSecret();
    bool holdsSecret() const { return !_secret.isEmpty(); }
    ClipboardAccess &clipboard() { return *_clipboard; }

private:
    void _forget();

    std::shared_ptr<Clock> _clock;
    std::unique_ptr<ClipboardAccess> _clipboard;
    QString _secret;
    std::unique_ptr<Timer> _timer;
};

} // namespace korva::vault
