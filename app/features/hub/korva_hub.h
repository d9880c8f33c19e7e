#pragma once

#include "app/features/hub/hub_clock.h"
#include "app/features/hub/hub_stores.h"
#include "app/theme/inherited_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace korva::mail {
class KorvaMailConnector;
}

namespace korva::hub {
Q_NAMESPACE

class SearchTextCache;
QML_NAMED_ELEMENT(KorvaArea)

// The three work areas, in navigation order. QML reads them as KorvaArea.Mail and so on.
enum class KorvaArea { Mail, Notes, Vault };
Q_ENUM_NS(KorvaArea)

// A request to open something in another area: a note page or vault entry by id, a cached message,
// or the area alone.
class KorvaOpenRequest {
public:
    explicit KorvaOpenRequest(KorvaArea area, std::optional<QString> id = std::nullopt,
                              std::optional<CachedMail> mail = std::nullopt)
        : _area(area), _id(std::move(id)), _mail(std::move(mail))
    {
    }

    KorvaArea area() const { return _area; }
    const std::optional<QString> &id() const { return _id; }
    const std::optional<CachedMail> &mail() const { return _mail; }

    static const KorvaOpenRequest openMail;
    static const KorvaOpenRequest openNotes;
    static const KorvaOpenRequest openVault;

private:
    KorvaArea _area;
    std::optional<QString> _id;
    std::optional<CachedMail> _mail;
};

// The workspace page's shared registry: the open vaults, the password vault's idle lock, the mail
// store published for search, and one pending cross-area request. `changed` is the listeners'
// notification.
class KorvaHub : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The workspace page creates the hub")
    Q_PROPERTY(bool lockNotesWhenHidden READ lockNotesWhenHidden WRITE setLockNotesWhenHidden NOTIFY
                   lockNotesWhenHiddenChanged)

public:
    static constexpr std::chrono::seconds idleTimeout{300};

    struct Options {
        VaultFactory notesVaults = defaultNotesVaultFactory();
        VaultFactory passwordVaults = defaultPasswordVaultFactory();
        std::shared_ptr<HubClock> clock = systemHubClock();
        // Off in tests that drive lifecycle changes by hand.
        bool observeApplication = true;
    };

    explicit KorvaHub(QObject *parent = nullptr);
    explicit KorvaHub(Options options, QObject *parent = nullptr);
    ~KorvaHub() override;

    // The held vault when the folder is the same (in any letter case), else a fresh one that
    // replaces (and locks) the held one. Null while no store is plugged into the slot.
    std::shared_ptr<HubVault> notesVaultFor(const QString &directory);
    std::shared_ptr<HubVault> passwordVaultFor(const QString &directory);
    const std::shared_ptr<HubVault> &notesVault() const { return _notesVault; }
    const std::shared_ptr<HubVault> &passwordVault() const { return _passwordVault; }

    // Every screen below the hub takes its timers and wall clock from here, so tests inject one.
    const std::shared_ptr<Clock> &clock() const { return _options.clock; }
    // Global search's folded texts of the open vaults; wiped whenever a vault locks.
    SearchTextCache &searchTexts();

    bool lockNotesWhenHidden() const { return _lockNotesWhenHidden; }
    void setLockNotesWhenHidden(bool on);

    Q_INVOKABLE void lockVault();
    Q_INVOKABLE void touch();
    Q_INVOKABLE void forgetNotes();
    Q_INVOKABLE void forgetAll();
    // Any holder may ask for a notification (after changing a vault's content, for example).
    Q_INVOKABLE void notifyListeners();

    // Hidden and suspended lock; active and inactive change nothing.
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    bool idleTimerRunning() const { return _idleTimer != nullptr; }

    template <class Store> void registerMail(std::shared_ptr<Store> store, QStringList accounts)
    {
        if constexpr (std::is_base_of_v<MailSearch, Store>)
            _registerMail(std::move(store), std::move(accounts));
        else
            _registerMail(std::make_shared<MailSearchOf<Store>>(std::move(store)), std::move(accounts));
    }
    const QStringList &mailAccounts() const { return _mailAccounts; }
    // The mail area's connector (its sessions, folder caches and running syncs and sends) lives
    // here, so a mail screen destroyed on an area switch leaves them running for the next one.
    // Null when none is held for this data folder (compared as vault folders are).
    std::shared_ptr<mail::KorvaMailConnector> mailConnector(const QString &directory) const;
    void holdMailConnector(const QString &directory, std::shared_ptr<mail::KorvaMailConnector> connector);
    // Empty when no store is registered, no account is known or the query is blank; the store's own
    // failure passes through unchanged.
    QCoro::Task<QList<CachedMail>> searchMail(QString query);

    void request(KorvaOpenRequest request);
    Q_INVOKABLE void requestArea(korva::hub::KorvaArea area, const QString &id = QString());
    const std::optional<KorvaOpenRequest> &pending() const { return _pending; }
    // The pending request when it is for `area`; otherwise nothing, and the request stays.
    std::optional<KorvaOpenRequest> take(KorvaArea area);

    // Stops observing, cancels the idle timer, locks both vaults and drops every listener.
    void dispose();
    bool isDisposed() const { return _disposed; }

signals:
    void changed();
    void lockNotesWhenHiddenChanged();

private:
    std::shared_ptr<HubVault> _vaultFor(std::shared_ptr<HubVault> &slot, const VaultFactory &factory,
                                        const QString &directory);
    void _registerMail(std::shared_ptr<MailSearch> store, QStringList accounts);
    void _cancelIdleTimer();
    void _notify();

    Options _options;
    std::shared_ptr<HubVault> _notesVault;
    std::shared_ptr<HubVault> _passwordVault;
    bool _lockNotesWhenHidden = true;
    std::unique_ptr<HubTimer> _idleTimer;
    std::optional<KorvaOpenRequest> _pending;
    std::unique_ptr<SearchTextCache> _searchTexts;
    std::shared_ptr<MailSearch> _mailStore;
    QStringList _mailAccounts;
    std::shared_ptr<mail::KorvaMailConnector> _mailConnector;
    QString _mailDirectory;
    QMetaObject::Connection _lifecycle;
    bool _disposed = false;
};

// Two folders are the same when their absolute paths match ignoring letter case; nothing else is
// normalised (no links, "..", or trailing separators).
bool _same(const QString &a, const QString &b);

// Hands the page's hub to every screen below it: `KorvaHubScope.hub` on any item reads the hub set
// on the nearest ancestor.
class KorvaHubScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("KorvaHubScope is an attached property")
    QML_ATTACHED(KorvaHubScope)
    Q_PROPERTY(korva::hub::KorvaHub *hub READ hub WRITE setHub NOTIFY hubChanged)

public:
    explicit KorvaHubScope(QObject *owner);
    static KorvaHubScope *qmlAttachedProperties(QObject *owner) { return new KorvaHubScope(owner); }

    KorvaHub *hub() const { return _scope.resolve(); }
    void setHub(KorvaHub *hub);

    // KorvaHub.read(context): the hub above `object`, or null.
    static KorvaHub *read(QObject *object);

signals:
    void hubChanged();

private:
    friend class theme::InheritedScope<KorvaHubScope, KorvaHub>;
    theme::InheritedScope<KorvaHubScope, KorvaHub> _scope;
};

} // namespace korva::hub
