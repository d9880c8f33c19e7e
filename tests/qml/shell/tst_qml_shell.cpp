/*
 * Runs the shell's QML tests against a temporary data folder, with one area screen replaced by a
 * test file. Registration happens in applicationAvailable, so it is in place before the first
 * engine is prepared.
 */
#include "app/main/korva_engine.h"
#include "app/main/korva_screens.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        // Set before an engine exists, so that what the engine loads already sees the temporary
        // folder.
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        // One area with a screen of the test's own; the others and the settings page have none.
        korva::shell::registerAreaScreen(
            korva::hub::KorvaArea::Notes,
            QUrl::fromLocalFile(QStringLiteral(KORVA_SOURCE_DIR "/tests/qml/shell/TestAreaScreen.qml")));
    }

    void qmlEngineAvailable(QQmlEngine *engine) { korva::shell::prepareEngine(*engine); }

private:
    QTemporaryDir _base;
};

QUICK_TEST_MAIN_WITH_SETUP(shell, Setup)
#include "tst_qml_shell.moc"
