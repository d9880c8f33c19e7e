#pragma once

// The notes area's state: finds and opens the notebook (with the stored unlock key when it asks
// for no password), and drives the create, unlock and recovery screens until the vault is open.

#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/notes/notes_vault_ref.h"
#include "app/screen/korva_screen_state.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace korva::notes {

class KorvaNotesWorkspaceState : public screen::KorvaScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(QString fatal READ fatal NOTIFY screenChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY screenChanged)
    Q_PROPERTY(bool creating READ creating NOTIFY screenChanged)
    Q_PROPERTY(bool recovery READ recovery NOTIFY screenChanged)
    Q_PROPERTY(bool requirePassword READ requirePassword NOTIFY screenChanged)
    Q_PROPERTY(bool fileExists READ fileExists NOTIFY screenChanged)
    Q_PROPERTY(QString lockedTitle READ lockedTitle NOTIFY screenChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY screenChanged)
    Q_PROPERTY(QString submitText READ submitText NOTIFY screenChanged)
    Q_PROPERTY(korva::notes::NotesVaultRef *vault READ vaultRef NOTIFY vaultChanged)

public:
    explicit KorvaNotesWorkspaceState(QObject *parent = nullptr);
    ~KorvaNotesWorkspaceState() override;

    // "loading", "error", "locked" or "workbench".
    QString screen() const;
    const QString &fatal() const { return _fatal; }
    QString errorText() const;
    bool creating() const { return _creating; }
    bool recovery() const { return _recovery; }
    bool requirePassword() const { return _requirePassword; }
    bool fileExists() const { return _fileExists; }
    QString lockedTitle() const;
    QString explanation() const;
    QString submitText() const;
    NotesVaultRef *vaultRef() const { return _vaultRef; }
    const std::shared_ptr<EncryptedNotesVault> &vault() const { return _vault; }

    // Where the unlock key lives; the host's channel unless a test gives another messenger.
    void setSecretStore(KorvaNotesUnlockSecretStore store) { _store = std::move(store); }
    // For tests: the backup's time stamp.
    void setNow(std::function<isotime::Micros()> now) { _now = std::move(now); }

    // Runs the load once; the view calls it when it is complete (the hub is known by then).
    Q_INVOKABLE void start() { load(); }
    QCoro::Task<> load();
    Q_INVOKABLE void submit(QString password, QString confirmation);
    QCoro::Task<bool> submitPassword(QString password, QString confirmation);
    // After the view asked "Eski kasa yedeklenip yenisi oluşturulsun mu?" and got yes.
    Q_INVOKABLE void backupAndCreateEmpty();
    QCoro::Task<bool> backupAndCreateEmptyVault();
    // Overwrites a password field's text where the field keeps it, then empties the field: the
    // field hands out its own buffer, so no copy of the password stays behind. Not while a step may
    // still read the password.
    Q_INVOKABLE void wipeField(QObject *field);
    // The workbench's lock button.
    Q_INVOKABLE void lock();
    // Application hidden or suspended: locks when the notebook asks for a password.
    void applicationStateChanged(Qt::ApplicationState state);
    Q_INVOKABLE void refresh();

signals:
    void screenChanged();
    void vaultChanged();
    // Both password fields are to be emptied.
    void fieldsCleared();
    // A short message at the bottom of the window.
    void snackRequested(const QString &text);

protected:
    void hubAttached() override;

private:
    std::shared_ptr<EncryptedNotesVault> _vaultFor(const QString &folder);
    void _setVault(std::shared_ptr<EncryptedNotesVault> vault);
    QCoro::Task<> _load();

    bool _started = false;
    bool _loading = true;
    bool _loadFailed = false;
    QString _fatal;
    QString _dataDir;
    std::shared_ptr<EncryptedNotesVault> _vault;
    QPointer<NotesVaultRef> _vaultRef;
    bool _fileExists = false;
    bool _requirePassword = true;
    bool _creating = false;
    bool _recovery = false;
    int _locks = 0; // lock requests so far; one during a submit wins over its success
    KorvaNotesUnlockSecretStore _store;
    std::function<isotime::Micros()> _now;
    QMetaObject::Connection _hubChanged;
    QMetaObject::Connection _lifecycle;
};

} // namespace korva::notes
