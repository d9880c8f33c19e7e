#include "app/main/korva_engine.h"

#include <QQmlEngine>
#include <QQuickStyle>

namespace korva::shell {

void prepareEngine(QQmlEngine &engine)
{
    // The style is chosen once per process; a later engine finds it set.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace korva::shell
