/*
 * Turns a query into the result rows of a search across notes, vault records and mail. The query
 * and the stored texts go through the same Turkish-aware fold, so matching is a plain substring
 * test. Folded texts are kept in the hub's cache under the id and update time of their note or
 * record, and are refolded when that time differs. warmSearchTexts fills the cache in limited
 * steps, while searchLines fills whatever is still absent as it goes. The cache holds decrypted
 * text, so replacing or dropping an entry goes through wipe before its memory is released.
 */
#include "app/features/hub/global_search.h"

#include "app/core/text_fold.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"

#include <QRegularExpression>

#include <openssl/crypto.h>

namespace korva::hub {

namespace {

// Only a buffer this cache alone holds is wiped: detaching first would wipe a fresh copy and leave
// the shared original.
void wipe(QString &text)
{
    // OPENSSL_cleanse is used because a plain memset just before a free may be optimised away. The
    // length is in bytes, two for each QChar.
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

QString headingOf(KorvaArea area)
{
    switch (area) {
    case KorvaArea::Mail:
        return QStringLiteral("POSTA");
    case KorvaArea::Notes:
        return QStringLiteral("NOTLAR");
    case KorvaArea::Vault:
        return QStringLiteral("KASA");
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new area lacks a heading.
    return {};
}

SearchHit shortcut(KorvaArea area, const QString &glyph, const QString &title, const QString &subtitle)
{
    SearchHit hit;
    hit.area = area;
    hit.glyph = glyph;
    hit.title = title;
    hit.subtitle = subtitle;
    hit.key = QStringLiteral("go:") + title;
    hit.request = KorvaOpenRequest(area);
    return hit;
}

} // namespace

QString searchFold(const QString &text)
{
    return foldText(text);
}

// Expects `folded` to have been through searchFold already. Without a match, as when only the
// title matched, it gives the first 90 characters.
QString searchSnippet(const QString &text, const QString &folded)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QString s = QString(text).replace(space, QStringLiteral(" ")).trimmed();
    const qsizetype at = folded.isEmpty() ? -1 : searchFold(s).indexOf(folded);
    if (at < 0)
        return s.size() <= 90 ? s : s.left(90) + QStringLiteral("…");
    // Keeps 30 characters before the match and 60 after it, clamped to the text. In 200
    // characters, a four-letter match at 50 gives 20 to 114 with an ellipsis on both sides; at 10
    // it gives 0 to 74 with one only at the end.
    const qsizetype start = qBound<qsizetype>(0, at - 30, s.size());
    const qsizetype end = qBound<qsizetype>(0, at + folded.size() + 60, s.size());
    return (start > 0 ? QStringLiteral("…") : QString()) + s.mid(start, end - start) +
           (end < s.size() ? QStringLiteral("…") : QString());
}

// The returned reference points into the cache, so use it before another page is added or the
// pages are wiped. Times are compared for equality, so a note whose time moved backwards is
// refolded too.
const SearchTextCache::Page &SearchTextCache::page(const notes::KorvaNote &note)
{
    auto it = _pages.find(note.id());
    if (it != _pages.end() && it->updatedAt == note.updatedAt())
        return *it;
    Page fresh;
    fresh.updatedAt = note.updatedAt();
    fresh.text = notes::textFromBlocks(note.blocks());
    // The line break keeps a one-line query from matching across the end of the title and the
    // start of the text.
    fresh.haystack = searchFold(note.title() + QLatin1Char('\n') + fresh.text);
    if (it != _pages.end()) {
        // The old texts are overwritten first, since the assignment below would let go of their
        // buffers with the content still in them.
        wipe(it->text);
        wipe(it->haystack);
        *it = std::move(fresh);
        return *it;
    }
    return *_pages.insert(note.id(), std::move(fresh));
}

const QString &SearchTextCache::entry(const vault::KorvaVaultEntry &entry)
{
    auto it = _entries.find(entry.id);
    if (it != _entries.end() && it->first == entry.updatedAt)
        return it->second;
    // These four fields are the searchable ones; the spaces keep neighbouring fields from running
    // together.
    QString folded = searchFold(entry.title + QLatin1Char(' ') + entry.username + QLatin1Char(' ') + entry.website +
                                QLatin1Char(' ') + entry.folder);
    if (it != _entries.end()) {
        wipe(it->second);
        *it = {entry.updatedAt, std::move(folded)};
        return it->second;
    }
    return _entries.insert(entry.id, {entry.updatedAt, std::move(folded)})->second;
}

bool SearchTextCache::holds(const notes::KorvaNote &note) const
{
    const auto it = _pages.constFind(note.id());
    return it != _pages.cend() && it->updatedAt == note.updatedAt();
}

bool SearchTextCache::holds(const vault::KorvaVaultEntry &entry) const
{
    const auto it = _entries.constFind(entry.id);
    return it != _entries.cend() && it->first == entry.updatedAt;
}

// Returns false when the budget ran out with texts still to fold, so calling again continues:
// texts already held cost nothing. True means that every unlocked store is covered; a locked one
// is skipped.
bool warmSearchTexts(KorvaHub &hub, int budget)
{
    auto &cache = hub.searchTexts();
    if (auto notesVault = storeOf<notes::EncryptedNotesVault>(hub.notesVault()); notesVault && notesVault->isUnlocked())
        for (const auto &note : notesVault->notes())
            if (!cache.holds(note)) {
                if (budget-- <= 0)
                    return false;
                cache.page(note);
            }
    // A record folds about ten times faster than a page.
    budget *= 10;
    // With a budget of 5 and 2 stale pages, 3 remain, which allows 30 records here.
    if (auto passwords = storeOf<vault::EncryptedKorvaVault>(hub.passwordVault()); passwords && passwords->isUnlocked())
        for (const auto &entry : passwords->entries())
            if (!cache.holds(entry)) {
                if (budget-- <= 0)
                    return false;
                cache.entry(entry);
            }
    return true;
}

void SearchTextCache::wipePages()
{
    for (auto &page : _pages) {
        wipe(page.text);
        wipe(page.haystack);
    }
    _pages.clear();
}

void SearchTextCache::wipeEntries()
{
    for (auto &entry : _entries)
        wipe(entry.second);
    _entries.clear();
}

// `mailHits` are appended as given, neither matched against the query nor limited here. Notes and
// records come only from unlocked stores.
QList<SearchHit> searchLines(KorvaHub &hub, const QString &query, const QList<CachedMail> &mailHits)
{
    const QString f = searchFold(query.trimmed());
    if (f.isEmpty()) {
        return {shortcut(KorvaArea::Mail, QStringLiteral("mail"), QStringLiteral("Postaya git"),
                         QStringLiteral("KorvaPost")),
                shortcut(KorvaArea::Notes, QStringLiteral("note"), QStringLiteral("Notlara git"),
                         QStringLiteral("KorvaNot")),
                shortcut(KorvaArea::Vault, QStringLiteral("lock"), QStringLiteral("Kasaya git"),
                         QStringLiteral("KorvaKasa"))};
    }
    QList<SearchHit> lines;
    auto &cache = hub.searchTexts();
    if (auto notesVault = storeOf<notes::EncryptedNotesVault>(hub.notesVault());
        notesVault && notesVault->isUnlocked()) {
        for (const auto &note : notesVault->notes()) {
            const auto &texts = cache.page(note);
            if (!texts.haystack.contains(f))
                continue;
            SearchHit hit;
            hit.area = KorvaArea::Notes;
            if (note.icon().isEmpty())
                hit.glyph = QStringLiteral("document");
            else
                hit.emoji = note.icon();
            const QString title = note.title().trimmed();
            hit.title = title.isEmpty() ? QStringLiteral("Adsız sayfa") : title;
            hit.subtitle = searchSnippet(texts.text, f);
            hit.key = QStringLiteral("n:") + note.id();
            hit.request = KorvaOpenRequest(KorvaArea::Notes, note.id());
            lines.append(std::move(hit));
            // Notes are added first, so the size of the list is still the number of note hits.
            if (lines.size() == 6)
                break;
        }
    }
    if (auto passwords = storeOf<vault::EncryptedKorvaVault>(hub.passwordVault());
        passwords && passwords->isUnlocked()) {
        // Records need their own count because `lines` may already hold up to six notes.
        int taken = 0;
        for (const auto &entry : passwords->entries()) {
            if (!cache.entry(entry).contains(f))
                continue;
            SearchHit hit;
            hit.area = KorvaArea::Vault;
            hit.glyph = QStringLiteral("key");
            hit.muted = true;
            hit.title = entry.title.isEmpty() ? QStringLiteral("(Adsız kayıt)") : entry.title;
            QStringList parts;
            for (const QString &part : {entry.username, entry.website})
                if (!part.isEmpty())
                    parts.append(part);
            // A record found by its folder alone still shows only its username and website here.
            hit.subtitle = parts.join(QStringLiteral(" · "));
            hit.key = QStringLiteral("v:") + entry.id;
            hit.request = KorvaOpenRequest(KorvaArea::Vault, entry.id);
            lines.append(std::move(hit));
            if (++taken == 6)
                break;
        }
    }
    for (const auto &mail : mailHits) {
        SearchHit hit;
        hit.area = KorvaArea::Mail;
        hit.glyph = mail.seen ? QStringLiteral("mailOpen") : QStringLiteral("mailFilled");
        hit.muted = true;
        hit.title = mail.subject.isEmpty() ? QStringLiteral("(Konu yok)") : mail.subject;
        hit.subtitle =
            (mail.fromName.isEmpty() ? mail.fromEmail : mail.fromName) + QStringLiteral(" · ") + mail.account;
        hit.key = QStringLiteral("m:") + mail.key();
        hit.request = KorvaOpenRequest(KorvaArea::Mail, std::nullopt, mail);
        lines.append(std::move(hit));
    }
    // Rows of one area stand together, so a change of area marks the start of a group. Two notes,
    // one record and three mails get headings on rows 0, 2 and 3.
    for (qsizetype row = 0; row < lines.size(); ++row)
        if (row == 0 || lines[row - 1].area != lines[row].area)
            lines[row].heading = headingOf(lines[row].area);
    return lines;
}

} // namespace korva::hub
