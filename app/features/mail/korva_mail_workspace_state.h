#pragma once

// The mail area's state: accounts, one session per account (through the connector), the folder
// caches in memory, the drafts, the shown source with its search, the selection, and every action
// on a message. The view binds to its properties and forwards its controls here.

#include "app/core/clock.h"
#include "app/features/mail/mail_dialog_states.h"
#include "app/features/mail/mail_drafts.h"
#include "app/features/mail/mail_flows.h"
#include "app/features/mail/mail_list_models.h"
#include "app/features/mail/mail_presentation.h"
#include "app/features/mail/mail_repository.h"
#include "app/screen/korva_screen_state.h"

#include <QFuture>
#include <QHash>
#include <QPromise>

#include <memory>
#include <optional>

namespace korva::mail {

class KorvaMailWorkspaceState : public screen::KorvaScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(korva::mail::MailSidebarModel *sidebar READ sidebar CONSTANT)
    Q_PROPERTY(korva::mail::MailSidebarModel *picker READ picker CONSTANT)
    Q_PROPERTY(korva::mail::MailMessageModel *messages READ messages CONSTANT)
    Q_PROPERTY(korva::mail::MailDraftModel *drafts READ drafts CONSTANT)
    Q_PROPERTY(QString sourceTitle READ sourceTitle NOTIFY viewChanged)
    Q_PROPERTY(QString sourceCaption READ sourceCaption NOTIFY viewChanged)
    Q_PROPERTY(bool sourceSyncing READ sourceSyncing NOTIFY viewChanged)
    Q_PROPERTY(bool searchShown READ searchShown NOTIFY viewChanged)
    Q_PROPERTY(bool draftsShown READ draftsShown NOTIFY viewChanged)
    Q_PROPERTY(bool showAccounts READ showAccounts NOTIFY viewChanged)
    Q_PROPERTY(bool canLoadOlder READ canLoadOlder NOTIFY viewChanged)
    Q_PROPERTY(bool loadingOlder READ loadingOlder NOTIFY viewChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY viewChanged)
    Q_PROPERTY(QString emptyIcon READ emptyIcon NOTIFY viewChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString selectedKey READ selectedKey NOTIFY selectionChanged)
    Q_PROPERTY(int accountCount READ accountCount NOTIFY viewChanged)
    Q_PROPERTY(int windowWidth MEMBER _windowWidth NOTIFY windowWidthChanged)

public:
    enum Phase { Loading, Failed, Welcome, Ready };
    Q_ENUM(Phase)

    struct Options {
        std::optional<QString> dataDirectory; // else the platform's data directory
        bridge::Messenger *messenger = nullptr;
        // Refreshing after the first frame; tests that drive each step by hand turn it off.
        bool refreshOnStart = true;
    };

    explicit KorvaMailWorkspaceState(QObject *parent = nullptr);
    KorvaMailWorkspaceState(Options options, QObject *parent = nullptr);
    ~KorvaMailWorkspaceState() override;

    // QML: starts the load once the hub is known (see componentComplete in the view).
    Q_INVOKABLE void start();
    QCoro::Task<> ready();

    int phase() const { return _phase; }
    MailSidebarModel *sidebar() { return &_sidebar; }
    MailSidebarModel *picker() { return &_picker; }
    MailMessageModel *messages() { return &_messages; }
    MailDraftModel *drafts() { return &_draftModel; }
    QString sourceTitle() const;
    QString sourceCaption() const;
    bool sourceSyncing() const;
    bool searchShown() const { return _searchResults.has_value(); }
    bool draftsShown() const { return _source.drafts && !_searchResults; }
    bool showAccounts() const { return _source.unified() || _searchResults; }
    bool canLoadOlder() const;
    bool loadingOlder() const { return _connector && _connector->loadingOlder(); }
    QString emptyText() const;
    QString emptyIcon() const;
    const QString &searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    QString selectedKey() const { return _selected ? _selected->key() : QString(); }
    int accountCount() const { return _connector ? int(_connector->accounts.size()) : 0; }

    // Controls.
    Q_INVOKABLE void openUnified();
    Q_INVOKABLE void openDrafts();
    Q_INVOKABLE void openFolder(const QString &account, const QString &path);
    Q_INVOKABLE void toggleExpanded(const QString &account);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void syncAccount(const QString &account);
    Q_INVOKABLE void loadOlder();
    Q_INVOKABLE void select(const QString &key);
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void toggleFlag(const QString &key);
    Q_INVOKABLE void toggleSeen(const QString &key);
    Q_INVOKABLE void deleteMail(const QString &key);
    Q_INVOKABLE void archiveMail(const QString &key);
    Q_INVOKABLE void saveToNote(const QString &key);
    Q_INVOKABLE void removeAccount(const QString &email);
    Q_INVOKABLE void answerPassword(const QString &password);
    Q_INVOKABLE void cancelPassword();
    Q_INVOKABLE void composeNew();
    Q_INVOKABLE void composeDraft(const QString &id);
    Q_INVOKABLE void reply(const QString &key, bool all);
    Q_INVOKABLE void forward(const QString &key);
    Q_INVOKABLE void deleteDraft(const QString &id);
    // The add-account dialog closed with "Bağlan".
    Q_INVOKABLE void addAccount(korva::mail::KorvaAddAccountDialogState *dialog);
    Q_INVOKABLE void toastAction(const QString &action);
    // The subject of a message for a page title, "(Konu yok)" when empty.
    Q_INVOKABLE QString pageTitle(const QString &key) const;
    // Whether a message opens in the reader pane at this width of the mail area.
    Q_INVOKABLE static bool threePane(int width) { return width >= 1100; }

    // The operations behind the controls (tests await them).
    QCoro::Task<> _load();
    QCoro::Task<> _refresh();
    QCoro::Task<> _syncFolder(QString account, QString path);
    QCoro::Task<> _loadOlder();
    QCoro::Task<> _openSource(MailSource source);
    QCoro::Task<> _toggleSeen(CachedMail mail);
    QCoro::Task<> _toggleFlag(CachedMail mail);
    QCoro::Task<> _deleteMail(CachedMail mail);
    QCoro::Task<> _archiveMail(CachedMail mail);
    QCoro::Task<> _markSeenQuietly(CachedMail mail);
    QCoro::Task<std::optional<QString>> _saveAttachment(CachedMail mail, CachedAttachment attachment);
    QCoro::Task<std::optional<QString>> _saveToNote(CachedMail mail);
    QCoro::Task<> _removeAccount(QString email);
    QCoro::Task<bool> _addAccount(KorvaMailAccount account, QString password);
    QCoro::Task<KorvaComposeEditorState *> _compose(std::optional<MailDraft> draft, std::optional<CachedMail> replyTo,
                                                    std::optional<CachedMail> forward, bool replyAll);
    QCoro::Task<> _handleCompose(KorvaComposeEditorState *editor, KorvaComposeEditorState::Outcome outcome);
    QCoro::Task<CachedBody> _bodyFor(CachedMail mail);
    // The cache's search, after any search this screen started before (the index warming included).
    QCoro::Task<QList<CachedMail>> _searchCache(QString query, QStringList accounts);
    void forgetBody(const QString &key);
    void _replaceInCache(const CachedMail &mail);
    void _removeFromCache(const CachedMail &mail);
    void _publishToHub();
    void _hubChanged();

    // What the view and tests read.
    KorvaMailConnector *connector() const { return _connector.get(); }
    const MailSource &source() const { return _source; }
    QList<CachedMail> _visible() const;
    std::optional<CachedMail> mailByKey(const QString &key) const;
    const std::optional<CachedMail> &selected() const { return _selected; }
    const QList<MailDraft> &draftList() const { return _drafts; }
    const QString &dataDirectory() const { return _data; }
    QString _downloadsDirectory() const;
    bool expanded(const QString &account) const { return _expanded.contains(account.toLower()); }
    // A message the reader shows right now (so it keeps its value while it is not in a list).
    void remember(const CachedMail &mail);

signals:
    void phaseChanged();
    void viewChanged();
    void searchTextChanged();
    void selectionChanged();
    void windowWidthChanged();
    // One message changed (flags); readers showing it refresh.
    void mailChanged(const QString &key);
    void mailRemoved(const QString &key);
    // `action` is given back to toastAction(); `persistent` toasts stay until dismissed.
    void toast(const QString &text, const QString &actionText, const QString &action, bool persistent);
    void passwordRequested(const QString &email);
    void composeOpened(korva::mail::KorvaComposeEditorState *editor);
    // A message to show as a page of its own (narrow layouts, the hub's open request).
    void pageRequested(const QString &key);

protected:
    void hubAttached() override;

private:
    void _redraw();
    void _toast(const QString &text, const QString &actionText = {}, const QString &action = {},
                bool persistent = false);
    void _setPhase(int phase);
    void _onSearchChanged();
    QCoro::Task<> _runSearch(QString query);
    QCoro::Task<std::optional<QString>> _requestPassword(QString email);
    QCoro::Task<> _reloadDrafts();
    MailListInputs _inputs() const;
    QCoro::Task<CachedBody> _loadBody(CachedMail mail);
    QCoro::Task<> _changeFlags(CachedMail mail, CachedMail next);
    void _saveQuietly(FolderCache folder);
    void _warmSearch();
    bool _listShowsCaches() const;
    QString _sendingAddress(const std::optional<CachedMail> &mail) const;

    Options _options;
    int _phase = Loading;
    QString _data;
    std::unique_ptr<KorvaMailRepository> _repository;
    std::shared_ptr<MailCacheStore> _cache;
    std::unique_ptr<MailDraftStore> _draftStore;
    // Shared with the hub, which keeps it (and its sessions) across area switches.
    std::shared_ptr<KorvaMailConnector> _connector;
    QSet<QString> _expanded;
    QList<MailDraft> _drafts;
    MailSource _source;
    QString _searchText;
    std::optional<QList<CachedMail>> _searchResults;
    std::unique_ptr<Debounce> _searchTimer;
    std::optional<CachedMail> _selected;
    QHash<QString, CachedMail> _shown;
    bool _legacyFound = false;
    bool _started = false;
    QFuture<void> _readyFuture;
    std::optional<QPromise<void>> _readyPromise;
    std::optional<QPromise<std::optional<QString>>> _passwordPromise;
    QHash<QString, QFuture<CachedBody>> _bodies;
    // Finished when the last search of the cache started here has answered.
    QFuture<void> _searchTurn;
    // What the message list was last built from: a redraw that leaves every part shared (a sidebar
    // toggle, a sync starting) keeps the list model as it is.
    QList<QList<CachedMail>> _listParts;
    bool _listBuilt = false;
    int _windowWidth = 0;
    QMetaObject::Connection _hubConnection;

    MailSidebarModel _sidebar;
    MailSidebarModel _picker;
    MailMessageModel _messages;
    MailDraftModel _draftModel;
};

} // namespace korva::mail
