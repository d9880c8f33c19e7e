/*
 * Turns typed or stored text into one canonical base address for the sync service, and keeps that
 * choice in a JSON file in the data directory. Typed text and the file's content go through the
 * same parse, so an edited file gets no looser rules than the settings page. When the device's
 * settings are put together, a usable stored address replaces the build's; otherwise the build's
 * settings stand unchanged.
 */
#include "app/features/sync/sync_service_address.h"

#include "app/core/files.h"
#include "app/core/json.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>

namespace korva::sync {

namespace {
const QString kBasePath = QStringLiteral("/api/sync/v1");
}

bool KorvaSyncServiceAddress::isLoopback(const QUrl &url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QHostAddress reads only IP literals and does no name lookup, so a host name gives a null
    // address and counts as remote.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool KorvaSyncServiceAddress::isAllowed(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // Loopback traffic never leaves this machine.
    return url.scheme() == QLatin1String("http") && isLoopback(url);
}

QUrl KorvaSyncServiceAddress::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        throw KorvaSyncClientException(address_messages::invalid);
    // The scheme is checked before isAllowed so that the messages differ: ftp is an invalid
    // address, while http to a remote host is an insecure one.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        throw KorvaSyncClientException(address_messages::invalid);
    url.setScheme(scheme);
    if (!isAllowed(url))
        throw KorvaSyncClientException(client_messages::insecureAddress);
    // A path of "/" is chopped to nothing and becomes the base path, and "/api/sync/v1/" loses its
    // slash; "/api" is refused.
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        path = kBasePath;
    if (path != kBasePath)
        throw KorvaSyncClientException(address_messages::invalid);
    url.setPath(path);
    return url;
}

QString KorvaSyncServiceAddress::fileIn(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QString::fromLatin1(kFileName));
}

std::optional<QUrl> KorvaSyncServiceAddress::load(const QString &dataDirectory)
{
    const auto bytes = files::readAll(fileIn(dataDirectory));
    if (!bytes)
        return std::nullopt;
    const auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto text = json::stringMember(*parsed, "baseUrl");
    if (!text)
        return std::nullopt;
    try {
        return parse(*text);
    } catch (const KorvaSyncClientException &) {
        return std::nullopt;
    }
}

void KorvaSyncServiceAddress::save(const QString &dataDirectory, const std::optional<QUrl> &address)
{
    const QString file = fileIn(dataDirectory);
    if (!address) {
        // A file that is already gone counts as removed, so clearing the choice twice is no error.
        if (QFile::exists(file) && !QFile::remove(file))
            throw files::FileError("cannot remove " + file.toStdString());
        return;
    }
    json::Json object = json::Json::object();
    object["baseUrl"] = json::utf8(address->toString(QUrl::FullyEncoded));
    files::writeInPlace(file, json::dump(object));
}

std::optional<KorvaSyncClientSettings> KorvaSyncServiceAddress::effective(std::optional<KorvaSyncClientSettings> build,
                                                                          const std::optional<QString> &dataDirectory)
{
    const auto stored = dataDirectory ? load(*dataDirectory) : std::nullopt;
    if (!stored)
        return build;
    // Only baseUrl is replaced. Without build settings, the stored address is enough to make
    // default ones.
    KorvaSyncClientSettings settings = build.value_or(KorvaSyncClientSettings{});
    settings.baseUrl = *stored;
    return settings;
}

} // namespace korva::sync
