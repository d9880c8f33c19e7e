#pragma once

// The notes workbench's state: the page list (favourites, the tree to depth 12, search results),
// the selection and expanded pages, creating, favouring and deleting pages, the narrow layout's
// page screen, and the hub's pending request to show a page.

#include "app/features/notes/notes_index.h"
#include "app/features/notes/notes_vault_ref.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"

#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>

namespace korva::notes {

struct PageRow {
    enum Kind { Heading, Page, Empty };
    Kind kind = Page;
    QString key;
    QString id;
    QString title; // the page title as shown, the heading or the empty text
    QString icon;
    int depth = 0;
    bool expander = false; // a tree row whose page has children
    bool expanded = false;
    bool favorite = false;
    bool blank = false; // the page has no title ("Adsız sayfa" in the faint colour)
    bool selected = false;
    bool operator==(const PageRow &) const = default;
};

class NotesPageRowsModel : public screen::RecordListModel<PageRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The workbench fills its page list")

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        PageIdRole,
        TitleRole,
        IconRole,
        DepthRole,
        ExpanderRole,
        ExpandedRole,
        FavoriteRole,
        BlankRole,
        SelectedRole
    };
    Q_ENUM(Role)
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const PageRow &row) const override { return row.key; }
    QVariant roleData(const PageRow &row, int role) const override;
};

class NotesWorkbenchState : public screen::KorvaScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korva::notes::NotesVaultRef *vault READ vaultRef WRITE setVaultRef NOTIFY vaultChanged)
    Q_PROPERTY(bool canLock READ canLock WRITE setCanLock NOTIFY canLockChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString selectedId READ selectedId WRITE select NOTIFY selectionChanged)
    Q_PROPERTY(bool selectedExists READ selectedExists NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY selectionChanged)
    Q_PROPERTY(qreal layoutWidth READ layoutWidth WRITE setLayoutWidth NOTIFY layoutWidthChanged)
    Q_PROPERTY(bool wide READ wide NOTIFY layoutWidthChanged)
    Q_PROPERTY(bool mobileOpen READ mobileOpen NOTIFY mobileOpenChanged)
    Q_PROPERTY(bool hasPages READ hasPages NOTIFY rebuilt)
    Q_PROPERTY(QString emptyEditorText READ emptyEditorText NOTIFY rebuilt)
    Q_PROPERTY(korva::notes::NotesPageRowsModel *rows READ rows CONSTANT)
    Q_PROPERTY(QString deleteText READ deleteText NOTIFY deleteAsked)

public:
    static constexpr int kMaxDepth = 12;
    static constexpr qreal kWideWidth = 900;

    explicit NotesWorkbenchState(QObject *parent = nullptr);

    NotesVaultRef *vaultRef() const { return _vaultRef; }
    void setVaultRef(NotesVaultRef *ref);
    bool canLock() const { return _canLock; }
    void setCanLock(bool on);
    const QString &search() const { return _search; }
    void setSearch(const QString &text);
    const QString &selectedId() const { return _selected; }
    Q_INVOKABLE void select(const QString &id);
    bool selectedExists() const { return !_selected.isEmpty() && _index.exists(_selected); }
    QString selectedTitle() const;
    qreal layoutWidth() const { return _layoutWidth; }
    void setLayoutWidth(qreal width);
    bool wide() const { return _layoutWidth >= kWideWidth; }
    bool mobileOpen() const { return _mobileOpen; }
    bool hasPages() const { return !_index.isEmpty(); }
    QString emptyEditorText() const;
    NotesPageRowsModel *rows() { return &_rows; }
    const NotesIndex &index() const { return _index; }
    const QSet<QString> &expanded() const { return _expanded; }
    const QString &deleteText() const { return _deleteText; }

    // Takes the hub's pending request for the notes area: selects the page, expands its ancestors
    // and, when `width` is narrow, opens it on its own screen.
    Q_INVOKABLE void start(qreal width);
    // Reads the pages again and redraws the list.
    Q_INVOKABLE void rebuild();
    Q_INVOKABLE void toggleExpanded(const QString &id);
    // A new page, top-level for an empty parent.
    Q_INVOKABLE void create(const QString &parentId = QString());
    Q_INVOKABLE void toggleFavorite(const QString &id);
    // Prepares the question (deleteText) and emits deleteAsked; confirmDelete runs it.
    Q_INVOKABLE void askDelete(const QString &id);
    Q_INVOKABLE void confirmDelete(const QString &id);
    Q_INVOKABLE void openMobile(const QString &id);
    Q_INVOKABLE void closeMobile();
    // The lock button.
    Q_INVOKABLE void lock() { emit lockRequested(); }

    // The operations as steps a test can await.
    QCoro::Task<bool> createPage(std::optional<QString> parentId);
    QCoro::Task<bool> deletePage(QString id);
    QCoro::Task<bool> favoritePage(QString id);

signals:
    void vaultChanged();
    void canLockChanged();
    void searchChanged();
    void selectionChanged();
    void layoutWidthChanged();
    void mobileOpenChanged();
    void rebuilt();
    void deleteAsked(const QString &id);
    void lockRequested();

protected:
    void hubAttached() override;

private:
    void _takeRequest(bool openNarrow);
    void _appendTree(QList<PageRow> &rows, const std::optional<QString> &parent, int depth) const;
    PageRow _pageRow(const KorvaNote &note, const QString &prefix, int depth, bool inTree) const;

    QPointer<NotesVaultRef> _vaultRef;
    std::shared_ptr<EncryptedNotesVault> _vault;
    bool _canLock = false;
    QString _search;
    QString _selected;
    QSet<QString> _expanded;
    qreal _layoutWidth = 0;
    bool _mobileOpen = false;
    NotesIndex _index;
    NotesSearchCache _searchCache;
    NotesPageRowsModel _rows;
    QString _deleteText;
    QMetaObject::Connection _hubChanged;
};

} // namespace korva::notes
