/*
 * Gives hub tests vaults without storage or passwords: a test sets unlocked itself, and lock()
 * clears it and counts the call.
 */
#pragma once

#include "app/features/hub/korva_hub.h"
#include "tests/support/manual_clock.h"

#include <map>

namespace korva::hub::testing {

using korva::testing::ManualClock;

// A vault object as the hub sees it: a folder, a key or none.
class TestVault final : public HubVault {
public:
    explicit TestVault(QString directory) : _directory(std::move(directory)) {}
    QString directory() const override { return _directory; }
    bool isUnlocked() const override { return unlocked; }
    void lock() override
    {
        unlocked = false;
        ++locks;
    }

    bool unlocked = false;
    int locks = 0;

private:
    QString _directory;
};

inline VaultFactory testVaults()
{
    return [](const QString &directory) { return std::make_shared<TestVault>(directory); };
}

inline TestVault &asTest(const std::shared_ptr<HubVault> &vault)
{
    // The cast is unchecked: the pointer must not be null and must come from testVaults().
    return static_cast<TestVault &>(*vault);
}

} // namespace korva::hub::testing
