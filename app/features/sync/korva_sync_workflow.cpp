#include "app/features/sync/korva_sync_workflow.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QLocale>

namespace korva::sync {

namespace {

namespace m = workflow_messages;

// The card's mapping of a failure: the client's own texts as they are, anything else as the generic text.
KorvaSyncOutcome failureOfCurrentException()
{
    try {
        throw;
    } catch (const WrongSyncPassphrase &) {
        return KorvaSyncOutcome::failure(m::wrongKey);
    } catch (const KorvaSyncClientException &error) {
        return KorvaSyncOutcome::failure(error.message());
    } catch (const Error &error) {
        return KorvaSyncOutcome::failure(m::generic, error.message());
    } catch (const bridge::PlatformException &error) {
        return KorvaSyncOutcome::failure(m::generic, error.message);
    } catch (const std::exception &error) {
        return KorvaSyncOutcome::failure(m::generic, QString::fromUtf8(error.what()));
    }
}

struct BusyScope {
    explicit BusyScope(bool &flag) : flag(flag) { flag = true; }
    ~BusyScope() { flag = false; }
    bool &flag;
};

QString revisionText(qint64 revision)
{
    return QString::number(revision);
}

} // namespace

KorvaSyncWorkflow::KorvaSyncWorkflow(std::optional<KorvaSyncClientSettings> service,
                                     std::optional<QString> dataDirectory, bridge::Messenger *messenger)
    : _dataDirectory(std::move(dataDirectory)), _messenger(messenger), _store(messenger)
{
    if (service && !service->baseUrl.isEmpty())
        _client.emplace(std::move(*service));
}

std::optional<KorvaSyncClientSettings> KorvaSyncWorkflow::buildService()
{
    const auto base = KorvaSyncClientSettings::buildBaseUrl();
    if (!base)
        return std::nullopt;
    KorvaSyncClientSettings settings;
    settings.baseUrl = *base;
    return settings;
}

const KorvaSyncClient &KorvaSyncWorkflow::_clientOrThrow() const
{
    if (!_client)
        throw KorvaSyncClientException(client_messages::notConfigured);
    return *_client;
}

std::optional<KorvaSyncCoordinator> KorvaSyncWorkflow::syncCoordinator() const
{
    if (!_dataDirectory)
        return std::nullopt;
    return KorvaSyncCoordinator(*_dataDirectory, *_dataDirectory, _messenger);
}

KorvaSyncPreferences KorvaSyncWorkflow::preferences() const
{
    return _dataDirectory ? KorvaSyncPreferences::load(*_dataDirectory) : KorvaSyncPreferences{};
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::loadDevice()
{
    try {
        auto reading = _store.read();
        _device = co_await reading;
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        _device.reset();
        co_return KorvaSyncOutcome::failure(m::deviceUnreadable);
    }
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::createProfile()
{
    if (_busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(_busy);
    try {
        auto creating = _clientOrThrow().createProfile();
        KorvaSyncDevice device = co_await creating;
        auto writing = _store.write(device);
        co_await writing;
        _device = std::move(device);
        _requests.clear();
        co_return KorvaSyncOutcome::success(m::profileCreated);
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::showPairing(std::optional<KorvaPairingTicket> *ticket)
{
    if (!_device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (_busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(_busy);
    try {
        const KorvaSyncClient &client = _clientOrThrow();
        if (!_device->syncKey) {
            KorvaSyncDevice keyed = _device->withSyncKey(crypto::randomKeyText());
            auto writing = _store.write(keyed);
            co_await writing;
            _device = std::move(keyed);
        }
        auto asking = client.createTicket(*_device, *_device->syncKey);
        *ticket = co_await asking;
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::loadPendingRequests()
{
    if (!_device || _busy)
        co_return KorvaSyncOutcome::stopped();
    try {
        auto listing = _clientOrThrow().pendingRequests(*_device);
        QList<KorvaPairingRequest> requests = co_await listing;
        _requests = std::move(requests);
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::decidePairing(KorvaPairingRequest request, bool approve)
{
    if (!_device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (_busy)
        co_return KorvaSyncOutcome::stopped();
    KorvaSyncOutcome outcome = KorvaSyncOutcome::success({});
    {
        BusyScope busy(_busy);
        try {
            auto deciding = _clientOrThrow().decidePairing(*_device, request.requestId, approve);
            co_await deciding;
        } catch (...) {
            outcome = failureOfCurrentException();
        }
    }
    if (outcome.ok) {
        auto reloading = loadPendingRequests();
        co_await reloading;
    }
    co_return outcome;
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::forgetDevice()
{
    try {
        auto clearing = _store.clear();
        co_await clearing;
        _device.reset();
        _requests.clear();
        co_return KorvaSyncOutcome::success(m::deviceForgotten);
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

KorvaSyncOutcome KorvaSyncWorkflow::savePreferences(KorvaSyncPreferences preferences)
{
    if (!_dataDirectory)
        return KorvaSyncOutcome::stopped();
    try {
        preferences.save(*_dataDirectory);
        return KorvaSyncOutcome::success(m::preferencesSaved);
    } catch (const std::exception &error) {
        return KorvaSyncOutcome::failure(m::preferencesNotSaved, QString::fromUtf8(error.what()));
    }
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::syncSelectedData(KorvaSyncQuestions questions)
{
    if (!_device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (_busy)
        co_return KorvaSyncOutcome::stopped();
    const KorvaSyncPreferences chosen = preferences();
    if (!chosen.any())
        co_return KorvaSyncOutcome::failure(m::noScope);
    std::optional<QString> passphrase;
    if (!_device->syncKey) {
        if (!questions.askPassphrase)
            co_return KorvaSyncOutcome::stopped();
        auto asking = questions.askPassphrase(false);
        passphrase = co_await asking;
        if (!passphrase)
            co_return KorvaSyncOutcome::stopped();
    }
    KorvaSyncOutcome outcome;
    {
        BusyScope busy(_busy);
        try {
            auto syncing = _sync(questions, chosen, passphrase);
            outcome = co_await syncing;
        } catch (...) {
            outcome = failureOfCurrentException();
        }
    }
    if (passphrase)
        crypto::cleanse(*passphrase);
    co_return outcome;
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::_sync(KorvaSyncQuestions &questions, KorvaSyncPreferences preferences,
                                                       std::optional<QString> passphrase)
{
    const auto coordinator = syncCoordinator();
    if (!coordinator)
        throw KorvaSyncClientException(m::noDataDirectory);
    const KorvaSyncClient &client = _clientOrThrow();
    const KorvaSyncDevice device = *_device;

    auto fetching = client.getSnapshot(device);
    const KorvaSyncSnapshot snapshot = co_await fetching;
    const qint64 lastRevision = coordinator->lastRevision();
    auto collecting = coordinator->collect(preferences);
    const Json local = co_await collecting;

    // Sealing uses the key when the device has one; the typed passphrase only for old records.
    const auto sealLocal = [&](const Json &data) -> QCoro::Task<QString> {
        if (device.syncKey)
            return _cipher.sealWithKey(data, *device.syncKey);
        return _cipher.seal(*passphrase, data);
    };

    std::optional<Json> remote;
    bool convert = false;
    if (snapshot.ciphertext) {
        if (passphrase) {
            auto opening = _cipher.open(*snapshot.ciphertext, *passphrase);
            remote = co_await opening;
        } else if (KorvaSyncPayloadCipher::isPassphraseEnvelope(*snapshot.ciphertext)) {
            if (!questions.askPassphrase)
                co_return KorvaSyncOutcome::stopped();
            auto asking = questions.askPassphrase(true);
            std::optional<QString> old = co_await asking;
            if (!old)
                co_return KorvaSyncOutcome::stopped();
            auto opening = _cipher.open(*snapshot.ciphertext, *old);
            crypto::cleanse(*old);
            remote = co_await opening;
            convert = true;
        } else {
            auto opening = _cipher.openWithKey(*snapshot.ciphertext, *device.syncKey);
            remote = co_await opening;
        }
    }

    if (!remote) {
        if (KorvaSyncCoordinator::isLocalDataEmpty(local))
            co_return KorvaSyncOutcome::failure(m::nothingToSend);
        auto sealing = sealLocal(local);
        const QString envelope = co_await sealing;
        auto putting = client.putSnapshot(device, 0, envelope);
        const qint64 revision = co_await putting;
        coordinator->saveRevision(revision);
        co_return KorvaSyncOutcome::success(QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm ") +
                                            revisionText(revision) + QLatin1Char('.'));
    }

    if (!KorvaSyncCoordinator::hasSelectedRemoteData(*remote, preferences))
        co_return KorvaSyncOutcome::failure(m::nothingSelectedRemote);

    const bool firstSync = lastRevision == 0 && KorvaSyncCoordinator::isLocalDataEmpty(local);
    KorvaSyncDirection direction = KorvaSyncDirection::download;
    if (!firstSync) {
        if (!questions.askDirection)
            co_return KorvaSyncOutcome::stopped();
        auto asking = questions.askDirection(snapshot, lastRevision);
        const auto answer = co_await asking;
        if (!answer)
            co_return KorvaSyncOutcome::stopped();
        direction = *answer;
    }

    if (direction == KorvaSyncDirection::download) {
        if (questions.forgetOpenVaults)
            questions.forgetOpenVaults();
        auto applying = coordinator->apply(*remote, preferences);
        co_await applying;
        qint64 revision = snapshot.revision;
        if (convert) {
            auto sealing = _cipher.sealWithKey(*remote, *device.syncKey);
            const QString envelope = co_await sealing;
            auto putting = client.putSnapshot(device, snapshot.revision, envelope);
            revision = co_await putting;
        }
        coordinator->saveRevision(revision);
        const QString text =
            firstSync ? QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm ")
                      : QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm ");
        co_return KorvaSyncOutcome::success(text + revisionText(revision) + QLatin1Char('.'));
    }

    // Scopes this device does not sync keep what the service holds.
    Json merged = *remote;
    for (const auto &[key, value] : local.items())
        merged[key] = value;
    auto sealing = sealLocal(merged);
    const QString envelope = co_await sealing;
    auto putting = client.putSnapshot(device, snapshot.revision, envelope);
    const qint64 revision = co_await putting;
    coordinator->saveRevision(revision);
    co_return KorvaSyncOutcome::success(QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm ") +
                                        revisionText(revision) + QLatin1Char('.'));
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::joinProfile(QString qrValue, QString deviceName,
                                                             std::function<void(const QString &)> onApprovalCode,
                                                             std::chrono::milliseconds pollInterval)
{
    if (_device)
        co_return KorvaSyncOutcome::failure(m::alreadyPaired);
    if (_busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(_busy);
    try {
        const KorvaSyncClient &client = _clientOrThrow();
        const KorvaPairingTicket ticket = KorvaPairingTicket::fromQrValue(qrValue);
        crypto::cleanse(qrValue);
        try {
            QByteArray key = KorvaSyncPayloadCipher::_decodeSyncKey(ticket.syncKey);
            crypto::cleanse(key);
        } catch (const KorvaSyncException &) {
            throw KorvaSyncClientException(client_messages::badQrValue);
        }
        auto joining = client.joinPairing(ticket.ticket, deviceName);
        const KorvaJoinRequest request = co_await joining;
        if (onApprovalCode)
            onApprovalCode(request.approvalCode);
        for (;;) {
            auto waiting = QCoro::sleepFor(pollInterval);
            co_await waiting;
            auto polling = client.joinStatus(request.requestId, request.pollSecret);
            const KorvaJoinStatus status = co_await polling;
            switch (status.state) {
            case KorvaJoinStatus::State::pending:
                continue;
            case KorvaJoinStatus::State::denied:
                co_return KorvaSyncOutcome::failure(m::joinDenied);
            case KorvaJoinStatus::State::expired:
                co_return KorvaSyncOutcome::failure(m::joinExpired);
            case KorvaJoinStatus::State::approved: {
                KorvaSyncDevice device = status.device->withSyncKey(ticket.syncKey);
                auto writing = _store.write(device);
                co_await writing;
                _device = std::move(device);
                co_return KorvaSyncOutcome::success(m::joined);
            }
            }
        }
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

std::optional<QDateTime> KorvaSyncWorkflow::lastSyncedAt() const
{
    const auto coordinator = syncCoordinator();
    if (!coordinator)
        return std::nullopt;
    try {
        const auto text = coordinator->lastSyncedAt();
        if (!text)
            return std::nullopt;
        const auto micros = isotime::parse(*text);
        if (!micros)
            return std::nullopt;
        return isotime::toDateTime(*micros).toLocalTime();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> KorvaSyncWorkflow::lastSyncLabel() const
{
    const auto when = lastSyncedAt();
    if (!when)
        return std::nullopt;
    const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    return QStringLiteral("Son başarılı eşitleme: ") + turkish.toString(when->date(), QStringLiteral("d MMM yyyy")) +
           QLatin1Char(' ') + turkish.toString(when->time(), QStringLiteral("HH:mm"));
}

} // namespace korva::sync
