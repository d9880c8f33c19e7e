/*
 * Keeps what the work areas share: one notes vault, one password vault, the idle lock, the mail
 * store used by search, the mail connector and a single pending open request. Screens fetch vaults
 * by folder, call touch() on activity and listen to `changed`, which _notify() emits after it
 * drops the folded search texts of vaults that are closed. A request travels from request()
 * through that signal to whichever area calls take(). dispose() ends all of this once, and the
 * destructor runs it if nobody did before.
 */
#include "app/features/hub/korva_hub.h"

#include "app/features/hub/global_search.h"
#include "app/features/mail/mail_flows.h"

#include <QDir>
#include <QGuiApplication>

namespace korva::hub {

const KorvaOpenRequest KorvaOpenRequest::openMail{KorvaArea::Mail};
const KorvaOpenRequest KorvaOpenRequest::openNotes{KorvaArea::Notes};
const KorvaOpenRequest KorvaOpenRequest::openVault{KorvaArea::Vault};

bool _same(const QString &a, const QString &b)
{
    return QDir(a).absolutePath().toLower() == QDir(b).absolutePath().toLower();
}

KorvaHub::KorvaHub(QObject *parent) : KorvaHub(Options{}, parent)
{
}

KorvaHub::KorvaHub(Options options, QObject *parent) : QObject(parent), _options(std::move(options))
{
    // Options may carry an explicit null clock; touch() uses the pointer without a check, so it is
    // filled here.
    if (!_options.clock)
        _options.clock = systemHubClock();
    if (_options.observeApplication) {
        if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            _lifecycle =
                connect(app, &QGuiApplication::applicationStateChanged, this, &KorvaHub::didChangeAppLifecycleState);
    }
}

KorvaHub::~KorvaHub()
{
    dispose();
}

std::shared_ptr<HubVault> KorvaHub::notesVaultFor(const QString &directory)
{
    return _vaultFor(_notesVault, _options.notesVaults, directory);
}

std::shared_ptr<HubVault> KorvaHub::passwordVaultFor(const QString &directory)
{
    return _vaultFor(_passwordVault, _options.passwordVaults, directory);
}

std::shared_ptr<HubVault> KorvaHub::_vaultFor(std::shared_ptr<HubVault> &slot, const VaultFactory &factory,
                                              const QString &directory)
{
    // The same folder keeps its object, so screens that ask for it separately share one lock
    // state.
    if (slot && _same(slot->directory(), directory))
        return slot;
    if (!factory)
        return nullptr;
    // Others may still share the old vault, so letting go of the slot's pointer alone would leave
    // it open for them.
    if (slot)
        slot->lock();
    slot = factory(directory);
    return slot;
}

void KorvaHub::setLockNotesWhenHidden(bool on)
{
    if (_lockNotesWhenHidden == on)
        return;
    _lockNotesWhenHidden = on;
    emit lockNotesWhenHiddenChanged();
}

void KorvaHub::_cancelIdleTimer()
{
    _idleTimer.reset();
}

void KorvaHub::lockVault()
{
    _cancelIdleTimer();
    if (!_passwordVault)
        return;
    // Locked even while it is not open yet: an unlock deriving its key must lose to this lock.
    const bool wasUnlocked = _passwordVault->isUnlocked();
    // The open state is read before this call because the lock changes it, and listeners are told
    // only when an open vault closed.
    _passwordVault->lock();
    if (wasUnlocked)
        _notify();
}

// Restarts the full idle period. With the 300 second timeout, touches at 0 s and 200 s put the
// lock at 500 s, not 300 s. A closed vault gets no timer.
void KorvaHub::touch()
{
    if (_disposed || !_passwordVault || !_passwordVault->isUnlocked())
        return;
    _cancelIdleTimer();
    _idleTimer = _options.clock->startOneShot(idleTimeout, [this] {
        // Keep the handle alive until the lock has run; lockVault() drops it.
        auto expired = std::move(_idleTimer);
        // _idleTimer is already empty here, so the reset inside lockVault() cannot destroy the
        // running callback.
        lockVault();
    });
}

void KorvaHub::forgetNotes()
{
    if (_notesVault)
        _notesVault->lock();
    _notesVault.reset();
    _notify();
}

// The password vault is closed and released first, so the one notification sent by forgetNotes()
// covers both slots.
void KorvaHub::forgetAll()
{
    _cancelIdleTimer();
    if (_passwordVault)
        _passwordVault->lock();
    _passwordVault.reset();
    forgetNotes();
}

void KorvaHub::notifyListeners()
{
    _notify();
}

SearchTextCache &KorvaHub::searchTexts()
{
    if (!_searchTexts)
        _searchTexts = std::make_unique<SearchTextCache>();
    return *_searchTexts;
}

void KorvaHub::_notify()
{
    // Every lock passes through here: the folded texts of a vault that is no longer open go.
    if (_searchTexts) {
        if (!_notesVault || !_notesVault->isUnlocked())
            _searchTexts->wipePages();
        if (!_passwordVault || !_passwordVault->isUnlocked())
            _searchTexts->wipeEntries();
    }
    // Wiping above still happens after disposal; only the signal is withheld.
    if (!_disposed)
        emit changed();
}

void KorvaHub::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended)
        return;
    lockVault();
    // The setting covers the notes alone; the password vault is locked on hiding in either case.
    if (_lockNotesWhenHidden && _notesVault) {
        const bool wasUnlocked = _notesVault->isUnlocked();
        _notesVault->lock();
        if (wasUnlocked)
            _notify();
    }
}

void KorvaHub::_registerMail(std::shared_ptr<MailSearch> store, QStringList accounts)
{
    _mailStore = std::move(store);
    _mailAccounts = std::move(accounts);
}

std::shared_ptr<mail::KorvaMailConnector> KorvaHub::mailConnector(const QString &directory) const
{
    if (_disposed || !_mailConnector || !_same(_mailDirectory, directory))
        return nullptr;
    return _mailConnector;
}

void KorvaHub::holdMailConnector(const QString &directory, std::shared_ptr<mail::KorvaMailConnector> connector)
{
    if (_disposed)
        return;
    // A connector of another folder is let go: its sessions end as their last holder drops them.
    _mailConnector = std::move(connector);
    _mailDirectory = directory;
}

QCoro::Task<QList<CachedMail>> KorvaHub::searchMail(QString query)
{
    // Copies: the hub may register another store or go away while the search runs.
    auto store = _mailStore;
    // The store's search takes its arguments by reference, so the list has to live in this
    // coroutine until the await ends.
    const QStringList accounts = _mailAccounts;
    if (!store || accounts.isEmpty() || query.trimmed().isEmpty())
        co_return QList<CachedMail>{};
    co_return co_await store->search(query, accounts);
}

// There is one slot: a new request replaces an earlier one that no area has taken yet.
void KorvaHub::request(KorvaOpenRequest request)
{
    _pending = std::move(request);
    _notify();
}

void KorvaHub::requestArea(KorvaArea area, const QString &id)
{
    request(KorvaOpenRequest(area, id.isEmpty() ? std::nullopt : std::optional<QString>(id)));
}

std::optional<KorvaOpenRequest> KorvaHub::take(KorvaArea area)
{
    if (!_pending || _pending->area() != area)
        return std::nullopt;
    // The exchange empties the slot, so a request is delivered once. With a Notes request pending,
    // take(Mail) returns nothing and a later take(Notes) still gets it.
    return std::exchange(_pending, std::nullopt);
}

void KorvaHub::dispose()
{
    if (_disposed)
        return;
    disconnect(_lifecycle);
    _cancelIdleTimer();
    if (_passwordVault)
        _passwordVault->lock();
    if (_notesVault)
        _notesVault->lock();
    if (_searchTexts) {
        _searchTexts->wipePages();
        _searchTexts->wipeEntries();
    }
    disconnect(this, &KorvaHub::changed, nullptr, nullptr);
    // Dropping the sessions logs them out on their own workers, without waiting.
    _mailConnector.reset();
    _disposed = true;
}

KorvaHubScope::KorvaHubScope(QObject *owner) : QObject(owner), _scope(owner)
{
    _scope.follow([this] { emit hubChanged(); });
}

void KorvaHubScope::setHub(KorvaHub *hub)
{
    if (_scope.setOwn(hub))
        emit hubChanged();
}

// Passing true creates the attached object when `object` has none, so an item that never set a hub
// can still find one above it.
KorvaHub *KorvaHubScope::read(QObject *object)
{
    if (!object)
        return nullptr;
    auto *scope = qobject_cast<KorvaHubScope *>(qmlAttachedPropertiesObject<KorvaHubScope>(object, true));
    return scope ? scope->hub() : nullptr;
}

} // namespace korva::hub
