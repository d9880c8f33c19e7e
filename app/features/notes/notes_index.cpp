/*
 * Keeps one list of pages and answers tree questions with row numbers into it: a map from id to
 * row, child rows by parent id, and the root rows. The constructor fills these once, and the
 * lookups only read them. The page pointers handed out point into the index's own list, so they
 * must not outlive it. The search cache is separate: it is given an index on each call and carries
 * folded texts from one call to the next by page id.
 */
#include "app/features/notes/notes_index.h"

#include <QSet>

#include <algorithm>

namespace korva::notes {

QString foldText(const QString &text)
{
    // İ first: lower-casing it gives "i" plus a combining dot, which would then never match "i".
    QString folded = text;
    folded.replace(QChar(0x0130), QLatin1Char('i'));
    folded = folded.toLower();
    for (QChar &c : folded) {
        switch (c.unicode()) {
        case 0x0131:
            c = QLatin1Char('i');
            break; // ı
        case 0x015F:
            c = QLatin1Char('s');
            break; // ş
        case 0x011F:
            c = QLatin1Char('g');
            break; // ğ
        case 0x00FC:
            c = QLatin1Char('u');
            break; // ü
        case 0x00F6:
            c = QLatin1Char('o');
            break; // ö
        case 0x00E7:
            c = QLatin1Char('c');
            break; // ç
        default:
            break;
        }
    }
    return folded;
}

QString pageTitle(const KorvaNote &note)
{
    const QString title = note.title().trimmed();
    return title.isEmpty() ? QStringLiteral("Adsız sayfa") : title;
}

NotesIndex::NotesIndex(QList<KorvaNote> notes) : _notes(std::move(notes))
{
    _byId.reserve(_notes.size());
    // All ids must be known before parents are looked at, because a child may stand before its
    // parent in the list. When an id repeats, the last row wins.
    for (int i = 0; i < _notes.size(); ++i)
        _byId.insert(_notes[i].id(), i);
    // Example: rows A (no parent), B (parent A) and C (parent X, not in the list) give roots [0,
    // 2] and children of A [1].
    for (int i = 0; i < _notes.size(); ++i) {
        const auto &parent = _notes[i].parentId();
        if (parent && _byId.contains(*parent))
            _children[*parent].append(i);
        else
            _roots.append(i);
    }
    // Stable sorting keeps pages with equal creation times in list order.
    auto byCreation = [this](int a, int b) { return _notes[a].createdAt() < _notes[b].createdAt(); };
    std::stable_sort(_roots.begin(), _roots.end(), byCreation);
    for (auto &list : _children)
        std::stable_sort(list.begin(), list.end(), byCreation);
}

const KorvaNote *NotesIndex::note(const QString &id) const
{
    const auto it = _byId.constFind(id);
    return it == _byId.constEnd() ? nullptr : &_notes[*it];
}

QList<const KorvaNote *> NotesIndex::children(const std::optional<QString> &parentId) const
{
    const QList<int> *rows = &_roots;
    if (parentId) {
        const auto it = _children.constFind(*parentId);
        if (it == _children.constEnd())
            return {};
        rows = &*it;
    }
    QList<const KorvaNote *> out;
    out.reserve(rows->size());
    for (int row : *rows)
        out.append(&_notes[row]);
    return out;
}

QList<KorvaNote> NotesIndex::breadcrumb(const KorvaNote &note) const
{
    QList<KorvaNote> trail;
    // Starting with the page's own id ends the walk when a cycle leads back to it.
    QSet<QString> seen{note.id()};
    std::optional<QString> next = note.parentId();
    while (next && !seen.contains(*next)) {
        const KorvaNote *parent = this->note(*next);
        if (!parent)
            break;
        seen.insert(parent->id());
        // Walking goes upwards, so each parent is put in front: C under B under A gives [A, B].
        trail.prepend(*parent);
        next = parent->parentId();
    }
    return trail;
}

int NotesIndex::subtreeSize(const QString &id) const
{
    // The same set the vault deletes: the id and every page whose parent is in the set.
    QSet<QString> seen{id};
    QList<QString> queue{id};
    // Goes by position because the queue grows inside the loop, which could invalidate iterators.
    // An unknown id still counts as 1, since the queue starts with it.
    for (qsizetype i = 0; i < queue.size(); ++i) {
        const auto it = _children.constFind(queue[i]);
        if (it == _children.constEnd())
            continue;
        for (int row : *it) {
            const QString &child = _notes[row].id();
            if (!seen.contains(child)) {
                seen.insert(child);
                queue.append(child);
            }
        }
    }
    return int(queue.size());
}

QList<const KorvaNote *> NotesIndex::favorites() const
{
    QList<const KorvaNote *> out;
    for (const KorvaNote &note : _notes)
        if (note.favorite())
            out.append(&note);
    return out;
}

QList<const KorvaNote *> NotesSearchCache::search(const NotesIndex &index, const QString &query)
{
    const QString needle = foldText(query.trimmed());
    QList<const KorvaNote *> hits;
    // Rebuilt on each search, so entries of pages gone from the index drop out.
    QHash<QString, Folded> kept;
    kept.reserve(index.notes().size());
    for (const KorvaNote &note : index.notes()) {
        auto it = _folded.find(note.id());
        Folded folded;
        // An unchanged updatedAt is the sole sign that the folded text still holds. The newline
        // between title and body stops a query from matching across the two.
        if (it != _folded.end() && it->updatedAt == note.updatedAt())
            folded = std::move(*it);
        else
            folded = {note.updatedAt(), foldText(note.title() + QLatin1Char('\n') + textFromBlocks(note.blocks()))};
        // An empty needle is contained in every text, so a blank query returns all pages.
        if (folded.text.contains(needle))
            hits.append(&note);
        kept.insert(note.id(), std::move(folded));
    }
    _folded = std::move(kept);
    return hits;
}

} // namespace korva::notes
