/*
 * Reads the service address compiled into the program: none when empty, an invalid QUrl when
 * malformed.
 */
#include "app/features/sync/korva_sync_client.h"

namespace korva::sync {

std::optional<QUrl> KorvaSyncClientSettings::buildBaseUrl()
{
    const QString configured = QStringLiteral(KORVA_SYNC_BASE_URL);
    if (configured.isEmpty())
        return std::nullopt;
    return QUrl(configured, QUrl::StrictMode);
}

} // namespace korva::sync
