#include "app/main/korva_engine.h"

#include <QQmlEngine>
#include <QQuickStyle>

namespace korva::shell {

void prepareEngine(QQmlEngine &engine)
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    engine.addImportPath(QStringLiteral("qrc:/"));
}

} // namespace korva::shell
