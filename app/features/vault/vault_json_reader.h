#pragma once

#include "app/core/iso_time.h"
#include "app/features/vault/encrypted_vault.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace korva::vault {

// The entries of decrypted vault content in the file's order, read straight into the records.
// Nothing when the content is anything but well-formed vault content: the general reader then
// reads it and says what is wrong, so the messages stay exactly its own.
std::optional<QList<KorvaVaultEntry>> readVaultEntriesFast(const QByteArray &plaintext);

// A time of a vault record: the vault's own form read directly, anything else leniently.
std::optional<isotime::Micros> parseVaultTime(const QString &text);

} // namespace korva::vault
