#include "host/share_context.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QThread>

#if QT_CONFIG(opengl)
#include <QOpenGLContext>
#include <QSurfaceFormat>

QT_BEGIN_NAMESPACE
// Exported by Qt GUI for the web engine and the renderers; the public attribute only reaches it
// through the application object's constructor.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE
#endif

#include <memory>

namespace korva::host {

namespace {

bool g_deferred = false;
#if QT_CONFIG(opengl)
std::unique_ptr<QThread> g_maker;
QOpenGLContext *g_context = nullptr; // written by the maker, read after it is waited for

// The platform Qt will pick, read before it has: X11 when asked for by name, or by default on a
// display that is not a Wayland session.
bool platformWillBeX11()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform == "xcb" || platform.startsWith("xcb:");
    return !qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qgetenv("XDG_SESSION_TYPE") != "wayland";
}

// As Qt makes its own: the default format, and kept even when the driver refuses it, so every
// consumer sees the same context.
void makeContext(QThread *guiThread)
{
    auto *context = new QOpenGLContext;
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    // The renderer asks whether OpenGL may run off the GUI thread when the first window is made,
    // which the platform answers by making and querying a context of its own: asked here, the
    // answer is kept for it.
    if (QThread::currentThread() != guiThread)
        QOpenGLContext::supportsThreadedOpenGL();
    // Made here, used from the GUI thread: the context and its share group live there.
    if (context->shareGroup())
        context->shareGroup()->moveToThread(guiThread);
    context->moveToThread(guiThread);
    g_context = context;
}

// Gone after the web engine's own shutdown, which runs before this as it registered later.
void deleteContext()
{
    if (qt_gl_global_share_context() == g_context)
        qt_gl_set_global_share_context(nullptr);
    delete g_context;
    g_context = nullptr;
}
#endif

} // namespace

void deferShareContext()
{
#if QT_CONFIG(opengl) && defined(Q_OS_LINUX)
    if (QCoreApplication::instance() || !QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts) ||
        !platformWillBeX11())
        return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
    g_deferred = true;
#endif
}

void startShareContext(QQmlEngine &engine)
{
#if QT_CONFIG(opengl)
    if (!g_deferred || g_maker || g_context)
        return;
    {
        QQmlComponent imports(&engine);
        imports.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                        "import QtQuick.Controls.Material.impl\nimport QtQuick.Layouts\nQtObject {}\n",
                        QUrl());
        // A module missing here is reported by the root that imports it.
        delete imports.create();
    }
    QThread *guiThread = QCoreApplication::instance()->thread();
    // Only where the platform fell back from X11 is it made in place, as Qt would have.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        makeContext(guiThread);
        return;
    }
    g_maker.reset(QThread::create([guiThread] { makeContext(guiThread); }));
    g_maker->setObjectName(QStringLiteral("share-context"));
    g_maker->start();
#else
    (void)engine;
#endif
}

void installShareContext()
{
#if QT_CONFIG(opengl)
    if (!g_deferred)
        return;
    g_deferred = false;
    if (g_maker) {
        g_maker->wait();
        g_maker.reset();
    }
    if (!g_context)
        makeContext(QCoreApplication::instance()->thread());
    if (qt_gl_global_share_context()) {
        delete g_context;
        g_context = nullptr;
        return;
    }
    qt_gl_set_global_share_context(g_context);
    qAddPostRoutine(deleteContext);
#endif
}

} // namespace korva::host
