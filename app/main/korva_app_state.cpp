/*
 * Derives one brightness from the appearance's mode and the system's setting. The appearance is
 * created on first use, and both a mode change and a system change go through _update, which
 * signals only when the result differs.
 */
#include "app/main/korva_app_state.h"

namespace korva::shell {

using theme::KorvaAppearance;

KorvaAppState::KorvaAppState(QObject *parent) : KorvaAppState(KorvaAppearance::_defaultDataDirectory, parent)
{
}

KorvaAppState::KorvaAppState(KorvaAppearance::DirectoryProvider directory, QObject *parent)
    : QObject(parent), _directory(std::move(directory))
{
}

KorvaAppState::~KorvaAppState()
{
    // The appearance goes with the root; nothing may still listen to it.
    delete _appearance;
}

KorvaAppearance *KorvaAppState::appearance()
{
    if (!_appearance) {
        _appearance = new KorvaAppearance(_directory);
        // _appearance is already set at this point, so the appearance() call inside _update
        // returns it instead of coming back here.
        connect(_appearance, &KorvaAppearance::modeChanged, this, &KorvaAppState::_update);
        _update();
    }
    return _appearance;
}

void KorvaAppState::setSystemDark(bool dark)
{
    if (_systemDark == dark)
        return;
    _systemDark = dark;
    emit systemDarkChanged();
    _update();
}

bool KorvaAppState::dark()
{
    // Creates the appearance if need be, so that _dark has been computed before it is read.
    appearance();
    return _dark;
}

void KorvaAppState::_update()
{
    const auto mode = appearance()->mode();
    const bool dark =
        mode == KorvaAppearance::ThemeMode::Dark || (mode == KorvaAppearance::ThemeMode::System && _systemDark);
    // In System mode a system change flips the result; in a fixed mode it stops here.
    if (dark == _dark)
        return;
    _dark = dark;
    emit darkChanged();
}

void KorvaAppState::start()
{
    appearance()->load();
}

} // namespace korva::shell
