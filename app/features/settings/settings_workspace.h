#pragma once

// The settings page's state: mail account groups, the notes password and password-less mode, the
// appearance, updates, and the sync device with pairing, scopes and "Şimdi eşitle".

#include "app/features/mail/mail_account.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/settings/settings_question.h"
#include "app/features/sync/korva_sync_workflow.h"
#include "app/features/sync/sync_service_address.h"
#include "app/features/updates/korva_update_service.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace korva::settings {

namespace settings_messages {
inline const QString loadFailed = QStringLiteral("Ayarlar yüklenemedi. Yerel uygulama klasörünü kontrol et.");
inline const QString groupNotSaved = QStringLiteral("Hesap grubu kaydedilemedi.");
inline const QString keyMissing = QStringLiteral("KorvaNot otomatik anahtarı bu cihazın güvenli deposunda bulunamadı.");
inline const QString passwordOn = QStringLiteral("KorvaNot parola kilidi açıldı.");
inline const QString passwordOff = QStringLiteral("KorvaNot parola kilidi kapatıldı.");
inline const QString wrongCurrentNotesPassword = QStringLiteral("Mevcut KorvaNot parolası doğru değil.");
inline const QString notesSettingFailed = QStringLiteral("KorvaNot parola ayarı değiştirilemedi.");
inline const QString newPasswordRule = QStringLiteral("Parolalar eşleşmeli ve en az 12 karakter olmalı.");
inline const QString noNotebook =
    QStringLiteral("Henüz KorvaNot parolası oluşturulmamış. KorvaNot alanından kasa oluştur.");
inline const QString enterCurrent = QStringLiteral("Mevcut parolanı gir.");
inline const QString newTooShort = QStringLiteral("Yeni parola en az 12 karakter olmalı.");
inline const QString newMismatch = QStringLiteral("Yeni parola alanları aynı değil.");
inline const QString wrongCurrent = QStringLiteral("Mevcut parola doğru değil.");
inline const QString changeFailed = QStringLiteral("Parola değiştirilemedi. Not dosyası korunuyor.");
inline const QString passwordChanged = QStringLiteral("KorvaNot ana parolası değiştirildi.");
inline const QString updateFound = QStringLiteral("Yeni sürüm bulundu.");
inline const QString noNewerUpdate = QStringLiteral("Bu platform için daha yeni sürüm yok.");
inline const QString updateCheckFailed = QStringLiteral("Güncelleme denetimi başarısız oldu.");
inline const QString updateDownloading = QStringLiteral("Güncelleme paketi indiriliyor ve doğrulanıyor…");
inline const QString installFailed = QStringLiteral("Güncelleme kurulumu başlatılamadı.");
} // namespace settings_messages

struct SettingsAccountRow {
    QString email;
    QString groupName;
    bool operator==(const SettingsAccountRow &) const = default;
};

class SettingsAccountModel : public screen::RecordListModel<SettingsAccountRow> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { EmailRole = Qt::UserRole + 1, GroupNameRole, GroupLabelRole };
    using RecordListModel::RecordListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const SettingsAccountRow &row) const override { return row.email.toLower(); }
    QVariant roleData(const SettingsAccountRow &row, int role) const override;
};

class PairingRequestModel : public screen::RecordListModel<sync::KorvaPairingRequest> {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { RequestIdRole = Qt::UserRole + 1, DeviceNameRole, ApprovalCodeRole };
    explicit PairingRequestModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

protected:
    QString keyOf(const sync::KorvaPairingRequest &row) const override { return row.requestId; }
    QVariant roleData(const sync::KorvaPairingRequest &row, int role) const override;
};

// The answers of the direction dialog, in the order its buttons stand. Another answer is one more
// entry here and one more case where the answer is taken.
struct SyncDirectionChoice {
    QString key;
    QString label;
    std::optional<sync::KorvaSyncDirection> direction; // none: no answer (the dialog's cancel)
    bool operator==(const SyncDirectionChoice &) const = default;
};
const QList<SyncDirectionChoice> &syncDirectionChoices();

class SyncDirectionChoiceModel : public screen::RecordListModel<SyncDirectionChoice> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { KeyRole = Qt::UserRole + 1, LabelRole, CancelsRole };
    explicit SyncDirectionChoiceModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;

protected:
    QString keyOf(const SyncDirectionChoice &row) const override { return row.key; }
    QVariant roleData(const SyncDirectionChoice &row, int role) const override;
};

// The pairing QR dialog: the ticket's code, the requests it lists (refreshed every 2 seconds while
// open) and the decisions made in it.
class KorvaPairingQrDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The settings page opens it")
    Q_PROPERTY(QString qrValue READ qrValue CONSTANT)
    Q_PROPERTY(korva::settings::PairingRequestModel *requests READ requests CONSTANT)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString approvedName READ approvedName NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds kRefresh{2000};

    KorvaPairingQrDialogState(sync::KorvaSyncClientSettings service, sync::KorvaSyncDevice device,
                              sync::KorvaPairingTicket ticket, std::shared_ptr<Clock> clock,
                              hub::KorvaHub *hub = nullptr, QObject *parent = nullptr);
    ~KorvaPairingQrDialogState() override;

    QString qrValue() const { return _ticket.qrValue(); }
    PairingRequestModel *requests() { return &_requests; }
    bool working() const { return _working; }
    const QString &error() const { return _error; }
    const QString &approvedName() const { return _approvedName; }
    bool refreshing() const { return _timer != nullptr; }

    // At opening: the first refresh and the 2-second timer.
    Q_INVOKABLE void start();
    Q_INVOKABLE void decide(const QString &requestId, bool approve);
    // Closing cancels the timer.
    Q_INVOKABLE void close();
    // For a desktop that joins without a camera: the value goes to the clipboard as a secret (kept
    // out of clipboard history, cleared after 30 seconds).
    Q_INVOKABLE void copyQrValue();

    QCoro::Task<> refresh();
    QCoro::Task<> decideRequest(QString requestId, bool approve);

signals:
    void changed();

private:
    void _schedule();

    sync::KorvaSyncClient _client;
    sync::KorvaSyncDevice _device;
    sync::KorvaPairingTicket _ticket;
    std::shared_ptr<Clock> _clock;
    QPointer<hub::KorvaHub> _hub;
    std::unique_ptr<Timer> _timer;
    PairingRequestModel _requests;
    bool _working = false;
    bool _closed = false;
    QString _error;
    QString _approvedName;
};

// What the page needs from outside; tests replace the pieces.
struct KorvaSettingsOptions {
    // The data directory, or none (the page then shows its load error).
    std::function<std::optional<QString>()> dataDirectory;
    std::optional<sync::KorvaSyncClientSettings> syncService;
    bridge::Messenger *messenger = nullptr;
    updates::KorvaUpdateSettings update;
    // Shows a file in the desktop's file manager.
    std::function<void(const QString &path)> revealFile;
    // Starts the installer detached; false when it could not start.
    std::function<bool(const QString &program, const QStringList &arguments)> startDetached;
    // Ends the program so that the installer can replace its files.
    std::function<void()> quit;
    // Where a Linux package is kept for the user to install.
    std::function<QString()> downloadsFolder;
    QString deviceName;
    // How often a joining device asks whether it was approved.
    std::chrono::milliseconds joinPollInterval{2000};

    // The build's and this process's pieces.
    static KorvaSettingsOptions standard();
};

class KorvaSettingsWorkspaceState : public screen::KorvaScreenState, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)

    Q_PROPERTY(bool loading READ loading NOTIFY loadedChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY loadedChanged)
    Q_PROPERTY(bool dataDirectoryKnown READ dataDirectoryKnown NOTIFY loadedChanged)
    Q_PROPERTY(korva::settings::SettingsAccountModel *accounts READ accounts CONSTANT)
    Q_PROPERTY(QString sealingLine READ sealingLine NOTIFY sealingLineChanged)
    Q_PROPERTY(bool requirePassword READ requirePassword NOTIFY notesChanged)
    Q_PROPERTY(bool notesFlowRunning READ notesFlowRunning NOTIFY notesChanged)
    Q_PROPERTY(QString changeError READ changeError NOTIFY changeDialogChanged)
    Q_PROPERTY(bool changeBusy READ changeBusy NOTIFY changeDialogChanged)

    Q_PROPERTY(bool checking READ checking NOTIFY updateChanged)
    Q_PROPERTY(bool downloading READ downloading NOTIFY updateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY updateChanged)
    Q_PROPERTY(QString updateSubtitle READ updateSubtitle NOTIFY updateChanged)

    Q_PROPERTY(bool hasDevice READ hasDevice NOTIFY syncChanged)
    Q_PROPERTY(QString deviceTitle READ deviceTitle NOTIFY syncChanged)
    Q_PROPERTY(QString deviceSubtitle READ deviceSubtitle NOTIFY syncChanged)
    Q_PROPERTY(bool syncBusy READ syncBusy NOTIFY syncChanged)
    Q_PROPERTY(QString syncMessage READ syncMessage NOTIFY syncChanged)
    Q_PROPERTY(QString lastSyncLabel READ lastSyncLabel NOTIFY syncChanged)
    Q_PROPERTY(korva::settings::PairingRequestModel *pendingRequests READ pendingRequests CONSTANT)
    Q_PROPERTY(bool syncMailAccounts READ syncMailAccounts NOTIFY scopesChanged)
    Q_PROPERTY(bool syncNotes READ syncNotes NOTIFY scopesChanged)
    Q_PROPERTY(bool syncVault READ syncVault NOTIFY scopesChanged)
    Q_PROPERTY(korva::settings::SyncDirectionChoiceModel *directionChoices READ directionChoices CONSTANT)
    Q_PROPERTY(bool joining READ joining NOTIFY syncChanged)
    Q_PROPERTY(QString joinCode READ joinCode NOTIFY syncChanged)
    Q_PROPERTY(QString syncServerAddress READ syncServerAddress NOTIFY syncServerChanged)

public:
    static constexpr std::chrono::milliseconds kPairingPoll{3000};

    explicit KorvaSettingsWorkspaceState(QObject *parent = nullptr);
    explicit KorvaSettingsWorkspaceState(KorvaSettingsOptions options, QObject *parent = nullptr);
    ~KorvaSettingsWorkspaceState() override;

    // What states made by the view start from; tests of the view set it before loading it.
    static void setDefaultOptions(std::optional<KorvaSettingsOptions> options);

    void classBegin() override {}
    void componentComplete() override { start(); }
    // Set-up: the sync device, the load and the sealing line; once.
    Q_INVOKABLE void start();
    QCoro::Task<> started();

    bool loading() const { return _loading; }
    const QString &loadError() const { return _loadError; }
    bool dataDirectoryKnown() const { return _dataDirectory.has_value(); }
    const std::optional<QString> &dataDirectory() const { return _dataDirectory; }
    SettingsAccountModel *accounts() { return &_accounts; }
    const QList<mail::KorvaMailAccount> &accountList() const { return _accountList; }
    const QString &sealingLine() const { return _sealingLine; }

    // Accounts.
    Q_INVOKABLE void saveGroup(const QString &email, const QString &groupName);
    QCoro::Task<> editGroup(QString email, QString groupName);

    // Notes security.
    bool requirePassword() const { return _requirePassword; }
    bool notesFlowRunning() const { return _notesFlowRunning; }
    Q_INVOKABLE void setNotesPasswordRequired(bool value);
    QCoro::Task<> notesPasswordRequired(bool value);
    // The answers to the two password dialogs the flow asks.
    Q_INVOKABLE QString newPasswordProblem(const QString &password, const QString &repeat) const;
    Q_INVOKABLE void answerNotesPassword(const QString &password);
    Q_INVOKABLE void cancelNotesPassword();
    // Overwrites a password field's text where it lies and empties the field.
    Q_INVOKABLE void wipeField(QObject *field);

    Q_INVOKABLE void changeNotesPassword();
    Q_INVOKABLE void submitNotesPasswordChange(const QString &current, const QString &next, const QString &repeat);
    QCoro::Task<bool> notesPasswordChange(QString current, QString next, QString repeat);
    Q_INVOKABLE void closeNotesPasswordChange();
    const QString &changeError() const { return _changeError; }
    bool changeBusy() const { return _changeBusy; }
    bool changeDialogOpen() const { return _changeVault != nullptr; }

    // Updates.
    bool checking() const { return _checking; }
    bool downloading() const { return _downloading; }
    bool updateAvailable() const { return _available.has_value(); }
    QString availableVersion() const;
    QString updateSubtitle() const;
    const QString &updateStatus() const { return _updateStatus; }
    Q_INVOKABLE void checkForUpdates();
    QCoro::Task<> updateCheck();
    Q_INVOKABLE void downloadAndInstall();
    QCoro::Task<> updateInstall();
    Q_INVOKABLE void answerInstall(bool go);

    // Sync.
    bool hasDevice() const;
    QString deviceTitle() const;
    QString deviceSubtitle() const;
    bool syncBusy() const { return _syncBusy; }
    const QString &syncMessage() const { return _syncMessage; }
    const QString &lastSyncLabel() const { return _lastSyncLabel; }
    PairingRequestModel *pendingRequests() { return &_pending; }
    bool syncMailAccounts() const { return _preferences.mailAccounts; }
    bool syncNotes() const { return _preferences.notes; }
    bool syncVault() const { return _preferences.vault; }
    const sync::KorvaSyncPreferences &syncPreferences() const { return _preferences; }
    SyncDirectionChoiceModel *directionChoices() { return &_directionChoices; }
    bool joining() const { return _joining; }
    const QString &joinCode() const { return _joinCode; }
    bool pairingPollRunning() const { return _pollTimer != nullptr; }
    // The service this device talks to, as text; empty when neither the user nor the build names one.
    QString syncServerAddress() const;
    // Stores the address typed on the page (empty: the build's again), only while no device is paired.
    Q_INVOKABLE void setSyncServerAddress(const QString &text);
    KorvaPairingQrDialogState *pairingDialog() const { return _pairingDialog; }

    Q_INVOKABLE void createSyncProfile();
    QCoro::Task<> syncProfileCreation();
    Q_INVOKABLE void showPairingQr();
    QCoro::Task<> pairingQr();
    Q_INVOKABLE void decidePairing(const QString &requestId, bool approve);
    QCoro::Task<> pairingDecision(QString requestId, bool approve);
    Q_INVOKABLE void forgetSyncDevice();
    QCoro::Task<> syncDeviceForget();
    // scope: "mailAccounts", "notes" or "vault".
    Q_INVOKABLE void setSyncScope(const QString &scope, bool on);
    Q_INVOKABLE void syncNow();
    QCoro::Task<> syncSelectedData();
    Q_INVOKABLE QString passphraseProblem(const QString &passphrase) const;
    Q_INVOKABLE void answerSyncPassphrase(const QString &passphrase);
    Q_INVOKABLE void cancelSyncPassphrase();
    // The key of one of directionChoices.
    Q_INVOKABLE void answerSyncDirection(const QString &key);
    // A master password the merge asked for (mergePasswordRequested); never kept.
    Q_INVOKABLE void answerMergePassword(const QString &password);
    Q_INVOKABLE void cancelMergePassword();
    Q_INVOKABLE void joinExistingProfile(const QString &qrValue);
    QCoro::Task<> profileJoin(QString qrValue);
    QCoro::Task<> loadPendingPairings();

signals:
    void loadedChanged();
    void sealingLineChanged();
    void notesChanged();
    void changeDialogChanged();
    void updateChanged();
    void syncChanged();
    void scopesChanged();
    // Only when the address itself changes, so a refused entry stays in its field.
    void syncServerChanged();
    // A short message at the bottom of the window.
    void toast(const QString &text);
    // Questions the view answers.
    void newNotesPasswordRequested();
    void currentNotesPasswordRequested();
    void notesPasswordChangeRequested();
    void notesPasswordChangeFinished();
    void installConfirmationRequested(const QString &title);
    void syncPassphraseRequested(bool legacy);
    void syncDirectionRequested(const QString &text);
    void mergePasswordRequested(const QString &title, const QString &text);
    void pairingDialogRequested(korva::settings::KorvaPairingQrDialogState *dialog);

private:
    QCoro::Task<> _load();
    QCoro::Task<> _loadSyncDevice();
    QCoro::Task<> _loadSealingLine();
    void _message(const QString &text);
    void _setSyncMessage(const QString &text);
    void _showOutcome(const sync::KorvaSyncOutcome &outcome);
    void _startPairingPoll();
    void _cancelPairingPoll();
    void _pollTick();
    void _loadLastSyncLabel();
    void _syncFromWorkflow();
    sync::KorvaSyncQuestions _questions();
    updates::KorvaUpdateService &_updateService();
    QCoro::Task<QString> _keepLinuxPackage(QString path);

    KorvaSettingsOptions _options;
    bool _started = false;
    bool _loading = true;
    QString _loadError;
    std::optional<QString> _dataDirectory;
    QList<mail::KorvaMailAccount> _accountList;
    SettingsAccountModel _accounts;
    QString _sealingLine;

    bool _requirePassword = true;
    bool _notesFlowRunning = false;
    SettingsQuestion<QString> _notesPassword;
    std::shared_ptr<notes::EncryptedNotesVault> _changeVault;
    QString _changeError;
    bool _changeBusy = false;

    bool _checking = false;
    bool _downloading = false;
    std::optional<updates::KorvaUpdateManifest> _available;
    QString _updateStatus;
    std::unique_ptr<updates::KorvaUpdateService> _update;
    SettingsQuestion<bool> _installAnswer;

    std::optional<sync::KorvaSyncClientSettings> _service;
    std::unique_ptr<sync::KorvaSyncWorkflow> _workflow;
    bool _syncBusy = false;
    QString _syncMessage;
    QString _lastSyncLabel;
    PairingRequestModel _pending;
    sync::KorvaSyncPreferences _preferences;
    std::unique_ptr<Timer> _pollTimer;
    QPointer<KorvaPairingQrDialogState> _pairingDialog;
    SettingsQuestion<QString> _passphrase;
    SettingsQuestion<QString> _direction;
    SettingsQuestion<QString> _mergePassword;
    SyncDirectionChoiceModel _directionChoices;
    bool _joining = false;
    QString _joinCode;
};

} // namespace korva::settings
