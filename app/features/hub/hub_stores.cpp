/*
 * Binds the hub's two vault slots to the encrypted stores; a vault object is built only when its
 * factory is called with a directory.
 */
#include "app/features/hub/hub_stores.h"

#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"

namespace korva::hub {

VaultFactory defaultNotesVaultFactory()
{
    return vaultFactory<korva::notes::EncryptedNotesVault>();
}

VaultFactory defaultPasswordVaultFactory()
{
    return vaultFactory<korva::vault::EncryptedKorvaVault>();
}

} // namespace korva::hub
