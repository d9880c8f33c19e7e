#pragma once

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace korva::mail {

inline constexpr const char *kMailSecretsChannel = "tr.dorvi.korva/mail_secrets";

// The application side of the mail password channel. Errors of the channel pass through as
// bridge::PlatformException or bridge::MissingPluginException; callers decide what they mean.
class KorvaMailSecrets {
public:
    explicit KorvaMailSecrets(bridge::Messenger *messenger = nullptr);

    QCoro::Task<std::optional<QString>> read(QString email) const;
    QCoro::Task<> write(QString email, QString secret) const;
    // "delete" on the channel; the host's reply value is not looked at.
    QCoro::Task<> remove(QString email) const;
    QCoro::Task<bool> migrateLegacy(QString email) const;

    static QString channelAddress(const QString &email) { return email.trimmed().toLower(); }

private:
    bridge::Messenger *_messenger;
};

} // namespace korva::mail
