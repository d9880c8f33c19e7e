/*
 * Holds one process-wide table of screen addresses, filled at start and read by the page;
 * registering again replaces the address, and an unregistered screen reads as an empty URL.
 */
#include "app/main/korva_screens.h"

#include <array>

namespace korva::shell {

namespace {

struct Screens {
    // Indexed by the area's enum value; at() throws for a value past the third.
    std::array<QUrl, 3> areas;
    QUrl settings;
};

Screens &screens()
{
    static Screens instance;
    return instance;
}

} // namespace

void registerAreaScreen(hub::KorvaArea area, const QUrl &screen)
{
    screens().areas.at(static_cast<size_t>(area)) = screen;
}

void registerSettingsScreen(const QUrl &screen)
{
    screens().settings = screen;
}

QUrl areaScreen(hub::KorvaArea area)
{
    return screens().areas.at(static_cast<size_t>(area));
}

QUrl settingsScreen()
{
    return screens().settings;
}

} // namespace korva::shell
