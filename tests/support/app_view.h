#pragma once

// The whole application in a QQuickView, started the way the host starts it: for tests that show
// an area inside the real shell.

#include "app/main/korva_app_entry.h"

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSize>
#include <QTest>

namespace korva::testing {

// Stores the appearance ("light" or "dark") the application reads at start in a data folder.
inline bool writeAppearance(const QString &dataDirectory, const QString &mode)
{
    QDir().mkpath(dataDirectory);
    QFile file(QDir(dataDirectory).filePath(QStringLiteral("appearance.json")));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write("{\"themeMode\":\"" + mode.toUtf8() + "\"}") > 0;
}

class AppView {
    QQmlEngine _engine;
    QUrl _root;

public:
    QQuickView view;

    explicit AppView(bridge::Messenger &messenger)
        : _root(korvaAppStart(_engine, messenger, {})), view(&_engine, nullptr)
    {
        view.setResizeMode(QQuickView::SizeRootObjectToView);
    }

    // Loads the root page at `size` and shows it; the first QML error, or empty once it is exposed.
    QString show(QSize size)
    {
        view.resize(size);
        view.setSource(_root);
        if (view.status() != QQuickView::Ready)
            return view.errors().value(0).toString();
        view.show();
        return QTest::qWaitForWindowExposed(&view) ? QString() : QStringLiteral("the window was never exposed");
    }

    QObject *page() const
    {
        return view.rootObject() ? view.rootObject()->property("page").value<QObject *>() : nullptr;
    }
    QObject *pageState() const { return page() ? page()->property("pageState").value<QObject *>() : nullptr; }

    // The shown area's root item once the content loader has it (it comes a frame after the
    // window's first), and, given a property name, once that item carries its state object.
    QObject *areaItem(const char *stateProperty = nullptr, int timeoutMs = 5000) const
    {
        QObject *content = page() ? page()->property("content").value<QObject *>() : nullptr;
        if (!content)
            return nullptr;
        const auto ready = [&]() -> QObject * {
            auto *item = content->property("item").value<QObject *>();
            return item && (!stateProperty || item->property(stateProperty).value<QObject *>()) ? item : nullptr;
        };
        (void)QTest::qWaitFor([&] { return ready() != nullptr; }, timeoutMs);
        return ready();
    }

    // Selects the navigation's area at `index`; its item as areaItem gives it.
    QObject *showArea(int index, const char *stateProperty, int timeoutMs = 5000) const
    {
        if (!pageState() || !QMetaObject::invokeMethod(pageState(), "selectIndex", Q_ARG(int, index)))
            return nullptr;
        return areaItem(stateProperty, timeoutMs);
    }
};

} // namespace korva::testing
