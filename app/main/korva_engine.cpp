#include "app/main/korva_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace korva::shell {

void prepareEngine(QQmlEngine &engine)
{
    // The style is chosen once per process; a later engine finds it set.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    // Text drawn from the font's own hinted glyphs, as desktop programs draw it: crisper at the
    // small sizes a workspace shows, and a glyph costs a rasterisation instead of a distance field
    // (the first frame came ~20 ms of processor time sooner under software rendering).
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The plugins loaded on demand (the mail reader's web view) sit in qml/ beside the application
    // library: next to the program on Windows, in the private library folder when installed, in
    // the build folder's app/ when run from there.
    const QDir program(QCoreApplication::applicationDirPath());
    for (const QString &folder :
         {QStringLiteral("qml"), QStringLiteral("../" KORVA_APP_LIBDIR "/qml"), QStringLiteral("../app/qml")}) {
        if (program.exists(folder + QStringLiteral("/Korva"))) {
            engine.addImportPath(QDir::cleanPath(program.filePath(folder)));
            break;
        }
    }
}

} // namespace korva::shell
