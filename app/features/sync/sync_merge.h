#pragma once

// Combining two copies of the notebook or the password vault, page by page and entry by entry,
// against the copy both sides last agreed on (the base, kept by each device at every sync).
//
// Per id: present on one side only, it was either added there (kept) or deleted on the other
// (dropped, unless it changed since the base: an edit beats a deletion). Present on both sides
// and changed on both since the base, the newer updatedAt wins and, when the texts differ, the
// other version stays as a copy titled with " (çakışan kopya)". Without a base every difference
// counts as changed on both sides, so nothing typed is lost.
//
// Deletions travel in the data map as id -> time records, so that a device without a base (one
// that never synced since it learned to merge) does not bring back what was deleted elsewhere.

#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/features/notes/note_model.h"
#include "app/features/vault/encrypted_vault.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace korva::sync {

inline const QString kConflictCopySuffix = QStringLiteral(" (çakışan kopya)");

// id -> when it was deleted.
using KorvaSyncDeletions = QHash<QString, isotime::Micros>;

template <typename T> struct KorvaMergeResult {
    QList<T> items;
    KorvaSyncDeletions deletions; // for ids no longer present
    int conflictCopies = 0;
};

KorvaMergeResult<notes::KorvaNote> mergeNotePages(const std::optional<QList<notes::KorvaNote>> &base,
                                                  const QList<notes::KorvaNote> &local,
                                                  const QList<notes::KorvaNote> &remote,
                                                  const KorvaSyncDeletions &deletions, isotime::Micros now);

KorvaMergeResult<vault::KorvaVaultEntry> mergeVaultEntries(const std::optional<QList<vault::KorvaVaultEntry>> &base,
                                                           const QList<vault::KorvaVaultEntry> &local,
                                                           const QList<vault::KorvaVaultEntry> &remote,
                                                           const KorvaSyncDeletions &deletions, isotime::Micros now);

// The "deletions" member of the data map's "notes" or "vault" ({id: time}); devices without merge
// read only the members they know there (the data map itself takes no other top-level member).
// Records that do not read are ignored: they only ever keep something deleted from coming back.
KorvaSyncDeletions readDeletions(const json::Json &data, const char *scope);
json::Json deletionsJson(const KorvaSyncDeletions &deletions);
// Both lists; the later time where both have an id.
KorvaSyncDeletions unite(KorvaSyncDeletions a, const KorvaSyncDeletions &b);

} // namespace korva::sync
