#include "host/host_window.h"

#include "app/main/korva_app_entry.h"
#include "host/platform.h"
#include "host/share_context.h"

#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

namespace korva::host {

namespace {

// What the process has used of the processor so far (all threads), for the start-up benchmark's
// mark; -1 where it is not measured.
double processorMilliseconds()
{
#if defined(Q_OS_UNIX)
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0)
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
    return -1;
}

} // namespace

HostWindow::HostWindow(QStringList arguments, QUrl rootOverride, QObject *parent)
    : QObject(parent), _arguments(std::move(arguments)), _rootOverride(std::move(rootOverride))
{
}

HostWindow::~HostWindow()
{
    // The view goes before the engine it renders with.
    _view.reset();
    _engine.reset();
    bridge::setDefaultMessenger(nullptr);
}

bool HostWindow::open()
{
    _engine = std::make_unique<QQmlEngine>();
    QUrl root = korvaAppStart(*_engine, _messenger, _arguments);
    if (!_rootOverride.isEmpty())
        root = _rootOverride;

    // Before anything can be shown, so the first screen can already reach its secrets.
    _secrets = secrets::registerSecretChannels(_messenger);

    // The root is built before its window, while the OpenGL context the window shares with is
    // made beside it; the window's own context is made after.
    startShareContext(*_engine);
    auto component = std::make_unique<QQmlComponent>(_engine.get(), root);
    QObject *rootObject = component->isReady() ? component->create() : nullptr;
    installShareContext();
    if (!rootObject) {
        for (const auto &error : component->errors())
            qWarning().noquote() << error.toString();
        return false;
    }

    _view = std::make_unique<QQuickView>(_engine.get(), nullptr);
    _view->setTitle(QString::fromLatin1(kTitle));
    _view->setResizeMode(QQuickView::SizeRootObjectToView);
    _view->setPosition(kOriginX, kOriginY);
    _view->resize(kWidth, kHeight);
    // The view takes the root item into its own; the component stays with the view.
    component->setParent(_view.get());
    _view->setContent(root, component.release(), rootObject);
    if (_view->status() != QQuickView::Ready || !_view->rootObject()) {
        for (const auto &error : _view->errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        _view.reset();
        return false;
    }

    connect(_view.get(), &QQuickWindow::frameSwapped, this, &HostWindow::_onFirstFrame);
    // Kept invisible until the application has drawn a frame, so no blank window is ever seen:
    // through the window's opacity where the platform has one, else by a clear colour that shows
    // nothing. An opaque surface is cheaper to draw and to present (~20 ms of processor time
    // sooner to the first frame under software rendering), so it is transparent only where needed.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform == QLatin1String("windows"))
        _view->setOpacity(0.0);
    else
        _view->setColor(Qt::transparent);
    _view->show();
    applyTitleBarTheme(*_view);
    followTitleBarTheme(*_view);
    _view->update();
    return true;
}

void HostWindow::_onFirstFrame()
{
    if (_shown)
        return;
    _shown = true;
    disconnect(_view.get(), &QQuickWindow::frameSwapped, this, &HostWindow::_onFirstFrame);
    if (_view->opacity() < 1.0)
        _view->setOpacity(1.0);
    // The start-up benchmark waits for this line: the frame is on screen now.
    const bool probe = qEnvironmentVariableIsSet("KORVA_FIRST_FRAME_PROBE");
    if (probe) {
        std::fprintf(stdout, "first-frame %.1f\n", processorMilliseconds());
        std::fflush(stdout);
    }
    // Drawing the vector icon at the sizes the window manager asks for loads the image plugins:
    // after the first frame, and after what the first frame lets start.
    QTimer::singleShot(0, _view.get(),
                       [view = _view.get()] { view->setIcon(QIcon(QStringLiteral(":/korva/korva.svg"))); });
    if (probe)
        _probeArea();
    emit shown();
}

// The benchmark's second mark: the first frame that holds the shown area's screen, made after the
// first frame. A frame is drawn after the one in which the screen was first seen.
void HostWindow::_probeArea()
{
    auto seen = std::make_shared<bool>(false);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        _view.get(), &QQuickWindow::frameSwapped, this,
        [this, seen, connection] {
            if (*seen) {
                disconnect(*connection);
                std::fputs("area-frame\n", stdout);
                std::fflush(stdout);
                return;
            }
            auto *content = _view->rootObject()->findChild<QObject *>(QStringLiteral("sectionContent"));
            *seen = content && content->property("item").value<QObject *>();
            if (*seen)
                _view->update();
        },
        Qt::QueuedConnection);
    _view->update();
}

} // namespace korva::host
