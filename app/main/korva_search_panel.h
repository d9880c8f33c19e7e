#pragma once

#include "app/core/clock.h"
#include "app/features/hub/global_search.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korva::shell {

class KorvaSearchHitModel : public screen::RecordListModel<hub::SearchHit> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Read it from the search panel's state")
public:
    enum Role { AreaRole = Qt::UserRole + 1, GlyphRole, EmojiRole, MutedRole, TitleRole, SubtitleRole, HeadingRole };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const hub::SearchHit &hit) const override { return hit.key; }
    QVariant roleData(const hub::SearchHit &hit, int role) const override;
};

// The search panel: the query, the lines for it, the delayed mail search and the pick.
class KorvaSearchPanelState : public screen::KorvaScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(korva::shell::KorvaSearchHitModel *hits READ hits CONSTANT)
    Q_PROPERTY(int selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    Q_PROPERTY(bool queryActive READ queryActive NOTIFY queryChanged)
    Q_PROPERTY(bool noResults READ noResults NOTIFY linesChanged)
    Q_PROPERTY(QString lockedHint READ lockedHint NOTIFY linesChanged)

public:
    static constexpr int maxNotes = 6;
    static constexpr int maxEntries = 6;
    static constexpr int maxMail = 8;
    static constexpr std::chrono::milliseconds mailDelay{200};

    explicit KorvaSearchPanelState(QObject *parent = nullptr);
    ~KorvaSearchPanelState() override;

    const QString &query() const { return _query; }
    void setQuery(const QString &query);
    KorvaSearchHitModel *hits() { return &_hits; }
    // The highlighted line, limited to the list.
    int selected() const;
    bool searching() const { return _searching; }
    bool queryActive() const { return !_query.trimmed().isEmpty(); }
    bool noResults() const { return queryActive() && _hits.size() == 0 && !_searching; }
    QString lockedHint() const;

    // Down, Up and Enter while there are lines; false leaves the key to the text field.
    Q_INVOKABLE bool handleKey(int key);
    Q_INVOKABLE void pick(int row);
    // Closing drops the pending search and any answer still to come.
    Q_INVOKABLE void close();

    // How many mail searches were started (one per pause in typing).
    int mailSearches() const { return _mailSearches; }

signals:
    void queryChanged();
    void selectedChanged();
    void searchingChanged();
    void linesChanged();
    // The line was chosen and its request posted; the search closes.
    void picked();

protected:
    void hubAttached() override;

private:
    void _changed();
    void _rebuild();
    void _setSelected(int selected);
    void _setSearching(bool on);
    QCoro::Task<> _searchMail(QString query);
    void _warm();

    QString _query;
    KorvaSearchHitModel _hits;
    int _selected = 0;
    bool _searching = false;
    bool _closed = false;
    QList<hub::CachedMail> _mailHits;
    std::optional<Debounce> _debounce;
    std::unique_ptr<Timer> _warming;
    QMetaObject::Connection _hubChanged;
    int _mailSearches = 0;
};

} // namespace korva::shell
