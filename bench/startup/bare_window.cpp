// The toolkit's floor for the start-up benchmark: a bare Qt Quick Controls (Material) window of
// korva's size, started the same way. Prints "first-frame" and the processor time used so far when
// its first frame is on screen.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    x: 10; y: 10; width: 1280; height: 720; visible: true
    title: "bare"
    Label { anchors.centerIn: parent; text: "Merhaba" }
}
)");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [] {
        static bool once = false;
        if (once)
            return;
        once = true;
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        std::fprintf(stdout, "first-frame %.1f\n",
                     static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6);
        std::fflush(stdout);
    });
    return app.exec();
}
