#pragma once

#include "app/theme/inherited_scope.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace korva::theme {

// The stored theme mode ("appearance.json" in the data directory). Reading and writing never fail:
// an unreadable or malformed file, a failed write or a missing data directory only mean that the
// choice is not remembered.
class KorvaAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application root owns the appearance")
    Q_PROPERTY(ThemeMode mode READ mode NOTIFY modeChanged)

public:
    enum class ThemeMode { System, Light, Dark };
    Q_ENUM(ThemeMode)

    // The data directory, or nothing when it cannot be found.
    using DirectoryProvider = std::function<std::optional<QString>()>;

    explicit KorvaAppearance(DirectoryProvider directory = _defaultDataDirectory, QObject *parent = nullptr);

    ThemeMode mode() const { return _mode; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void set(korva::theme::KorvaAppearance::ThemeMode mode);

    // "appearance.json" in the data directory, or nothing when the directory cannot be found.
    std::optional<QString> _file() const;

    static std::optional<QString> _defaultDataDirectory();
    static QString modeName(ThemeMode mode);

signals:
    void modeChanged();

private:
    void _setMode(ThemeMode mode);

    DirectoryProvider _directory;
    ThemeMode _mode = ThemeMode::System;
};

// Hands the root's appearance to every screen below it (`KorvaAppearanceScope.appearance`).
class KorvaAppearanceScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("KorvaAppearanceScope is an attached property")
    QML_ATTACHED(KorvaAppearanceScope)
    Q_PROPERTY(korva::theme::KorvaAppearance *appearance READ appearance WRITE setAppearance NOTIFY appearanceChanged)

public:
    explicit KorvaAppearanceScope(QObject *owner);
    static KorvaAppearanceScope *qmlAttachedProperties(QObject *owner) { return new KorvaAppearanceScope(owner); }

    KorvaAppearance *appearance() const { return _scope.resolve(); }
    void setAppearance(KorvaAppearance *appearance);

    // The appearance above `object`, or null when there is none.
    static KorvaAppearance *maybeOf(QObject *object);

signals:
    void appearanceChanged();

private:
    friend class InheritedScope<KorvaAppearanceScope, KorvaAppearance>;
    InheritedScope<KorvaAppearanceScope, KorvaAppearance> _scope;
};

} // namespace korva::theme
