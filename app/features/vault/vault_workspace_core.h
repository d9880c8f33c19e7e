#pragma once

// What the vault screens compute from the entries: filters and their counts, the list's second
// lines, the avatar colour, the masked forms of hidden values. QtCore only, so it is tested and
// benchmarked without a window.

#include "app/features/vault/encrypted_vault.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <array>

namespace korva::vault {

enum class VaultFilterKind { all, favorites, type, folder, weak, reused };

// One filter of the list; equal when kind, type and folder name are equal.
struct VaultFilter {
    VaultFilterKind kind = VaultFilterKind::all;
    KorvaVaultType type = KorvaVaultType::login;
    QString folder;

    static VaultFilter ofType(KorvaVaultType type) { return {VaultFilterKind::type, type, {}}; }
    static VaultFilter ofFolder(QString folder) { return {VaultFilterKind::folder, KorvaVaultType::login, folder}; }
    static VaultFilter of(VaultFilterKind kind) { return {kind, KorvaVaultType::login, {}}; }

    bool operator==(const VaultFilter &) const = default;
};

size_t qHash(const VaultFilter &filter, size_t seed = 0);

bool passesFilter(const KorvaVaultEntry &entry, const VaultFilter &filter, const VaultHealth &health);

// The lower-cased texts the search looks in, joined by a separator no query can hold; built once
// per entry so a keystroke does not lower-case the whole vault again.
QString searchHaystack(const KorvaVaultEntry &entry);
// The trimmed, lower-cased query as the list compares it.
QString normalizedQuery(const QString &query);
bool haystackMatches(const QString &haystack, const QString &normalizedQuery);

struct VaultFilterCounts {
    int all = 0;
    int favorites = 0;
    std::array<int, 4> types{};             // in KorvaVaultTypes::all order
    QList<std::pair<QString, int>> folders; // in the order of the folder list given
    int weak = 0;
    int reused = 0;

    int count(const VaultFilter &filter) const;
};

VaultFilterCounts countFilters(const QList<KorvaVaultEntry> &entries, const QStringList &folders,
                               const VaultHealth &health);

// "accounts.google.com" for "https://www.accounts.google.com/login"; the text itself when no host
// can be read from it.
QString vaultHost(const QString &website);
// "•••• 4242" for a number with at least four digits in it, else "".
QString maskedCard(const QString &number);
// dd.MM.yyyy HH:mm in the given zone (the local one on screen).
QString formatVaultDate(isotime::Micros time, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The muted line under a row's title, "" when there is none.
QString entrySecondLine(const KorvaVaultEntry &entry);

inline constexpr int kAvatarColorCount = 6;
// Index into the six avatar colours (0 is the accent colour): the sum of the title's UTF-16 units.
int avatarColorIndex(const QString &title);
// The first grapheme of the title in upper case, for logins with a title; "" means "show the icon".
QString avatarLetter(const KorvaVaultEntry &entry);

// How many dots stand for a hidden value of `length` code units.
int hiddenDotsCount(int length);
QString hiddenDots(int length);

// A six-digit code as "123 456"; other lengths unchanged.
QString groupedTotpCode(const QString &code);

} // namespace korva::vault
