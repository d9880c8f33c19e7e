// The build passes the version to this file alone, so a new version recompiles only this.

#include "app/core/version.h"

namespace korva::version {

QString number()
{
    return QStringLiteral(KORVA_VERSION);
}

qint64 build()
{
    return KORVA_BUILD_NUMBER;
}

QString text()
{
    return QStringLiteral("%1 (%2)").arg(number()).arg(build());
}

} // namespace korva::version
