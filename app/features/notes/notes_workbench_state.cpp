/*
 * Turns the notes of an unlocked vault into one flat list of rows and keeps the selection, the
 * expanded pages and the layout state beside it. Changes to the vault, search, selection or
 * expansion end in rebuild, which makes a fresh index, lays out search hits or favourites and
 * tree, and hands the rows to the model. Creating, favouring and deleting are coroutines whose
 * success step updates this state first and then rebuilds. Requests from the hub go through
 * _takeRequest, which needs an unlocked vault.
 */
#include "app/features/notes/notes_workbench_state.h"

#include <QSet>

namespace korva::notes {

QHash<int, QByteArray> NotesPageRowsModel::roleNames() const
{
    return {{KindRole, "kind"},   {PageIdRole, "pageId"},     {TitleRole, "title"},       {IconRole, "icon"},
            {DepthRole, "depth"}, {ExpanderRole, "expander"}, {ExpandedRole, "expanded"}, {FavoriteRole, "favorite"},
            {BlankRole, "blank"}, {SelectedRole, "selected"}};
}

QVariant NotesPageRowsModel::roleData(const PageRow &row, int role) const
{
    switch (role) {
    case KindRole:
        return int(row.kind);
    case PageIdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case IconRole:
        return row.icon;
    case DepthRole:
        return row.depth;
    case ExpanderRole:
        return row.expander;
    case ExpandedRole:
        return row.expanded;
    case FavoriteRole:
        return row.favorite;
    case BlankRole:
        return row.blank;
    case SelectedRole:
        return row.selected;
    default:
        return {};
    }
}

NotesWorkbenchState::NotesWorkbenchState(QObject *parent) : KorvaScreenState(parent)
{
}

void NotesWorkbenchState::setVaultRef(NotesVaultRef *ref)
{
    if (_vaultRef == ref)
        return;
    _vaultRef = ref;
    // The state takes its own share of the vault, so the vault stays alive even if the ref object
    // is deleted first.
    _vault = ref ? ref->vault() : nullptr;
    emit vaultChanged();
    rebuild();
}

void NotesWorkbenchState::setCanLock(bool on)
{
    if (_canLock == on)
        return;
    _canLock = on;
    emit canLockChanged();
}

void NotesWorkbenchState::setSearch(const QString &text)
{
    if (_search == text)
        return;
    _search = text;
    emit searchChanged();
    rebuild();
}

void NotesWorkbenchState::select(const QString &id)
{
    if (_selected == id)
        return;
    // The id is not checked: an empty or unknown one is kept and selectedExists turns false. The
    // rebuild is needed because each row carries its own selected flag.
    _selected = id;
    emit selectionChanged();
    rebuild();
}

QString NotesWorkbenchState::selectedTitle() const
{
    const KorvaNote *note = _index.note(_selected);
    return note ? pageTitle(*note) : QString();
}

void NotesWorkbenchState::setLayoutWidth(qreal width)
{
    if (qFuzzyCompare(_layoutWidth, width))
        return;
    // wide() reads _layoutWidth, so the old answer must be taken before the assignment. Going from
    // 800 to 900 crosses the limit and closes the page screen; going from 900 to 1000 does not.
    const bool wasWide = wide();
    _layoutWidth = width;
    emit layoutWidthChanged();
    // A page screen opened in the narrow layout is not needed once the editor sits beside the list.
    if (!wasWide && wide() && _mobileOpen) {
        _mobileOpen = false;
        emit mobileOpenChanged();
    }
}

QString NotesWorkbenchState::emptyEditorText() const
{
    return hasPages() ? QStringLiteral("Soldan bir sayfa seç") : QStringLiteral("İlk sayfanı oluştur");
}

void NotesWorkbenchState::hubAttached()
{
    // Without this, attaching a hub again would leave the earlier connection in place and run the
    // handler for both.
    disconnect(_hubChanged);
    if (auto *h = hub())
        _hubChanged = connect(h, &hub::KorvaHub::changed, this, [this] { _takeRequest(!wide()); });
}

void NotesWorkbenchState::start(qreal width)
{
    // Only fills in a width when the layout has not reported one yet. The request below is judged
    // by the width passed in, not by wide().
    if (_layoutWidth <= 0 && width > 0)
        setLayoutWidth(width);
    rebuild();
    _takeRequest(width < kWideWidth);
}

void NotesWorkbenchState::_takeRequest(bool openNarrow)
{
    auto *h = hub();
    // Checked before take, so a request that comes while the notebook is locked is left with the
    // hub for a later call.
    if (!h || !_vault || !_vault->isUnlocked())
        return;
    const auto request = h->take(hub::KorvaArea::Notes);
    if (!request || !request->id())
        return;
    const QString id = *request->id();
    // The index may be older than the request. Reading the notes again lets a page added since the
    // last rebuild be found.
    rebuild();
    if (!_index.exists(id))
        return;
    // Guards the climb against a parent loop. If A has parent B and B has parent A, starting at A
    // expands B and then stops, since A is already in the set. A parent id with no note behind it
    // also ends the climb and is not expanded.
    QSet<QString> seen{id};
    const KorvaNote *note = _index.note(id);
    while (note && note->parentId() && !seen.contains(*note->parentId())) {
        const QString parent = *note->parentId();
        seen.insert(parent);
        note = _index.note(parent);
        if (note)
            _expanded.insert(parent);
    }
    if (openNarrow)
        openMobile(id); // the view shows it after the frame
    else
        select(id);
    // select rebuilds only when the id changes. If the page was selected already, this call is
    // what shows its newly expanded ancestors.
    rebuild();
}

PageRow NotesWorkbenchState::_pageRow(const KorvaNote &note, const QString &prefix, int depth, bool inTree) const
{
    PageRow row;
    row.kind = PageRow::Page;
    // A favourite page appears twice in the list, and the model tells rows apart by key. Page p1
    // becomes f:p1 among the favourites and t:p1 in the tree.
    row.key = prefix + note.id();
    row.id = note.id();
    row.title = pageTitle(note);
    row.icon = note.icon();
    row.depth = depth;
    // At the deepest level the children are never shown, so no expander promises them.
    row.expander = inTree && depth < kMaxDepth && _index.hasChildren(note.id());
    row.expanded = _expanded.contains(note.id());
    row.favorite = note.favorite();
    row.blank = note.title().trimmed().isEmpty();
    row.selected = note.id() == _selected;
    return row;
}

void NotesWorkbenchState::_appendTree(QList<PageRow> &rows, const std::optional<QString> &parent, int depth) const
{
    for (const KorvaNote *note : _index.children(parent)) {
        rows.append(_pageRow(*note, QStringLiteral("t:"), depth, true));
        // Bounds the recursion. A page at depth 11 can still show its children at depth 12, and
        // those are the last level, even if their ids are in _expanded.
        if (depth < kMaxDepth && _expanded.contains(note->id()))
            _appendTree(rows, note->id(), depth + 1);
    }
}

void NotesWorkbenchState::rebuild()
{
    // These three answers come from _index, so they are taken before it is replaced. Comparing
    // them at the end raises selectionChanged when, for example, the selected page was renamed or
    // has gone, although its id stayed the same.
    const bool hadPages = hasPages();
    const QString previousTitle = selectedTitle();
    const bool previousExists = selectedExists();
    // A locked or absent vault gives an empty index, which clears the titles from the list.
    // _selected and _expanded are left alone and apply again after the next unlock.
    _index = _vault && _vault->isUnlocked() ? NotesIndex(_vault->notes()) : NotesIndex();

    QList<PageRow> rows;
    auto heading = [&rows](const QString &key, const QString &text) {
        PageRow row;
        row.kind = PageRow::Heading;
        row.key = key;
        row.title = text;
        rows.append(row);
    };
    auto empty = [&rows](const QString &text) {
        PageRow row;
        row.kind = PageRow::Empty;
        row.key = QStringLiteral("empty");
        row.title = text;
        rows.append(row);
    };
    if (!_search.trimmed().isEmpty()) {
        // Hits are laid out flat at depth 0 without expanders, since their parents may not be in
        // the list.
        const auto hits = _searchCache.search(_index, _search);
        for (const KorvaNote *note : hits)
            rows.append(_pageRow(*note, QStringLiteral("s:"), 0, false));
        if (hits.isEmpty())
            empty(QStringLiteral("Eşleşen sayfa yok"));
    } else {
        const auto favorites = _index.favorites();
        if (!favorites.isEmpty()) {
            heading(QStringLiteral("h:fav"), QStringLiteral("FAVORİLER"));
            for (const KorvaNote *note : favorites)
                rows.append(_pageRow(*note, QStringLiteral("f:"), 0, false));
            // Needed only to set the tree apart from the favourites above it; without favourites
            // the tree has no heading.
            heading(QStringLiteral("h:pages"), QStringLiteral("SAYFALAR"));
        }
        _appendTree(rows, std::nullopt, 0);
        if (_index.isEmpty())
            empty(QStringLiteral("Henüz sayfa yok. Fikirlerini, listelerini ve projelerini sayfalarda topla; hepsi "
                                 "cihazında şifreli kalır."));
    }
    _rows.setRecords(std::move(rows));
    if (hadPages != hasPages() || previousTitle != selectedTitle() || previousExists != selectedExists())
        emit selectionChanged();
    emit rebuilt();
}

void NotesWorkbenchState::toggleExpanded(const QString &id)
{
    // remove returns false when the id was not in the set, which is the case where it has to be
    // added.
    if (!_expanded.remove(id))
        _expanded.insert(id);
    rebuild();
}

void NotesWorkbenchState::create(const QString &parentId)
{
    createPage(parentId.isEmpty() ? std::nullopt : std::optional<QString>(parentId));
}

QCoro::Task<bool> NotesWorkbenchState::createPage(std::optional<QString> parentId)
{
    // The local copy keeps this vault alive while the coroutine is suspended, even if setVaultRef
    // swaps _vault in the meantime.
    auto vault = _vault;
    if (!vault)
        co_return false;
    auto creating = vault->createPage(parentId);
    auto step = run(
        std::move(creating),
        [this, parentId](KorvaNote page) {
            // Expanded before the page is selected, so that the rebuild inside select already
            // shows the new row under its parent.
            if (parentId)
                _expanded.insert(*parentId);
            if (wide()) {
                select(page.id());
            } else {
                openMobile(page.id());
            }
            rebuild();
        },
        QStringLiteral("Sayfa oluşturulamadı."));
    const bool ok = co_await step;
    co_return ok;
}

void NotesWorkbenchState::toggleFavorite(const QString &id)
{
    favoritePage(id);
}

QCoro::Task<bool> NotesWorkbenchState::favoritePage(QString id)
{
    auto vault = _vault;
    const KorvaNote *note = _index.note(id);
    if (!vault || !note)
        co_return false;
    // note points into _index, which a rebuild replaces. The changed copy is made before the first
    // suspension, and the pointer is not used after it.
    auto saving = vault->savePage(note->copyWith({.favorite = !note->favorite()}));
    auto step = run(
        std::move(saving), [this](const KorvaNote &) { rebuild(); }, QStringLiteral("Favori değiştirilemedi."));
    const bool ok = co_await step;
    co_return ok;
}

void NotesWorkbenchState::askDelete(const QString &id)
{
    const KorvaNote *note = _index.note(id);
    if (!_vault || !note)
        return;
    // The subtree counts the page itself: a page with three pages below it gives n = 4, and the
    // text speaks of 3.
    const qsizetype n = _vault->subtree(id).size();
    const QString title = pageTitle(*note);
    _deleteText = n == 1
                      ? QStringLiteral("“%1” kalıcı olarak silinecek.").arg(title)
                      : QStringLiteral("“%1” ve içindeki %2 alt sayfa kalıcı olarak silinecek.").arg(title).arg(n - 1);
    // Emitted after the text is set, because this signal is also the change notice of deleteText.
    emit deleteAsked(id);
}

void NotesWorkbenchState::confirmDelete(const QString &id)
{
    deletePage(id);
}

QCoro::Task<bool> NotesWorkbenchState::deletePage(QString id)
{
    auto vault = _vault;
    if (!vault)
        co_return false;
    // The subtree and the parent are read before the delete starts, since afterwards the pages
    // they come from are gone.
    const QStringList removedList = vault->subtree(id);
    const QSet<QString> removed(removedList.begin(), removedList.end());
    const KorvaNote *note = _index.note(id);
    const std::optional<QString> parent = note ? note->parentId() : std::nullopt;
    auto deleting = vault->deletePage(id);
    auto step = run(
        std::move(deleting),
        [this, removed, parent] {
            // Tests the selection as it is when the delete finishes. With C under B under A,
            // deleting B while C is selected moves the selection to A; deleting a top-level page
            // clears it.
            if (removed.contains(_selected)) {
                // The narrow layout's page screen showed a page that is gone.
                if (_mobileOpen) {
                    _mobileOpen = false;
                    emit mobileOpenChanged();
                }
                select(parent.value_or(QString()));
            }
            rebuild();
        },
        QStringLiteral("Sayfa silinemedi."));
    const bool ok = co_await step;
    co_return ok;
}

void NotesWorkbenchState::openMobile(const QString &id)
{
    // Selected first, so that whoever reacts to mobileOpenChanged already finds the right page.
    select(id);
    if (!_mobileOpen) {
        _mobileOpen = true;
        emit mobileOpenChanged();
    }
}

void NotesWorkbenchState::closeMobile()
{
    if (_mobileOpen) {
        _mobileOpen = false;
        emit mobileOpenChanged();
    }
    // Runs even if the page screen was already closed, so the list picks up what was saved in the
    // notes meanwhile.
    rebuild();
}

} // namespace korva::notes
