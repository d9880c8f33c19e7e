/*
 * Holds the state QML binds to for the vault screen. One workspace keeps the vault handle, its
 * entries, the search text and the filter, and exposes them through list models. It owns two
 * detail objects by value, one for the selection and one for a separate page, and each keeps its
 * own copy of an entry and a pointer back to the workspace. QML calls plain void methods, some
 * with a private coroutine counterpart, and learns of results through signals. Secrets are mostly
 * addressed by id or row key, so a value need not pass through QML to be copied.
 */
#pragma once

// The vault area's screen state: create or unlock, the filtered list, the detail of one entry,
// copying, editing, deleting and the locks.

#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/secret_clipboard.h"
#include "app/features/vault/vault_workspace_core.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace korva::vault {

// Pointers to these two are all that the declarations below use, so their names are enough here
// and their headers need not be included.
class KorvaVaultEditorState;
class KorvaPasswordGeneratorState;

// One row of the entry list: what the row shows, never a secret.
struct VaultRow {
    // Also the row's key in the list model, so two rows of one list must not share it.
    QString id;
    QString title;
    QString secondLine;
    QString letter;
    int colorIndex = 0;
    int type = 0;
    bool hasTotp = false;
    bool favorite = false;
    // A flag in place of the password: the row tells QML that copying is possible, and
    // copyPassword() then takes just the id.
    bool canCopyPassword = false;
    // No role exposes this, but it counts in the comparison below, so an entry with a newer change
    // time gives an unequal row even when its visible text is the same.
    isotime::Micros updatedAt = 0;
    // Compares every member, so a field added to the row joins the comparison by itself. Two rows
    // that differ only in favorite are unequal.
    bool operator==(const VaultRow &) const = default;
};

class VaultEntryListModel : public screen::RecordListModel<VaultRow> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        // Qt keeps the role numbers below Qt::UserRole (256) for itself, so these run from 257 for
        // IdRole to 265 for CanCopyPasswordRole.
        IdRole = Qt::UserRole + 1,
        TitleRole,
        SecondLineRole,
        LetterRole,
        ColorIndexRole,
        TypeRole,
        HasTotpRole,
        FavoriteRole,
        CanCopyPasswordRole
    };
    using RecordListModel::RecordListModel;
    // A delegate reads roles by the names given here and gets their values from roleData(), so a
    // new role needs an entry in both.
    QHash<int, QByteArray> roleNames() const override;

protected:
    // Identity is kept apart from equality: a renamed entry compares unequal to its old row but
    // still has the same key.
    QString keyOf(const VaultRow &row) const override { return row.id; }
    QVariant roleData(const VaultRow &row, int role) const override;
};

// An item of the filter pane (or a chip): a heading or a filter with its count.
struct VaultFilterItem {
    // Headings need a distinct key as well, since keyOf() returns it for headings and filters
    // alike.
    QString key;
    QString label;
    // Stored as int because the enum is declared further down. The default 0 equals AllGlyph, so
    // an item that needs another glyph must set it.
    int glyph = 0; // VaultFilterItemModel::Glyph
    int count = 0;
    bool heading = false;
    bool operator==(const VaultFilterItem &) const = default;
};

class VaultFilterItemModel : public screen::RecordListModel<VaultFilterItem> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Glyph {
        // Numbered from 0 here to 8 for ReusedGlyph. Inserting a value in the middle shifts the
        // ones after it.
        AllGlyph,
        FavoriteGlyph,
        LoginGlyph,
        CardGlyph,
        IdentityGlyph,
        NoteGlyph,
        FolderGlyph,
        WeakGlyph,
        ReusedGlyph
    };
    Q_ENUM(Glyph)
    enum Role { KeyRole = Qt::UserRole + 1, LabelRole, GlyphRole, CountRole, HeadingRole };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const VaultFilterItem &item) const override { return item.key; }
    QVariant roleData(const VaultFilterItem &item, int role) const override;
};

// One value row of the detail. The value leaves C++ only when it is plain or revealed.
struct VaultFieldRecord {
    QString key;
    QString label;
    // The roles offer ShownRole and none for this raw member, so a delegate asks for what may be
    // shown instead of deciding by itself what to hide.
    QString value;
    bool hidden = false;
    // Part of the comparison, so a toggle makes the record unequal although key and value stay the
    // same.
    bool revealed = false;
    bool totp = false;
    // The record stores only this flag; the score and label roles have to be worked out when they
    // are read.
    bool badge = false;
    bool operator==(const VaultFieldRecord &) const = default;
};

class VaultFieldRowModel : public screen::RecordListModel<VaultFieldRecord> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        LabelRole,
        ShownRole,
        HiddenRole,
        RevealedRole,
        TotpRole,
        BadgeScoreRole,
        BadgeLabelRole
    };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const VaultFieldRecord &row) const override { return row.key; }
    QVariant roleData(const VaultFieldRecord &row, int role) const override;
};

// The detail needs only a pointer to the workspace, while the workspace holds its details by
// value, so the detail class has to be complete first.
class KorvaVaultWorkspaceState;

// The detail of one entry: header, warnings, value rows, the one-time code, notes and date.
class KorvaVaultDetail : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The vault workspace owns its details")
    Q_PROPERTY(bool present READ present NOTIFY entryChanged)
    Q_PROPERTY(int revision READ revision NOTIFY entryChanged)
    Q_PROPERTY(QString entryId READ entryId NOTIFY entryChanged)
    Q_PROPERTY(QString title READ title NOTIFY entryChanged)
    Q_PROPERTY(int type READ type NOTIFY entryChanged)
    Q_PROPERTY(QString typeLabel READ typeLabel NOTIFY entryChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY entryChanged)
    Q_PROPERTY(QString letter READ letter NOTIFY entryChanged)
    Q_PROPERTY(int colorIndex READ colorIndex NOTIFY entryChanged)
    Q_PROPERTY(bool favorite READ favorite NOTIFY entryChanged)
    Q_PROPERTY(bool weak READ weak NOTIFY entryChanged)
    Q_PROPERTY(bool reused READ reused NOTIFY entryChanged)
    Q_PROPERTY(QString notes READ notes NOTIFY entryChanged)
    Q_PROPERTY(QString updatedText READ updatedText NOTIFY entryChanged)
    Q_PROPERTY(korva::vault::VaultFieldRowModel *rows READ rows CONSTANT)
    Q_PROPERTY(bool hasRows READ hasRows NOTIFY entryChanged)
    Q_PROPERTY(bool totpValid READ totpValid NOTIFY entryChanged)
    Q_PROPERTY(QString totpCode READ totpCode NOTIFY totpChanged)
    Q_PROPERTY(int totpSecondsLeft READ totpSecondsLeft NOTIFY totpChanged)
    Q_PROPERTY(int totpPeriod READ totpPeriod NOTIFY entryChanged)
    Q_PROPERTY(bool totpUrgent READ totpUrgent NOTIFY totpChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit KorvaVaultDetail(KorvaVaultWorkspaceState *workspace);
    ~KorvaVaultDetail() override;

    // Shows `entry` (or nothing); the same id and change time keep what is revealed.
    void show(const std::optional<KorvaVaultEntry> &entry, bool weak, bool reused);
    // Refers to the member itself, so the next show() changes what the caller sees. Copy the entry
    // to keep it longer.
    const std::optional<KorvaVaultEntry> &entry() const { return _entry; }

    bool present() const { return _entry.has_value(); }
    int revision() const { return _revision; }
    QString entryId() const { return _entry ? _entry->id : QString(); }
    QString title() const { return _entry ? _entry->title : QString(); }
    // Without an entry this is 0, which cannot be told from a type numbered 0; check present()
    // first.
    int type() const { return _entry ? static_cast<int>(_entry->type) : 0; }
    QString typeLabel() const;
    QString subtitle() const;
    QString letter() const;
    int colorIndex() const;
    bool favorite() const { return _entry && _entry->favorite; }
    bool weak() const { return _weak; }
    bool reused() const { return _reused; }
    QString notes() const { return _entry ? _entry->notes : QString(); }
    QString updatedText() const;
    VaultFieldRowModel *rows() { return &_rows; }
    // Bindings read this again on entryChanged, not on the model's own signals, so the rows must
    // be in place before that signal is emitted.
    bool hasRows() const { return _rows.rowCount() > 0; }
    bool totpValid() const { return _totp.has_value(); }
    QString totpCode() const { return _totpCode; }
    int totpSecondsLeft() const { return _totpSecondsLeft; }
    // The fallback of 30 keeps the ratio of seconds left to period defined when there is no
    // configuration; 12 seconds left of 30 gives 0.4.
    int totpPeriod() const { return _totp ? _totp->period : 30; }
    // True at 5 seconds left, false at 6. The count starts at 0, which reads as urgent too, so
    // totpValid() tells whether there is a code to judge.
    bool totpUrgent() const { return _totpSecondsLeft <= 5; }
    bool active() const { return _active; }
    void setActive(bool on);

    Q_INVOKABLE void toggleReveal(const QString &key);
    // Takes the row's key, not its value, so a hidden value can be copied without QML ever
    // receiving it.
    Q_INVOKABLE void copy(const QString &key);
    Q_INVOKABLE void copyTotp();

    // The code for the current second of the workspace's clock.
    void refreshTotp();

signals:
    void entryChanged();
    // Separate from entryChanged so that a new second refreshes the code, the seconds and the
    // urgency without making QML read title, notes and the rest again.
    void totpChanged();
    void activeChanged();

private:
    void _buildRows();
    void _scheduleTick();
    void _wipe();

    // Not owned. The workspace contains this object as a member, so the pointer stays valid for
    // the detail's whole life.
    KorvaVaultWorkspaceState *_workspace;
    std::optional<KorvaVaultEntry> _entry;
    // Handed in through show() together with _reused, because reuse cannot be judged from a single
    // entry.
    bool _weak = false;
    bool _reused = false;
    int _revision = 0;
    VaultFieldRowModel _rows;
    std::optional<TotpConfig> _totp;
    QString _totpCode;
    int _totpSecondsLeft = 0;
    bool _active = false;
    std::unique_ptr<Timer> _tick;
};

class KorvaVaultWorkspaceState : public screen::KorvaScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Page page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool createMode READ createMode NOTIFY pageChanged)
    Q_PROPERTY(bool revealed READ revealed WRITE setRevealed NOTIFY revealedChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString filterKey READ filterKey WRITE setFilterKey NOTIFY filterChanged)
    Q_PROPERTY(bool filtered READ filtered NOTIFY filterChanged)
    Q_PROPERTY(QString selectedId READ selectedId WRITE setSelectedId NOTIFY selectedIdChanged)
    Q_PROPERTY(korva::vault::VaultEntryListModel *entries READ entries CONSTANT)
    Q_PROPERTY(int visibleCount READ visibleCount NOTIFY visibleChanged)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY visibleChanged)
    Q_PROPERTY(korva::vault::VaultFilterItemModel *filters READ filters CONSTANT)
    Q_PROPERTY(korva::vault::VaultFilterItemModel *chips READ chips CONSTANT)
    Q_PROPERTY(korva::vault::KorvaVaultDetail *detail READ detail CONSTANT)
    Q_PROPERTY(korva::vault::KorvaVaultDetail *pageDetail READ pageDetail CONSTANT)
    Q_PROPERTY(QString pageEntryId READ pageEntryId WRITE setPageEntryId NOTIFY pageEntryIdChanged)

public:
    // Creating a vault is no page of its own: createMode is a separate flag that shares
    // pageChanged, so both must be set before the signal goes out.
    enum class Page { Loading, Failed, Locked, Unlocked };
    Q_ENUM(Page)

    static constexpr std::chrono::milliseconds idleTimeout{300'000};

    explicit KorvaVaultWorkspaceState(QObject *parent = nullptr);
    ~KorvaVaultWorkspaceState() override;

    Page page() const { return _page; }
    bool createMode() const { return _createMode; }
    bool revealed() const { return _revealed; }
    void setRevealed(bool on);
    QString error() const { return _error; }
    QString searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    // Built from _filter, as no key string is stored; QML works with the string and C++ with the
    // VaultFilter.
    QString filterKey() const;
    void setFilterKey(const QString &key);
    const VaultFilter &filter() const { return _filter; }
    void setFilter(const VaultFilter &filter);
    // Looks at the filter kind alone. Search text with the kind still at all leaves this false.
    bool filtered() const { return _filter.kind != VaultFilterKind::all; }
    QString selectedId() const { return _selectedId; }
    void setSelectedId(const QString &id);
    QString pageEntryId() const { return _pageEntryId; }
    void setPageEntryId(const QString &id);
    VaultEntryListModel *entries() { return &_list; }
    int visibleCount() const { return _list.rowCount(); }
    // Counts everything held, while visibleCount() counts the rows listed. With 40 entries and 3
    // matches they give 40 and 3; 40 and 0 means no match rather than an empty vault.
    int entryCount() const { return static_cast<int>(_entries.size()); }
    VaultFilterItemModel *filters() { return &_filters; }
    VaultFilterItemModel *chips() { return &_chips; }
    KorvaVaultDetail *detail() { return &_detail; }
    KorvaVaultDetail *pageDetail() { return &_pageDetail; }
    const VaultHealth &health() const { return _health; }
    // Returns a reference to the member; copy the shared_ptr to keep the vault alive past a point
    // where the member may be replaced.
    const std::shared_ptr<EncryptedKorvaVault> &vault() const { return _vault; }
    QStringList visibleIds() const;

    // Without a hub (tests, a screen on its own): where the store lives.
    void setDirectoryOverride(const QString &directory) { _directoryOverride = directory; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void submit(const QString &password, const QString &repeated);
    // Overwrites a master-password field's text where it is and empties the field.
    Q_INVOKABLE void wipeField(QObject *field);
    Q_INVOKABLE void lock();
    Q_INVOKABLE void touch();
    Q_INVOKABLE void copyPassword(const QString &id);
    Q_INVOKABLE void copyGenerated(korva::vault::KorvaPasswordGeneratorState *generator);
    Q_INVOKABLE void toggleFavorite(const QString &id);
    Q_INVOKABLE void deleteEntry(const QString &id);
    // Only supplies the text to ask. Being const it removes nothing; deleteEntry() is a separate
    // call.
    Q_INVOKABLE QString deleteQuestion(const QString &id) const;
    // A new editor for the entry (a new entry for an empty id); null while locked.
    Q_INVOKABLE korva::vault::KorvaVaultEditorState *createEditor(const QString &id);
    Q_INVOKABLE void saveEditor(korva::vault::KorvaVaultEditorState *editor);

    // Not invokable from QML, unlike copyPassword() and copyGenerated(), because it takes the
    // value itself.
    void copy(const QString &label, const QString &value, bool secret);
    void applicationStateChanged(Qt::ApplicationState state);
    SecretClipboard *clipboard() const;
    // Tests swap the guard for one with a clipboard they can read.
    void setClipboard(SecretClipboard *clipboard) { _clipboardOverride = clipboard; }

signals:
    void pageChanged();
    void revealedChanged();
    void errorChanged();
    void searchTextChanged();
    void filterChanged();
    void selectedIdChanged();
    void pageEntryIdChanged();
    void visibleChanged();
    // The locked page's fields are emptied and lose focus.
    void submitted();
    // A snack bar: `text` for `duration` milliseconds.
    void snack(const QString &text, int duration);
    // An entry was deleted (a detail page showing it closes).
    void deleted(const QString &id);

protected:
    void hubAttached() override;

private:
    QCoro::Task<> _load();
    // The strings are taken by value because a coroutine can outlive its caller's arguments; a
    // reference could dangle after the first suspension.
    QCoro::Task<> _submit(QString password, QString repeated);
    QCoro::Task<> _save(KorvaVaultEntry entry);
    QCoro::Task<> _delete(QString id);
    // Takes the whole entry where toggleFavorite() takes an id, so the lookup is done before the
    // coroutine starts.
    QCoro::Task<> _toggleFavorite(KorvaVaultEntry entry);
    void _hubChanged();
    void _takeRequest();
    void _lock();
    void _rebuild();
    void _refreshEntries();
    void _refreshVisible();
    void _refreshFilters();
    void _refreshDetails();
    void _setPage(Page page);
    void _setError(const QString &text);
    void _message(const QString &text, int duration = 4000);
    void _wipeEntries();
    // Returns a copy, or nothing when no entry matches. The copy survives a rebuild of _entries,
    // but changing it does not change the list.
    std::optional<KorvaVaultEntry> _find(const QString &id) const;

    Page _page = Page::Loading;
    bool _createMode = false;
    bool _revealed = false;
    bool _loaded = false;
    QString _error;
    QString _searchText;
    VaultFilter _filter;
    QString _selectedId;
    QString _pageEntryId;
    QString _directoryOverride;
    std::shared_ptr<EncryptedKorvaVault> _vault;
    // The void type hides what is held, yet the shared_ptr still runs the right deleter when the
    // last owner lets go.
    std::shared_ptr<void> _hubVault; // keeps the hub's slot object alive while shown
    QList<KorvaVaultEntry> _entries;
    QStringList _folders;
    // What the list derives from an entry, parallel to _entries and kept while the entry is
    // unchanged, so a keystroke or a save does not derive ten thousand rows again.
    struct EntryView {
        QString haystack;
        VaultRow row;
        // Reuse has no flag here because another entry's change can alter it while this entry, and
        // so its cached view, stays the same.
        bool weak = false; // a login's password, rated once
    };
    // Matched by index: _views[i] belongs to _entries[i], so an insertion, removal or reordering
    // must be made in both.
    QList<EntryView> _views;
    VaultHealth _health;
    VaultFilterCounts _counts;
    VaultEntryListModel _list;
    VaultFilterItemModel _filters;
    VaultFilterItemModel _chips;
    // Members are destroyed in reverse order, so both details go before the entries and the vault,
    // but after the idle timer and the clipboard pointer below.
    KorvaVaultDetail _detail;
    KorvaVaultDetail _pageDetail;
    std::unique_ptr<Timer> _idleTimer;
    // Not owned; a QPointer turns null by itself if the test destroys its clipboard first.
    QPointer<SecretClipboard> _clipboardOverride;
    QMetaObject::Connection _hubConnection;
};

} // namespace korva::vault
