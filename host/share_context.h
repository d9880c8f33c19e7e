#pragma once

class QQmlEngine;

namespace korva::host {

// The OpenGL context the web engine's surfaces share with the window's. Asked for through
// Qt::AA_ShareOpenGLContexts, Qt makes it inside the application object's constructor, which on
// X11 loads the GL driver there (~100 ms of start-up with nothing else running). On X11 it is made
// here instead, on a thread of its own, while the window's root is built; elsewhere Qt's own way
// is kept.

// Before the application object exists: takes the request over from the attribute where the
// platform will be X11.
void deferShareContext();

// Loads the Qt Quick modules the screens use, the style's own included, then starts making the
// context. The imports come first because loading a library waits for the loader, which the
// driver's loading holds for most of its time. Does nothing when the context was not deferred.
void startShareContext(QQmlEngine &engine);

// Waits for the context and makes it the one every window and the web engine share with, before
// the first window exists. Made on this thread when it was not started.
void installShareContext();

} // namespace korva::host
