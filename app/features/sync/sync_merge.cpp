#include "app/features/sync/sync_merge.h"

#include "app/core/crypto.h"
#include "app/core/secret_json.h"

#include <QSet>

#include <algorithm>

namespace korva::sync {

namespace {

using json::Json;
using notes::KorvaNote;
using vault::KorvaVaultEntry;

// A digest of what a copy shows (everything but its id and times), so a conflict that two devices
// without a base both resolve leaves one copy, not two. Digests, because the texts are secrets.
QByteArray contentDigest(Json object, std::initializer_list<const char *> ignored)
{
    for (const char *key : ignored)
        object.erase(key);
    QByteArray text = json::dumpSecret(object);
    json::wipe(object);
    const QByteArray digest = crypto::sha256(text);
    crypto::cleanse(text);
    return digest;
}

struct NoteRules {
    static QString id(const KorvaNote &page) { return page.id(); }
    static isotime::Micros updatedAt(const KorvaNote &page) { return page.updatedAt(); }
    static QByteArray digest(const KorvaNote &page)
    {
        return contentDigest(page.toJson(), {"id", "createdAt", "updatedAt", "favorite", "icon"});
    }

    // Both changed: the newer wins; blocks that only one side changed come from that side, and only
    // blocks changed differently on both sides keep the other version as a copy.
    static std::pair<KorvaNote, std::optional<KorvaNote>> combine(const KorvaNote &local, const KorvaNote &remote,
                                                                  const KorvaNote *base)
    {
        const bool localNewer = local.updatedAt() >= remote.updatedAt();
        const KorvaNote &winner = localNewer ? local : remote;
        const KorvaNote &loser = localNewer ? remote : local;
        // What only the older side changed (its title, icon, mark) is kept too.
        notes::KorvaNoteChanges changes;
        if (base && base->title() == winner.title())
            changes.title = loser.title();
        if (base && base->icon() == winner.icon())
            changes.icon = loser.icon();
        if (base && base->favorite() == winner.favorite())
            changes.favorite = loser.favorite();
        const bool sameBlocks = local.blocks() == remote.blocks() || (base && base->blocks() == loser.blocks());
        const bool blocksOfLoser = !sameBlocks && base && base->blocks() == winner.blocks();
        if (blocksOfLoser)
            changes.blocks = loser.blocks();
        const KorvaNote kept = winner.copyWith(std::move(changes));
        if (sameBlocks || blocksOfLoser)
            return {kept, std::nullopt};
        return {kept, loser};
    }

    static KorvaNote copyOf(const KorvaNote &page)
    {
        notes::KorvaNoteInit init;
        init.id = QString::fromLatin1(crypto::base64UrlEncodeNoPad(crypto::randomBytes(16)));
        init.title = page.title() + kConflictCopySuffix;
        init.createdAt = page.createdAt();
        init.updatedAt = page.updatedAt();
        init.parentId = page.parentId();
        init.blocks = page.blocks();
        init.icon = page.icon();
        return KorvaNote(std::move(init));
    }
};

struct EntryRules {
    static QString id(const KorvaVaultEntry &entry) { return entry.id; }
    static isotime::Micros updatedAt(const KorvaVaultEntry &entry) { return entry.updatedAt; }
    static QByteArray digest(const KorvaVaultEntry &entry)
    {
        return contentDigest(entry.toJson(), {"id", "createdAt", "updatedAt", "favorite"});
    }

    static std::pair<KorvaVaultEntry, std::optional<KorvaVaultEntry>>
    combine(const KorvaVaultEntry &local, const KorvaVaultEntry &remote, const KorvaVaultEntry *)
    {
        const bool localNewer = local.updatedAt >= remote.updatedAt;
        const KorvaVaultEntry &winner = localNewer ? local : remote;
        const KorvaVaultEntry &loser = localNewer ? remote : local;
        if (digest(local) == digest(remote))
            return {winner, std::nullopt};
        return {winner, loser};
    }

    static KorvaVaultEntry copyOf(const KorvaVaultEntry &entry)
    {
        KorvaVaultEntry copy = entry;
        copy.id = vault::EncryptedKorvaVault::newId();
        copy.title = entry.title + kConflictCopySuffix;
        copy.favorite = false;
        return copy;
    }
};

// How long a deletion record travels. A device with a base needs none (its base tells a deletion
// from an addition); records keep away copies without a base: a new device's own old files, or a
// whole file sent by a device that cannot merge. One that stays away longer than this may bring an
// item back, which loses nothing; the records themselves would otherwise grow with every deletion.
constexpr isotime::Micros kDeletionRecordLifetime = 366LL * 24 * 3600 * 1000 * 1000;

template <typename T, typename Rules>
KorvaMergeResult<T> mergeById(const std::optional<QList<T>> &base, const QList<T> &local, const QList<T> &remote,
                              const KorvaSyncDeletions &deletions, isotime::Micros now)
{
    QHash<QString, const T *> localById, remoteById, baseById;
    for (const T &item : local)
        localById.insert(Rules::id(item), &item);
    for (const T &item : remote)
        remoteById.insert(Rules::id(item), &item);
    if (base)
        for (const T &item : *base)
            baseById.insert(Rules::id(item), &item);
    QStringList ids;
    for (const T &item : local)
        ids.append(Rules::id(item));
    for (const T &item : remote)
        if (!localById.contains(Rules::id(item)))
            ids.append(Rules::id(item));

    QSet<QByteArray> shown;
    for (const T &item : local)
        shown.insert(Rules::digest(item));
    for (const T &item : remote)
        shown.insert(Rules::digest(item));

    KorvaMergeResult<T> result;
    result.deletions = deletions;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (seen.contains(id))
            continue; // a damaged file may repeat an id: the first one counts
        seen.insert(id);
        const T *mine = localById.value(id);
        const T *theirs = remoteById.value(id);
        const T *common = baseById.value(id);
        if (mine && theirs) {
            if (*mine == *theirs || (common && *theirs == *common)) {
                result.items.append(*mine);
            } else if (common && *mine == *common) {
                result.items.append(*theirs);
            } else {
                auto [kept, other] = Rules::combine(*mine, *theirs, common);
                result.items.append(std::move(kept));
                if (other) {
                    T copy = Rules::copyOf(*other);
                    const QByteArray digest = Rules::digest(copy);
                    if (!shown.contains(digest)) {
                        shown.insert(digest);
                        result.items.append(std::move(copy));
                        ++result.conflictCopies;
                    }
                }
            }
            continue;
        }
        const T &only = mine ? *mine : *theirs;
        if (common) {
            // Both had it at the last sync, so the other side deleted it; an edit since wins.
            if (only == *common) {
                if (!result.deletions.contains(id))
                    result.deletions.insert(id, now);
                continue;
            }
        } else if (const auto deleted = deletions.constFind(id);
                   deleted != deletions.constEnd() && *deleted >= Rules::updatedAt(only)) {
            continue; // deleted elsewhere after its last change
        }
        result.items.append(only);
    }
    for (const T &item : result.items)
        result.deletions.remove(Rules::id(item));
    for (auto it = result.deletions.begin(); it != result.deletions.end();)
        it = *it < now - kDeletionRecordLifetime ? result.deletions.erase(it) : std::next(it);
    return result;
}

KorvaNote withoutParent(const KorvaNote &page)
{
    notes::KorvaNoteInit init;
    init.id = page.id();
    init.title = page.title();
    init.createdAt = page.createdAt();
    init.updatedAt = page.updatedAt();
    init.blocks = page.blocks();
    init.icon = page.icon();
    init.favorite = page.favorite();
    return KorvaNote(std::move(init));
}

} // namespace

KorvaMergeResult<KorvaNote> mergeNotePages(const std::optional<QList<KorvaNote>> &base, const QList<KorvaNote> &local,
                                           const QList<KorvaNote> &remote, const KorvaSyncDeletions &deletions,
                                           isotime::Micros now)
{
    auto result = mergeById<KorvaNote, NoteRules>(base, local, remote, deletions, now);
    // A page whose parent went (deleted on the other side) stays, as a root page.
    QSet<QString> ids;
    for (const KorvaNote &page : result.items)
        ids.insert(page.id());
    for (KorvaNote &page : result.items)
        if (page.parentId() && !ids.contains(*page.parentId()))
            page = withoutParent(page);
    return result;
}

KorvaMergeResult<KorvaVaultEntry> mergeVaultEntries(const std::optional<QList<KorvaVaultEntry>> &base,
                                                    const QList<KorvaVaultEntry> &local,
                                                    const QList<KorvaVaultEntry> &remote,
                                                    const KorvaSyncDeletions &deletions, isotime::Micros now)
{
    return mergeById<KorvaVaultEntry, EntryRules>(base, local, remote, deletions, now);
}

KorvaSyncDeletions readDeletions(const Json &data, const char *scope)
{
    KorvaSyncDeletions deletions;
    if (!data.is_object())
        return deletions;
    const auto member = data.find(scope);
    if (member == data.end() || !member->is_object())
        return deletions;
    const auto records = member->find("deletions");
    if (records == member->end() || !records->is_object())
        return deletions;
    for (const auto &[id, when] : records->items()) {
        if (id.empty() || !when.is_string())
            continue;
        if (const auto micros = isotime::parse(json::qstr(when.get<std::string>())))
            deletions.insert(json::qstr(id), *micros);
    }
    return deletions;
}

Json deletionsJson(const KorvaSyncDeletions &deletions)
{
    QStringList ids = deletions.keys();
    std::sort(ids.begin(), ids.end());
    Json records = Json::object();
    for (const QString &id : ids)
        records[json::utf8(id)] = json::utf8(isotime::format(deletions.value(id)));
    return records;
}

KorvaSyncDeletions unite(KorvaSyncDeletions a, const KorvaSyncDeletions &b)
{
    for (auto it = b.constBegin(); it != b.constEnd(); ++it)
        if (!a.contains(it.key()) || a.value(it.key()) < it.value())
            a.insert(it.key(), it.value());
    return a;
}

} // namespace korva::sync
