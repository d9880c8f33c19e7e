#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QQmlEngine>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

namespace korva::theme {

// The named colours every screen reads for what the control style does not name.
struct KorvaTokenSet {
    QColor accent, text, textMuted, textFaint, border, panel, selection, onSelection, danger, warning, warningSurface,
        success, field;

    static KorvaTokenSet light();
    static KorvaTokenSet dark();
    // Each colour interpolated channel by channel; with no other set, this set itself.
    KorvaTokenSet lerp(const KorvaTokenSet *other, double t) const;
    bool operator==(const KorvaTokenSet &) const = default;
};

// The colours of one brightness beyond the tokens: what the control style is given.
struct KorvaSchemeSet {
    QColor primary, onPrimary, surface, pageBackground, inputFill, inputOutline;

    static KorvaSchemeSet light();
    static KorvaSchemeSet dark();
    KorvaSchemeSet lerp(const KorvaSchemeSet &other, double t) const;
};

QColor lerpColor(const QColor &a, const QColor &b, double t);

// The current tokens as QML reads them: `KorvaTheme.tt.textMuted`.
class KorvaTokens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Read the tokens through KorvaTheme.tt")
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor text READ text NOTIFY changed)
    Q_PROPERTY(QColor textMuted READ textMuted NOTIFY changed)
    Q_PROPERTY(QColor textFaint READ textFaint NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)
    Q_PROPERTY(QColor selection READ selection NOTIFY changed)
    Q_PROPERTY(QColor onSelection READ onSelection NOTIFY changed)
    Q_PROPERTY(QColor danger READ danger NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor warningSurface READ warningSurface NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor field READ field NOTIFY changed)

public:
    explicit KorvaTokens(QObject *parent = nullptr) : QObject(parent), _set(KorvaTokenSet::light()) {}

    const KorvaTokenSet &set() const { return _set; }
    void setSet(const KorvaTokenSet &set);

    QColor accent() const { return _set.accent; }
    QColor text() const { return _set.text; }
    QColor textMuted() const { return _set.textMuted; }
    QColor textFaint() const { return _set.textFaint; }
    QColor border() const { return _set.border; }
    QColor panel() const { return _set.panel; }
    QColor selection() const { return _set.selection; }
    QColor onSelection() const { return _set.onSelection; }
    QColor danger() const { return _set.danger; }
    QColor warning() const { return _set.warning; }
    QColor warningSurface() const { return _set.warningSurface; }
    QColor success() const { return _set.success; }
    QColor field() const { return _set.field; }

signals:
    void changed();

private:
    KorvaTokenSet _set;
};

// The application's visual language in its light and dark variant. The root sets `dark`; every
// colour then moves to the other brightness over `transitionDuration` milliseconds.
class KorvaTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
    Q_PROPERTY(
        int transitionDuration READ transitionDuration WRITE setTransitionDuration NOTIFY transitionDurationChanged)
    Q_PROPERTY(bool systemDark READ systemDark NOTIFY systemDarkChanged)
    Q_PROPERTY(korva::theme::KorvaTokens *tt READ tt CONSTANT)
    Q_PROPERTY(QColor primary READ primary NOTIFY colorsChanged)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY colorsChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
    Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor inputFill READ inputFill NOTIFY colorsChanged)
    Q_PROPERTY(QColor inputOutline READ inputOutline NOTIFY colorsChanged)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)

public:
    explicit KorvaTheme(QObject *parent = nullptr);
    static KorvaTheme *create(QQmlEngine *, QJSEngine *) { return new KorvaTheme; }

    bool dark() const { return _dark; }
    void setDark(bool dark);
    bool animating() const { return _animation.state() == QAbstractAnimation::Running; }
    int transitionDuration() const { return _duration; }
    void setTransitionDuration(int ms);
    bool systemDark() const { return _systemDark; }

    KorvaTokens *tt() { return &_tokens; }
    QColor primary() const { return _scheme.primary; }
    QColor onPrimary() const { return _scheme.onPrimary; }
    QColor surface() const { return _scheme.surface; }
    QColor pageBackground() const { return _scheme.pageBackground; }
    QColor inputFill() const { return _scheme.inputFill; }
    QColor inputOutline() const { return _scheme.inputOutline; }
    QString iconFamily() const;
    static QString versionLine();

    // The running change between brightnesses; drivers that must not wait can step it by hand.
    QVariantAnimation &transition() { return _animation; }

    // korvaMono: the monospaced face for codes and secrets, with its fallbacks.
    Q_INVOKABLE QFont mono(qreal pixelSize) const;

    // What the desktop's colour scheme asks for, as Qt reports it (the registry value on Windows).
    static bool systemPrefersDark();

signals:
    void darkChanged();
    void animatingChanged();
    void transitionDurationChanged();
    void systemDarkChanged();
    void colorsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _apply(double t);

    bool _dark = false;
    bool _systemDark = false;
    int _duration = 200;
    KorvaTokens _tokens;
    KorvaSchemeSet _scheme = KorvaSchemeSet::light();
    KorvaTokenSet _fromTokens = KorvaTokenSet::light();
    KorvaSchemeSet _fromScheme = KorvaSchemeSet::light();
    QVariantAnimation _animation;
};

} // namespace korva::theme
