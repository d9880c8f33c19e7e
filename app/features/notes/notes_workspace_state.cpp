/*
 * Takes the notes area from loading through unlocking to locking again. load reads the settings,
 * obtains the vault and, if no password is required, tries the stored key; the flags it leaves
 * decide what screen() and the texts answer. submitPassword creates, unlocks or moves the vault to
 * a new key, and backupAndCreateEmptyVault offers another way out of recovery. Locks can arrive
 * while these coroutines are suspended, so _locks counts them and a finished submit compares the
 * count before it lets the vault stay open.
 */
#include "app/features/notes/notes_workspace_state.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/features/notes/notes_recovery.h"

#include <QDir>
#include <QGuiApplication>

#include <openssl/crypto.h>

namespace korva::notes {

namespace {

const QString kStorageFailure =
    QStringLiteral("KorvaNot depolamasına erişilemedi. Uygulamayı kapatıp yeniden açmayı dene.");
const QString kOpenFailure = QStringLiteral("KorvaNot depolama alanı açılamadı. Lütfen uygulamayı yeniden başlat.");
const QString kWrongPassword = QStringLiteral("Ana parola doğru değil.");
const QString kSubmitFailure = QStringLiteral("Kasa açılamadı. Ana parolanı ve dosya bütünlüğünü kontrol et.");
const QString kBackupFailure = QStringLiteral(
    "Kasa yedeklenemedi veya yeni kasa oluşturulamadı. Eski dosya korunmuş olabilir; klasörü kontrol et.");

// Clears the string when the scope or coroutine frame ends, whether by return or by exception. It
// holds a reference, so it must be declared after the string it wipes.
struct WipeOnExit {
    QString &secret;
    ~WipeOnExit() { crypto::cleanse(secret); }
};

// An exception_ptr shows its type only by being thrown again. The pointer must not be null;
// derived vault exceptions count too.
bool isVaultMessage(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NotesVaultException &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

KorvaNotesWorkspaceState::KorvaNotesWorkspaceState(QObject *parent)
    : KorvaScreenState(parent), _now([] { return isotime::nowMicros(); })
{
    // The cast gives null when there is no GUI application, and then nothing here locks the
    // notebook on hiding.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        _lifecycle = connect(app, &QGuiApplication::applicationStateChanged, this,
                             &KorvaNotesWorkspaceState::applicationStateChanged);
}

KorvaNotesWorkspaceState::~KorvaNotesWorkspaceState()
{
    disconnect(_lifecycle);
    disconnect(_hubChanged);
    // With a hub, the hub owns the vault and decides when it locks.
    if (!hub() && _vault)
        _vault->lock();
}

void KorvaNotesWorkspaceState::hubAttached()
{
    disconnect(_hubChanged);
    if (auto *h = hub())
        _hubChanged = connect(h, &hub::KorvaHub::changed, this, &KorvaNotesWorkspaceState::refresh);
}

QString KorvaNotesWorkspaceState::screen() const
{
    // Loading is tested first because _vault is still null until _load has set it; otherwise the
    // error screen would show at the start.
    if (_loading)
        return QStringLiteral("loading");
    if (!_fatal.isEmpty() || !_vault || _loadFailed)
        return QStringLiteral("error");
    if (!_vault->isUnlocked())
        return QStringLiteral("locked");
    return QStringLiteral("workbench");
}

QString KorvaNotesWorkspaceState::errorText() const
{
    // The general text covers the case where nothing was thrown but there is still no vault, as
    // when the hub returns none.
    return _fatal.isEmpty() ? kOpenFailure : _fatal;
}

QString KorvaNotesWorkspaceState::lockedTitle() const
{
    return _creating ? QStringLiteral("Şifreli not kasanı oluştur") : QStringLiteral("KorvaNot kasasını aç");
}

QString KorvaNotesWorkspaceState::explanation() const
{
    if (_creating)
        return QStringLiteral("Notların cihazında şifreli saklanır. Ana parolan KorvaPost veya e-posta parolaların "
                              "değildir.");
    if (_recovery)
        return QStringLiteral("Kasan bu cihazda kayıtlı otomatik anahtarla açılamadı. Daha önce kullandığın KorvaNot "
                              "ana parolasını girerek dosyayı kurtar.");
    return QStringLiteral("Notlarını bu cihazda açmak için ana parolanı gir.");
}

QString KorvaNotesWorkspaceState::submitText() const
{
    return _creating ? QStringLiteral("Şifreli kasa oluştur") : QStringLiteral("Kasayı aç");
}

void KorvaNotesWorkspaceState::refresh()
{
    // The hub forgot the vault it handed out: use the one it holds now, so that the hub can still
    // lock whatever this screen unlocks.
    if (auto *h = hub(); h && _vault && !_loading) {
        if (hub::storeOf<EncryptedNotesVault>(h->notesVault()) != _vault) {
            _setVault(_vaultFor(_vault->directory()));
            if (_vault) {
                // The flags described the file as the former vault saw it, so they are read again
                // from the new one.
                _fileExists = _vault->exists();
                _creating = !_fileExists;
            }
        }
    }
    // Emitted even if no field changed here: screen() also depends on the vault's lock state,
    // which may have changed elsewhere.
    emit screenChanged();
}

std::shared_ptr<EncryptedNotesVault> KorvaNotesWorkspaceState::_vaultFor(const QString &folder)
{
    if (auto *h = hub()) {
        if (auto store = hub::storeOf<EncryptedNotesVault>(h->notesVaultFor(folder)))
            return store;
        // With a hub there is no fallback to a private vault, because the hub could not lock a
        // vault it does not know.
        return nullptr;
    }
    return std::make_shared<EncryptedNotesVault>(folder);
}

void KorvaNotesWorkspaceState::_setVault(std::shared_ptr<EncryptedNotesVault> vault)
{
    if (_vault == vault)
        return;
    _vault = std::move(vault);
    // Deleted later rather than at once, since a QML handler may still be using the old ref in
    // this turn of the event loop. The new ref is in place before vaultChanged goes out.
    if (_vaultRef)
        _vaultRef->deleteLater();
    _vaultRef = _vault ? new NotesVaultRef(_vault, this) : nullptr;
    emit vaultChanged();
}

QCoro::Task<> KorvaNotesWorkspaceState::load()
{
    // A second call returns at once; it neither waits for the first nor repeats a load that
    // failed.
    if (_started)
        co_return;
    _started = true;
    auto loading = _load();
    co_await loading;
}

QCoro::Task<> KorvaNotesWorkspaceState::_load()
{
    // Turns null if this object is destroyed while the coroutine waits. Members may be touched
    // after a co_await only once it has been checked, in the catch blocks as well.
    QPointer<KorvaNotesWorkspaceState> self(this);
    try {
        const auto dataDir = dataDirectory();
        if (!dataDir)
            throw NotesVaultException(QStringLiteral("Windows yerel uygulama klasörü bulunamadı."));
        _dataDir = *dataDir;
        // A missing or malformed settings file means a password is required. A file that cannot be
        // read throws and ends in the last catch as a storage failure.
        _requirePassword = KorvaNotesSecuritySettings::load(_dataDir).requirePassword;
        _setVault(_vaultFor(EncryptedNotesVault::folderIn(_dataDir)));
        if (auto *h = hub())
            h->setLockNotesWhenHidden(_requirePassword);
        if (_vault) {
            _fileExists = _vault->exists();
            _creating = !_fileExists;
            if (!_vault->isUnlocked() && !_requirePassword) {
                auto opening = openWithoutPassword(_vault, _store);
                const AutomaticOpenResult result = co_await opening;
                if (!self)
                    co_return;
                // The opened outcome needs no branch, because the flags set above already describe
                // an existing file.
                if (result.outcome == AutomaticOpenResult::Outcome::recovery) {
                    _recovery = true;
                    setMessage(result.message);
                } else if (result.outcome == AutomaticOpenResult::Outcome::created) {
                    _fileExists = true;
                    _creating = false;
                }
            }
        }
    } catch (const CancelledByLock &) {
        // Locked while the notebook opened by itself: it shows locked, not broken.
        if (!self)
            co_return;
        if (_vault) {
            _fileExists = _vault->exists();
            _creating = !_fileExists;
        }
    } catch (const NotesVaultException &error) {
        if (!self)
            co_return;
        _fatal = error.message();
    } catch (...) {
        if (!self)
            co_return;
        _fatal = kStorageFailure;
    }
    // Must come before refresh, which skips its vault check while loading and would announce a
    // screen that is still "loading".
    _loading = false;
    refresh();
}

void KorvaNotesWorkspaceState::wipeField(QObject *field)
{
    if (!field)
        return;
    // During a running step the password may share its buffer with this text, and overwriting it
    // in place would change the password under that step. The field is then only cleared.
    if (!busy()) {
        const QString text = field->property("text").toString();
        // Static (literal) data is read-only and no secret.
        if (!text.isEmpty() && const_cast<QString &>(text).data_ptr().d_ptr())
            OPENSSL_cleanse(const_cast<QChar *>(text.constData()), std::size_t(text.size()) * sizeof(QChar));
    }
    QMetaObject::invokeMethod(field, "clear");
}

void KorvaNotesWorkspaceState::submit(QString password, QString confirmation)
{
    submitPassword(std::move(password), std::move(confirmation));
}

QCoro::Task<bool> KorvaNotesWorkspaceState::submitPassword(QString password, QString confirmation)
{
    WipeOnExit wipePassword{password};
    WipeOnExit wipeConfirmation{confirmation};
    auto vault = _vault;
    if (!vault || busy())
        co_return false;
    clearMessage();
    QPointer<KorvaNotesWorkspaceState> self(this);
    // These are copied before the first suspension, because the members can change while the step
    // runs.
    const bool creating = _creating;
    // In recovery with no password required, the typed password is used to move the vault to a new
    // key instead of only unlocking it.
    const bool rekey = _recovery && !_requirePassword;
    const int locks = _locks;

    // The lambda captures nothing: parameters are copied into the coroutine frame, while captures
    // would live in the closure object. The step can then wipe its own copies.
    auto step = [](std::shared_ptr<EncryptedNotesVault> vault, KorvaNotesUnlockSecretStore store, bool creating,
                   bool rekey, QString password, QString confirmation) -> QCoro::Task<> {
        WipeOnExit wipePassword{password};
        WipeOnExit wipeConfirmation{confirmation};
        if (creating) {
            // Compared before create, so a mistyped confirmation reaches the error handler with no
            // file written. The confirmation plays no part in the other branches.
            if (confirmation != password)
                throw NotesVaultException(QStringLiteral("Parola alanları aynı değil."));
            auto creatingTask = vault->create(password);
            co_await creatingTask;
        } else if (rekey) {
            auto moving = unlockAndMoveToNewKey(vault, store, password);
            co_await moving;
        } else {
            auto unlocking = vault->unlock(password);
            co_await unlocking;
        }
    };
    auto running = run(
        step(vault, _store, creating, rekey, password, confirmation),
        [this, creating, locks, vault] {
            // Set before the lock check, since the new file exists whether or not the vault may
            // stay open.
            if (creating) {
                _fileExists = true;
                _creating = false;
            }
            _recovery = false;
            // Locked while the password was checked: the lock stands.
            if (_locks != locks) {
                vault->lock();
                return;
            }
            emit fieldsCleared();
        },
        kSubmitFailure,
        [this, vault](std::exception_ptr error) {
            // A lock overtook the step: the notebook stays locked and the fields keep what was typed.
            // An overtaken create has still written its file.
            if (isCancelledByLock(error)) {
                _fileExists = vault->exists();
                _creating = !_fileExists;
                return;
            }
            setMessage(korva::errorText(error, kSubmitFailure, kWrongPassword));
        });
    const bool ok = co_await running;
    if (self)
        refresh();
    co_return ok;
}

void KorvaNotesWorkspaceState::backupAndCreateEmpty()
{
    backupAndCreateEmptyVault();
}

QCoro::Task<bool> KorvaNotesWorkspaceState::backupAndCreateEmptyVault()
{
    auto vault = _vault;
    // Allowed only in recovery, because this step puts an empty vault in the place of the existing
    // file.
    if (!vault || busy() || !_recovery)
        co_return false;
    clearMessage();
    QPointer<KorvaNotesWorkspaceState> self(this);
    BackupAndStartEmpty request;
    request.vault = vault;
    const QString folder = vault->directory();
    // Step 6 asks for the notebook's vault again; the hub hands back its instance for the folder.
    QPointer<hub::KorvaHub> h = hub();
    request.vaultAgain = [h, folder, vault]() -> std::shared_ptr<EncryptedNotesVault> {
        if (h) {
            if (auto store = hub::storeOf<EncryptedNotesVault>(h->notesVaultFor(folder)))
                return store;
        }
        return vault;
    };
    request.requirePassword = _requirePassword;
    request.store = _store;
    request.now = _now();
    auto running = run(
        backupAndStartEmpty(std::move(request)),
        [this](BackupResult result) {
            _setVault(result.vault);
            _recovery = false;
            // If no new vault was created, the screen turns to the form that makes one with a
            // master password.
            _fileExists = result.created;
            _creating = !result.created;
            emit fieldsCleared();
            emit snackRequested(QStringLiteral("Eski kasa yedeği oluşturuldu: ") +
                                QDir::toNativeSeparators(result.backupPath));
        },
        kBackupFailure,
        [this](std::exception_ptr error) {
            // A lock that overtook the step is not reported. Only vault exceptions show their own
            // text; others get the general one.
            if (!isCancelledByLock(error))
                setMessage(isVaultMessage(error) ? korva::errorText(error, kBackupFailure) : kBackupFailure);
            // The file may be back or gone; the screen follows what is on disk.
            if (_vault) {
                _fileExists = _vault->exists();
            }
        });
    const bool ok = co_await running;
    if (self)
        refresh();
    co_return ok;
}

void KorvaNotesWorkspaceState::lock()
{
    // Counted even when the vault is already locked, so that an unlock still in progress is
    // noticed and undone when it finishes.
    ++_locks;
    if (_vault)
        _vault->lock();
    if (auto *h = hub())
        h->notifyListeners();
    refresh();
}

void KorvaNotesWorkspaceState::applicationStateChanged(Qt::ApplicationState state)
{
    // busy() is included because a running unlock would otherwise finish while the application is
    // hidden and leave the notebook open. Merely losing focus, the inactive state, does not lock.
    if ((state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) && _requirePassword && _vault &&
        (_vault->isUnlocked() || busy())) {
        ++_locks;
        _vault->lock();
        refresh();
    }
}

} // namespace korva::notes
