/*
 * Runs the settings screen: mail accounts and their groups, the notes password, updates, and
 * device sync with its pairing dialog. Plain methods called by the view start coroutines, which do
 * their waiting on repositories, vaults or the sync workflow and then emit a change signal. A
 * QPointer taken before a wait tells afterwards whether the screen still exists. Questions to the
 * user are opened, announced by a signal and awaited through SettingsQuestion. Creating, joining,
 * pairing, forgetting and syncing exclude each other through _syncBusy, while the pairing poll
 * runs on a timer between them.
 */
#include "app/features/settings/settings_workspace.h"

#include "app/core/data_directory.h"
#include "app/core/error_text.h"
#include "app/core/files.h"
#include "app/core/worker.h"
#include "app/features/hub/korva_hub.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/sync/sync_preferences.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/secret_clipboard.h"
#include "app/screen/reveal_file.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <exception>

namespace korva::settings {

namespace m = settings_messages;
namespace sm = sync::workflow_messages;

namespace {

std::optional<KorvaSettingsOptions> &defaultOptions()
{
    static std::optional<KorvaSettingsOptions> options;
    return options;
}

// The line under the accounts names the sealing really in use, as the host reports it.
QString sealingLineFor(const QString &mechanism)
{
    if (mechanism == QLatin1String("dpapi"))
        return QStringLiteral("Hesap parolaları Windows güvenli deposunda (DPAPI) tutulur.");
    if (mechanism == QLatin1String("secret-service"))
        return QStringLiteral("Hesap parolaları bu cihazda AES-256-GCM ile şifrelenir; anahtar masaüstünün Secret "
                              "Service deposunda tutulur.");
    if (mechanism == QLatin1String("key-file"))
        return QStringLiteral("Hesap parolaları bu cihazda AES-256-GCM ile şifrelenir; anahtar yalnızca senin "
                              "okuyabildiğin bir anahtar dosyasında tutulur.");
    // Reached for an unknown name and also for the empty string that the constructor and a failed
    // request pass in, so this text must not claim a particular mechanism.
    return QStringLiteral("Hesap parolaları bu cihazın güvenli deposunda tutulur.");
}

// Scope-limited: a cleanup that may itself fail must not hide the failure that made it run.
template <typename F> QCoro::Task<> tryQuietly(F step)
{
    // The parameter step is taken by value and so lives in this coroutine's frame; the references
    // it captured stay valid because the callers await the task at once. What step throws, at the
    // call or during the wait, ends here.
    try {
        co_await step();
    } catch (...) {
    }
}

QString firstEight(const QString &id)
{
    return id.size() <= 8 ? id : id.left(8);
}

} // namespace

// ---- models ---------------------------------------------------------------------------------------

QHash<int, QByteArray> SettingsAccountModel::roleNames() const
{
    return {{EmailRole, "email"}, {GroupNameRole, "groupName"}, {GroupLabelRole, "groupLabel"}};
}

QVariant SettingsAccountModel::roleData(const SettingsAccountRow &row, int role) const
{
    switch (role) {
    case EmailRole:
        return row.email;
    case GroupNameRole:
        return row.groupName;
    case GroupLabelRole:
        return row.groupName.isEmpty() ? QStringLiteral("Grup atanmamış") : row.groupName;
    }
    return {};
}

PairingRequestModel::PairingRequestModel(QObject *parent) : RecordListModel(parent)
{
    connect(this, &QAbstractItemModel::rowsInserted, this, &PairingRequestModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &PairingRequestModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &PairingRequestModel::countChanged);
}

QHash<int, QByteArray> PairingRequestModel::roleNames() const
{
    return {{RequestIdRole, "requestId"}, {DeviceNameRole, "deviceName"}, {ApprovalCodeRole, "approvalCode"}};
}

QVariant PairingRequestModel::roleData(const sync::KorvaPairingRequest &row, int role) const
{
    switch (role) {
    case RequestIdRole:
        return row.requestId;
    case DeviceNameRole:
        return row.deviceName;
    case ApprovalCodeRole:
        return row.approvalCode;
    }
    return {};
}

const QList<SyncDirectionChoice> &syncDirectionChoices()
{
    static const QList<SyncDirectionChoice> choices = {
        {QStringLiteral("cancel"), QStringLiteral("İptal"), std::nullopt},
        {QStringLiteral("download"), QStringLiteral("Sunucudakini indir"), sync::KorvaSyncDirection::download},
        {QStringLiteral("upload"), QStringLiteral("Bu cihazdakini gönder"), sync::KorvaSyncDirection::upload},
        // Last: the dialog shows the last answer as the recommended one.
        {QStringLiteral("merge"), QStringLiteral("Birleştir"), sync::KorvaSyncDirection::merge},
    };
    return choices;
}

SyncDirectionChoiceModel::SyncDirectionChoiceModel(QObject *parent) : RecordListModel(parent)
{
    setRecords(syncDirectionChoices());
}

QHash<int, QByteArray> SyncDirectionChoiceModel::roleNames() const
{
    return {{KeyRole, "key"}, {LabelRole, "label"}, {CancelsRole, "cancels"}};
}

QVariant SyncDirectionChoiceModel::roleData(const SyncDirectionChoice &row, int role) const
{
    switch (role) {
    case KeyRole:
        return row.key;
    case LabelRole:
        return row.label;
    case CancelsRole:
        return !row.direction.has_value();
    }
    return {};
}

// ---- pairing QR dialog ----------------------------------------------------------------------------

KorvaPairingQrDialogState::KorvaPairingQrDialogState(sync::KorvaSyncClientSettings service,
                                                     sync::KorvaSyncDevice device, sync::KorvaPairingTicket ticket,
                                                     std::shared_ptr<Clock> clock, hub::KorvaHub *hub, QObject *parent)
    : QObject(parent), _client(std::move(service)), _device(std::move(device)), _ticket(std::move(ticket)),
      _clock(std::move(clock)), _hub(hub), _requests(this)
{
}

KorvaPairingQrDialogState::~KorvaPairingQrDialogState() = default;

void KorvaPairingQrDialogState::start()
{
    // A set _timer means the dialog is already polling, so a second start does nothing. A closed
    // dialog cannot be started again, because close() leaves _closed set.
    if (_closed || _timer)
        return;
    _schedule();
    refresh();
}

void KorvaPairingQrDialogState::_schedule()
{
    _timer = _clock->startOneShot(kRefresh, [this] {
        // Keeps the handle of the fired timer alive until this callback returns. _schedule()
        // assigns a new handle to _timer, and without the move that would destroy the old one
        // while its callback is still running.
        auto running = std::move(_timer);
        _schedule();
        refresh();
    });
}

void KorvaPairingQrDialogState::copyQrValue()
{
    auto *clipboard = _hub ? vault::SecretClipboard::forHub(_hub) : vault::SecretClipboard::forApplication();
    clipboard->copy(qrValue(), true);
}

void KorvaPairingQrDialogState::close()
{
    _closed = true;
    _timer.reset();
}

QCoro::Task<> KorvaPairingQrDialogState::refresh()
{
    // _working is shared with decideRequest, so a refresh is skipped while a decision is on its
    // way and cannot replace the list under it. The next timer tick asks again.
    if (_working || _closed)
        co_return;
    QPointer<KorvaPairingQrDialogState> self(this);
    _working = true;
    emit changed();
    std::exception_ptr error;
    QList<sync::KorvaPairingRequest> list;
    try {
        auto fetching = _client.pendingRequests(_device);
        list = co_await fetching;
    } catch (...) {
        error = std::current_exception();
    }
    // The dialog may have been deleted during the request, and from then on no member may be
    // touched. The result and the error went into locals so that this check can come before
    // anything is written.
    if (!self)
        co_return;
    if (error) {
        _error = errorText(error, QStringLiteral("Cihaz isteği kontrol edilemedi."));
    } else {
        _requests.setRecords(list);
        _error.clear();
    }
    _working = false;
    emit changed();
}

void KorvaPairingQrDialogState::decide(const QString &requestId, bool approve)
{
    decideRequest(requestId, approve);
}

QCoro::Task<> KorvaPairingQrDialogState::decideRequest(QString requestId, bool approve)
{
    if (_working)
        co_return;
    const int row = _requests.rowOf(requestId);
    if (row < 0)
        co_return;
    const QString name = _requests.at(row).deviceName;
    QPointer<KorvaPairingQrDialogState> self(this);
    _working = true;
    _error.clear();
    emit changed();
    std::exception_ptr error;
    try {
        auto deciding = _client.decidePairing(_device, requestId, approve);
        co_await deciding;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        _error = errorText(error, QStringLiteral("Cihaz isteği işlenemedi."));
    } else {
        if (approve)
            _approvedName = name;
        _requests.removeKey(requestId);
    }
    _working = false;
    emit changed();
}

// ---- options --------------------------------------------------------------------------------------

KorvaSettingsOptions KorvaSettingsOptions::standard()
{
    // Binds the options to the real system. Process start, program exit, file manager and
    // downloads folder sit behind function members, so a caller of the other constructor can pass
    // replacements; the code that uses them checks for an empty function first.
    KorvaSettingsOptions options;
    options.dataDirectory = [] { return korva::dataDirectory(); };
    options.syncService = sync::KorvaSyncWorkflow::buildService();
    options.messenger = bridge::defaultMessenger();
    options.revealFile = screen::revealInFileManager;
    options.startDetached = [](const QString &program, const QStringList &arguments) {
        return QProcess::startDetached(program, arguments);
    };
    options.quit = [] { QCoreApplication::exit(0); };
    options.downloadsFolder = [] { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); };
    options.deviceName = sync::localDeviceName();
    return options;
}

// ---- state ----------------------------------------------------------------------------------------

KorvaSettingsWorkspaceState::KorvaSettingsWorkspaceState(QObject *parent)
    : KorvaSettingsWorkspaceState(defaultOptions().value_or(KorvaSettingsOptions::standard()), parent)
{
}

KorvaSettingsWorkspaceState::KorvaSettingsWorkspaceState(KorvaSettingsOptions options, QObject *parent)
    : KorvaScreenState(parent), _options(std::move(options)), _accounts(this), _sealingLine(sealingLineFor({})),
      _pending(this), _directionChoices(this)
{
    // Options handed in may lack a messenger or a data directory. The messenger falls back to the
    // default one. A missing directory leaves _dataDirectory empty, and then group edits, notes
    // password changes, scope switches and a new server address do nothing.
    if (!_options.messenger)
        _options.messenger = bridge::defaultMessenger();
    if (_options.dataDirectory)
        _dataDirectory = _options.dataDirectory();
    // The data directory has a say in which address is used, so this step must follow the
    // directory and precede the workflow, which is built for one service. setSyncServerAddress
    // repeats the same two steps after a change.
    _service = sync::KorvaSyncServiceAddress::effective(_options.syncService, _dataDirectory);
    _workflow = std::make_unique<sync::KorvaSyncWorkflow>(_service, _dataDirectory, _options.messenger);
}

KorvaSettingsWorkspaceState::~KorvaSettingsWorkspaceState()
{
    // Stops the poll, whose callback holds this object as a plain pointer. The vault of an open
    // password change is locked here; a change still running has its own reference to it and locks
    // it again when it finds the screen gone.
    _cancelPairingPoll();
    if (_changeVault)
        _changeVault->lock();
    if (_update)
        _update->close();
}

void KorvaSettingsWorkspaceState::setDefaultOptions(std::optional<KorvaSettingsOptions> options)
{
    defaultOptions() = std::move(options);
}

void KorvaSettingsWorkspaceState::start()
{
    if (_started)
        return;
    _started = true;
    started();
}

QCoro::Task<> KorvaSettingsWorkspaceState::started()
{
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _started = true;
    // QCoro tasks start at the call and run up to their first wait, so sealing line, device and
    // accounts load side by side. The awaits below only make started() end after all three.
    auto sealing = _loadSealingLine();
    auto device = _loadSyncDevice();
    co_await _load();
    if (!self)
        co_return;
    co_await std::move(device);
    if (!self)
        co_return;
    co_await std::move(sealing);
}

void KorvaSettingsWorkspaceState::_message(const QString &text)
{
    emit toast(text);
}

QCoro::Task<> KorvaSettingsWorkspaceState::_load()
{
    QPointer<KorvaSettingsWorkspaceState> self(this);
    if (!_dataDirectory) {
        _loadError = missingDataDirectoryMessage();
        _loading = false;
        emit loadedChanged();
        co_return;
    }
    const QString directory = *_dataDirectory;
    std::exception_ptr error;
    QList<mail::KorvaMailAccount> accounts;
    sync::KorvaSyncPreferences preferences;
    notes::KorvaNotesSecuritySettings security;
    try {
        mail::KorvaMailRepository repository(directory, true);
        auto loading = repository.loadAccounts();
        accounts = co_await loading;
        // Format errors read as the defaults (all off, password on); an unreadable file is a failure.
        auto reading = worker::runOnPool(QThreadPool::globalInstance(), [directory] {
            // Runs on a pool thread, so it uses its own copy of the directory, touches no member
            // and returns both settings as one pair. A missing preferences file is not an error: p
            // then keeps its default values.
            const QString prefs = sync::KorvaSyncPreferences::fileIn(directory);
            sync::KorvaSyncPreferences p;
            if (QFileInfo::exists(prefs)) {
                const auto bytes = files::readAll(prefs);
                if (!bytes)
                    throw files::FileError("cannot read " + prefs.toStdString());
                try {
                    p = sync::KorvaSyncPreferences::decode(*bytes);
                } catch (const sync::KorvaSyncPreferencesFormatError &) {
                }
            }
            return std::pair(p, notes::KorvaNotesSecuritySettings::load(directory));
        });
        auto outcome = co_await reading;
        std::tie(preferences, security) = worker::take(outcome);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        // The detail goes to the debug output and the screen gets one fixed text. Accounts,
        // preferences and password flag keep their former values, since results are assigned only
        // when all reads succeeded.
        qDebug().noquote() << "KorvaSettingsWorkspace load failed: " + errorDetail(error) + QStringLiteral("\n");
        _loadError = m::loadFailed;
    } else {
        _accountList = accounts;
        QList<SettingsAccountRow> rows;
        for (const auto &account : accounts)
            rows.append({account.email, account.groupName});
        _accounts.setRecords(rows);
        _preferences = preferences;
        _requirePassword = security.requirePassword;
    }
    _loading = false;
    emit loadedChanged();
    emit notesChanged();
    emit scopesChanged();
}

QCoro::Task<> KorvaSettingsWorkspaceState::_loadSealingLine()
{
    QPointer<KorvaSettingsWorkspaceState> self(this);
    QString mechanism;
    try {
        bridge::MethodChannel channel(_options.messenger,
                                      QString::fromLatin1(notes::KorvaNotesUnlockSecretStore::kChannel));
        auto asking = channel.invokeMethod(QStringLiteral("sealing"));
        mechanism = (co_await asking).toString();
    } catch (...) {
        // An older host without the method: the line stays neutral, never claiming a mechanism.
    }
    if (!self)
        co_return;
    // An empty mechanism yields the neutral line the constructor has already set, so a failed
    // request emits no signal.
    const QString line = sealingLineFor(mechanism);
    if (line != _sealingLine) {
        _sealingLine = line;
        emit sealingLineChanged();
    }
}

// ---- accounts -------------------------------------------------------------------------------------

void KorvaSettingsWorkspaceState::saveGroup(const QString &email, const QString &groupName)
{
    editGroup(email, groupName);
}

QCoro::Task<> KorvaSettingsWorkspaceState::editGroup(QString email, QString groupName)
{
    if (!_dataDirectory)
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    // Works on a copy: _accountList and the model change only after the whole list has been saved,
    // so a failed save leaves the old group on screen. Addresses are compared in lower case, and a
    // name made of blanks is trimmed to empty, which means no group.
    const QString name = groupName.trimmed();
    const QString key = email.toLower();
    QList<mail::KorvaMailAccount> next = _accountList;
    for (auto &account : next)
        if (account.email.toLower() == key)
            account.groupName = name;
    std::exception_ptr error;
    try {
        mail::KorvaMailRepository repository(*_dataDirectory, true);
        auto saving = repository.saveAccounts(next);
        co_await saving;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        _message(m::groupNotSaved);
        co_return;
    }
    _accountList = next;
    QList<SettingsAccountRow> rows;
    for (const auto &account : next)
        rows.append({account.email, account.groupName});
    _accounts.setRecords(rows);
}

// ---- notes security -------------------------------------------------------------------------------

void KorvaSettingsWorkspaceState::setNotesPasswordRequired(bool value)
{
    notesPasswordRequired(value);
}

QString KorvaSettingsWorkspaceState::newPasswordProblem(const QString &password, const QString &repeat) const
{
    // Both conditions share one message. Eleven matching characters give the rule text, twelve
    // matching ones give an empty string, which means no problem; size() counts UTF-16 units.
    return password.size() >= 12 && password == repeat ? QString() : m::newPasswordRule;
}

void KorvaSettingsWorkspaceState::answerNotesPassword(const QString &password)
{
    // An own copy: the dialog wipes its field as soon as it has answered.
    _notesPassword.answer(vault::ownCopy(password));
}

void KorvaSettingsWorkspaceState::wipeField(QObject *field)
{
    if (!field)
        return;
    // The field's buffer is shared by every script copy of its text: overwritten in place, they all go.
    vault::wipeScreenText(field->property("text").toString());
    QMetaObject::invokeMethod(field, "clear");
}

void KorvaSettingsWorkspaceState::cancelNotesPassword()
{
    _notesPassword.cancel();
}

QCoro::Task<> KorvaSettingsWorkspaceState::notesPasswordRequired(bool value)
{
    // Nothing happens when the setting already has this value, when there is no directory, or
    // while another switch is running. The last matters because two runs at once would change the
    // notebook's password and the stored key against each other.
    if (value == _requirePassword || !_dataDirectory || _notesFlowRunning)
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    const QString directory = *_dataDirectory;
    // The hub lets go of its notebook first, since the password of that file is about to change
    // through a separate vault object.
    if (auto *h = hub())
        h->forgetNotes();
    // A private vault, locked however the flow ends; it outlives the screen if a step is still running.
    auto vault = std::make_shared<notes::EncryptedNotesVault>(notes::EncryptedNotesVault::folderIn(directory));
    const auto lockAtEnd = qScopeGuard([vault] { vault->lock(); });
    const notes::KorvaNotesUnlockSecretStore store(_options.messenger);
    _notesFlowRunning = true;
    emit notesChanged();
    // Writes the setting on a pool thread. take turns a failure there into an exception here,
    // which is what sets off the undo steps below.
    const auto saveSetting = [directory](bool require) -> QCoro::Task<> {
        auto writing = worker::runOnPool(QThreadPool::globalInstance(), [directory, require] {
            notes::KorvaNotesSecuritySettings{require}.save(directory);
        });
        auto outcome = co_await writing;
        worker::take(outcome);
    };

    std::exception_ptr error;
    bool stopped = false;
    try {
        if (value) {
            if (vault->exists()) {
                auto reading = store.read();
                // While no password is asked for, this stored key is the notebook's password.
                // Without it the file cannot be given a new one, so a missing or empty key ends
                // the switch before anything is changed.
                const std::optional<QString> key = co_await reading;
                if (!key || key->isEmpty())
                    throw notes::NotesVaultException(m::keyMissing);
                auto asked = _notesPassword.open();
                // The question is opened before the signal goes out, because an answer given
                // directly in a connected slot would be dropped if no question were open.
                emit newNotesPasswordRequested();
                const std::optional<QString> password = co_await SettingsQuestion<QString>::await(asked);
                // A destroyed screen cancels its open question, so it and a cancelled dialog both
                // arrive as no password. Notebook, stored key and setting are still untouched here
                // and need no undo.
                if (!self || !password) {
                    stopped = true;
                } else {
                    // From here to the end of the switch only locals are used, so it runs through,
                    // undo included, even when the screen goes away. The notebook gets its new
                    // password before the stored key is removed; in the other order a failed
                    // change would leave a notebook whose key is lost.
                    co_await vault->unlock(*key);
                    co_await vault->changePassword(*key, *password);
                    // C++ does not allow co_await inside a catch handler. The exception is
                    // therefore kept in later, and the undo steps, which have to wait, run after
                    // the handler has ended.
                    std::exception_ptr later;
                    try {
                        co_await store.remove();
                        co_await saveSetting(true);
                    } catch (...) {
                        later = std::current_exception();
                    }
                    if (later) {
                        // The notebook must stay openable: back to the stored key.
                        co_await tryQuietly([&]() { return vault->changePassword(*password, *key); });
                        co_await tryQuietly([&]() { return store.write(*key); });
                        std::rethrow_exception(later);
                    }
                }
            } else {
                co_await store.remove();
                co_await saveSetting(true);
            }
        } else {
            // Read once and kept: the question, the unlock and the password change must agree on
            // whether there is a notebook, even if the file appears during a wait.
            const bool exists = vault->exists();
            QString typed;
            if (exists) {
                auto asked = _notesPassword.open();
                emit currentNotesPasswordRequested();
                const std::optional<QString> password = co_await SettingsQuestion<QString>::await(asked);
                if (!self || !password || password->isEmpty())
                    stopped = true;
                else
                    typed = *password;
                // Unlocking proves the typed password before a new key is made; a wrong one throws
                // and leaves everything as it was.
                if (!stopped)
                    co_await vault->unlock(typed);
            }
            if (!stopped) {
                const QString key = notes::newAutomaticPassword();
                // Tells the undo how far the switch got. If storing the key or the setting fails
                // after the notebook was changed, it goes from key back to typed, which is why
                // typed is kept until the end. Without a notebook only the stored key is removed.
                bool changed = false;
                if (exists) {
                    co_await vault->changePassword(typed, key);
                    changed = true;
                }
                std::exception_ptr later;
                try {
                    // The key is stored before the setting is saved, so the file does not say that
                    // no password is asked for while the key for it is still missing.
                    co_await store.write(key);
                    co_await saveSetting(false);
                } catch (...) {
                    later = std::current_exception();
                }
                if (later) {
                    if (changed)
                        co_await tryQuietly([&]() { return vault->changePassword(key, typed); });
                    co_await tryQuietly([&]() { return store.remove(); });
                    std::rethrow_exception(later);
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    _notesFlowRunning = false;
    // Success moves the flag and reports it, an error reports its text, and a cancelled question
    // does neither. notesChanged follows in all three cases, so bindings read the real value and
    // the running flag again.
    if (!stopped && !error) {
        _requirePassword = value;
        _message(value ? m::passwordOn : m::passwordOff);
    } else if (error) {
        _message(errorText(error, m::notesSettingFailed, m::wrongCurrentNotesPassword));
    }
    emit notesChanged();
}

void KorvaSettingsWorkspaceState::changeNotesPassword()
{
    if (!_dataDirectory || _changeVault)
        return;
    if (auto *h = hub())
        h->forgetNotes();
    auto vault = std::make_shared<notes::EncryptedNotesVault>(notes::EncryptedNotesVault::folderIn(*_dataDirectory));
    if (!vault->exists()) {
        _message(m::noNotebook);
        return;
    }
    _changeVault = std::move(vault);
    _changeError.clear();
    _changeBusy = false;
    emit changeDialogChanged();
    emit notesPasswordChangeRequested();
}

void KorvaSettingsWorkspaceState::submitNotesPasswordChange(const QString &current, const QString &next,
                                                            const QString &repeat)
{
    // Own copies, so the dialog may wipe its fields whenever it closes.
    notesPasswordChange(vault::ownCopy(current), vault::ownCopy(next), vault::ownCopy(repeat));
}

QCoro::Task<bool> KorvaSettingsWorkspaceState::notesPasswordChange(QString current, QString next, QString repeat)
{
    if (!_changeVault || _changeBusy)
        co_return false;
    // The first failing check wins: with the current password given, a new one of 11 characters
    // and a different repeat, the message is the one about length. The checks run before the vault
    // is touched.
    QString problem;
    if (current.isEmpty())
        problem = m::enterCurrent;
    else if (next.size() < 12)
        problem = m::newTooShort;
    else if (next != repeat)
        problem = m::newMismatch;
    if (!problem.isEmpty()) {
        _changeError = problem;
        emit changeDialogChanged();
        co_return false;
    }
    QPointer<KorvaSettingsWorkspaceState> self(this);
    // An own reference keeps the vault alive across the waits even if the screen and its
    // _changeVault are destroyed meanwhile.
    auto vault = _changeVault;
    _changeError.clear();
    _changeBusy = true;
    emit changeDialogChanged();
    std::exception_ptr error;
    try {
        // An earlier attempt may have unlocked the vault and then failed in changePassword. The
        // dialog keeps the same vault for the next try, so unlocking is done only when needed.
        if (!vault->isUnlocked())
            co_await vault->unlock(current);
        co_await vault->changePassword(current, next);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        // The destructor has locked this vault already, but an unlock that was still running may
        // have opened it afterwards.
        vault->lock();
        co_return false;
    }
    // Must be cleared before closeNotesPasswordChange(), which refuses to close while a change is
    // running. After an error the dialog stays open with its vault and message, ready for another
    // try.
    _changeBusy = false;
    if (error) {
        _changeError = errorText(error, m::changeFailed, m::wrongCurrent);
        emit changeDialogChanged();
        co_return false;
    }
    emit changeDialogChanged();
    closeNotesPasswordChange();
    emit notesPasswordChangeFinished();
    _message(m::passwordChanged);
    co_return true;
}

void KorvaSettingsWorkspaceState::closeNotesPasswordChange()
{
    if (_changeBusy)
        return;
    if (_changeVault) {
        _changeVault->lock();
        _changeVault.reset();
    }
    _changeError.clear();
    emit changeDialogChanged();
}

// ---- updates --------------------------------------------------------------------------------------

updates::KorvaUpdateService &KorvaSettingsWorkspaceState::_updateService()
{
    // Built on first use, so a screen that does not check for updates creates no service, and the
    // destructor has one to close only if it was needed.
    if (!_update)
        _update = std::make_unique<updates::KorvaUpdateService>(_options.update);
    return *_update;
}

QString KorvaSettingsWorkspaceState::availableVersion() const
{
    return _available ? _available->displayVersion() : QString();
}

QString KorvaSettingsWorkspaceState::updateSubtitle() const
{
    if (!_updateStatus.isEmpty())
        return _updateStatus;
    return QStringLiteral("Kurulu sürüm %1 (%2) · yeni sürümü denetle.")
        .arg(_options.update.currentVersion)
        .arg(_options.update.currentBuild);
}

void KorvaSettingsWorkspaceState::checkForUpdates()
{
    updateCheck();
}

QCoro::Task<> KorvaSettingsWorkspaceState::updateCheck()
{
    if (_checking)
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _checking = true;
    _updateStatus.clear();
    emit updateChanged();
    std::exception_ptr error;
    std::optional<updates::KorvaUpdateManifest> found;
    try {
        auto checking = _updateService().checkForUpdate();
        found = co_await checking;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        // A failed check also withdraws an update found earlier, so updateInstall cannot act on a
        // result that was not confirmed again.
        _available.reset();
        _updateStatus = errorText(error, m::updateCheckFailed);
    } else {
        _available = found;
        _updateStatus = found ? m::updateFound : m::noNewerUpdate;
    }
    _checking = false;
    emit updateChanged();
}

void KorvaSettingsWorkspaceState::downloadAndInstall()
{
    updateInstall();
}

void KorvaSettingsWorkspaceState::answerInstall(bool go)
{
    if (go)
        _installAnswer.answer(true);
    else
        _installAnswer.cancel();
}

QCoro::Task<> KorvaSettingsWorkspaceState::updateInstall()
{
    if (!_available || _downloading)
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    // A copy, because another check may replace or clear _available while the question or the
    // download is waiting.
    const updates::KorvaUpdateManifest manifest = *_available;
    auto asked = _installAnswer.open();
    emit installConfirmationRequested(QStringLiteral("Korva ") + manifest.displayVersion() +
                                      QStringLiteral(" güncellemesi"));
    const std::optional<bool> go = co_await SettingsQuestion<bool>::await(asked);
    // Testing go for presence is enough, since answerInstall reports a refusal as a cancel and not
    // as false. _downloading is looked at again because an earlier call, already answered with
    // yes, may have begun its download while this one was asking.
    if (!self || !go || _downloading)
        co_return;
    _downloading = true;
    _updateStatus = m::updateDownloading;
    emit updateChanged();
    std::exception_ptr error;
    QString done;
    try {
        auto downloading = _updateService().downloadAndVerify(manifest);
        const QString path = co_await downloading;
        if (!self)
            co_return;
        if (manifest.platform == updates::KorvaReleasePlatform::windows) {
            if (!_options.startDetached ||
                !_options.startDetached(
                    path, {QStringLiteral("/VERYSILENT"), QStringLiteral("/NORESTART"), QStringLiteral("/SP-")}))
                throw std::runtime_error("the installer did not start");
            // Returning after this leaves _downloading set, so no second installation can begin
            // while the program is on its way out.
            if (_options.quit)
                _options.quit();
            co_return;
        }
        // Nothing downloaded is run here: the verified package waits in the downloads folder for the
        // system's own installer.
        const QString kept = co_await _keepLinuxPackage(path);
        if (!self)
            co_return;
        if (_options.revealFile)
            _options.revealFile(kept);
        // Both values go into one arg call, which fills the two markers in a single pass; with
        // chained calls a percent sequence inside the path could be taken for a marker.
        done = QStringLiteral("Doğrulanmış paket İndirilenler klasörüne kaydedildi: %1. Kurmak için paketi "
                              "yazılım yükleyicisiyle aç veya terminalde “sudo apt install %2” komutunu çalıştır.")
                   .arg(QDir::toNativeSeparators(kept), kept);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    _updateStatus = error ? errorText(error, m::installFailed) : done;
    _downloading = false;
    emit updateChanged();
}

QCoro::Task<QString> KorvaSettingsWorkspaceState::_keepLinuxPackage(QString path)
{
    const QString folder = _options.downloadsFolder ? _options.downloadsFolder() : QString();
    auto moving = worker::runOnPool(QThreadPool::globalInstance(), [path, folder] {
        const QFileInfo source(path);
        // Runs on success and failure alike and removes the downloaded file and then its folder,
        // which rmdir deletes only when it is empty. The enclosing lambda works on copies and
        // without this, since it runs on a pool thread.
        const auto cleanup = qScopeGuard([&] {
            QFile::remove(path);
            QDir().rmdir(source.absolutePath());
        });
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw std::runtime_error("no downloads folder");
        const QString suffix = source.suffix();
        // Splits the name for numbering: korva_2.deb has the suffix deb, so 3 + 1 characters are
        // cut off and korva_2 remains. If korva_2.deb is taken, the loop tries korva_2 (1).deb,
        // then korva_2 (2).deb, until a name is free, so an existing download is kept.
        const QString stem = suffix.isEmpty() ? source.fileName() : source.fileName().chopped(suffix.size() + 1);
        QString target = QDir(folder).filePath(source.fileName());
        for (int n = 1; QFileInfo::exists(target); ++n)
            target = QDir(folder).filePath(QStringLiteral("%1 (%2)%3")
                                               .arg(stem)
                                               .arg(n)
                                               .arg(suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix));
        // Written under a temporary name first, so a half-copied package never carries the real name.
        const QString partial = target + QStringLiteral(".part");
        // QFile::copy refuses a target that exists, so a partial file left by an earlier attempt
        // has to go first.
        QFile::remove(partial);
        if (!QFile::copy(path, partial) || !QFile::rename(partial, target)) {
            QFile::remove(partial);
            throw std::runtime_error("cannot keep the package in the downloads folder");
        }
        return target;
    });
    auto outcome = co_await moving;
    co_return worker::take(outcome);
}

// ---- sync -----------------------------------------------------------------------------------------

bool KorvaSettingsWorkspaceState::hasDevice() const
{
    return _workflow->device().has_value();
}

QString KorvaSettingsWorkspaceState::deviceTitle() const
{
    return hasDevice() ? QStringLiteral("Cihaz profile bağlı") : sm::noDevice;
}

QString KorvaSettingsWorkspaceState::deviceSubtitle() const
{
    if (!hasDevice())
        return QStringLiteral("İlk cihazı eşitleme profili olarak başlat veya QR kodla mevcut profile katıl.");
    return QStringLiteral("Bağlantı tek başına veri aktarmaz. Eşitlenecek bölümü açıp “Şimdi eşitle”ye bas. "
                          "Profil: ") +
           firstEight(_workflow->device()->profileId) + QStringLiteral("…");
}

void KorvaSettingsWorkspaceState::_setSyncMessage(const QString &text)
{
    _syncMessage = text;
    emit syncChanged();
}

void KorvaSettingsWorkspaceState::_showOutcome(const sync::KorvaSyncOutcome &outcome)
{
    // A cancelled action keeps the message as it was, which is empty where the action cleared it
    // at its start.
    if (!outcome.cancelled)
        _syncMessage = outcome.message;
    _syncFromWorkflow();
}

void KorvaSettingsWorkspaceState::_syncFromWorkflow()
{
    _pending.setRecords(_workflow->device() ? _workflow->pendingRequests() : QList<sync::KorvaPairingRequest>{});
    emit syncChanged();
}

QCoro::Task<> KorvaSettingsWorkspaceState::_loadSyncDevice()
{
    QPointer<KorvaSettingsWorkspaceState> self(this);
    auto loading = _workflow->loadDevice();
    const sync::KorvaSyncOutcome outcome = co_await loading;
    if (!self)
        co_return;
    if (!outcome.ok)
        _syncMessage = outcome.message;
    _syncFromWorkflow();
    if (hasDevice()) {
        _startPairingPoll();
        _loadLastSyncLabel();
    }
}

void KorvaSettingsWorkspaceState::_startPairingPoll()
{
    // Also serves as a restart: the old timer is dropped first, so one timer runs however often
    // the pairing steps call this. The first request goes out at once, and the timer only brings
    // the later ones.
    _cancelPairingPoll();
    if (!hasDevice())
        return;
    _pollTimer = clock()->startOneShot(kPairingPoll, [this] { _pollTick(); });
    loadPendingPairings();
}

void KorvaSettingsWorkspaceState::_pollTick()
{
    // As in the pairing dialog, the handle of the fired timer must outlive its callback. The timer
    // is one-shot, so returning without setting a new one is what ends the poll once the device is
    // gone.
    auto running = std::move(_pollTimer);
    if (!hasDevice())
        return;
    _pollTimer = clock()->startOneShot(kPairingPoll, [this] { _pollTick(); });
    loadPendingPairings();
}

void KorvaSettingsWorkspaceState::_cancelPairingPoll()
{
    _pollTimer.reset();
}

QCoro::Task<> KorvaSettingsWorkspaceState::loadPendingPairings()
{
    // A tick that meets a running sync action is dropped. _pollTick has already set the next
    // timer, so the poll goes on by itself.
    if (!hasDevice() || _syncBusy)
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    auto loading = _workflow->loadPendingRequests();
    const sync::KorvaSyncOutcome outcome = co_await loading;
    if (!self || !outcome.ok)
        co_return; // the poll ignores its failures
    _syncFromWorkflow();
}

void KorvaSettingsWorkspaceState::_loadLastSyncLabel()
{
    const QString label = _workflow->lastSyncLabel().value_or(QString());
    if (label != _lastSyncLabel) {
        _lastSyncLabel = label;
        emit syncChanged();
    }
}

QString KorvaSettingsWorkspaceState::syncServerAddress() const
{
    return _service ? _service->baseUrl.toString() : QString();
}

void KorvaSettingsWorkspaceState::setSyncServerAddress(const QString &text)
{
    namespace am = sync::address_messages;
    if (_syncBusy || !_dataDirectory)
        return;
    // The address stays fixed while a device exists, because replacing the workflow below would
    // drop the device it holds.
    if (hasDevice()) {
        _setSyncMessage(am::paired);
        return;
    }
    // Blank text leaves this empty, and typing the built-in address empties it again further down,
    // so in both cases save receives no address of the user's own.
    std::optional<QUrl> chosen;
    if (!text.trimmed().isEmpty()) {
        try {
            chosen = sync::KorvaSyncServiceAddress::parse(text);
        } catch (const sync::KorvaSyncClientException &error) {
            _setSyncMessage(error.message());
            return;
        }
    }
    // The build's own address needs no file of its own.
    if (chosen && _options.syncService && *chosen == _options.syncService->baseUrl)
        chosen.reset();
    // Saved before anything in memory changes: if the write fails, service and workflow still
    // belong to the former address.
    try {
        sync::KorvaSyncServiceAddress::save(*_dataDirectory, chosen);
    } catch (const std::exception &) {
        _setSyncMessage(am::notSaved);
        return;
    }
    _service = sync::KorvaSyncServiceAddress::effective(_options.syncService, _dataDirectory);
    // No device and nothing running: the workflow for the old address holds nothing worth keeping.
    _workflow = std::make_unique<sync::KorvaSyncWorkflow>(_service, _dataDirectory, _options.messenger);
    emit syncServerChanged();
    _setSyncMessage(am::saved);
}

void KorvaSettingsWorkspaceState::createSyncProfile()
{
    syncProfileCreation();
}

QCoro::Task<> KorvaSettingsWorkspaceState::syncProfileCreation()
{
    if (_syncBusy || hasDevice())
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _syncBusy = true;
    _setSyncMessage({});
    auto creating = _workflow->createProfile();
    const sync::KorvaSyncOutcome outcome = co_await creating;
    if (!self)
        co_return;
    // Cleared before the outcome is shown, so bindings read the idle state on syncChanged, and
    // before the poll starts, because loadPendingPairings returns at once while _syncBusy is set.
    _syncBusy = false;
    _showOutcome(outcome);
    if (outcome.ok)
        _startPairingPoll();
}

void KorvaSettingsWorkspaceState::showPairingQr()
{
    pairingQr();
}

QCoro::Task<> KorvaSettingsWorkspaceState::pairingQr()
{
    if (_syncBusy || !hasDevice())
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _syncBusy = true;
    _setSyncMessage({});
    std::optional<sync::KorvaPairingTicket> ticket;
    // showPairing gives the ticket back through this pointer. The local lives in this coroutine's
    // frame, which stays in place during the wait, so the pointer remains valid until the call has
    // ended.
    auto showing = _workflow->showPairing(&ticket);
    const sync::KorvaSyncOutcome outcome = co_await showing;
    if (!self)
        co_return;
    _syncBusy = false;
    if (!outcome.ok || !ticket || !_service) {
        _showOutcome(outcome);
        co_return;
    }
    _syncFromWorkflow();
    _startPairingPoll();
    // The view may still be showing the old dialog, so its state is deleted through the event loop
    // and not at once. The new one is a child of this object and goes away with it.
    if (_pairingDialog)
        _pairingDialog->deleteLater();
    _pairingDialog = new KorvaPairingQrDialogState(*_service, *_workflow->device(), *ticket, clock(), hub(), this);
    emit pairingDialogRequested(_pairingDialog);
}

void KorvaSettingsWorkspaceState::decidePairing(const QString &requestId, bool approve)
{
    pairingDecision(requestId, approve);
}

QCoro::Task<> KorvaSettingsWorkspaceState::pairingDecision(QString requestId, bool approve)
{
    if (_syncBusy || !hasDevice())
        co_return;
    const int row = _pending.rowOf(requestId);
    if (row < 0)
        co_return;
    // Copied, because a poll request that was already under way may replace the rows during the
    // wait.
    const sync::KorvaPairingRequest request = _pending.at(row);
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _syncBusy = true;
    emit syncChanged();
    auto deciding = _workflow->decidePairing(request, approve);
    const sync::KorvaSyncOutcome outcome = co_await deciding;
    if (!self)
        co_return;
    _syncBusy = false;
    if (!outcome.ok)
        _syncMessage = outcome.message;
    _syncFromWorkflow();
}

void KorvaSettingsWorkspaceState::forgetSyncDevice()
{
    syncDeviceForget();
}

QCoro::Task<> KorvaSettingsWorkspaceState::syncDeviceForget()
{
    if (_syncBusy || !hasDevice())
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _syncBusy = true;
    emit syncChanged();
    auto forgetting = _workflow->forgetDevice();
    const sync::KorvaSyncOutcome outcome = co_await forgetting;
    if (!self)
        co_return;
    _syncBusy = false;
    if (outcome.ok)
        _cancelPairingPoll();
    _showOutcome(outcome);
}

void KorvaSettingsWorkspaceState::setSyncScope(const QString &scope, bool on)
{
    if (!_dataDirectory)
        return;
    sync::KorvaSyncPreferences next = _preferences;
    if (scope == QLatin1String("mailAccounts"))
        next.mailAccounts = on;
    else if (scope == QLatin1String("notes"))
        next.notes = on;
    else if (scope == QLatin1String("vault"))
        next.vault = on;
    else
        return;
    // The switch shows the new value at once and goes back if saving fails. No wait lies between
    // the two, so restoring previous does not undo a choice made later.
    const sync::KorvaSyncPreferences previous = _preferences;
    _preferences = next;
    emit scopesChanged();
    const sync::KorvaSyncOutcome outcome = _workflow->savePreferences(next);
    if (!outcome.ok) {
        _preferences = previous;
        emit scopesChanged();
    }
    _setSyncMessage(outcome.message);
}

// Six emoji outside the basic plane show the difference: they are 12 UTF-16 units, which size()
// would accept, but only 6 code points, so the result is the text for a short passphrase.
QString KorvaSettingsWorkspaceState::passphraseProblem(const QString &passphrase) const
{
    // Counted in code points, as the cipher counts it.
    return passphrase.toUcs4().size() >= 12 ? QString() : sm::passphraseTooShort;
}

void KorvaSettingsWorkspaceState::answerSyncPassphrase(const QString &passphrase)
{
    // A short passphrase is ignored and the question stays open, so the workflow goes on waiting
    // for a longer one or a cancel.
    if (!passphraseProblem(passphrase).isEmpty())
        return;
    _passphrase.answer(passphrase);
}

void KorvaSettingsWorkspaceState::cancelSyncPassphrase()
{
    _passphrase.cancel();
}

void KorvaSettingsWorkspaceState::answerSyncDirection(const QString &key)
{
    // The answer passed on is the key, which askDirection turns back into a direction. The cancel
    // choice and an unknown key both end the question without an answer, so the workflow is not
    // left waiting.
    for (const auto &choice : syncDirectionChoices()) {
        if (choice.key == key) {
            if (choice.direction)
                _direction.answer(key);
            else
                _direction.cancel();
            return;
        }
    }
    _direction.cancel();
}

void KorvaSettingsWorkspaceState::answerMergePassword(const QString &password)
{
    if (password.isEmpty())
        _mergePassword.cancel();
    else
        _mergePassword.answer(vault::ownCopy(password));
}

void KorvaSettingsWorkspaceState::cancelMergePassword()
{
    _mergePassword.cancel();
}

sync::KorvaSyncQuestions KorvaSettingsWorkspaceState::_questions()
{
    // The workflow may outlive this screen: every question checks the screen first, and one that
    // nobody can answer any more answers none.
    QPointer<KorvaSettingsWorkspaceState> self(this);
    // Captures of a coroutine lambda live in the lambda object and not in the coroutine's frame,
    // so these questions must be kept alive until the tasks they gave out have ended.
    sync::KorvaSyncQuestions questions;
    questions.askPassphrase = [self](bool legacy) -> QCoro::Task<std::optional<QString>> {
        if (!self)
            co_return std::nullopt;
        // The screen is used only up to the signal. The wait runs on the future alone, so the
        // screen may go away meanwhile; its question is then cancelled and the answer is none.
        auto asked = self->_passphrase.open();
        emit self->syncPassphraseRequested(legacy);
        co_return co_await SettingsQuestion<QString>::await(asked);
    };
    questions.askDirection = [self](sync::KorvaSyncSnapshot snapshot,
                                    qint64 lastRevision) -> QCoro::Task<std::optional<sync::KorvaSyncDirection>> {
        if (!self)
            co_return std::nullopt;
        auto asked = self->_direction.open();
        emit self->syncDirectionRequested(
            QStringLiteral("Sunucudaki şifreli sürüm: %1\nBu cihazın son başarılı sürümü: %2\n\nSeçili bölümlerde "
                           "hedef taraftaki mevcut içerik değiştirilebilir. İleti gövdeleri ve ekler dahil değildir. "
                           "Parola korumalı KorvaNot için iki cihazda da aynı KorvaNot parolasını kullan.")
                .arg(snapshot.revision)
                .arg(lastRevision));
        const std::optional<QString> key = co_await SettingsQuestion<QString>::await(asked);
        if (!key)
            co_return std::nullopt;
        for (const auto &choice : syncDirectionChoices())
            if (choice.key == *key)
                co_return choice.direction;
        co_return std::nullopt;
    };
    questions.askMergeSecret = [self](sync::KorvaMergeSecret which) -> QCoro::Task<std::optional<QString>> {
        if (!self)
            co_return std::nullopt;
        // Two flags pick the text: which store is meant and whose password. For notesOther both
        // are true, so the dialog asks for the other device's KorvaNot password; for vaultOther
        // the first is false and the text names KorvaKasa.
        const bool notes = which == sync::KorvaMergeSecret::notesLocal || which == sync::KorvaMergeSecret::notesOther;
        const bool other = which == sync::KorvaMergeSecret::notesOther || which == sync::KorvaMergeSecret::vaultOther;
        const QString store = notes ? QStringLiteral("KorvaNot") : QStringLiteral("KorvaKasa");
        auto asked = self->_mergePassword.open();
        if (other)
            emit self->mergePasswordRequested(
                QStringLiteral("Diğer cihazın %1 parolası").arg(store),
                QStringLiteral("Sunucudaki %1 kopyası bu cihazın ana parolasıyla açılmadı. Diğer cihazda kullandığın "
                               "ana parolayı gir; saklanmaz.")
                    .arg(store));
        else
            emit self->mergePasswordRequested(
                QStringLiteral("%1 ana parolası").arg(store),
                QStringLiteral("Birleştirmek için bu cihazdaki %1 dosyası açılır. Parola saklanmaz.").arg(store));
        co_return co_await SettingsQuestion<QString>::await(asked);
    };
    questions.forgetOpenVaults = [self] {
        if (self && self->hub())
            self->hub()->forgetAll();
    };
    // A notebook or vault open in this program merges with the key it holds: no question, and it
    // stays open on the merged file. The hub outlives this screen, so these hold the hub itself.
    QPointer<hub::KorvaHub> openHub(hub());
    questions.openKeys = [openHub]() {
        sync::KorvaOpenKeys keys;
        if (!openHub)
            return keys;
        // A store that is not open in the hub and one that holds no key both give no key for their
        // part, which leaves that part to the password question.
        const auto held = [](const auto &store) -> std::optional<sync::KorvaOpenKey> {
            if (!store)
                return std::nullopt;
            auto key = store->heldKey();
            if (!key)
                return std::nullopt;
            return sync::KorvaOpenKey{std::move(key->first), std::move(key->second)};
        };
        keys.notes = held(hub::storeOf<notes::EncryptedNotesVault>(openHub->notesVault()));
        keys.vault = held(hub::storeOf<vault::EncryptedKorvaVault>(openHub->passwordVault()));
        return keys;
    };
    questions.reopenOpenVaults = [openHub]() -> QCoro::Task<> {
        if (!openHub)
            co_return;
        // Both stores are fetched before the first wait, so the second reopen does not depend on
        // the hub still being there. openHub is checked again before the notification, because the
        // hub may have gone during the waits.
        auto notesStore = hub::storeOf<notes::EncryptedNotesVault>(openHub->notesVault());
        auto vaultStore = hub::storeOf<vault::EncryptedKorvaVault>(openHub->passwordVault());
        if (notesStore) {
            auto reopening = notesStore->reopen();
            co_await reopening;
        }
        if (vaultStore) {
            auto reopening = vaultStore->reopen();
            co_await reopening;
        }
        if (openHub)
            openHub->notifyListeners();
    };
    questions.holdOpenVaults = [openHub]() -> QCoro::Task<std::shared_ptr<void>> {
        if (!openHub)
            co_return std::shared_ptr<void>();
        auto notesStore = hub::storeOf<notes::EncryptedNotesVault>(openHub->notesVault());
        auto vaultStore = hub::storeOf<vault::EncryptedKorvaVault>(openHub->passwordVault());
        std::shared_ptr<void> notesHold, vaultHold;
        if (notesStore) {
            auto holding = notesStore->holdWrites();
            notesHold = co_await holding;
        }
        if (vaultStore) {
            auto holding = vaultStore->holdWrites();
            vaultHold = co_await holding;
        }
        // Ties both holds into one object, so the caller lets go of them together by dropping its
        // last reference. With no open store the pair contains two null pointers, yet the result
        // itself is not null; null is returned only without a hub.
        co_return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(notesHold),
                                                                                            std::move(vaultHold));
    };
    return questions;
}

void KorvaSettingsWorkspaceState::syncNow()
{
    syncSelectedData();
}

QCoro::Task<> KorvaSettingsWorkspaceState::syncSelectedData()
{
    if (_syncBusy || !hasDevice())
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    if (!_preferences.any()) {
        _setSyncMessage(sm::noScope);
        co_return;
    }
    _syncBusy = true;
    _setSyncMessage({});
    auto syncing = _workflow->syncSelectedData(_questions());
    const sync::KorvaSyncOutcome outcome = co_await syncing;
    if (!self)
        co_return;
    _syncBusy = false;
    _showOutcome(outcome);
    _loadLastSyncLabel();
}

void KorvaSettingsWorkspaceState::joinExistingProfile(const QString &qrValue)
{
    profileJoin(qrValue);
}

QCoro::Task<> KorvaSettingsWorkspaceState::profileJoin(QString qrValue)
{
    if (_syncBusy || hasDevice())
        co_return;
    QPointer<KorvaSettingsWorkspaceState> self(this);
    _syncBusy = true;
    _joining = true;
    _joinCode.clear();
    _setSyncMessage({});
    // The callback can come at any time during the join, so it looks at self on each call. The
    // code it stores is cleared again when the join ends, whether it succeeded or not.
    auto joining = _workflow->joinProfile(
        qrValue.trimmed(), _options.deviceName,
        [self](const QString &code) {
            if (self) {
                self->_joinCode = code;
                emit self->syncChanged();
            }
        },
        _options.joinPollInterval);
    const sync::KorvaSyncOutcome outcome = co_await joining;
    if (!self)
        co_return;
    // Must be cleared before the sync below: syncSelectedData returns at once while _syncBusy is
    // set, and the first download would silently not happen.
    _syncBusy = false;
    _joining = false;
    _joinCode.clear();
    _showOutcome(outcome);
    if (!outcome.ok)
        co_return;
    _startPairingPoll();
    // The join ends with the first download of the scopes chosen here; without any, the joined
    // message asks for them.
    if (_preferences.any())
        co_await syncSelectedData();
    else
        _loadLastSyncLabel();
}

} // namespace korva::settings
