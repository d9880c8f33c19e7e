#pragma once

#include "bridge/method_channel.h"

#include <QQmlEngine>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#if defined(KORVA_APP_LIBRARY)
#define KORVA_APP_EXPORT Q_DECL_EXPORT
#else
#define KORVA_APP_EXPORT Q_DECL_IMPORT
#endif

// The application's entry: prepares the engine (modules, style), takes the messenger through which
// the application reaches the host's secret channels, and returns the root to load. The arguments
// are accepted for the embedding contract; the application does not use them.
KORVA_APP_EXPORT QUrl korvaAppStart(QQmlEngine &engine, korva::bridge::Messenger &messenger,
                                    const QStringList &arguments);

// Runs before the application object exists: starts the web engine that renders mail bodies when
// this machine can host it.
KORVA_APP_EXPORT void korvaAppBeforeApplication();
