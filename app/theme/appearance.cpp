/*
 * Keeps the chosen theme mode in memory and mirrors it to a small JSON file, and lets objects in
 * the QML tree find the appearance set above them. load() takes the mode from the file, while
 * set() applies the new mode first and writes it afterwards. Both go through _setMode(), so
 * modeChanged is emitted only for a real change.
 */
#include "app/theme/appearance.h"

#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/core/json.h"

#include <QDir>

namespace korva::theme {

KorvaAppearance::KorvaAppearance(DirectoryProvider directory, QObject *parent)
    : QObject(parent), _directory(std::move(directory))
{
}

std::optional<QString> KorvaAppearance::_defaultDataDirectory()
{
    return dataDirectory();
}

// These names are also the stored format: load() compares the file's text with them, so renaming
// one makes files that hold the old name load as System.
QString KorvaAppearance::modeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light:
        return QStringLiteral("light");
    case ThemeMode::Dark:
        return QStringLiteral("dark");
    case ThemeMode::System:
        break;
    }
    return QStringLiteral("system");
}

std::optional<QString> KorvaAppearance::_file() const
{
    if (!_directory)
        return std::nullopt;
    // The provider is a caller's function and may throw; that counts as having no directory.
    try {
        const auto directory = _directory();
        if (!directory || directory->isEmpty())
            return std::nullopt;
        return QDir(*directory).filePath(QStringLiteral("appearance.json"));
    } catch (...) {
        return std::nullopt;
    }
}

void KorvaAppearance::_setMode(ThemeMode mode)
{
    if (_mode == mode)
        return;
    _mode = mode;
    emit modeChanged();
}

void KorvaAppearance::load()
{
    const auto file = _file();
    // No file, unreadable bytes or malformed JSON leave the current mode as it is.
    if (!file || !files::exists(*file))
        return;
    const auto bytes = files::readAll(*file);
    if (!bytes)
        return;
    const auto value = json::parse(*bytes);
    if (!value)
        return;
    const auto name = json::stringMember(*value, "themeMode");
    for (ThemeMode mode : {ThemeMode::System, ThemeMode::Light, ThemeMode::Dark}) {
        if (name && *name == modeName(mode)) {
            _setMode(mode);
            return;
        }
    }
    // The file parsed but holds no known name, for example "sepia" or no themeMode at all, so the
    // mode goes back to System.
    _setMode(ThemeMode::System);
}

void KorvaAppearance::set(ThemeMode mode)
{
    _setMode(mode);
    const auto file = _file();
    if (!file)
        return;
    json::Json object = json::Json::object();
    object["themeMode"] = json::utf8(modeName(mode));
    try {
        files::writeInPlace(*file, json::dump(object));
    } catch (const files::FileError &) {
        // The choice still applies until the application ends.
    }
}

KorvaAppearanceScope::KorvaAppearanceScope(QObject *owner) : QObject(owner), _scope(owner)
{
    // A new parent can mean a different nearest appearance, so bindings are told to read it again.
    _scope.follow([this] { emit appearanceChanged(); });
}

void KorvaAppearanceScope::setAppearance(KorvaAppearance *appearance)
{
    if (_scope.setOwn(appearance))
        emit appearanceChanged();
}

KorvaAppearance *KorvaAppearanceScope::maybeOf(QObject *object)
{
    if (!object)
        return nullptr;
    // Passing true creates a scope on the object if it has none, so resolve() can start at the
    // object itself and then climb its parents.
    auto *scope = qobject_cast<KorvaAppearanceScope *>(qmlAttachedPropertiesObject<KorvaAppearanceScope>(object, true));
    return scope ? scope->appearance() : nullptr;
}

} // namespace korva::theme
