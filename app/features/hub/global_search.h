#pragma once

#include "app/core/clock.h"
#include "app/features/hub/korva_hub.h"

#include <QHash>

#include <optional>

namespace korva::notes {
class KorvaNote;
}
namespace korva::vault {
struct KorvaVaultEntry;
}

namespace korva::hub {

// The one text folding of every search box (notes, vault records and mail alike).
QString searchFold(const QString &text);
// A line of `text` around the first match of the folded query `folded`, with "…" where it was cut.
QString searchSnippet(const QString &text, const QString &folded);

// Folded search texts of pages and records, kept while their vault stays open so a keystroke does
// not fold the whole notebook again. An entry is made anew when its page or record was saved
// (its change time moved). The texts are the vaults' plaintext: wipe() runs on every lock.
class SearchTextCache {
public:
    struct Page {
        qint64 updatedAt = 0;
        QString text;     // textFromBlocks of the page
        QString haystack; // folded title, a line break and the text
    };
    const Page &page(const notes::KorvaNote &note);
    const QString &entry(const vault::KorvaVaultEntry &entry);
    bool holds(const notes::KorvaNote &note) const;
    bool holds(const vault::KorvaVaultEntry &entry) const;
    void wipePages();
    void wipeEntries();
    bool holdsPages() const { return !_pages.isEmpty(); }
    bool holdsEntries() const { return !_entries.isEmpty(); }

private:
    QHash<QString, Page> _pages;
    QHash<QString, std::pair<qint64, QString>> _entries;
};

// Folds up to `budget` pages and records the cache lacks, so the first keystroke does not pay for
// the whole notebook; true once every page and record of the open vaults is held.
bool warmSearchTexts(KorvaHub &hub, int budget);

// One line of the search list.
struct SearchHit {
    KorvaArea area = KorvaArea::Mail;
    QString glyph; // an icon name of KorvaIcons, or empty when `emoji` is shown
    QString emoji; // a page's own icon text
    bool muted = false;
    QString title;
    QString subtitle;
    QString heading; // the group heading shown above this line, if any
    QString key;
    std::optional<KorvaOpenRequest> request;
    bool operator==(const SearchHit &other) const
    {
        return key == other.key && glyph == other.glyph && emoji == other.emoji && muted == other.muted &&
               title == other.title && subtitle == other.subtitle && heading == other.heading;
    }
};

// The lines for a query: the three shortcuts for an empty one; otherwise the matching pages and
// records of the open vaults (at most 6 each) and the given mail results, with group headings.
QList<SearchHit> searchLines(KorvaHub &hub, const QString &query, const QList<CachedMail> &mailHits);

} // namespace korva::hub
