/*
 * Feeds the mail sidebar, message list, drafts and attachments to QML by turning stored rows into
 * role values. The message list is the intricate one: it holds the source lists as given plus an
 * index of (part, index) pairs in display order, and reads a message through that pair. New lists
 * pass through a merge into a fresh index, which is compared with the old one and applied as data
 * changes, row signals or a full reset. Lists and index must change together, since a pair means
 * nothing against other lists. The replace and remove calls patch one row when the layout still
 * fits and otherwise fall back to the general path or a reset.
 */
#include "app/features/mail/mail_list_models.h"

#include "app/features/mail/mail_presentation.h"

#include <algorithm>

namespace korva::mail {

QHash<int, QByteArray> MailSidebarModel::roleNames() const
{
    return {{TypeRole, "rowType"},      {TitleRole, "title"},       {IconRole, "iconName"},
            {AccountRole, "account"},   {PathRole, "path"},         {CountRole, "count"},
            {SelectedRole, "selected"}, {ExpandedRole, "expanded"}, {FailedRole, "failed"}};
}

QVariant MailSidebarModel::roleData(const SidebarRow &row, int role) const
{
    // An unknown role falls out of the switch and gives an invalid QVariant, which a view takes as
    // no data.
    switch (role) {
    case TypeRole:
        return row.type;
    case TitleRole:
        return row.title;
    case IconRole:
        return row.icon;
    case AccountRole:
        return row.account;
    case PathRole:
        return row.path;
    case CountRole:
        return row.count;
    case SelectedRole:
        return row.selected;
    case ExpandedRole:
        return row.expanded;
    case FailedRole:
        return row.failed;
    }
    return {};
}

MailMessageModel::MailMessageModel(QObject *parent) : QAbstractListModel(parent), _now(QDateTime::currentDateTimeUtc())
{
    // The count property reads rowCount, so its notification hangs on the three signals that can
    // alter the number of rows. Moves and data changes leave the count as it is and are not
    // connected.
    connect(this, &QAbstractItemModel::rowsInserted, this, &MailMessageModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MailMessageModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MailMessageModel::countChanged);
}

int MailMessageModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is one of the rows, and rows in a flat list have no children.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant MailMessageModel::data(const QModelIndex &index, int role) const
{
    // at() indexes without a check, so the bounds must be settled here.
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= _rows.size())
        return {};
    return roleData(at(index.row()), role);
}

QHash<int, QByteArray> MailMessageModel::roleNames() const
{
    return {{KeyRole, "key"},           {SenderRole, "sender"},
            {SubjectRole, "subject"},   {DateRole, "date"},
            {UnreadRole, "unread"},     {FlaggedRole, "flagged"},
            {AnsweredRole, "answered"}, {AttachmentsRole, "hasAttachments"},
            {AccountRole, "account"}};
}

void MailMessageModel::setNow(const QDateTime &now)
{
    // Only a change of local calendar day redraws the dates. At UTC+3, going from 20:30 to 21:30
    // UTC crosses local midnight and redraws, though the UTC date is the same.
    if (_now.toLocalTime().date() == now.toLocalTime().date()) {
        _now = now;
        return;
    }
    _now = now;
    if (!_rows.empty())
        emit dataChanged(index(0), index(int(_rows.size()) - 1), {DateRole});
}

namespace {

// Key for the hash sets in setParts. The views borrow the message's strings, so a key is good only
// while a list holding that message is alive.
struct Identity {
    qint64 uid;
    QStringView account;
    QStringView path;
    bool operator==(const Identity &) const = default;
};

size_t qHash(const Identity &id, size_t seed = 0)
{
    return qHashMulti(seed, id.uid, id.account, id.path);
}

Identity identityOf(const CachedMail &mail)
{
    return {mail.uid, mail.account, mail.path};
}

// Must compare the same fields as Identity, because setParts uses both for one decision. The uid
// alone is not enough: uid 7 under two paths is two messages. Read or flag state plays no part.
bool sameMessage(const CachedMail &a, const CachedMail &b)
{
    return a.uid == b.uid && a.path == b.path && a.account == b.account;
}

} // namespace

void MailMessageModel::setMessages(QList<CachedMail> messages)
{
    // As a single part the messages keep the order they came in; merged() does not sort a lone
    // list.
    setParts({std::move(messages)});
}

// The rows of `parts`, as an index into them.
std::vector<MailMessageModel::Row> MailMessageModel::merged(const QList<QList<CachedMail>> &parts)
{
    const auto mailOf = [&parts](Row row) -> const CachedMail & { return parts.at(row.part).at(row.index); };
    std::vector<Row> next;
    qsizetype total = 0;
    bool ordered = true;
    for (const auto &part : std::as_const(parts)) {
        total += part.size();
        // A lone part counts as ordered whatever its dates, so the pass below simply walks it from
        // front to back.
        ordered = ordered && (parts.size() == 1 || std::is_sorted(part.cbegin(), part.cend(), compareMailByDate));
    }
    next.reserve(std::size_t(total));
    if (ordered) {
        // One pass over the sorted parts; a tie keeps the earlier part first, as a stable sort would.
        std::vector<qint32> heads(std::size_t(parts.size()), 0);
        for (qsizetype left = total; left > 0; --left) {
            qint32 best = -1;
            for (qint32 i = 0; i < qint32(parts.size()); ++i) {
                if (heads[i] >= parts.at(i).size())
                    continue;
                // Strict comparison: a later part wins only when its head sorts before the best so
                // far. With dates 9, 5 in part 0 and 7 in part 1, the rows come out as {0,0},
                // {1,0}, {0,1}.
                if (best < 0 || compareMailByDate(parts.at(i).at(heads[i]), parts.at(best).at(heads[best])))
                    best = i;
            }
            next.push_back({best, heads[best]++});
        }
    } else {
        // Pairs are listed part by part first, so the stable sort settles equal dates by part and
        // then by position, the same tie rule as the merge.
        for (qint32 i = 0; i < qint32(parts.size()); ++i)
            for (qint32 j = 0; j < qint32(parts.at(i).size()); ++j)
                next.push_back({i, j});
        std::stable_sort(next.begin(), next.end(),
                         [&](Row a, Row b) { return compareMailByDate(mailOf(a), mailOf(b)); });
    }
    return next;
}

void MailMessageModel::setParts(QList<QList<CachedMail>> parts)
{
    // Empty parts are dropped before any pair is made, since part numbers count only the lists
    // kept. The other entry points do the same, which lets them compare list sizes with _parts
    // position by position.
    parts.removeIf([](const QList<CachedMail> &part) { return part.isEmpty(); });
    std::vector<Row> next = merged(parts);
    const auto mailOf = [&parts](Row row) -> const CachedMail & { return parts.at(row.part).at(row.index); };
    const std::size_t current = _rows.size();
    if (next.size() == current) {
        bool sameRows = true;
        for (std::size_t row = 0; row < current && sameRows; ++row)
            sameRows = sameMessage(mailAt(_rows[row]), mailOf(next[row]));
        if (sameRows) {
            // Same messages in the same order. Differences are collected while the old lists are
            // still in place, and signalled only after the swap, so a view that reads back at once
            // gets the new values.
            std::vector<int> changed;
            for (std::size_t row = 0; row < current; ++row)
                if (!(mailAt(_rows[row]) == mailOf(next[row])))
                    changed.push_back(int(row));
            _parts = std::move(parts);
            _rows = std::move(next);
            for (const int row : changed)
                emit dataChanged(index(row), index(row));
            return;
        }
    }
    // Past this many row operations a reset is cheaper for the view than row signals.
    const qsizetype budget = qMax<qsizetype>(64, qsizetype(qMax(current, next.size())) / 4);
    // The difference in size is the least number of inserts or removals needed, so a large one
    // settles the matter before any set is built.
    if (qAbs(qsizetype(next.size()) - qsizetype(current)) > budget) {
        reset(std::move(parts), std::move(next));
        return;
    }
    QSet<Identity> nextIds;
    nextIds.reserve(qsizetype(next.size()));
    for (const Row row : next)
        nextIds.insert(identityOf(mailOf(row)));
    QSet<Identity> oldIds;
    oldIds.reserve(qsizetype(current));
    qsizetype removals = 0;
    for (const Row row : _rows) {
        const Identity id = identityOf(mailAt(row));
        oldIds.insert(id);
        removals += nextIds.contains(id) ? 0 : 1;
    }
    // Fewer ids than rows means a message appears twice in the new rows, and identity could not
    // match them one to one. The sum is removals plus inserts: from 100 rows to 98 with 5 gone, 95
    // stay, 3 are inserted, and 8 is within budget.
    if (nextIds.size() != qsizetype(next.size()) ||
        removals + qAbs(qsizetype(next.size()) - (qsizetype(current) - removals)) > budget) {
        reset(std::move(parts), std::move(next));
        return;
    }
    // While rows move, the old lists and the new ones are both held: rows not yet reached still
    // point into the old ones.
    const qint32 offset = qint32(_parts.size());
    // The lists share their data, so this copy is cheap. `parts` itself stays untouched because
    // the keys in nextIds borrow strings from its messages.
    QList<QList<CachedMail>> newParts = parts;
    _parts.append(parts);
    // The new lists now sit behind the old ones in _parts. With 2 old lists, new part 0 is reached
    // as part 2 until the offset is taken off again.
    for (Row &row : next)
        row.part += offset;
    // Going from the end keeps the row numbers still to visit valid. Neighbouring rows that go are
    // removed with one signal: if rows 2 and 3 are gone, they leave as 2 to 3 and the walk resumes
    // at 1.
    for (qsizetype row = qsizetype(_rows.size()) - 1; row >= 0;) {
        if (nextIds.contains(identityOf(mailAt(_rows[std::size_t(row)])))) {
            --row;
            continue;
        }
        qsizetype first = row;
        while (first > 0 && !nextIds.contains(identityOf(mailAt(_rows[std::size_t(first - 1)]))))
            --first;
        beginRemoveRows({}, int(first), int(row));
        _rows.erase(_rows.begin() + first, _rows.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
    // Points a row at its message in the new lists. This is needed even when nothing differs, as
    // the old lists are dropped at the end; the view hears of it only when the content changed.
    const auto place = [this](std::size_t at, Row row) {
        const bool differs = !(mailAt(_rows[at]) == mailAt(row));
        _rows[at] = row;
        if (differs)
            emit dataChanged(index(int(at)), index(int(at)));
    };
    qsizetype moves = 0;
    // Rows before `row` already match `next`. Each step makes this one match too, by keeping the
    // row, moving it up from further down, or inserting it.
    for (std::size_t row = 0; row < next.size(); ++row) {
        const CachedMail &mail = mailAt(next[row]);
        if (row < _rows.size() && sameMessage(mailAt(_rows[row]), mail)) {
            place(row, next[row]);
            continue;
        }
        // The size stands for "not found". Checking oldIds first spares a new message the scan
        // through the remaining rows.
        std::size_t from = _rows.size();
        if (oldIds.contains(identityOf(mail)))
            for (std::size_t probe = row + 1; probe < _rows.size(); ++probe)
                if (sameMessage(mailAt(_rows[probe]), mail)) {
                    from = probe;
                    break;
                }
        if (from == _rows.size()) {
            beginInsertRows({}, int(row), int(row));
            _rows.insert(_rows.begin() + qsizetype(row), next[row]);
            endInsertRows();
            continue;
        }
        if (++moves > budget) {
            // A reordering of much of the list: start over in one reset.
            for (Row &r : next)
                r.part -= offset;
            reset(std::move(newParts), std::move(next));
            return;
        }
        // The source lies below the target, so taking it out does not shift the target: row 5
        // moved to 2 is erased at 5 and inserted at 2.
        beginMoveRows({}, int(from), int(from), {}, int(row));
        const Row moved = _rows[from];
        _rows.erase(_rows.begin() + qsizetype(from));
        _rows.insert(_rows.begin() + qsizetype(row), moved);
        endMoveRows();
        // The move carried the old pair along, so old and new content can still be compared here,
        // after the view knows the row's new position.
        place(row, next[row]);
    }
    // Every row now points into the new lists: the old ones go.
    for (Row &row : _rows)
        row.part -= offset;
    _parts = std::move(newParts);
}

void MailMessageModel::reset(QList<QList<CachedMail>> parts, std::vector<Row> rows)
{
    beginResetModel();
    _parts = std::move(parts);
    _rows = std::move(rows);
    endResetModel();
}

int MailMessageModel::rowOf(const CachedMail &mail) const
{
    // A linear search; the first match wins and -1 means the message is not shown.
    for (std::size_t row = 0; row < _rows.size(); ++row)
        if (sameMessage(mailAt(_rows[row]), mail))
            return int(row);
    return -1;
}

bool MailMessageModel::replaceMail(const CachedMail &mail, QList<QList<CachedMail>> parts)
{
    parts.removeIf([](const QList<CachedMail> &part) { return part.isEmpty(); });
    const int row = rowOf(mail);
    // Equal counts and sizes suggest that the existing pairs still fit. Only the changed message's
    // own position is verified below; that the others stayed put is the caller's promise.
    bool laidOut = parts.size() == _parts.size();
    for (qsizetype i = 0; laidOut && i < parts.size(); ++i)
        laidOut = parts.at(i).size() == _parts.at(i).size();
    if (row < 0 || !laidOut) {
        setParts(std::move(parts));
        return row >= 0;
    }
    const Row at = _rows[std::size_t(row)];
    if (!sameMessage(parts.at(at.part).at(at.index), mail)) {
        setParts(std::move(parts));
        return true;
    }
    _parts = std::move(parts);
    emit dataChanged(index(row), index(row));
    return true;
}

bool MailMessageModel::replaceMailInPlace(const CachedMail &mail,
                                          const std::function<QList<QList<CachedMail>>()> &change)
{
    const int row = rowOf(mail);
    // The {0, 0} is a filler for a message that is not shown, and is not used to look anything up.
    const Row at = row >= 0 ? _rows[std::size_t(row)] : Row{0, 0};
    // The sizes are noted now because the old lists are gone by the time the layout is checked.
    std::vector<qsizetype> sizes;
    for (const auto &part : std::as_const(_parts))
        sizes.push_back(part.size());
    // From here until new lists are installed, _rows points into nothing, so the model must not be
    // read. `mail` is compared again afterwards and must therefore outlive the lists released
    // here.
    _parts = {};
    QList<QList<CachedMail>> parts = change();
    parts.removeIf([](const QList<CachedMail> &part) { return part.isEmpty(); });
    bool laidOut = std::size_t(parts.size()) == sizes.size();
    for (qsizetype i = 0; laidOut && i < parts.size(); ++i)
        laidOut = parts.at(i).size() == sizes[std::size_t(i)];
    if (laidOut && row >= 0)
        laidOut = sameMessage(parts.at(at.part).at(at.index), mail);
    if (!laidOut) {
        // The old lists are gone, so there is nothing to compare with: shown again whole.
        std::vector<Row> rows = merged(parts);
        reset(std::move(parts), std::move(rows));
        return row >= 0;
    }
    // The index still fits and is kept. When the message is not shown, the lists are swapped
    // without a signal and the result is false.
    _parts = std::move(parts);
    if (row >= 0)
        emit dataChanged(index(row), index(row));
    return row >= 0;
}

bool MailMessageModel::removeMail(const CachedMail &mail, QList<QList<CachedMail>> parts)
{
    parts.removeIf([](const QList<CachedMail> &part) { return part.isEmpty(); });
    const int row = rowOf(mail);
    if (row < 0) {
        setParts(std::move(parts));
        return false;
    }
    // Copied, because the row is erased before its part and index are last needed.
    const Row gone = _rows[std::size_t(row)];
    // The list it leaves is one message shorter and every other list as it was; anything else
    // (its list emptied and dropped, other changes) goes through setParts.
    bool laidOut = parts.size() == _parts.size();
    // With lists of 3 and 5 messages and the gone one in the second, the new sizes must be 3 and
    // 4.
    for (qsizetype i = 0; laidOut && i < parts.size(); ++i)
        laidOut = parts.at(i).size() == _parts.at(i).size() - (i == gone.part ? 1 : 0);
    if (!laidOut) {
        setParts(std::move(parts));
        return true;
    }
    beginRemoveRows({}, row, row);
    _rows.erase(_rows.begin() + row);
    // Later messages of the same list moved up by one: after index 2 goes, index 3 becomes 2.
    // Pairs into other lists stay as they are.
    for (Row &r : _rows)
        if (r.part == gone.part && r.index > gone.index)
            --r.index;
    // Swapped before endRemoveRows, so that whoever reacts to that signal finds index and lists in
    // step.
    _parts = std::move(parts);
    endRemoveRows();
    return true;
}

QList<CachedMail> MailMessageModel::records() const
{
    QList<CachedMail> all;
    all.reserve(qsizetype(_rows.size()));
    for (const Row row : _rows)
        all.append(mailAt(row));
    return all;
}

QVariant MailMessageModel::roleData(const CachedMail &mail, int role) const
{
    switch (role) {
    case KeyRole:
        return mail.key();
    case SenderRole:
        // The name is preferred, then the address, then a fixed text, so the sender is not blank
        // when both are empty.
        return !mail.fromName.isEmpty()    ? mail.fromName
               : !mail.fromEmail.isEmpty() ? mail.fromEmail
                                           : QStringLiteral("(Gönderen yok)");
    case SubjectRole:
        return mail.subject.isEmpty() ? QStringLiteral("(Konu yok)") : mail.subject;
    case DateRole:
        // The text depends on _now as well as on the message, which is why setNow has to announce
        // this role itself.
        return _shortDate(mail.date, _now);
    case UnreadRole:
        return !mail.seen;
    case FlaggedRole:
        return mail.flagged;
    case AnsweredRole:
        return mail.answered;
    case AttachmentsRole:
        return mail.hasAttachments;
    case AccountRole:
        return mail.account;
    }
    return {};
}

MailDraftModel::MailDraftModel(QObject *parent) : RecordListModel(parent)
{
    // Same wiring as in the message model: inserts, removals and resets announce a new count.
    connect(this, &QAbstractItemModel::rowsInserted, this, &MailDraftModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MailDraftModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MailDraftModel::countChanged);
}

QHash<int, QByteArray> MailDraftModel::roleNames() const
{
    return {{IdRole, "draftId"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}};
}

QVariant MailDraftModel::roleData(const DraftRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case SubtitleRole:
        return row.subtitle;
    }
    return {};
}

QHash<int, QByteArray> MailAttachmentModel::roleNames() const
{
    return {{IdRole, "attachmentId"}, {LabelRole, "label"}};
}

QVariant MailAttachmentModel::roleData(const AttachmentRow &row, int role) const
{
    switch (role) {
    case IdRole:
        // The id comes from the nested attachment and is the same value keyOf uses to identify the
        // row.
        return row.attachment.id;
    case LabelRole:
        return row.label;
    }
    return {};
}

} // namespace korva::mail
