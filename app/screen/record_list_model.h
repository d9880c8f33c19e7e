#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>

#include <concepts>

namespace korva::screen {

// The shape of every list a screen shows: records with a stable key, exposed through role enums.
// setRecords() changes the view by row (inserts, removals, moves, changed rows), so the selection,
// the scroll position and delegates survive a refresh; only a change of most of the list resets.
//
// A subclass gives roleNames(), keyOf() and roleData(); records with operator== emit dataChanged
// only for rows that really changed.
template <typename Record> class RecordListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_records.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() < 0 || index.row() >= _records.size())
            return {};
        return roleData(_records.at(index.row()), role);
    }

    const QList<Record> &records() const { return _records; }
    const Record &at(int row) const { return _records.at(row); }
    int size() const { return int(_records.size()); }

    int rowOf(const QString &key) const
    {
        for (int row = 0; row < _records.size(); ++row)
            if (keyOf(_records.at(row)) == key)
                return row;
        return -1;
    }

    // A list whose rows change by the thousand (a typed filter over a large list) sets a fixed number
    // of row operations past which it resets: each operation moves the rows below it, in the model
    // and in the view.
    void setResetThreshold(qsizetype operations) { _resetThreshold = operations; }

    void setRecords(QList<Record> next)
    {
        // Past this many row operations a reset is cheaper for the view than row signals.
        const qsizetype budget =
            _resetThreshold > 0 ? _resetThreshold : qMax<qsizetype>(64, qMax(_records.size(), next.size()) / 4);
        QSet<QString> nextKeys;
        nextKeys.reserve(next.size());
        for (const auto &record : next)
            nextKeys.insert(keyOf(record));
        qsizetype removals = 0;
        for (const auto &record : _records)
            removals += nextKeys.contains(keyOf(record)) ? 0 : 1;
        if (removals + qAbs(next.size() - (_records.size() - removals)) > budget || nextKeys.size() != next.size()) {
            beginResetModel();
            _records = std::move(next);
            endResetModel();
            return;
        }
        // Removals, from the end so the rows above keep their numbers.
        for (qsizetype row = _records.size() - 1; row >= 0;) {
            if (nextKeys.contains(keyOf(_records.at(row)))) {
                --row;
                continue;
            }
            qsizetype first = row;
            while (first > 0 && !nextKeys.contains(keyOf(_records.at(first - 1))))
                --first;
            beginRemoveRows({}, int(first), int(row));
            _records.remove(first, row - first + 1);
            endRemoveRows();
            row = first - 1;
        }
        // Now every kept record is in the list; walk the new order, moving, inserting or updating.
        int moves = 0;
        for (qsizetype row = 0; row < next.size(); ++row) {
            const QString key = keyOf(next.at(row));
            if (row < _records.size() && keyOf(_records.at(row)) == key) {
                _update(int(row), std::move(next[row]));
                continue;
            }
            qsizetype from = -1;
            for (qsizetype probe = row + 1; probe < _records.size(); ++probe)
                if (keyOf(_records.at(probe)) == key) {
                    from = probe;
                    break;
                }
            if (from < 0) {
                beginInsertRows({}, int(row), int(row));
                _records.insert(row, std::move(next[row]));
                endInsertRows();
                continue;
            }
            if (++moves > budget) {
                // A reordering of much of the list (a new sort order): start over in one reset.
                beginResetModel();
                _records = std::move(next);
                endResetModel();
                return;
            }
            beginMoveRows({}, int(from), int(from), {}, int(row));
            _records.move(from, row);
            endMoveRows();
            _update(int(row), std::move(next[row]));
        }
    }

    // Replaces the record with the same key in place; false when it is not in the list.
    bool updateRecord(Record record)
    {
        const int row = rowOf(keyOf(record));
        if (row < 0)
            return false;
        _update(row, std::move(record));
        return true;
    }

    bool removeKey(const QString &key)
    {
        const int row = rowOf(key);
        if (row < 0)
            return false;
        beginRemoveRows({}, row, row);
        _records.removeAt(row);
        endRemoveRows();
        return true;
    }

    void insertRecord(int row, Record record)
    {
        row = qBound(0, row, int(_records.size()));
        beginInsertRows({}, row, row);
        _records.insert(row, std::move(record));
        endInsertRows();
    }

protected:
    virtual QString keyOf(const Record &record) const = 0;
    virtual QVariant roleData(const Record &record, int role) const = 0;

    // Tells the view that every row's derived roles changed (a clock tick, a theme), without a reset.
    void refreshAll(const QList<int> &roles = {})
    {
        if (!_records.isEmpty())
            emit dataChanged(index(0), index(int(_records.size()) - 1), roles);
    }

private:
    void _update(int row, Record record)
    {
        if constexpr (std::equality_comparable<Record>) {
            if (_records.at(row) == record)
                return;
        }
        _records[row] = std::move(record);
        emit dataChanged(index(row), index(row));
    }

    QList<Record> _records;
    qsizetype _resetThreshold = 0;
};

} // namespace korva::screen
