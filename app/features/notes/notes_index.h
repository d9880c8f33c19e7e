#pragma once

// One snapshot of the notebook's pages with the lookups the page tree and the editor need: by id,
// children by parent (orphans at the root), ancestors, subtree sizes and a folded search text.
// Built once per refresh in linear time, so a tree of a thousand pages never asks the vault for its
// page list per row.

#include "app/features/notes/note_model.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korva::notes {

// Lower case with the Turkish letters folded to their plain Latin forms (ı ş ğ ü ö ç İ), so
// "başlık", "BAŞLIK" and "baslik" compare equal.
QString foldText(const QString &text);

// The trimmed title, or "Adsız sayfa" when it is blank.
QString pageTitle(const KorvaNote &note);

class NotesIndex {
public:
    NotesIndex() = default;
    explicit NotesIndex(QList<KorvaNote> notes);

    // In the vault's order (newest first).
    const QList<KorvaNote> &notes() const { return _notes; }
    bool isEmpty() const { return _notes.isEmpty(); }

    const KorvaNote *note(const QString &id) const;
    bool exists(const QString &id) const { return _byId.contains(id); }

    // The pages below `parentId` by creation time, oldest first. The root (nullopt) also holds every
    // page whose parent no longer exists.
    QList<const KorvaNote *> children(const std::optional<QString> &parentId) const;
    bool hasChildren(const QString &id) const { return _children.contains(id); }

    // The ancestors from the top down to the page's parent; stops at a missing page or a cycle.
    QList<KorvaNote> breadcrumb(const KorvaNote &note) const;
    // The page itself and every page below it.
    int subtreeSize(const QString &id) const;

    // The favourites in the vault's order.
    QList<const KorvaNote *> favorites() const;

private:
    QList<KorvaNote> _notes;
    QHash<QString, int> _byId;
    QHash<QString, QList<int>> _children;
    QList<int> _roots;
};

// Keeps the folded "title \n body" of each page between searches, so typing in the search field
// folds only pages that changed since the last search.
class NotesSearchCache {
public:
    // The pages whose folded title and text contain the folded, trimmed query, in the index's order.
    QList<const KorvaNote *> search(const NotesIndex &index, const QString &query);

private:
    struct Folded {
        qint64 updatedAt = 0;
        QString text;
    };
    QHash<QString, Folded> _folded;
};

} // namespace korva::notes
