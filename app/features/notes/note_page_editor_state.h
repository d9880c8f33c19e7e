#pragma once

// The page editor's state: the working copy of one page (title, icon, blocks), the block editing
// rules (markdown prefixes, the "/" menu, Enter, Backspace, arrows, reordering), the numbering and
// placeholders, and the 700 ms autosave. The QML view forwards text changes and keys here and moves
// the focus where focusRequested says.

#include "app/core/clock.h"
#include "app/features/notes/note_model.h"
#include "app/features/notes/notes_vault_ref.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"

#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>

#include <optional>

namespace korva::notes {

// One row of the block list: the block and what the view derives from its place.
struct EditorBlockRow {
    NoteBlock block;
    int number = 0;      // numbered blocks: 1 + the numbered blocks directly above
    QString placeholder; // shown while the text is empty
    bool menuOpen = false;
    bool operator==(const EditorBlockRow &) const = default;
};

class NoteBlocksModel : public screen::RecordListModel<EditorBlockRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The page editor owns its blocks")

public:
    enum Role {
        BlockIdRole = Qt::UserRole + 1,
        TypeRole,
        TextRole,
        CheckedRole,
        NumberRole,
        PlaceholderRole,
        MenuOpenRole
    };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const EditorBlockRow &row) const override { return row.block.id; }
    QVariant roleData(const EditorBlockRow &row, int role) const override;
};

struct SlashEntry {
    NoteBlockType type = NoteBlockType::paragraph;
    bool highlighted = false;
    bool operator==(const SlashEntry &) const = default;
};

// The "/" menu's entries for the current query.
class SlashMenuModel : public screen::RecordListModel<SlashEntry> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The page editor fills its menu")

public:
    enum Role { TypeRole = Qt::UserRole + 1, GlyphRole, LabelRole, DescriptionRole, HighlightedRole };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const SlashEntry &entry) const override { return QString::number(int(entry.type)); }
    QVariant roleData(const SlashEntry &entry, int role) const override;
};

struct PageLink {
    QString id;
    QString icon;
    QString title; // the page's title, or "Adsız sayfa"
    bool operator==(const PageLink &) const = default;
};

// Breadcrumb ancestors or child chips.
class PageLinksModel : public screen::RecordListModel<PageLink> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The page editor fills its links")

public:
    enum Role { PageIdRole = Qt::UserRole + 1, IconRole, TitleRole };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const PageLink &link) const override { return link.id; }
    QVariant roleData(const PageLink &link, int role) const override;
};

class NotePageEditorState : public screen::KorvaScreenState, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(korva::notes::NotesVaultRef *vault READ vaultRef WRITE setVaultRef NOTIFY vaultChanged)
    Q_PROPERTY(QString noteId READ noteId WRITE setNoteId NOTIFY noteIdChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY pageChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QString icon READ icon NOTIFY iconChanged)
    Q_PROPERTY(korva::notes::NoteBlocksModel *blocks READ blocks CONSTANT)
    Q_PROPERTY(korva::notes::PageLinksModel *ancestors READ ancestors CONSTANT)
    Q_PROPERTY(korva::notes::PageLinksModel *children READ children CONSTANT)
    Q_PROPERTY(korva::notes::SlashMenuModel *slashMenu READ slashMenu CONSTANT)
    Q_PROPERTY(int menuIndex READ menuIndex NOTIFY menuChanged)
    Q_PROPERTY(int focusedIndex READ focusedIndex WRITE setFocusedIndex NOTIFY focusedIndexChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY saveStatusChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY saveStatusChanged)
    Q_PROPERTY(QString saveStatus READ saveStatus NOTIFY saveStatusChanged)
    Q_PROPERTY(QStringList pageIcons READ pageIcons CONSTANT)

public:
    static constexpr std::chrono::milliseconds kAutosaveDelay{700};

    explicit NotePageEditorState(QObject *parent = nullptr);
    // Pending changes are saved at once; the save runs on after the editor is gone.
    ~NotePageEditorState() override;

    void classBegin() override {}
    void componentComplete() override;

    NotesVaultRef *vaultRef() const { return _vaultRef; }
    void setVaultRef(NotesVaultRef *ref);
    const QString &noteId() const { return _noteId; }
    void setNoteId(const QString &id);
    // Loads the page from the vault (done by QML once both are set; tests call it directly).
    Q_INVOKABLE void load();
    // Re-reads ancestors and children (titles and icons of other pages changed).
    Q_INVOKABLE void refreshLinks();

    bool exists() const { return _note.has_value(); }
    const QString &title() const { return _title; }
    void setTitle(const QString &title);
    const QString &icon() const { return _icon; }
    NoteBlocksModel *blocks() { return &_blocksModel; }
    PageLinksModel *ancestors() { return &_ancestors; }
    PageLinksModel *children() { return &_children; }
    SlashMenuModel *slashMenu() { return &_menu; }
    int menuIndex() const;
    int focusedIndex() const { return _focused; }
    void setFocusedIndex(int index);
    bool dirty() const { return _dirty; }
    bool saving() const { return _saving; }
    QString saveStatus() const;
    static QStringList pageIcons();

    const QList<NoteBlock> &workingBlocks() const { return _blocks; }

    // Every change of a block's text, as the field holds it now.
    Q_INVOKABLE void onText(int index, const QString &text);
    // A key press in a block's field; true when handled here (the field must not see it).
    Q_INVOKABLE bool onKey(int index, int key, int cursorPosition, int selectionLength);
    Q_INVOKABLE void applyType(int index, int type);
    Q_INVOKABLE void setChecked(int index, bool checked);
    Q_INVOKABLE void moveBlock(int from, int to);
    Q_INVOKABLE void closeMenu();
    // Enter in the title: the cursor goes to the start of the first block.
    Q_INVOKABLE void titleAccepted();
    // A picked icon, also the empty one.
    Q_INVOKABLE void pickIcon(const QString &icon);
    // Saves now when there are unsaved changes (the autosave timer's expiry).
    Q_INVOKABLE void save();

    // 1 + the numbered blocks directly before `index`.
    int numberOf(int index) const;
    // The "/" menu's entries for a query: every type for a blank one, else those whose folded
    // label and search words contain it, in table order.
    static QList<NoteBlockType> matches(const QString &query);
    static QString slashDescription(NoteBlockType type);
    static QString slashGlyph(NoteBlockType type);

signals:
    void vaultChanged();
    void noteIdChanged();
    void pageChanged();
    void titleChanged();
    void iconChanged();
    void menuChanged();
    void focusedIndexChanged();
    void saveStatusChanged();
    // Put the cursor into block `index` at `position` (-1: at the end), after the frame.
    void focusRequested(int index, int position);
    void titleFocusRequested();
    // The editor's callbacks to the workbench.
    void saved();

protected:
    void hubAttached() override;

private:
    void _changed();
    void _insertAfter(int index, NoteBlock block, int focusPosition = 0);
    void _focusBlock(int index, int position);
    void _openMenu(const QString &blockId, const QString &query);
    void _setMenuQuery(const QString &query);
    EditorBlockRow _row(int index) const;
    void _publish();
    void _publishRow(int index);
    void _setSaveFlags(bool dirty, bool saving);
    QCoro::Task<> _saveNow();
    std::optional<KorvaNote> _pageToSave() const;
    static QCoro::Task<> saveDetached(std::shared_ptr<EncryptedNotesVault> vault, KorvaNote page);

    QPointer<NotesVaultRef> _vaultRef;
    std::shared_ptr<EncryptedNotesVault> _vault;
    QString _noteId;
    bool _complete = false;
    std::optional<KorvaNote> _note;
    QString _title;
    QString _icon;
    QList<NoteBlock> _blocks;
    NoteBlocksModel _blocksModel;
    PageLinksModel _ancestors;
    PageLinksModel _children;
    SlashMenuModel _menu;
    std::optional<QString> _menuBlock;
    int _focused = -1;
    bool _dirty = false;
    bool _saving = false;
    std::optional<Debounce> _autosave;
};

} // namespace korva::notes
