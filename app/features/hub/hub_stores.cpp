#include "app/features/hub/hub_stores.h"

namespace korva::hub {

VaultFactory defaultNotesVaultFactory()
{
    return {};
}

VaultFactory defaultPasswordVaultFactory()
{
    return {};
}

} // namespace korva::hub
