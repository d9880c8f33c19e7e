#pragma once

// Which sync service this device talks to: the address the user entered on the settings page
// ("sync_service_address.json" in the data directory) or else the build's. A device's token belongs to the
// service it was issued by, so the address changes only while the device is not paired.

#include "app/features/sync/korva_sync_client.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace korva::sync {

namespace address_messages {
inline const QString invalid =
    QStringLiteral("Eşitleme sunucusunun adresi geçerli değil. Örnek: https://sunucu.example/api/sync/v1");
inline const QString saved = QStringLiteral("Eşitleme sunucusu bu cihaza kaydedildi.");
inline const QString notSaved = QStringLiteral("Eşitleme sunucusu kaydedilemedi.");
inline const QString paired =
    QStringLiteral("Sunucu adresi yalnız bağlı cihaz yokken değiştirilebilir. Önce bu cihazın bağlantısını kaldır.");
} // namespace address_messages

class KorvaSyncServiceAddress {
public:
    static constexpr const char *kFileName = "sync_service_address.json";

    // What a user typed, as a base address: https (plain http only to this machine's loopback),
    // no credentials, query or fragment, and the path "/api/sync/v1", added when only the host is
    // given. Throws KorvaSyncClientException with client_messages::insecureAddress or
    // address_messages::invalid.
    static QUrl parse(const QString &text);

    // May a bearer token travel to this address: https with a host, or http to loopback.
    static bool isAllowed(const QUrl &url);
    static bool isLoopback(const QUrl &url);

    static QString fileIn(const QString &dataDirectory);
    // The stored choice; none without a file, and none for a file that does not hold a usable address.
    static std::optional<QUrl> load(const QString &dataDirectory);
    // None removes the choice (the build's address applies again). Throws files::FileError.
    static void save(const QString &dataDirectory, const std::optional<QUrl> &address);

    // The service of this device: `build` with the stored address in place of its own, if there is one.
    static std::optional<KorvaSyncClientSettings> effective(std::optional<KorvaSyncClientSettings> build,
                                                            const std::optional<QString> &dataDirectory);
};

} // namespace korva::sync
