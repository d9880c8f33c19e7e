#include "app/main/korva_engine.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)

class Setup : public QObject {
    Q_OBJECT

public slots:
    // The stored appearance is read from a folder of the test's own.
    void applicationAvailable() { qputenv("LOCALAPPDATA", QFile::encodeName(_base.path())); }
    void qmlEngineAvailable(QQmlEngine *engine) { korva::shell::prepareEngine(*engine); }

private:
    QTemporaryDir _base;
};

QUICK_TEST_MAIN_WITH_SETUP(theme, Setup)
#include "tst_qml_theme.moc"
