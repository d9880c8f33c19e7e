/*
 * Works out from the vault entries what the list shows, keeping no state between calls.
 * passesFilter tests one entry against a filter, while countFilters takes the totals for all
 * filters in a single pass and VaultFilterCounts::count reads one back; a change to what a filter
 * means has to be made in both paths. For search, searchHaystack and normalizedQuery lower-case
 * both sides, and haystackMatches then needs only a plain substring test.
 */
#include "app/features/vault/vault_workspace_core.h"

#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>

namespace korva::vault {

namespace {

// No search query is made of it once trimmed of nothing else, so it cannot join two fields.
constexpr QChar kSeparator = QChar(0);

} // namespace

// Mixes the same three members that operator== compares; a member added to VaultFilter belongs
// here too.
size_t qHash(const VaultFilter &filter, size_t seed)
{
    return ::qHashMulti(seed, static_cast<int>(filter.kind), static_cast<int>(filter.type), filter.folder);
}

bool passesFilter(const KorvaVaultEntry &entry, const VaultFilter &filter, const VaultHealth &health)
{
    switch (filter.kind) {
    case VaultFilterKind::all:
        return true;
    case VaultFilterKind::favorites:
        return entry.favorite;
    case VaultFilterKind::type:
        return entry.type == filter.type;
    case VaultFilterKind::folder:
        return entry.folder == filter.folder;
    case VaultFilterKind::weak:
        // Weak and reused are looked up by id in the given health, so an entry it does not know
        // passes neither filter.
        return health.weak.contains(entry.id);
    case VaultFilterKind::reused:
        return health.reused.contains(entry.id);
    }
    return false;
}

QString searchHaystack(const KorvaVaultEntry &entry)
{
    QString text;
    text.reserve(entry.title.size() + entry.username.size() + entry.website.size() + entry.folder.size() +
                 entry.notes.size() + 8);
    for (const QString *part : {&entry.title, &entry.username, &entry.website, &entry.folder, &entry.notes}) {
        text += *part;
        text += kSeparator;
    }
    // Only the values of the extra fields go in; a field's name alone finds nothing.
    for (const auto &[name, value] : entry.fields) {
        text += value;
        text += kSeparator;
    }
    return text.toLower();
}

QString normalizedQuery(const QString &query)
{
    return query.trimmed().toLower();
}

bool haystackMatches(const QString &haystack, const QString &query)
{
    if (query.isEmpty())
        return true;
    // trimmed() leaves a NUL in place, and a query of "a", NUL, "b" would match a title ending in
    // "a" followed by a username starting with "b".
    if (query.contains(kSeparator))
        return false;
    return haystack.contains(query);
}

int VaultFilterCounts::count(const VaultFilter &filter) const
{
    switch (filter.kind) {
    case VaultFilterKind::all:
        return all;
    case VaultFilterKind::favorites:
        return favorites;
    case VaultFilterKind::type:
        // The enum value is the index, so a fifth type needs a larger array here and in
        // countFilters.
        return types[static_cast<std::size_t>(filter.type)];
    case VaultFilterKind::folder:
        for (const auto &[name, n] : folders)
            if (name == filter.folder)
                return n;
        return 0;
    case VaultFilterKind::weak:
        return weak;
    case VaultFilterKind::reused:
        return reused;
    }
    return 0;
}

VaultFilterCounts countFilters(const QList<KorvaVaultEntry> &entries, const QStringList &folders,
                               const VaultHealth &health)
{
    VaultFilterCounts counts;
    QHash<QString, int> byFolder;
    for (const KorvaVaultEntry &entry : entries) {
        ++counts.all;
        counts.favorites += entry.favorite ? 1 : 0;
        ++counts.types[static_cast<std::size_t>(entry.type)];
        if (!entry.folder.isEmpty())
            ++byFolder[entry.folder];
    }
    // The given list decides which folders appear: a listed folder without entries gets 0, and an
    // entry whose folder is not listed counts in the other totals only.
    for (const QString &folder : folders)
        counts.folders.append({folder, byFolder.value(folder)});
    // Taken from the health sets, not from the loop above, so health must be computed from these
    // same entries for the number to match the filtered list.
    counts.weak = static_cast<int>(health.weak.size());
    counts.reused = static_cast<int>(health.reused.size());
    return counts;
}

QString vaultHost(const QString &website)
{
    if (website.isEmpty())
        return QString();
    // Without a scheme QUrl would read "example.com/login" as a path and find no host.
    const QString address = website.contains(QLatin1String("://")) ? website : QStringLiteral("https://") + website;
    const QUrl url(address, QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    // Text that strict parsing rejects, such as "my site" with its space, is shown as typed.
    if (host.isEmpty())
        return website;
    QString shown = host;
    const qsizetype www = shown.indexOf(QLatin1String("www."));
    if (www >= 0)
        shown.remove(www, 4);
    return shown;
}

QString maskedCard(const QString &number)
{
    QString digits;
    // Spaces and dashes drop out here: "4000-1234-5678-9010" ends as "•••• 9010".
    for (const QChar c : number)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    if (digits.size() < 4)
        return QString();
    return QStringLiteral("•••• ") + digits.right(4);
}

QString formatVaultDate(isotime::Micros time, const QTimeZone &zone)
{
    const QDateTime local = isotime::toDateTime(time).toTimeZone(zone);
    return local.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString entrySecondLine(const KorvaVaultEntry &entry)
{
    switch (entry.type) {
    case KorvaVaultType::login:
        return entry.username.isEmpty() ? vaultHost(entry.website) : entry.username;
    case KorvaVaultType::card:
        return maskedCard(entry.field(KorvaVaultFieldKeys::cardNumber));
    case KorvaVaultType::identity:
        return entry.field(KorvaVaultFieldKeys::fullName);
    case KorvaVaultType::note: {
        // A note shows its first line, which is empty when the text starts with a line break.
        const qsizetype end = entry.notes.indexOf(QLatin1Char('\n'));
        return end < 0 ? entry.notes : entry.notes.left(end);
    }
    }
    return QString();
}

int avatarColorIndex(const QString &title)
{
    // Unsigned, so the remainder is a valid index: "Ab" gives 65 + 98 = 163, and 163 % 6 = 1. An
    // empty title gives 0.
    quint64 sum = 0;
    for (const QChar c : title)
        sum += c.unicode();
    return static_cast<int>(sum % kAvatarColorCount);
}

QString avatarLetter(const KorvaVaultEntry &entry)
{
    if (entry.type != KorvaVaultType::login || entry.title.isEmpty())
        return QString();
    // Cutting after one code unit could split a surrogate pair or lose a combining accent, so the
    // cut is made at the grapheme's end.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, entry.title);
    const qsizetype end = graphemes.toNextBoundary();
    return entry.title.left(end > 0 ? end : 1).toUpper();
}

int hiddenDotsCount(int length)
{
    // Clamped so that the dots do not tell very short or long lengths: 3 gives 8, 12 gives 12, 40
    // gives 16.
    return std::min(std::max(length, 8), 16);
}

QString hiddenDots(int length)
{
    return QString(hiddenDotsCount(length), QChar(0x2022));
}

QString groupedTotpCode(const QString &code)
{
    if (code.size() != 6)
        return code;
    return code.left(3) + QLatin1Char(' ') + code.mid(3);
}

} // namespace korva::vault
