/*
 * Supplies the light and dark colours and moves between them over time. setDark() takes the
 * colours now on screen as the start and runs an animation from 0 to 1; each value goes to
 * _apply(), which mixes start and target and announces the result. The system's own light or dark
 * preference is followed separately through an event filter on the application and is only
 * reported, not fed into setDark(). The icon and monospace fonts are chosen here too.
 */
#include "app/theme/korva_theme.h"

#include "app/core/version.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace korva::theme {

namespace {

QColor argb(QRgb value)
{
    return QColor::fromRgba(value);
}

} // namespace

KorvaTokenSet KorvaTokenSet::light()
{
    // The colours are matched by position, in the order lerp() lists them, so a new or moved field
    // must change here, in dark() and in lerp() together.
    return {argb(0xFF1267B1), argb(0xFF17263A), argb(0xFF526174), argb(0xFF6B7A8D), argb(0xFFE3E8EF),
            argb(0xFFFFFFFF), argb(0xFFE6F0FB), argb(0xFF0E528F), argb(0xFFB3261E), argb(0xFF7A5600),
            argb(0xFFFFF4D9), argb(0xFF1E7A46), argb(0xFFEEF4FA)};
}

KorvaTokenSet KorvaTokenSet::dark()
{
    return {argb(0xFF7DB8F2), argb(0xFFE6EDF5), argb(0xFFA9B6C6), argb(0xFF8593A5), argb(0xFF263241),
            argb(0xFF131A23), argb(0xFF1B3350), argb(0xFFCFE4FA), argb(0xFFF2B8B5), argb(0xFFF1C86A),
            argb(0xFF33290F), argb(0xFF7FD3A2), argb(0xFF17212D)};
}

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    // Truncated like the reference toolkit's colour interpolation, so both ends are exact.
    const auto channel = [t](int x, int y) { return std::clamp(static_cast<int>(x + (y - x) * t), 0, 255); };
    // Halfway between the light and dark accents the red channel goes from 18 towards 125: 18 +
    // 107 * 0.5 = 71.5, cut to 71. The clamp keeps a channel valid even when t lies outside 0 to
    // 1.
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

KorvaTokenSet KorvaTokenSet::lerp(const KorvaTokenSet *other, double t) const
{
    // With nothing to mix towards, the set is returned unchanged whatever t is.
    if (!other)
        return *this;
    const KorvaTokenSet &o = *other;
    return {lerpColor(accent, o.accent, t),
            lerpColor(text, o.text, t),
            lerpColor(textMuted, o.textMuted, t),
            lerpColor(textFaint, o.textFaint, t),
            lerpColor(border, o.border, t),
            lerpColor(panel, o.panel, t),
            lerpColor(selection, o.selection, t),
            lerpColor(onSelection, o.onSelection, t),
            lerpColor(danger, o.danger, t),
            lerpColor(warning, o.warning, t),
            lerpColor(warningSurface, o.warningSurface, t),
            lerpColor(success, o.success, t),
            lerpColor(field, o.field, t)};
}

KorvaSchemeSet KorvaSchemeSet::light()
{
    return {argb(0xFF1267B1), argb(0xFFFFFFFF), argb(0xFFFFFFFF), argb(0xFFF4F6F9), argb(0xFFFAFBFD), argb(0xFFCDD5DF)};
}

KorvaSchemeSet KorvaSchemeSet::dark()
{
    return {argb(0xFF7DB8F2), argb(0xFF00213F), argb(0xFF161E28), argb(0xFF0E141B), argb(0xFF111821), argb(0xFF334255)};
}

KorvaSchemeSet KorvaSchemeSet::lerp(const KorvaSchemeSet &o, double t) const
{
    return {lerpColor(primary, o.primary, t),     lerpColor(onPrimary, o.onPrimary, t),
            lerpColor(surface, o.surface, t),     lerpColor(pageBackground, o.pageBackground, t),
            lerpColor(inputFill, o.inputFill, t), lerpColor(inputOutline, o.inputOutline, t)};
}

void KorvaTokens::setSet(const KorvaTokenSet &set)
{
    // Neighbouring animation steps can round to the same colours; those pass without a signal.
    if (_set == set)
        return;
    _set = set;
    emit changed();
}

KorvaTheme::KorvaTheme(QObject *parent) : QObject(parent), _systemDark(systemPrefersDark())
{
    _animation.setStartValue(0.0);
    _animation.setEndValue(1.0);
    _animation.setDuration(_duration);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &t) { _apply(t.toDouble()); });
    connect(&_animation, &QAbstractAnimation::stateChanged, this, &KorvaTheme::animatingChanged);
    // Palette and theme changes reach the application object, so the filter sits there. Without an
    // application the system preference stays as read at construction.
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

void KorvaTheme::setDark(bool dark)
{
    if (_dark == dark)
        return;
    // Set before any call to _apply(), which picks its target set from _dark.
    _dark = dark;
    // A change in the middle of a change starts from the colours on screen now.
    _fromTokens = _tokens.set();
    _fromScheme = _scheme;
    // start() does nothing on a running animation, so a change of mind halfway would not begin
    // again from 0. Stopping also keeps leftover steps from overwriting the immediate switch
    // below.
    _animation.stop();
    emit darkChanged();
    if (_duration <= 0) {
        _apply(1.0);
        return;
    }
    _animation.setDuration(_duration);
    _animation.start();
}

void KorvaTheme::setTransitionDuration(int ms)
{
    if (_duration == ms)
        return;
    // A transition already running keeps its old length; the new one is used by the next
    // setDark(), where zero or less means switching at once.
    _duration = ms;
    emit transitionDurationChanged();
}

void KorvaTheme::_apply(double t)
{
    const KorvaTokenSet toTokens = _dark ? KorvaTokenSet::dark() : KorvaTokenSet::light();
    const KorvaSchemeSet toScheme = _dark ? KorvaSchemeSet::dark() : KorvaSchemeSet::light();
    // This can emit the tokens' changed signal while _scheme still holds the previous step;
    // colorsChanged comes once both are up to date.
    _tokens.setSet(_fromTokens.lerp(&toTokens, t));
    _scheme = _fromScheme.lerp(toScheme, t);
    emit colorsChanged();
}

QString KorvaTheme::iconFamily() const
{
    // The static runs its initialiser once, so the font is registered on the first call and later
    // calls reuse the name. If loading fails (id is -1), the usual family name is returned in case
    // the font is installed.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/Korva/Theme/MaterialIcons-Regular.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

QString KorvaTheme::versionLine()
{
    return QStringLiteral("Sürüm ") + version::text();
}

QFont KorvaTheme::mono(qreal pixelSize) const
{
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("Courier New"),
                      QStringLiteral("Roboto Mono"), QStringLiteral("monospace")});
    // The families are tried in order; the hint steers the choice when none of them is installed.
    font.setStyleHint(QFont::Monospace);
    // Zero or a negative size keeps the default font size; 12.6 becomes 13, as pixel sizes are
    // whole numbers.
    if (pixelSize > 0)
        font.setPixelSize(qRound(pixelSize));
    return font;
}

bool KorvaTheme::systemPrefersDark()
{
#ifdef Q_OS_WIN
    DWORD value = 1;
    DWORD size = sizeof(value);
    // The registry value is 1 for light and 0 for dark. If it cannot be read, the answer is light.
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
        return value == 0;
    return false;
#else
    // The palette belongs to a GUI application; with a plain core application or none, the answer
    // is light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const QPalette palette = QGuiApplication::palette();
    // Text lighter than its background means a dark palette; equal lightness counts as light.
    return palette.color(QPalette::WindowText).lightness() > palette.color(QPalette::Window).lightness();
#endif
}

bool KorvaTheme::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees events for other objects too, so the target is
    // checked first.
    if (watched == QCoreApplication::instance() &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        const bool dark = systemPrefersDark();
        // One switch can bring both event types; comparing with the last known value reports it
        // once.
        if (dark != _systemDark) {
            _systemDark = dark;
            emit systemDarkChanged();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korva::theme
