#pragma once

// What the hub needs of the stores it holds, and the one place where the real stores plug in.
// The hub only locks vaults and searches mail; everything else the workspaces do with the concrete
// objects, which they get back through storeOf<Store>().

#include "app/features/mail/mail_cache.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <type_traits>

namespace korva::hub {

// One cached message as search results and open requests carry it.
using CachedMail = korva::mail::CachedMail;

// A vault object in one of the hub's slots.
class HubVault {
public:
    virtual ~HubVault() = default;
    virtual QString directory() const = 0;
    virtual bool isUnlocked() const = 0;
    virtual void lock() = 0;
};

// The mail cache store as the hub sees it.
class MailSearch {
public:
    virtual ~MailSearch() = default;
    virtual QCoro::Task<QList<CachedMail>> search(const QString &query, const QStringList &accounts) = 0;
};

using VaultFactory = std::function<std::shared_ptr<HubVault>(const QString &directory)>;

// Lets a store class with directory(), isUnlocked() and lock() sit in a slot without knowing the hub.
template <class Store> class HubVaultOf final : public HubVault {
public:
    explicit HubVaultOf(const QString &directory) : _store(std::make_shared<Store>(directory)) {}
    QString directory() const override { return QString(_store->directory()); }
    bool isUnlocked() const override { return _store->isUnlocked(); }
    void lock() override { _store->lock(); }
    const std::shared_ptr<Store> &store() const { return _store; }

private:
    std::shared_ptr<Store> _store;
};

template <class Store> VaultFactory vaultFactory()
{
    return [](const QString &directory) { return std::make_shared<HubVaultOf<Store>>(directory); };
}

// The concrete store behind a slot's vault, or null when the slot is empty or holds another type.
template <class Store> std::shared_ptr<Store> storeOf(const std::shared_ptr<HubVault> &vault)
{
    if (auto *of = dynamic_cast<HubVaultOf<Store> *>(vault.get()))
        return of->store();
    return nullptr;
}

template <class T> constexpr bool isTask = false;
template <class T> constexpr bool isTask<QCoro::Task<T>> = true;

// Adapts a mail store whose search answers at once or as a task, with any list type of CachedMail.
template <class Store> class MailSearchOf final : public MailSearch {
public:
    explicit MailSearchOf(std::shared_ptr<Store> store) : _store(std::move(store)) {}
    QCoro::Task<QList<CachedMail>> search(const QString &query, const QStringList &accounts) override
    {
        auto store = _store; // keeps the store alive across the await
        using Result = decltype(store->search(query, accounts));
        if constexpr (isTask<Result>) {
            auto hits = co_await store->search(query, accounts);
            co_return QList<CachedMail>(hits.begin(), hits.end());
        } else {
            auto hits = store->search(query, accounts);
            co_return QList<CachedMail>(hits.begin(), hits.end());
        }
    }

private:
    std::shared_ptr<Store> _store;
};

// Plug points of the two vaults, one line each (hub_stores.cpp):
//   return vaultFactory<korva::notes::EncryptedNotesVault>();
//   return vaultFactory<korva::vault::EncryptedKorvaVault>();
// An empty factory leaves its slot empty: notesVaultFor/passwordVaultFor answer null.
VaultFactory defaultNotesVaultFactory();
VaultFactory defaultPasswordVaultFactory();

} // namespace korva::hub
