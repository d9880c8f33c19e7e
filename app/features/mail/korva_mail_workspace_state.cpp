/*
 * Runs the mail screen's workspace: it loads accounts and cached folders, fills the sidebar,
 * picker, message and draft models, and carries out syncing, searching, message actions, notes and
 * sending through a connector that the hub can share between screens. start launches _load once,
 * and ready lets other code wait for its end. Changes go into the connector's folder caches first;
 * _redraw then derives the models from those caches, the chosen source and the search results.
 * Much of the work is coroutines that can outlast the screen, so code that needs members after a
 * wait checks a QPointer first.
 */
#include "app/features/mail/korva_mail_workspace_state.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/core/worker.h"
#include "app/features/hub/korva_hub.h"
#include "app/features/mail/mail_account_flows.h"
#include "app/features/mail/mail_attachments.h"
#include "app/features/mail/mail_errors.h"
#include "app/features/mail/mail_insights.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/screen/reveal_file.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace korva::mail {

namespace {

// Thrown as the body load's failure, both when there is no connector and when the screen went away
// during the cache read.
const QString kNoServer = QStringLiteral("Posta sunucusuna bağlanılamadı.");

// Rethrows the stored exception to find its type, so the pointer must not be null. A
// MailStateException gives its own text; other types give nullopt, which lets callers fall back
// with value_or to friendlyError.
std::optional<QString> stateMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailStateException &e) {
        return e.message();
    } catch (...) {
    }
    // Reached when the exception had another type: the catch-all above swallows it on purpose, as
    // the caller still holds the pointer.
    return std::nullopt;
}

// The three fields of a message key, in the order in which they are joined with NUL characters.
struct KeyParts {
    QString account, path;
    qint64 uid = 0;
};

std::optional<KeyParts> splitKey(const QString &key)
{
    const QStringList parts = key.split(QChar(0));
    if (parts.size() != 3)
        return std::nullopt;
    // toLongLong returns 0 on failure, which could pass for a real uid, so the flag decides
    // instead of the value.
    bool ok = false;
    const qint64 uid = parts[2].toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return KeyParts{parts[0], parts[1], uid};
}

} // namespace

KorvaMailWorkspaceState::KorvaMailWorkspaceState(QObject *parent) : KorvaMailWorkspaceState(Options{}, parent)
{
}

KorvaMailWorkspaceState::KorvaMailWorkspaceState(Options options, QObject *parent)
    : KorvaScreenState(parent), _options(std::move(options)), _sidebar(this), _picker(this), _messages(this),
      _draftModel(this)
{
}

// Lets go of what could still call back into this object: the hub signal, the search timer and the
// connector. Coroutines waiting for a password or for the load are released by finishing their
// promises, so none is left suspended.
KorvaMailWorkspaceState::~KorvaMailWorkspaceState()
{
    QObject::disconnect(_hubConnection);
    _searchTimer.reset();
    if (_passwordPromise) {
        // No value means a cancelled prompt: whoever asked for the password goes on without one.
        _passwordPromise->addResult(std::nullopt);
        _passwordPromise->finish();
    }
    if (_connector) {
        // Steps still running on the connector must not reach this screen any more.
        _connector->detach(this);
        // detach takes away the callbacks given in _load; this ends the separate signal connection
        // to _redraw.
        disconnect(_connector.get(), nullptr, this, nullptr);
        if (_connector.use_count() == 1) {
            // Nobody else holds it (no hub): closed without waiting, each session on its own worker.
            [](std::shared_ptr<KorvaMailConnector> owned) -> QCoro::Task<> {
                // The connector was moved into the coroutine's parameter, so the coroutine frame
                // owns it until closeAll has ended, although this object is gone by then.
                co_await owned->closeAll();
            }(std::move(_connector));
        }
    }
    if (_readyPromise) {
        _readyPromise->finish();
        _readyPromise.reset();
    }
}

// The old connection is dropped first, so attaching again, or to another hub, leaves one
// connection at most, and a null hub leaves none.
void KorvaMailWorkspaceState::hubAttached()
{
    QObject::disconnect(_hubConnection);
    if (auto *h = hub())
        _hubConnection = connect(h, &hub::KorvaHub::changed, this, [this] { _hubChanged(); });
}

// Later calls return at once, so the load runs one time per object. The promise and its future
// exist before the coroutine starts, because QCoro runs a coroutine immediately up to its first
// wait.
void KorvaMailWorkspaceState::start()
{
    if (_started)
        return;
    _started = true;
    _readyPromise.emplace();
    _readyPromise->start();
    _readyFuture = _readyPromise->future();
    // The lambda captures nothing and gets the pointer as a parameter: parameters live in the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    [](QPointer<KorvaMailWorkspaceState> self) -> QCoro::Task<> {
        bool ok = true;
        try {
            co_await self->_load();
        } catch (...) {
            ok = false;
        }
        if (!self)
            co_return;
        // _load assigns _repository near its end, so a null one here means that the load did not
        // get through, even if nothing was thrown.
        if (!ok || !self->_repository) {
            self->_setPhase(Failed);
        } else {
            self->_publishToHub();
        }
        // Done after a failed load too: finishing says that the attempt is over, not that it
        // worked. Code that needs the difference has to look at the phase.
        if (self->_readyPromise) {
            self->_readyPromise->finish();
            self->_readyPromise.reset();
        }
        // The signal tells of later changes alone; this call picks up a request that was already
        // waiting at the hub.
        if (ok)
            self->_hubChanged();
    }(QPointer<KorvaMailWorkspaceState>(this));
}

// Starts the load if nobody has yet, then waits for it. The future is copied to a local because
// the member goes away if the screen is destroyed during the wait; a caller must check its own
// pointer afterwards.
QCoro::Task<> KorvaMailWorkspaceState::ready()
{
    start();
    auto future = _readyFuture;
    co_await future;
}

void KorvaMailWorkspaceState::_setPhase(int phase)
{
    if (_phase == phase)
        return;
    _phase = phase;
    emit phaseChanged();
}

// Builds the stores, takes over or creates the connector, fills it from the files where it lacks
// data, then shows the list. A throw from here ends in start, which sets the Failed phase. After
// each wait the screen is checked before members are used.
QCoro::Task<> KorvaMailWorkspaceState::_load()
{
    QPointer<KorvaMailWorkspaceState> self(this);
    const std::optional<QString> directory = _options.dataDirectory ? _options.dataDirectory : korva::dataDirectory();
    if (!directory)
        throw files::FileError(missingDataDirectoryMessage().toStdString());
    _data = *directory;
    // Held in a local until the end of the load. While _repository is null, _addAccount and
    // _removeAccount refuse to run, so accounts cannot be changed halfway through the start.
    auto repository = std::make_unique<KorvaMailRepository>(_data, true);
    _draftStore = std::make_unique<MailDraftStore>(_data);
    const KorvaMailSecrets secrets(_options.messenger);
    MailStartup startup = co_await openMailAccounts(_data, secrets);
    if (!self)
        co_return;
    _legacyFound = startup.legacyFound;
    // The hub's connector goes on from where the last mail screen left it: its sessions stay logged
    // in and its caches in memory are at least as new as the files.
    auto *h = hub();
    std::shared_ptr<KorvaMailConnector> held = h ? h->mailConnector(_data) : nullptr;
    if (held) {
        // The store comes from the connector as well, so the screen and the running sessions read
        // and write through the same one.
        _cache = held->cacheStore();
        co_await held->replaceAccounts(startup.accounts);
        if (!self)
            co_return;
    } else {
        _cache = std::make_shared<MailCacheStore>(_data);
        // With no hub to hold it, this screen stays the sole owner and the destructor closes the
        // sessions; with a hub, the connector is handed over and outlives the screen.
        held = std::make_shared<KorvaMailConnector>(_cache, secrets);
        held->accounts = startup.accounts;
        if (h)
            h->holdMailConnector(_data, held);
    }
    _connector = held;
    // Both callbacks hold a bare this, so they must be withdrawn before the object goes: the
    // destructor calls detach with the same pointer.
    _connector->attach(
        this, [this](QString email) { return _requestPassword(email); }, [this](const QString &text) { _toast(text); });
    connect(_connector.get(), &KorvaMailConnector::changed, this, &KorvaMailWorkspaceState::_redraw);
    _drafts = co_await _draftStore->load();
    if (!self)
        co_return;
    // A copy, because the loops below suspend and the connector's own list could change under
    // them.
    const auto accounts = _connector->accounts;
    for (const auto &account : accounts) {
        const QString lower = account.email.toLower();
        if (!_connector->folderLists.contains(lower)) {
            const QList<CachedFolder> folders = co_await _cache->loadFolders(account.email);
            if (!self)
                co_return;
            // Looked up again after the wait: a list that arrived meanwhile is newer than the one
            // read from the file and must not be overwritten.
            if (!_connector->folderLists.contains(lower))
                _connector->folderLists.insert(lower, folders);
        }
    }
    // The inboxes are read side by side; each is awaited to the end even when the screen went.
    struct Reading {
        QString key;
        QCoro::Task<std::optional<FolderCache>> task;
    };
    // Each task starts reading when it is created, so pushing them all before the first co_await
    // makes the reads overlap.
    std::vector<Reading> readings;
    // The local pointer keeps the store alive for the reads even if the screen is destroyed before
    // they end.
    const auto cache = _cache;
    for (const auto &account : accounts) {
        const QString inbox = _connector->inboxPath(account.email);
        QString key = cacheKey(account.email, inbox);
        if (!_connector->folderCaches.contains(key))
            readings.push_back({std::move(key), cache->loadFolder(account.email, inbox)});
    }
    // Filled in the order of readings, so index i in both vectors means the same inbox. A nullopt
    // stands for an inbox that gave no cache.
    std::vector<std::optional<FolderCache>> read;
    read.reserve(readings.size());
    for (auto &reading : readings)
        read.push_back(co_await std::move(reading.task));
    if (!self)
        co_return;
    // A sync still running from the last screen may have answered meanwhile: its result wins.
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (read[i] && !_connector->folderCaches.contains(readings[i].key))
            _connector->folderCaches.insert(readings[i].key, std::move(*read[i]));
    }
    // With one account its inbox opens directly and its folders are unfolded; with none or several
    // the source stays as it was.
    if (accounts.size() == 1) {
        _source = MailSource::folderOf(accounts.first().email, _connector->inboxPath(accounts.first().email));
        _expanded.insert(accounts.first().email.toLower());
    }
    // From here on the load counts as successful, which start checks, and account changes are
    // allowed.
    _repository = std::move(repository);
    _setPhase(accounts.isEmpty() ? Welcome : Ready);
    _redraw();
    _warmSearch();
    // Queued on the event loop so that the cached list is up before syncing begins. Passing this
    // as the context drops the call if the object is destroyed first.
    if (!accounts.isEmpty() && _options.refreshOnStart)
        QTimer::singleShot(0, this, [this] { refresh(); });
}

void KorvaMailWorkspaceState::_warmSearch()
{
    // The search index reads every folder file; it is built once the list shows, on the pool. A
    // search typed meanwhile reads whatever the index still lacks itself, so it answers the same.
    if (!_cache || !_connector || _connector->accounts.isEmpty())
        return;
    QStringList accounts;
    for (const auto &account : _connector->accounts)
        accounts.append(account.email);
    [](QPointer<KorvaMailWorkspaceState> self, QStringList accounts) -> QCoro::Task<> {
        try {
            // A needle no message holds: only the index it leaves behind matters.
            co_await self->_searchCache(QString(QChar(1)), accounts);
        } catch (...) {
        }
    }(QPointer<KorvaMailWorkspaceState>(this), accounts);
}

QCoro::Task<QList<CachedMail>> KorvaMailWorkspaceState::_searchCache(QString query, QStringList accounts)
{
    // One search of the cache at a time from this screen: a cold search fills the index with the
    // pool's threads, and a second one started meanwhile would hold the thread it waits for.
    QPromise<void> turn;
    turn.start();
    // Puts this search's future at the tail and takes the one before it, which forms a queue: with
    // A running, B waits for A and C waits for B.
    QFuture<void> previous = std::exchange(_searchTurn, turn.future());
    // Everything used after the wait is a local, so a search still in the queue can finish after
    // the screen is gone.
    auto cache = _cache;
    // A QFuture that never belonged to a promise reports itself finished, so the first search goes
    // straight on.
    if (!previous.isFinished())
        co_await previous;
    std::exception_ptr error;
    QList<CachedMail> results;
    try {
        results = co_await cache->search(query, accounts);
    } catch (...) {
        // Kept until the turn has been passed on; the next search then does not depend on how this
        // one ended.
        error = std::current_exception();
    }
    turn.finish();
    if (error)
        std::rethrow_exception(error);
    co_return results;
}

// Gathers pointers for the list functions without copying the caches. They point into the
// connector and this object, so a result is for immediate use and must not be kept across a
// co_await.
MailListInputs KorvaMailWorkspaceState::_inputs() const
{
    // Shared empty containers for the time before the load: the pointers are never null, and the
    // list functions need no special case.
    static const QList<KorvaMailAccount> noAccounts;
    static const QHash<QString, QList<CachedFolder>> noLists;
    static const QHash<QString, FolderCache> noCaches;
    MailListInputs in;
    in.source = _source;
    in.accounts = _connector ? &_connector->accounts : &noAccounts;
    in.folderLists = _connector ? &_connector->folderLists : &noLists;
    in.folderCaches = _connector ? &_connector->folderCaches : &noCaches;
    in.searchResults = &_searchResults;
    return in;
}

QList<CachedMail> KorvaMailWorkspaceState::_visible() const
{
    // The namespace is needed: unqualified, the name would find this member function, which takes
    // no arguments.
    return mail::_visible(_inputs());
}

QString KorvaMailWorkspaceState::sourceTitle() const
{
    return _sourceTitle(_inputs());
}

// Empty for the unified inbox, the drafts and during a search, where the rows need not belong to
// one account.
QString KorvaMailWorkspaceState::sourceCaption() const
{
    return _source.folder() && !_searchResults ? _source.account : QString();
}

bool KorvaMailWorkspaceState::sourceSyncing() const
{
    return _connector && _sourceSyncing(_inputs(), _connector->syncing);
}

// Offered for a single folder with no search on, when its cache holds messages but not yet the
// complete folder. A folder that is not loaded, or is loaded but empty, gives false even if it is
// marked incomplete.
bool KorvaMailWorkspaceState::canLoadOlder() const
{
    if (!_connector || _searchResults || !_source.folder())
        return false;
    const auto found = _connector->folderCaches.constFind(cacheKey(_source.account, _source.path));
    return found != _connector->folderCaches.constEnd() && !found->complete && !found->messages.isEmpty();
}

// The search is asked about first: with results set, an empty list means no match, even while a
// sync runs. emptyIcon tests in the same order, so text and icon agree.
QString KorvaMailWorkspaceState::emptyText() const
{
    if (_searchResults)
        return QStringLiteral("Eşleşen ileti yok");
    if (sourceSyncing())
        return QStringLiteral("İletiler getiriliyor…");
    return QStringLiteral("Burada ileti yok");
}

QString KorvaMailWorkspaceState::emptyIcon() const
{
    if (_searchResults)
        return QStringLiteral("search_off");
    if (sourceSyncing())
        return QStringLiteral("cloud_sync");
    return QStringLiteral("inbox");
}

// Builds the sidebar and picker rows from scratch, but hands the message list over only if its
// parts changed. It reads state and sends nothing to the server, so it can follow any change to
// the caches, the source or the drafts.
void KorvaMailWorkspaceState::_redraw()
{
    const MailListInputs in = _inputs();
    const bool noSearch = !_searchResults;
    QList<SidebarRow> side;
    QList<SidebarRow> pick;
    side.append({QStringLiteral("unified"),
                 SidebarRow::Unified,
                 QStringLiteral("Birleşik Gelen Kutusu"),
                 QStringLiteral("all_inbox"),
                 {},
                 {},
                 unifiedUnread(in),
                 _source.unified() && noSearch});
    side.append({QStringLiteral("drafts"),
                 SidebarRow::Drafts,
                 QStringLiteral("Taslaklarım"),
                 QStringLiteral("edit_note"),
                 {},
                 {},
                 int(_drafts.size()),
                 _source.drafts});
    pick.append(side[0]);
    pick.append(side[1]);
    // The picker shows the number in the title instead of as a count: three drafts read
    // "Taslaklarım (3)", with the count set to 0 so that it does not appear twice.
    pick.last().title = QStringLiteral("Taslaklarım (%1)").arg(_drafts.size());
    pick.last().count = 0;
    side.append({.key = QStringLiteral("heading"), .type = SidebarRow::Heading, .title = QStringLiteral("HESAPLAR")});
    if (_connector) {
        for (const auto &account : _connector->accounts) {
            const QString lower = account.email.toLower();
            // _expanded holds lower-case addresses, so the lookup and the changes to it must both
            // use the lowered form.
            const bool open = _expanded.contains(lower);
            side.append({QStringLiteral("account:") + lower,
                         SidebarRow::Account,
                         account.email,
                         QStringLiteral("account_circle"),
                         account.email,
                         {},
                         0,
                         false,
                         open,
                         _connector->failedAccounts.contains(lower)});
            pick.append({.key = QStringLiteral("caption:") + lower,
                         .type = SidebarRow::Caption,
                         .title = account.email,
                         .account = account.email});
            for (const auto &folder : sidebarFolders(_connector->folderLists.value(lower))) {
                int count = 0;
                // Unread counts are given for inboxes alone; other folders keep 0, as does an
                // inbox whose cache is not in memory.
                if (folder.kind == FolderKind::inbox) {
                    const auto found = _connector->folderCaches.constFind(cacheKey(account.email, folder.path));
                    if (found != _connector->folderCaches.constEnd())
                        count = found->unread();
                }
                // While search results are shown no folder is marked, because the list does not
                // show that folder.
                const bool selected = noSearch && _source == MailSource::folderOf(account.email, folder.path);
                // The NUL between account and path keeps the row key unique: without a separator,
                // account "a" with path "bc" and account "ab" with path "c" would give the same
                // text.
                SidebarRow row{QStringLiteral("folder:") + lower + QChar(0) + folder.path,
                               SidebarRow::Folder,
                               folderLabel(folder),
                               folderIconName(folder.kind),
                               account.email,
                               folder.path,
                               count,
                               selected};
                // A folded account hides its folders in the sidebar; the picker has no folding and
                // lists them regardless.
                if (open)
                    side.append(row);
                pick.append(row);
            }
        }
    }
    pick.append({.key = QStringLiteral("add"),
                 .type = SidebarRow::AddAccount,
                 .title = QStringLiteral("Başka hesap bağla"),
                 .icon = QStringLiteral("add")});
    _sidebar.setRecords(side);
    _picker.setRecords(pick);
    // Passed on at each redraw, even when the parts below turn out to be unchanged.
    _messages.setNow(clock()->now());
    QList<QList<CachedMail>> parts = visibleParts(in);
    // _listParts remembers what the model was last given. _listBuilt covers the first redraw, when
    // an empty list would equal the empty parts and the model would not be set at all.
    if (!_listBuilt || !sameVisibleParts(parts, _listParts)) {
        _messages.setParts(parts);
        _listParts = std::move(parts);
        _listBuilt = true;
    }
    QList<DraftRow> drafts;
    for (const auto &draft : _drafts) {
        // Blank fields get placeholder texts for the row alone; the draft itself stays as it is.
        const QString to = draft.to.trimmed().isEmpty() ? QStringLiteral("Alıcı yok") : draft.to;
        drafts.append({draft.id, draft.subject.trimmed().isEmpty() ? QStringLiteral("(Konu yok)") : draft.subject,
                       to + QStringLiteral(" · ") + draft.from});
    }
    _draftModel.setRecords(drafts);
    emit viewChanged();
}

void KorvaMailWorkspaceState::_toast(const QString &text, const QString &actionText, const QString &action,
                                     bool persistent)
{
    emit toast(text, actionText, action, persistent);
}

// ---- sources, sync, search ----

void KorvaMailWorkspaceState::openUnified()
{
    // The task is not kept: the coroutine runs at once up to its first wait, so the new source is
    // already drawn when this returns, and the rest goes on by itself.
    _openSource(MailSource::unifiedInbox());
}

void KorvaMailWorkspaceState::openDrafts()
{
    _openSource(MailSource::draftList());
}

void KorvaMailWorkspaceState::openFolder(const QString &account, const QString &path)
{
    _openSource(MailSource::folderOf(account, path));
}

void KorvaMailWorkspaceState::toggleExpanded(const QString &account)
{
    const QString key = account.toLower();
    // remove returns whether the address was in the set, so one call both tests and folds; if it
    // was not there, the account is unfolded.
    if (!_expanded.remove(key))
        _expanded.insert(key);
    _redraw();
}

void KorvaMailWorkspaceState::refresh()
{
    _refresh();
}

void KorvaMailWorkspaceState::syncAccount(const QString &account)
{
    if (_connector)
        _syncFolder(account, _connector->inboxPath(account));
}

void KorvaMailWorkspaceState::loadOlder()
{
    _loadOlder();
}

// Switches the list in two steps: what memory holds is shown at once, then a folder missing there
// is read from the files, and last the server is asked.
QCoro::Task<> KorvaMailWorkspaceState::_openSource(MailSource source)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    // Comes before the new source is set: it also cancels a search still waiting in the timer,
    // which would otherwise put its results over the source just opened.
    setSearchText(QString());
    _source = source;
    if (_selected) {
        _selected.reset();
        emit selectionChanged();
    }
    _searchResults.reset();
    _redraw();
    if (_connector && source.folder() && !_connector->folderCaches.contains(cacheKey(source.account, source.path))) {
        std::optional<FolderCache> cache = co_await _cache->loadFolder(source.account, source.path);
        if (!self)
            co_return;
        // A sync may have filled the entry during the read; what it brought is kept, and the older
        // file copy is dropped.
        if (cache && !_connector->folderCaches.contains(cacheKey(source.account, source.path))) {
            _connector->folderCaches.insert(cacheKey(source.account, source.path), *cache);
            _redraw();
        }
    }
    // Works on _source as it is by now. If another source was opened during the read, that one is
    // refreshed, not the one passed in here.
    co_await _refresh();
}

// Refreshes according to the current source: drafts are read again from their store, the unified
// inbox syncs the inbox of every account, and a folder syncs alone.
QCoro::Task<> KorvaMailWorkspaceState::_refresh()
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_connector)
        co_return;
    if (_source.drafts) {
        co_await _reloadDrafts();
        co_return;
    }
    if (_source.unified()) {
        // The syncs are all started before the first is awaited, so one slow account does not hold
        // up the others.
        std::vector<QCoro::Task<>> running;
        for (const auto &account : _connector->accounts)
            running.push_back(_syncFolder(account.email, _connector->inboxPath(account.email)));
        for (auto &task : running) {
            co_await std::move(task);
            if (!self)
                co_return;
        }
        co_return;
    }
    co_await _syncFolder(_source.account, _source.path);
}

QCoro::Task<> KorvaMailWorkspaceState::_syncFolder(QString account, QString path)
{
    if (!_connector)
        co_return;
    co_await _connector->syncFolder(account, path);
}

QCoro::Task<> KorvaMailWorkspaceState::_loadOlder()
{
    // A second request while older messages are still loading is dropped, not queued, so reaching
    // the end of the list repeatedly starts one load.
    if (!_connector || !_source.folder() || _connector->loadingOlder())
        co_return;
    co_await _connector->loadOlder(_source.account, _source.path);
}

QCoro::Task<> KorvaMailWorkspaceState::_reloadDrafts()
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_draftStore)
        co_return;
    QList<MailDraft> drafts = co_await _draftStore->load();
    if (!self)
        co_return;
    // Replaces the whole list with what the store holds; this is how saved, sent and deleted
    // drafts reach the screen.
    _drafts = drafts;
    _redraw();
}

void KorvaMailWorkspaceState::setSearchText(const QString &text)
{
    // An unchanged text neither signals nor restarts the delay, so a field bound in both
    // directions does not loop.
    if (text == _searchText)
        return;
    _searchText = text;
    emit searchTextChanged();
    _onSearchChanged();
}

// Waits for a pause in typing before searching. With "in" typed and "inv" 100 ms later, the first
// timer is cancelled and one search for "inv" runs 250 ms after the last change. Blank text skips
// the delay and brings the source's own list back at once.
void KorvaMailWorkspaceState::_onSearchChanged()
{
    if (_searchTimer)
        _searchTimer->cancel();
    const QString query = _searchText.trimmed();
    if (!query.isEmpty()) {
        if (!_searchTimer)
            _searchTimer = std::make_unique<Debounce>(clock(), std::chrono::milliseconds(250));
        _searchTimer->start([this, query] { _runSearch(query); });
        return;
    }
    if (_searchResults) {
        _searchResults.reset();
        _redraw();
    }
}

QCoro::Task<> KorvaMailWorkspaceState::_runSearch(QString query)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_cache || !_connector)
        co_return;
    QStringList accounts;
    for (const auto &account : _connector->accounts)
        accounts.append(account.email);
    QList<CachedMail> results;
    try {
        results = co_await _searchCache(query, accounts);
    } catch (...) {
        // A failed search leaves the list as it was, with the earlier results if there were some.
        co_return;
    }
    // The text may have changed while the search ran: an answer for "ali" is dropped once the
    // field says "alis", or has been emptied.
    if (!self || _searchText.trimmed() != query)
        co_return;
    _searchResults = results;
    _redraw();
}

// ---- password prompt ----

QCoro::Task<std::optional<QString>> KorvaMailWorkspaceState::_requestPassword(QString email)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    // One prompt at a time: a second account waits for the first answer.
    while (_passwordPromise) {
        // The future is taken before the wait, since answering resets the promise. The loop tests
        // again afterwards because several waiters can wake from one answer, and the first to go
        // on opens the next prompt.
        auto busy = _passwordPromise->future();
        co_await busy;
        if (!self)
            co_return std::nullopt;
    }
    _passwordPromise.emplace();
    _passwordPromise->start();
    auto future = _passwordPromise->future();
    // The promise is in place before the signal goes out, so a handler that answers straight away
    // finds it, and the wait below is then already over.
    emit passwordRequested(email);
    co_await future;
    // No result means that the promise ended without an answer; this counts as a cancelled prompt.
    if (!self || future.resultCount() == 0)
        co_return std::nullopt;
    co_return future.result();
}

void KorvaMailWorkspaceState::answerPassword(const QString &password)
{
    if (!_passwordPromise)
        return;
    // The promise is moved out and the member cleared before it is finished, so whoever resumes
    // finds the slot free for the next prompt.
    auto promise = std::move(*_passwordPromise);
    _passwordPromise.reset();
    // An empty password is treated like a cancelled prompt. Without an open prompt the function
    // has already returned.
    promise.addResult(password.isEmpty() ? std::nullopt : std::optional<QString>(password));
    promise.finish();
}

void KorvaMailWorkspaceState::cancelPassword()
{
    if (!_passwordPromise)
        return;
    auto promise = std::move(*_passwordPromise);
    _passwordPromise.reset();
    promise.addResult(std::nullopt);
    promise.finish();
}

// ---- messages ----

std::optional<CachedMail> KorvaMailWorkspaceState::mailByKey(const QString &key) const
{
    // Looks in the selection, the folder caches, the search results and last the remembered
    // messages; the first match is returned as a copy. _replaceInCache updates all four places, so
    // they give the same flags.
    if (_selected && _selected->key() == key)
        return _selected;
    // A key that does not split into three parts skips the caches, but can still match a search
    // result or a remembered message.
    if (const auto parts = splitKey(key); parts && _connector) {
        const auto found = _connector->folderCaches.constFind(cacheKey(parts->account, parts->path));
        if (found != _connector->folderCaches.constEnd())
            for (const auto &mail : found->messages)
                if (mail.uid == parts->uid)
                    return mail;
    }
    // Search results can come from folders whose cache is not in memory, where the lookup above
    // finds nothing.
    if (_searchResults)
        for (const auto &mail : *_searchResults)
            if (mail.key() == key)
                return mail;
    if (_shown.contains(key))
        return _shown.value(key);
    return std::nullopt;
}

// Keeps a message handed over from outside, so that mailByKey finds it although neither a loaded
// folder nor a search holds it.
void KorvaMailWorkspaceState::remember(const CachedMail &mail)
{
    _shown.insert(mail.key(), mail);
}

QString KorvaMailWorkspaceState::pageTitle(const QString &key) const
{
    const auto mail = mailByKey(key);
    return !mail || mail->subject.isEmpty() ? QStringLiteral("(Konu yok)") : mail->subject;
}

// An unknown key clears the selection, because mailByKey then returns nullopt.
void KorvaMailWorkspaceState::select(const QString &key)
{
    _selected = mailByKey(key);
    emit selectionChanged();
}

void KorvaMailWorkspaceState::clearSelection()
{
    if (!_selected)
        return;
    _selected.reset();
    emit selectionChanged();
}

// Tells whether the message model still matches the caches. It must be asked before a cache is
// changed: afterwards the answer is false, and the update of a single row is no longer possible.
bool KorvaMailWorkspaceState::_listShowsCaches() const
{
    return _listBuilt && sameVisibleParts(visibleParts(_inputs()), _listParts);
}

void KorvaMailWorkspaceState::_replaceInCache(const CachedMail &mail)
{
    if (!_connector)
        return;
    // One message changed: its row alone is updated, and the list remembers the caches it now
    // shows, so the redraw that follows leaves the other rows alone.
    const bool inSync = _listShowsCaches();
    const QString key = cacheKey(mail.account, mail.path);
    // Changes the folder in memory and sends a copy to disk. A folder that is not in memory is
    // left alone.
    const auto change = [&] {
        auto found = _connector->folderCaches.find(key);
        if (found != _connector->folderCaches.end()) {
            found->update(mail);
            _saveQuietly(*found);
        }
    };
    if (inSync) {
        // The list lets go of the caches meanwhile: an inbox held by no one else changes in place
        // instead of being copied whole for one flag.
        _listParts.clear();
        _messages.replaceMailInPlace(mail, [&] {
            change();
            // Taken after the change, so the model and _listParts receive the new state together,
            // and the next _redraw sees equal parts.
            _listParts = visibleParts(_inputs());
            return _listParts;
        });
    } else {
        change();
    }
    // The results hold copies of their own, so the new state is written there too; uid, path and
    // account must all match, as a uid can occur again in another folder.
    if (_searchResults)
        for (auto &shown : *_searchResults)
            if (shown.uid == mail.uid && shown.path == mail.path && shown.account == mail.account)
                shown = mail;
    // Updates a remembered message but adds none, so the map does not grow with each flag change.
    if (_shown.contains(mail.key()))
        _shown.insert(mail.key(), mail);
    if (_selected && _selected->key() == mail.key()) {
        _selected = mail;
        emit selectionChanged();
    }
    emit mailChanged(mail.key());
}

void KorvaMailWorkspaceState::_saveQuietly(FolderCache folder)
{
    // Not waited for: the memory copy is what the screen shows; a failed write costs the next start
    // this change only. Started at once: the cache encodes and writes on its own worker.
    if (!_cache)
        return;
    // The folder is passed by value: the write works on its own copy while the one in memory may
    // change again.
    [](std::shared_ptr<MailCacheStore> cache, FolderCache folder) -> QCoro::Task<> {
        try {
            co_await cache->saveFolder(std::move(folder));
        } catch (...) {
        }
    }(_cache, std::move(folder));
}

// Takes the message out of the folder cache, the search results and the selection. Callers follow
// with _redraw, which brings the unread counts up to date and rebuilds the list if it was not in
// step before.
void KorvaMailWorkspaceState::_removeFromCache(const CachedMail &mail)
{
    if (!_connector)
        return;
    const bool inSync = _listShowsCaches();
    auto found = _connector->folderCaches.find(cacheKey(mail.account, mail.path));
    if (found != _connector->folderCaches.end()) {
        found->remove(mail.uid);
        _saveQuietly(*found);
    }
    const QString key = mail.key();
    if (_searchResults)
        _searchResults->removeIf([&](const CachedMail &shown) {
            return shown.uid == mail.uid && shown.path == mail.path && shown.account == mail.account;
        });
    if (inSync) {
        // The parts are renewed first and passed along, so the single row goes and the following
        // _redraw finds nothing left to change in the list.
        _listParts = visibleParts(_inputs());
        _messages.removeMail(mail, _listParts);
    }
    if (_selected && _selected->key() == key) {
        _selected.reset();
        emit selectionChanged();
    }
    emit mailRemoved(key);
}

// This and the following calls by key do nothing when the key is unknown. They pass on a copy,
// which stays valid while the caches change during the server call.
void KorvaMailWorkspaceState::toggleFlag(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _toggleFlag(*mail);
}

void KorvaMailWorkspaceState::toggleSeen(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _toggleSeen(*mail);
}

void KorvaMailWorkspaceState::deleteMail(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _deleteMail(*mail);
}

void KorvaMailWorkspaceState::archiveMail(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _archiveMail(*mail);
}

void KorvaMailWorkspaceState::saveToNote(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _saveToNote(*mail);
}

QCoro::Task<> KorvaMailWorkspaceState::_toggleSeen(CachedMail mail)
{
    // Made before mail is moved from on the next line; _changeFlags needs both states, the old one
    // for comparing and for going back.
    const CachedMail next = mail.copyWith(!mail.seen);
    co_await _changeFlags(std::move(mail), next);
}

QCoro::Task<> KorvaMailWorkspaceState::_toggleFlag(CachedMail mail)
{
    // The first argument is the seen state; nullopt leaves it as it is, so the star alone changes.
    const CachedMail next = mail.copyWith(std::nullopt, !mail.flagged);
    co_await _changeFlags(std::move(mail), next);
}

QCoro::Task<> KorvaMailWorkspaceState::_changeFlags(CachedMail mail, CachedMail next)
{
    // Shown at once; the old value comes back when the server refuses.
    QPointer<KorvaMailWorkspaceState> self(this);
    _replaceInCache(next);
    _redraw();
    std::exception_ptr error;
    try {
        auto server = co_await _connector->withServer(mail.account, mail.path);
        const auto session = server.first;
        const auto folder = server.second;
        // Just the flag that differs is sent, the other stays nullopt. Marking an unread, starred
        // message as read sets seen to true and says nothing about the star.
        std::optional<bool> seen, flagged;
        if (next.seen != mail.seen)
            seen = next.seen;
        if (next.flagged != mail.flagged)
            flagged = next.flagged;
        co_await session->setFlags(mail, folder, seen, flagged);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !error)
        co_return;
    // Puts back the message as it was before the call, in memory, on disk and in the list.
    _replaceInCache(mail);
    _redraw();
    _toast(friendlyError(error));
}

// The row goes before the server has answered. If the server then fails, the message is not put
// back by hand; the folder is synced, so the list follows what the server holds.
QCoro::Task<> KorvaMailWorkspaceState::_deleteMail(CachedMail mail)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    _removeFromCache(mail);
    _redraw();
    std::exception_ptr error;
    try {
        auto server = co_await _connector->withServer(mail.account, mail.path);
        const auto session = server.first;
        const auto folder = server.second;
        co_await session->remove(mail, folder);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (!error) {
        _toast(QStringLiteral("İleti Çöp klasörüne taşındı."));
        co_return;
    }
    _toast(friendlyError(error));
    _syncFolder(mail.account, mail.path);
}

// The other way round from deleting: the row stays until the server has archived the message, so
// after a failure there is nothing to restore.
QCoro::Task<> KorvaMailWorkspaceState::_archiveMail(CachedMail mail)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    std::exception_ptr error;
    try {
        auto server = co_await _connector->withServer(mail.account, mail.path);
        const auto session = server.first;
        const auto folder = server.second;
        co_await session->archive(mail, folder);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (!error) {
        _removeFromCache(mail);
        _redraw();
        _toast(QStringLiteral("İleti arşivlendi."));
        co_return;
    }
    _toast(stateMessage(error).value_or(friendlyError(error)));
}

// Marks a message as read because its body was opened. If the server cannot be told, the local
// mark stays and no toast appears, as the user did not ask for this step.
QCoro::Task<> KorvaMailWorkspaceState::_markSeenQuietly(CachedMail mail)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    _replaceInCache(mail.copyWith(true));
    _redraw();
    try {
        auto server = co_await _connector->withServer(mail.account, mail.path, true);
        const auto session = server.first;
        const auto folder = server.second;
        std::optional<bool> seen = true, flagged;
        co_await session->setFlags(mail, folder, seen, flagged);
    } catch (...) {
    }
}

// ---- bodies ----

QCoro::Task<CachedBody> KorvaMailWorkspaceState::_bodyFor(CachedMail mail)
{
    // Gives the body of a message through one shared load per key: a reader, a reply and a note
    // asking at the same time wait for the same future, and later calls get its kept result.
    const QString key = mail.key();
    if (!_bodies.contains(key)) {
        auto promise = std::make_shared<QPromise<CachedBody>>();
        promise->start();
        // Stored before the load starts, so a call that comes in while it runs joins it and starts
        // no second download.
        _bodies.insert(key, promise->future());
        [](QPointer<KorvaMailWorkspaceState> self, CachedMail mail,
           std::shared_ptr<QPromise<CachedBody>> promise) -> QCoro::Task<> {
            try {
                CachedBody body = co_await self->_loadBody(mail);
                promise->addResult(body);
            } catch (...) {
                // The failure stays in the map and is given to later callers too, until forgetBody
                // removes the entry.
                promise->setException(std::current_exception());
            }
            promise->finish();
        }(QPointer<KorvaMailWorkspaceState>(this), mail, promise);
    }
    auto future = _bodies.value(key);
    co_await future;
    if (future.resultCount() == 0) {
        future.waitForFinished(); // rethrows the load's failure
        // Covers a future that ended with neither a result nor an exception, such as a cancelled
        // one.
        throw MailStateException(QStringLiteral("İleti indirilemedi."));
    }
    co_return future.result();
}

// The next _bodyFor loads again, which is what trying again after a failure needs. Callers already
// waiting hold their own copy of the future and still get its outcome.
void KorvaMailWorkspaceState::forgetBody(const QString &key)
{
    _bodies.remove(key);
}

// Takes the body from the cache if it is there, else from the server, and marks the message as
// read in either case.
QCoro::Task<CachedBody> KorvaMailWorkspaceState::_loadBody(CachedMail mail)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_connector)
        throw MailStateException(kNoServer);
    std::optional<qint64> validity;
    const auto found = _connector->folderCaches.constFind(cacheKey(mail.account, mail.path));
    if (found != _connector->folderCaches.constEnd())
        validity = found->uidValidity;
    // An IMAP uid names a message only together with its folder's validity, so both go into the
    // cache lookup. If the folder is not in memory, 0 stands in; the same value is used for saving
    // below, so the two calls agree.
    const std::optional<qint64> v = validity.value_or(0);
    auto cache = _cache;
    std::optional<CachedBody> cached = co_await cache->loadBody(mail.account, mail.path, v, mail.uid);
    if (!self)
        throw MailStateException(kNoServer);
    if (cached) {
        // Nothing has been fetched on this path, so the read mark is sent to the server
        // separately. It is not awaited, and the body is returned without delay.
        if (!mail.seen)
            _markSeenQuietly(mail);
        co_return *cached;
    }
    auto server = co_await _connector->withServer(mail.account, mail.path);
    const auto session = server.first;
    const auto folder = server.second;
    FetchedBody fetched = co_await session->fetchBody(mail, folder);
    // After the fetch the screen may be gone; the body is still stored and returned, and just the
    // update of the lists is left out.
    if (self && !mail.seen) {
        _replaceInCache(mail.copyWith(true));
        _redraw();
    }
    // The copy is written without making the reader wait. A failed write means that the body is
    // downloaded again when memory no longer has it.
    [](std::shared_ptr<MailCacheStore> store, CachedMail mail, std::optional<qint64> v,
       CachedBody body) -> QCoro::Task<> {
        try {
            co_await store->saveBody(mail.account, mail.path, v, mail.uid, std::move(body));
        } catch (...) {
        }
    }(cache, mail, v, fetched.body);
    co_return fetched.body;
}

// ---- attachments and notes ----

QString KorvaMailWorkspaceState::_downloadsDirectory() const
{
    return downloadsDirectory(_data);
}

QCoro::Task<std::optional<QString>> KorvaMailWorkspaceState::_saveAttachment(CachedMail mail,
                                                                             CachedAttachment attachment)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    _toast(QStringLiteral("“") + attachment.name + QStringLiteral("” indiriliyor…"));
    // Worked out before the first wait, while the member it depends on is sure to exist.
    const QString downloads = _downloadsDirectory();
    std::exception_ptr error;
    QString path;
    try {
        auto server = co_await _connector->withServer(mail.account, mail.path);
        const auto session = server.first;
        const auto folder = server.second;
        // Decoded and written on the session's own thread as it arrives.
        path = co_await session->saveAttachment(mail, folder, attachment.id, downloads, attachment.name);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (error) {
        _toast(stateMessage(error).value_or(friendlyError(error)));
        co_return std::nullopt;
    }
    // The toast carries the path the session returned; toastAction reads it back from behind
    // "show:".
    _toast(QStringLiteral("Kaydedildi: ") + QDir::toNativeSeparators(path), QStringLiteral("Klasörde göster"),
           QStringLiteral("show:") + path, true);
    co_return path;
}

QCoro::Task<std::optional<QString>> KorvaMailWorkspaceState::_saveToNote(CachedMail mail)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    auto *h = hub();
    // A shared pointer, so the vault outlives the waits below even if the hub lets go of it
    // meanwhile.
    std::shared_ptr<notes::EncryptedNotesVault> vault;
    if (h)
        vault = hub::storeOf<notes::EncryptedNotesVault>(h->notesVault());
    if (!vault || !vault->isUnlocked()) {
        // The button leads to the notes area through the hub, so it is offered only when there is
        // a hub to ask.
        if (h)
            _toast(QStringLiteral("Nota kaydetmek için önce KorvaNot’u aç."), QStringLiteral("Notlara git"),
                   QStringLiteral("notes"), true);
        else
            _toast(QStringLiteral("Nota kaydetmek için önce KorvaNot’u aç."));
        co_return std::nullopt;
    }
    std::exception_ptr error;
    QString id;
    try {
        const CachedBody body = co_await _bodyFor(mail);
        const QString title = mail.subject.trimmed().isEmpty() ? QStringLiteral("(Konu yok)") : mail.subject.trimmed();
        std::optional<QString> parent;
        notes::KorvaNote page = co_await vault->createPage(parent, title);
        notes::KorvaNoteChanges changes;
        // U+2709 is the envelope character, and U+FE0F after it requests the emoji form.
        changes.icon = QString(QChar(0x2709)) + QChar(0xFE0F);
        changes.blocks = mailToNoteBlocks(mail, mailPlainText(body));
        notes::KorvaNote changed = page.copyWith(changes);
        notes::KorvaNote saved = co_await vault->savePage(changed);
        id = saved.id();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (error) {
        // Texts of the vault's own exceptions are shown as they are; a failed body load or another
        // error gets the general sentence.
        std::optional<QString> own;
        try {
            std::rethrow_exception(error);
        } catch (const notes::NotesVaultException &e) {
            own = e.message();
        } catch (...) {
        }
        _toast(own.value_or(QStringLiteral("İleti nota kaydedilemedi.")));
        co_return std::nullopt;
    }
    // The hub is asked for anew: the pointer from the start of the function may be out of date
    // after the waits.
    if (auto *current = hub())
        current->notifyListeners();
    _toast(QStringLiteral("İleti KorvaNot’a kaydedildi."), QStringLiteral("Notu aç"), QStringLiteral("note:") + id,
           true);
    co_return id;
}

// Carries out the action texts put into toasts in this class. Both prefixes are five characters
// long, so mid(5) leaves the argument: "note:42" gives "42". The plain "notes" differs in its
// fifth character and opens the area without a page. Without a hub, just "show:" has an effect.
void KorvaMailWorkspaceState::toastAction(const QString &action)
{
    if (action.startsWith(QLatin1String("show:")))
        screen::revealInFileManager(action.mid(5));
    else if (action == QLatin1String("notes") && hub())
        hub()->requestArea(hub::KorvaArea::Notes);
    else if (action.startsWith(QLatin1String("note:")) && hub())
        hub()->requestArea(hub::KorvaArea::Notes, action.mid(5));
}

// ---- accounts ----

void KorvaMailWorkspaceState::_publishToHub()
{
    auto *h = hub();
    if (!h || !_cache || !_connector)
        return;
    // The hub is given a list of addresses as it stands now, so this has to be called again after
    // accounts are added or removed.
    QStringList accounts;
    for (const auto &account : _connector->accounts)
        accounts.append(account.email);
    h->registerMail(_cache, accounts);
}

// Takes a message request left for the mail area. It can arrive before the load is over, so the
// coroutine waits for ready, which also starts the load if needed, and then opens the message.
void KorvaMailWorkspaceState::_hubChanged()
{
    auto *h = hub();
    if (!h)
        return;
    const auto request = h->take(hub::KorvaArea::Mail);
    if (!request || !request->mail())
        return;
    const CachedMail mail = *request->mail();
    [](QPointer<KorvaMailWorkspaceState> self, CachedMail mail) -> QCoro::Task<> {
        co_await self->ready();
        if (!self)
            co_return;
        // Comes before the message is shown: the page looks it up by key, and its folder may not
        // be in memory.
        self->remember(mail);
        int width = self->_windowWidth;
        // From a width of 760 on, 240 are taken off before the test against 1100. A window of 1340
        // leaves 1100 and selects the message in place; one of 1339 leaves 1099 and asks for a
        // separate page.
        if (width >= 760)
            width -= 240;
        if (width >= 1100) {
            self->_selected = mail;
            emit self->selectionChanged();
        } else {
            emit self->pageRequested(mail.key());
        }
    }(QPointer<KorvaMailWorkspaceState>(this), mail);
}

void KorvaMailWorkspaceState::removeAccount(const QString &email)
{
    _removeAccount(email);
}

QCoro::Task<> KorvaMailWorkspaceState::_removeAccount(QString email)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_connector || !_repository)
        co_return;
    // The flow outlives this screen when the area changes meanwhile: it runs on copies it owns.
    const auto connector = _connector;
    const KorvaMailRepository repository = *_repository;
    std::exception_ptr error;
    try {
        // Can be called after the screen is gone, hence the check inside; the hub is then not told
        // from here.
        std::function<void()> publish = [self] {
            if (self)
                self->_publishToHub();
        };
        co_await mail::removeAccount(*connector, repository, email, publish);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // Runs after a failure too. What follows goes by the accounts the connector holds now, not by
    // whether the flow reported an error.
    _expanded.remove(email.toLower());
    if (error)
        _toast(errorText(error, QStringLiteral("İşlem tamamlanamadı. Bağlantıyı kontrol edip yeniden dene.")));
    if (_connector->accounts.isEmpty())
        _setPhase(Welcome);
    const MailSource unified = MailSource::unifiedInbox();
    // The source may have been a folder of the removed account, so the view returns to the unified
    // inbox.
    co_await _openSource(unified);
}

void KorvaMailWorkspaceState::addAccount(KorvaAddAccountDialogState *dialog)
{
    if (!dialog)
        return;
    auto result = dialog->takeResult();
    // A dialog without a result adds nothing.
    if (result)
        _addAccount(result->first, result->second);
}

QCoro::Task<bool> KorvaMailWorkspaceState::_addAccount(KorvaMailAccount account, QString password)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_connector || !_repository)
        co_return false;
    // Checked before the account is tested, so a duplicate costs no connection.
    if (_connector->accountFor(account.email)) {
        _toast(QStringLiteral("Bu hesap zaten ekli."));
        co_return false;
    }
    _toast(QStringLiteral("Hesap sınanıyor…"));
    const auto connector = _connector;
    const KorvaMailRepository repository = *_repository;
    std::exception_ptr error;
    try {
        co_await mail::addAccount(*connector, repository, account, password);
    } catch (...) {
        error = std::current_exception();
    }
    // Placed after the catch and before the screen check, so this coroutine's copy of the password
    // is overwritten on success, on failure and when the screen has closed.
    crypto::cleanse(password);
    if (!self)
        co_return false;
    if (error) {
        _toast(friendlyError(error));
        co_return false;
    }
    // The hub learns of the account before its inbox is opened; setting Ready also leaves the
    // welcome view after the first account.
    _publishToHub();
    _expanded.insert(account.email.toLower());
    _setPhase(Ready);
    _toast(QStringLiteral("Hesap eklendi."));
    const MailSource inbox = MailSource::folderOf(account.email, _connector->inboxPath(account.email));
    co_await _openSource(inbox);
    co_return true;
}

// ---- compose ----

QString KorvaMailWorkspaceState::_sendingAddress(const std::optional<CachedMail> &mail) const
{
    // Picks the sender: the account that received the message, else the account of the open
    // source, else the first one. The last step needs at least one account, which _compose has
    // checked.
    if (mail && !mail->account.isEmpty())
        return mail->account;
    if (!_source.account.isEmpty())
        return _source.account;
    return _connector->accounts.first().email;
}

void KorvaMailWorkspaceState::composeNew()
{
    _compose(std::nullopt, std::nullopt, std::nullopt, false);
}

void KorvaMailWorkspaceState::composeDraft(const QString &id)
{
    for (const auto &draft : _drafts)
        if (draft.id == id) {
            // Passed by value, so the editor works on its own copy while _drafts may be replaced
            // by a reload.
            _compose(draft, std::nullopt, std::nullopt, false);
            return;
        }
}

void KorvaMailWorkspaceState::reply(const QString &key, bool all)
{
    if (const auto mail = mailByKey(key))
        _compose(std::nullopt, mail, std::nullopt, all);
}

void KorvaMailWorkspaceState::forward(const QString &key)
{
    if (const auto mail = mailByKey(key))
        _compose(std::nullopt, std::nullopt, mail, false);
}

void KorvaMailWorkspaceState::deleteDraft(const QString &id)
{
    [](QPointer<KorvaMailWorkspaceState> self, QString id) -> QCoro::Task<> {
        try {
            co_await self->_draftStore->remove(id);
        } catch (...) {
        }
        // Reloaded after a failed removal as well, so the list shows what the store really holds.
        if (self)
            co_await self->_reloadDrafts();
    }(QPointer<KorvaMailWorkspaceState>(this), id);
}

QCoro::Task<KorvaComposeEditorState *> KorvaMailWorkspaceState::_compose(std::optional<MailDraft> draft,
                                                                         std::optional<CachedMail> replyTo,
                                                                         std::optional<CachedMail> forward,
                                                                         bool replyAll)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    if (!_connector || _connector->accounts.isEmpty())
        co_return nullptr;
    // At most one of the two is set by the callers in this class; with neither, the editor opens
    // empty or with the stored draft.
    const std::optional<CachedMail> message = replyTo ? replyTo : forward;
    const QString from = draft ? draft->from : _sendingAddress(message);
    const bool stored = draft.has_value();
    MailDraft editing = draft ? *draft : MailDraft(from);
    if (!draft && message) {
        QString text;
        try {
            const CachedBody body = co_await _bodyFor(*message);
            // The plain text is quoted if it has more than white space; otherwise the text is
            // taken from the HTML. If the body cannot be loaded, the quote stays empty and the
            // editor opens anyway.
            text = body.text.trimmed().isEmpty() ? htmlToPlainText(body.html.value_or(QString())) : body.text;
        } catch (...) {
        }
        if (!self)
            co_return nullptr;
        editing = replyTo ? replyDraft(*message, from, text, replyAll) : forwardDraft(*message, from, text);
    }
    // Collected after the wait, so an account added or removed during the body load is taken into
    // account.
    QStringList addresses;
    for (const auto &account : _connector->accounts)
        addresses.append(account.email);
    // The editor is a child of this object: _handleCompose deletes it when it is finished, and
    // otherwise it goes with the screen.
    auto *editor = new KorvaComposeEditorState(editing, addresses, stored, this);
    connect(editor, &KorvaComposeEditorState::finished, this,
            [this, editor](KorvaComposeEditorState::Outcome outcome) { _handleCompose(editor, outcome); });
    emit composeOpened(editor);
    co_return editor;
}

QCoro::Task<> KorvaMailWorkspaceState::_handleCompose(KorvaComposeEditorState *editor,
                                                      KorvaComposeEditorState::Outcome outcome)
{
    QPointer<KorvaMailWorkspaceState> self(this);
    // Everything needed from the editor is copied before the first wait, because deleteLater frees
    // it once control returns to the event loop. A plain delete would destroy it while its own
    // finished signal is still being delivered.
    const MailDraft draft = editor->draftNow();
    const bool stored = editor->storedDraft();
    const QString storedId = editor->original().id;
    editor->deleteLater();
    if (outcome == KorvaComposeEditorState::Outcome::Save) {
        try {
            co_await _draftStore->save(draft);
        } catch (...) {
        }
        if (!self)
            co_return;
        co_await _reloadDrafts();
        if (self)
            _toast(QStringLiteral("Taslak kaydedildi."));
        co_return;
    }
    if (outcome == KorvaComposeEditorState::Outcome::Discard) {
        // A draft that was not stored before has nothing in the store to remove; discarding it
        // just drops the editor.
        if (stored) {
            try {
                co_await _draftStore->remove(storedId);
            } catch (...) {
            }
        }
        if (self)
            co_await _reloadDrafts();
        co_return;
    }
    _toast(QStringLiteral("İleti gönderiliyor…"));
    // The send goes on when the screen closes meanwhile, and a failure still keeps the draft.
    const auto connector = _connector;
    // A copy of the store, because the member goes with the screen while the send is still
    // running.
    const MailDraftStore store = *_draftStore;
    std::exception_ptr error;
    bool copied = false;
    try {
        const auto session = co_await connector->sessionFor(draft.from);
        if (!session)
            throw MailStateException(QStringLiteral("Gönderen hesaba bağlanılamadı."));
        const MailSendRequest request{draft.to,   draft.cc,        draft.bcc,       draft.subject,
                                      draft.body, draft.inReplyTo, draft.references};
        copied = co_await session->send(request);
        // The stored draft is removed after send has returned, so a send that throws leaves it in
        // place.
        if (stored)
            co_await store.remove(storedId);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Saved before the screen is checked: the text is kept even if nobody is there to see the
        // message about it.
        try {
            co_await store.save(draft);
        } catch (...) {
        }
        if (!self)
            co_return;
        co_await _reloadDrafts();
        if (self)
            _toast(QStringLiteral("Gönderilemedi, taslak olarak saklandı. ") +
                   stateMessage(error).value_or(friendlyError(error)));
        co_return;
    }
    if (!self)
        co_return;
    co_await _reloadDrafts();
    // copied tells whether the message also reached the sent folder; if it did not, the text still
    // says that it was sent, so that the user does not send it twice.
    if (self)
        _toast(copied ? QStringLiteral("İleti gönderildi.")
                      : QStringLiteral("İleti gönderildi; Gönderilmiş klasörüne kopyalanamadı."));
}

} // namespace korva::mail
