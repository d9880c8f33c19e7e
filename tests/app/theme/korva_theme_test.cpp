/*
 * Checks the colours and fonts of the theme. A change of brightness runs a transition of 200 ms
 * that interpolates the token set from the colours currently shown to those of the target. The
 * tests pause that transition and set its time by hand to look at chosen moments, and one lets it
 * run in real time. The font tests check the monospace fallbacks and the embedded icon font.
 */
#include "app/theme/korva_theme.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

using namespace korva::theme;

namespace {

// One channel strictly inside is enough, because a channel with equal ends has nothing between
// them. The ends may come in either order, as a token can get lighter or darker.
bool strictlyBetween(const QColor &c, const QColor &a, const QColor &b)
{
    const auto inside = [](int x, int lo, int hi) { return x > std::min(lo, hi) && x < std::max(lo, hi); };
    return c != a && c != b &&
           (inside(c.red(), a.red(), b.red()) || inside(c.green(), a.green(), b.green()) ||
            inside(c.blue(), a.blue(), b.blue()));
}

} // namespace

class KorvaThemeTest : public QObject {
    Q_OBJECT

private slots:
    void lerpInterpolatesEveryChannel()
    {
        const KorvaTokenSet light = KorvaTokenSet::light();
        const KorvaTokenSet dark = KorvaTokenSet::dark();
        // Without a target the set stays as it is, whatever the fraction.
        QCOMPARE(light.lerp(nullptr, 0.7), light);
        QCOMPARE(light.lerp(&dark, 0.0), light);
        QCOMPARE(light.lerp(&dark, 1.0), dark);
        // accent FF1267B1 -> FF7DB8F2 at one half: every channel half-way, truncated.
        QCOMPARE(light.lerp(&dark, 0.5).accent, QColor::fromRgba(0xFF478FD1));
        // Alpha is interpolated like the other channels: half of 255 is 127.5, cut to 127, or 7F.
        QCOMPARE(lerpColor(QColor::fromRgba(0x00000000), QColor::fromRgba(0xFFFFFFFF), 0.5),
                 QColor::fromRgba(0x7F7F7F7F));
    }

    void themeChangeAnimatesEveryToken()
    {
        KorvaTheme theme;
        QCOMPARE(theme.tt()->set(), KorvaTokenSet::light());
        QSignalSpy changed(theme.tt(), &KorvaTokens::changed);
        theme.setDark(true);
        QVERIFY(theme.animating());
        // Paused so that real time cannot move the animation between setting the time and reading
        // the colours.
        theme.transition().pause();
        theme.transition().setCurrentTime(100);
        const KorvaTokenSet mid = theme.tt()->set();
        const KorvaTokenSet light = KorvaTokenSet::light(), dark = KorvaTokenSet::dark();
        // Tokens are listed by member pointer so that one loop covers them. A token added to the
        // set is not checked here until it is added to this list as well.
        const std::vector<QColor KorvaTokenSet::*> all{
            &KorvaTokenSet::accent,    &KorvaTokenSet::text,           &KorvaTokenSet::textMuted,
            &KorvaTokenSet::textFaint, &KorvaTokenSet::border,         &KorvaTokenSet::panel,
            &KorvaTokenSet::selection, &KorvaTokenSet::onSelection,    &KorvaTokenSet::danger,
            &KorvaTokenSet::warning,   &KorvaTokenSet::warningSurface, &KorvaTokenSet::success,
            &KorvaTokenSet::field};
        for (auto token : all)
            QVERIFY2(strictlyBetween(mid.*token, light.*token, dark.*token), qPrintable((mid.*token).name()));
        // The page background is read from the theme and not from the token set, so it needs its
        // own check that it takes part in the transition.
        QVERIFY(strictlyBetween(theme.pageBackground(), QColor::fromRgba(0xFFF4F6F9), QColor::fromRgba(0xFF0E141B)));
        QVERIFY(changed.count() > 0);

        theme.transition().setCurrentTime(200);
        QCOMPARE(theme.tt()->set(), dark);
        QCOMPARE(theme.surface(), QColor::fromRgba(0xFF161E28));
        QCOMPARE(theme.primary(), QColor::fromRgba(0xFF7DB8F2));
    }

    void aChangeInTheMiddleStartsFromTheColoursShown()
    {
        KorvaTheme theme;
        theme.setDark(true);
        theme.transition().pause();
        theme.transition().setCurrentTime(100);
        const QColor shown = theme.tt()->text();
        theme.setDark(false);
        // setDark() starts the transition again, so the earlier pause no longer holds.
        theme.transition().pause();
        theme.transition().setCurrentTime(0);
        // At time 0 the text colour equals the one on screen before the turn. Starting from the
        // full dark colour instead would show as a jump.
        QCOMPARE(theme.tt()->text(), shown);
        theme.transition().setCurrentTime(200);
        QCOMPARE(theme.tt()->set(), KorvaTokenSet::light());
    }

    void realTransitionEndsOnTheTarget()
    {
        KorvaTheme theme;
        theme.setDark(true);
        QTRY_VERIFY(!theme.animating());
        QCOMPARE(theme.tt()->set(), KorvaTokenSet::dark());
        // With a duration of 0 the target has to be in place when setDark() returns, so the next
        // check does not wait.
        theme.setTransitionDuration(0);
        theme.setDark(false);
        QCOMPARE(theme.tt()->set(), KorvaTokenSet::light());
    }

    void monoFaceAndFallbacks()
    {
        KorvaTheme theme;
        const QFont mono = theme.mono(13);
        // The order is the order of preference: a family that is not installed passes to the next,
        // ending in the generic monospace.
        QCOMPARE(mono.families(),
                 (QStringList{"Consolas", "Cascadia Mono", "Courier New", "Roboto Mono", "monospace"}));
        QCOMPARE(mono.pixelSize(), 13);
        QCOMPARE(KorvaTheme::versionLine(), QStringLiteral("Sürüm 1.0.17 (18)"));
    }

    void iconFontIsEmbedded()
    {
        KorvaTheme theme;
        const QFont font(theme.iconFamily());
        // QFontInfo names the font really used, so a match shows that the icon family was found
        // and not replaced by a substitute.
        QCOMPARE(QFontInfo(font).family(), theme.iconFamily());
        const QFontMetrics metrics(font);
        // The icons are single code points below FFFF, so one QChar holds each. A missing glyph is
        // reported by its hexadecimal code.
        for (char16_t glyph : {0xE0E1, 0xE158, 0xF1FC, 0xE873, 0xE899, 0xE897, 0xE8B8, 0xE8B6, 0xE88F, 0xE5C4})
            QVERIFY2(metrics.inFont(QChar(glyph)), qPrintable(QString::number(glyph, 16)));
    }
};

QTEST_MAIN(KorvaThemeTest)
#include "korva_theme_test.moc"
