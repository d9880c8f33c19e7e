/*
 * Turns the typed query into the panel's lines in two steps. Each edit rebuilds the lines at once
 * from the hub and the mail hits already held, while a debounced _searchMail fetches new mail and
 * rebuilds again when it answers. A change in the hub rebuilds them as well. close() sets _closed,
 * which the timers' callbacks and the mail answer check before they touch the panel's lines.
 */
#include "app/main/korva_search_panel.h"

namespace korva::shell {

using hub::KorvaArea;
using hub::SearchHit;

QHash<int, QByteArray> KorvaSearchHitModel::roleNames() const
{
    return {{AreaRole, "area"},   {GlyphRole, "glyph"},       {EmojiRole, "emoji"},    {MutedRole, "muted"},
            {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {HeadingRole, "heading"}};
}

QVariant KorvaSearchHitModel::roleData(const SearchHit &hit, int role) const
{
    switch (role) {
    case AreaRole:
        return int(hit.area);
    case GlyphRole:
        return hit.glyph;
    case EmojiRole:
        return hit.emoji;
    case MutedRole:
        return hit.muted;
    case TitleRole:
        return hit.title;
    case SubtitleRole:
        return hit.subtitle;
    case HeadingRole:
        return hit.heading;
    }
    return {};
}

KorvaSearchPanelState::KorvaSearchPanelState(QObject *parent) : KorvaScreenState(parent)
{
    _rebuild();
}

KorvaSearchPanelState::~KorvaSearchPanelState()
{
    close();
}

void KorvaSearchPanelState::hubAttached()
{
    // Drops the connection to an earlier hub, so only the current one triggers rebuilds.
    disconnect(_hubChanged);
    if (hub())
        _hubChanged = connect(hub(), &hub::KorvaHub::changed, this, &KorvaSearchPanelState::_rebuild);
    _debounce.emplace(clock(), mailDelay);
    _rebuild();
    _warm();
}

// Folds the open vaults' texts a slice at a time between frames while the panel opens, before the
// first letter is typed.
void KorvaSearchPanelState::_warm()
{
    _warming = clock()->startOneShot(std::chrono::milliseconds(0), [this] {
        // Keeps the firing timer alive until this callback ends; otherwise the next _warm() would
        // destroy it while it is still running.
        auto running = std::move(_warming);
        if (!_closed && hub() && !hub::warmSearchTexts(*hub(), 50))
            _warm();
    });
}

void KorvaSearchPanelState::setQuery(const QString &query)
{
    if (_query == query)
        return;
    _query = query;
    emit queryChanged();
    _changed();
}

int KorvaSearchPanelState::selected() const
{
    // The list can shrink under the highlight: a stored 5 with three lines left reads as 2, and an
    // empty list reads as 0.
    return qBound(0, _selected, qMax(0, _hits.size() - 1));
}

QString KorvaSearchPanelState::lockedHint() const
{
    if (!queryActive() || !hub())
        return {};
    QStringList closed;
    // A vault that does not exist counts as locked too.
    if (!hub()->notesVault() || !hub()->notesVault()->isUnlocked())
        closed.append(QStringLiteral("KorvaNot"));
    if (!hub()->passwordVault() || !hub()->passwordVault()->isUnlocked())
        closed.append(QStringLiteral("KorvaKasa"));
    if (closed.isEmpty())
        return {};
    return closed.join(QStringLiteral(" ve ")) + QStringLiteral(" kilitli; aramaya katmak için aç.");
}

void KorvaSearchPanelState::_changed()
{
    _setSelected(0);
    if (_debounce)
        _debounce->cancel();
    const QString q = _query.trimmed();
    if (q.size() >= 2 && !_closed) {
        // Set before the delay has passed, so noResults stays false while mail may still add
        // lines.
        _setSearching(true);
        if (!_debounce)
            _debounce.emplace(clock(), mailDelay);
        _debounce->start([this, q] { _searchMail(q); });
    } else {
        // Too short for a mail search: the hits of the longer query must not stay in the lines.
        _mailHits.clear();
        _setSearching(false);
    }
    _rebuild();
}

QCoro::Task<> KorvaSearchPanelState::_searchMail(QString query)
{
    if (!hub())
        co_return;
    ++_mailSearches;
    // The panel may be destroyed while the search is awaited, so self is tested before any member
    // is read again.
    QPointer<KorvaSearchPanelState> self(this);
    QPointer<hub::KorvaHub> owner(hub());
    QList<hub::CachedMail> found;
    try {
        found = co_await owner->searchMail(query);
    } catch (...) {
        // An unreadable cache keeps the previous results; the next search tries again.
        co_return;
    }
    // If "kas" is answered after "kasa" was typed, the answer is dropped and _searching is left to
    // the newer query. Both sides are trimmed, so an added space does not discard it.
    if (!self || _closed || _query.trimmed() != query)
        co_return;
    _mailHits = found.mid(0, maxMail);
    _setSearching(false);
    _rebuild();
}

void KorvaSearchPanelState::_rebuild()
{
    if (hub())
        _hits.setRecords(hub::searchLines(*hub(), _query, _mailHits));
    else
        _hits.setRecords({});
    // Both are sent because noResults, lockedHint and the clamped selection can all change with
    // the lines.
    emit linesChanged();
    emit selectedChanged();
}

void KorvaSearchPanelState::_setSelected(int selected)
{
    if (_selected == selected)
        return;
    _selected = selected;
    emit selectedChanged();
}

void KorvaSearchPanelState::_setSearching(bool on)
{
    if (_searching == on)
        return;
    _searching = on;
    emit searchingChanged();
    // noResults depends on _searching but is notified through linesChanged.
    emit linesChanged();
}

bool KorvaSearchPanelState::handleKey(int key)
{
    const int count = _hits.size();
    if (count == 0)
        return false;
    switch (key) {
    case Qt::Key_Down:
        _setSelected((_selected + 1) % count);
        return true;
    case Qt::Key_Up:
        _setSelected((_selected + count - 1) % count);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        pick(selected());
        return true;
    default:
        return false;
    }
}

void KorvaSearchPanelState::pick(int row)
{
    if (row < 0 || row >= _hits.size() || _closed)
        return;
    // Copied out of the row, since handlers of picked() run before it is used and may change the
    // list.
    const auto request = _hits.at(row).request;
    // Closing first makes a second click or Enter return at the check above, so one panel posts at
    // most one request.
    close();
    emit picked();
    if (request && hub())
        hub()->request(*request);
}

void KorvaSearchPanelState::close()
{
    // Nothing sets this back to false, so a closed panel starts no further mail search. One
    // already running is not cancelled; its answer is discarded.
    _closed = true;
    _warming.reset();
    if (_debounce)
        _debounce->cancel();
}

} // namespace korva::shell
