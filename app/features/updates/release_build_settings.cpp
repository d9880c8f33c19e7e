// The release channel and running version as the build fixed them. Kept in a file of its own so
// that changing a release setting recompiles only this.

#include "app/core/crypto.h"
#include "app/core/version.h"
#include "app/features/updates/korva_update_service.h"

#ifndef KORVA_RELEASE_HOST
#define KORVA_RELEASE_HOST ""
#endif
#ifndef KORVA_RELEASE_PUBLIC_KEY
#define KORVA_RELEASE_PUBLIC_KEY ""
#endif
#ifndef KORVA_RELEASE_KEY_ID
#define KORVA_RELEASE_KEY_ID ""
#endif
#ifndef KORVA_RELEASE_PLATFORM
#if defined(Q_OS_WIN)
#define KORVA_RELEASE_PLATFORM "windows"
#elif defined(Q_OS_ANDROID)
#define KORVA_RELEASE_PLATFORM "android"
#else
#define KORVA_RELEASE_PLATFORM "linux"
#endif
#endif

namespace korva::updates {

KorvaReleaseChannel KorvaReleaseChannel::fromBuild()
{
    KorvaReleaseChannel channel;
    channel.host = QString::fromUtf8(KORVA_RELEASE_HOST).toLower();
    channel.publicKey = crypto::base64Decode(QByteArrayLiteral(KORVA_RELEASE_PUBLIC_KEY)).value_or(QByteArray());
    channel.keyId = QString::fromUtf8(KORVA_RELEASE_KEY_ID);
    return channel;
}

KorvaReleasePlatform buildPlatform()
{
    return platformFromName(QStringLiteral(KORVA_RELEASE_PLATFORM)).value_or(KorvaReleasePlatform::linuxDesktop);
}

QString buildVersion()
{
    return version::number();
}

qint64 buildNumber()
{
    return version::build();
}

} // namespace korva::updates
