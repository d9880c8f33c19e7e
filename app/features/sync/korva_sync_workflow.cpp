/*
 * Runs the device sync workflow as coroutines: creating or joining a profile, pairing further
 * devices and exchanging encrypted data with the service. The public methods at the end hand a
 * shared state to the matching step, which checks for a device and for other running work where it
 * needs to, then reports an outcome instead of throwing. A sync fetches the service's snapshot,
 * opens it, settles on download, upload or merge, and records the base, the records and last the
 * revision. The shared state holds the client, the device store, the current device and the busy
 * flag, so steps see each other's results.
 */
#include "app/features/sync/korva_sync_workflow.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/error_text.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QLocale>

namespace korva::sync {

namespace {

namespace m = workflow_messages;

// The card shows the client's own texts and a wrong key as they are; anything else as the generic
// text, with what actually failed as the detail (for the command line).
KorvaSyncOutcome failureOfCurrentException()
{
    // Must be called from inside a catch handler, because the bare throw below needs a current
    // exception. The two empty handlers let their types fall through to the last line; all other
    // types return early with the generic text and a detail.
    const std::exception_ptr error = std::current_exception();
    try {
        throw;
    } catch (const WrongSyncPassphrase &) {
    } catch (const KorvaSyncClientException &) {
    } catch (...) {
        return KorvaSyncOutcome::failure(m::generic, errorDetail(error));
    }
    return KorvaSyncOutcome::failure(errorText(error, m::generic, m::wrongKey));
}

// Sets the flag for the lifetime of a scope. In a coroutine the scope spans its co_awaits, so the
// flag stays set while a step is suspended and is cleared on return and on a throw alike. It does
// not check the flag first: callers test it before making one.
struct BusyScope {
    explicit BusyScope(bool &flag) : flag(flag) { flag = true; }
    ~BusyScope() { flag = false; }
    bool &flag;
};

QString revisionText(qint64 revision)
{
    // Plain digits without group separators, so revision 1234 reads "1234" in every locale.
    return QString::number(revision);
}

} // namespace

struct KorvaSyncWorkflow::State {
    State(std::optional<KorvaSyncClientSettings> service, std::optional<QString> dataDirectory,
          bridge::Messenger *messenger)
        : dataDirectory(std::move(dataDirectory)), messenger(messenger), store(messenger)
    {
        // An empty base URL counts as no service: the client stays unset, isConfigured() answers
        // false and clientOf() throws.
        if (service && !service->baseUrl.isEmpty())
            client.emplace(std::move(*service));
    }

    // Empty when no service is configured; reach it through clientOf() to get the proper error.
    std::optional<KorvaSyncClient> client;
    std::optional<QString> dataDirectory;
    bridge::Messenger *messenger;
    KorvaSyncDeviceStore store;
    KorvaSyncPayloadCipher cipher;
    // What the steps work with in memory. Steps that change it write or clear the store first, so
    // a failed write leaves this value as it was.
    std::optional<KorvaSyncDevice> device;
    // The list from the last successful loadPendingRequests(), not a live view of the service.
    QList<KorvaPairingRequest> requests;
    // Set through BusyScope by the steps that must not overlap; they give a stopped outcome when
    // they find it set.
    bool busy = false;
};

namespace {

using State = KorvaSyncWorkflow::State;

const KorvaSyncClient &clientOf(const State &state)
{
    // The reference returned points into the state, so a step may use it across its co_awaits only
    // because its frame owns a share of that state.
    if (!state.client)
        throw KorvaSyncClientException(client_messages::notConfigured);
    return *state.client;
}

std::optional<KorvaSyncCoordinator> coordinatorOf(const State &state)
{
    // Made anew on each call; without a data directory there is nowhere to keep a base or
    // revision, and the caller has to handle the empty result.
    if (!state.dataDirectory)
        return std::nullopt;
    return KorvaSyncCoordinator(*state.dataDirectory, *state.dataDirectory, state.messenger);
}

KorvaSyncPreferences preferencesOf(const State &state)
{
    // Without a data directory the defaults apply, as nothing could have been saved.
    return state.dataDirectory ? KorvaSyncPreferences::load(*state.dataDirectory) : KorvaSyncPreferences{};
}

// The steps: each holds the state in its own frame, so the workflow may go while one runs.
namespace steps {

QCoro::Task<KorvaSyncOutcome> loadDevice(std::shared_ptr<State> state)
{
    try {
        auto reading = state->store.read();
        state->device = co_await reading;
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        // An unreadable store leaves no device in memory, so later steps answer that there is none
        // instead of using an earlier one.
        state->device.reset();
        co_return KorvaSyncOutcome::failure(m::deviceUnreadable);
    }
}

QCoro::Task<KorvaSyncOutcome> createProfile(std::shared_ptr<State> state)
{
    if (state->busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(state->busy);
    try {
        auto creating = clientOf(*state).createProfile();
        KorvaSyncDevice device = co_await creating;
        // The store is written before the state takes the device over. If the write throws, the
        // state still holds the earlier device and its requests.
        auto writing = state->store.write(device);
        co_await writing;
        state->device = std::move(device);
        // The list was fetched for the earlier device and says nothing about the new profile.
        state->requests.clear();
        co_return KorvaSyncOutcome::success(m::profileCreated);
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> showPairing(std::shared_ptr<State> state, std::optional<KorvaPairingTicket> *ticket)
{
    if (!state->device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (state->busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(state->busy);
    try {
        const KorvaSyncClient &client = clientOf(*state);
        // A device gets its sync key the first time it shows a pairing ticket. The key is stored
        // before the ticket is requested, so no ticket can carry a key this device failed to keep.
        // From then on syncs seal with the key, and exchange() converts an envelope still sealed
        // with a passphrase.
        if (!state->device->syncKey) {
            KorvaSyncDevice keyed = state->device->withSyncKey(crypto::randomKeyText());
            auto writing = state->store.write(keyed);
            co_await writing;
            state->device = std::move(keyed);
        }
        auto asking = client.createTicket(*state->device, *state->device->syncKey);
        *ticket = co_await asking;
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> loadPendingRequests(std::shared_ptr<State> state)
{
    // A missing device and a busy state both end as stopped, not as a failure. The flag is only
    // read here and never set, so a listing does not block other steps.
    if (!state->device || state->busy)
        co_return KorvaSyncOutcome::stopped();
    try {
        auto listing = clientOf(*state).pendingRequests(*state->device);
        // A listing that throws leaves the earlier requests in place, as the state is assigned
        // only after the await.
        QList<KorvaPairingRequest> requests = co_await listing;
        state->requests = std::move(requests);
        co_return KorvaSyncOutcome::success({});
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

QCoro::Task<KorvaSyncOutcome> decidePairing(std::shared_ptr<State> state, KorvaPairingRequest request, bool approve)
{
    if (!state->device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (state->busy)
        co_return KorvaSyncOutcome::stopped();
    // Kept outside the block because the busy flag has to be cleared before the reload:
    // loadPendingRequests() gives up at once while it is set, and the decided request would stay
    // in the list.
    KorvaSyncOutcome outcome = KorvaSyncOutcome::success({});
    {
        BusyScope busy(state->busy);
        try {
            auto deciding = clientOf(*state).decidePairing(*state->device, request.requestId, approve);
            co_await deciding;
        } catch (...) {
            outcome = failureOfCurrentException();
        }
    }
    // The reload's own outcome is dropped, so a decision that went through is reported as a
    // success even when the new list could not be fetched.
    if (outcome.ok) {
        auto reloading = loadPendingRequests(state);
        co_await reloading;
    }
    co_return outcome;
}

QCoro::Task<KorvaSyncOutcome> forgetDevice(std::shared_ptr<State> state)
{
    try {
        // The store goes first: if clearing it throws, the device stays in memory and still
        // matches what is stored.
        auto clearing = state->store.clear();
        co_await clearing;
        state->device.reset();
        state->requests.clear();
        co_return KorvaSyncOutcome::success(m::deviceForgotten);
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

// Whether `upload` holds nothing `remote` lacks, empty record lists aside (an older copy has none).
bool sameButEmptyRecords(Json upload, const Json &remote)
{
    // Works on its own copy, since it erases from it. With upload {"notes": {"x": 1, "deletions":
    // {}}} and remote {"notes": {"x": 1}} the empty list is erased and the two are equal; a list
    // with an entry, or one the remote also has, stays and is compared as it is.
    for (auto &[scope, value] : upload.items()) {
        const auto theirs = remote.find(scope);
        if (!value.is_object() || theirs == remote.end() || !theirs->is_object())
            continue;
        for (const char *records : {"deletions", "removedAccounts"}) {
            const auto mine = value.find(records);
            if (mine != value.end() && mine->is_object() && mine->empty() && !theirs->contains(records))
                value.erase(records);
        }
    }
    return upload == remote;
}

// The merge answer: both maps combined, uploaded on the snapshot's revision, and only then written
// here, so a conflict (another device wrote first) merges again with the newer snapshot and leaves
// this device's stores as they were until an upload went through.
QCoro::Task<KorvaSyncOutcome> mergeBothSides(std::shared_ptr<State> state, KorvaSyncQuestions &questions,
                                             KorvaSyncPreferences preferences, const KorvaSyncCoordinator &coordinator,
                                             Json local, Json remote, KorvaSyncSnapshot snapshot,
                                             KorvaSyncRecords records,
                                             std::function<QCoro::Task<Json>(const QString &)> openRemote,
                                             std::function<QCoro::Task<QString>(const Json &)> sealLocal)
{
    const KorvaSyncClient &client = clientOf(*state);
    // A copy, because the state's device can be reset by forgetDevice() while this coroutine is
    // suspended.
    const KorvaSyncDevice device = *state->device;
    // Each password is asked once per sync, also when a conflict makes the merge run again.
    auto given = std::make_shared<QHash<int, QString>>();
    // Handed to each merge attempt. Only a real answer is remembered, under the number of the
    // secret; a refusal or a missing asker gives an empty result and is not stored.
    KorvaMergeSecretAsker ask =
        [given, asker = questions.askMergeSecret](KorvaMergeSecret which) -> QCoro::Task<std::optional<QString>> {
        if (const auto it = given->constFind(int(which)); it != given->constEnd())
            co_return *it;
        if (!asker)
            co_return std::nullopt;
        auto asking = asker(which);
        std::optional<QString> answer = co_await asking;
        if (answer)
            given->insert(int(which), *answer);
        co_return answer;
    };
    // Wipes the remembered passwords when the coroutine frame ends, whichever way that happens:
    // success, cancellation or an exception. It shares the table with the asker above, so it sees
    // the answers of every attempt.
    struct Forget {
        std::shared_ptr<QHash<int, QString>> given;
        ~Forget()
        {
            for (QString &text : *given)
                crypto::cleanse(text);
            given->clear();
        }
    } forget{given};

    // Without the keys of the open stores, they go first: what they hold is in their files. With
    // them they stay open, and a file written here meanwhile is checked before the merged one
    // replaces it.
    const bool keepOpen = bool(questions.openKeys);
    if (!keepOpen && questions.forgetOpenVaults)
        questions.forgetOpenVaults();
    int copies = 0;
    Json merged;
    KorvaSyncRecords kept;
    qint64 revision = 0;
    // Ends by a break once the revision is known, by a cancelled question, or by an exception.
    // Each new round keeps the same local data and takes a fresh snapshot and remote.
    for (int attempt = 1;; ++attempt) {
        KorvaMergeOutcome outcome;
        try {
            // The open keys are requested again for each attempt, not kept from the first one.
            auto merging = coordinator.merge(local, remote, preferences, ask, records,
                                             keepOpen ? questions.openKeys() : KorvaOpenKeys{});
            outcome = co_await merging;
        } catch (const KorvaMergeCancelled &) {
            co_return KorvaSyncOutcome::stopped();
        }
        // Starts from the remote so that scopes outside the merge survive. With remote {notes,
        // vault} and a merge of notes alone, the upload has the merged notes and the vault as the
        // service holds it.
        Json upload = remote;
        for (const auto &[key, value] : outcome.data.items())
            upload[key] = value;
        if (sameButEmptyRecords(upload, remote)) {
            // Nothing here the service lacks: no new revision for the other devices to fetch.
            revision = snapshot.revision;
            merged = std::move(outcome.data);
            kept = std::move(outcome.records);
            break;
        }
        auto sealing = sealLocal(upload);
        const QString envelope = co_await sealing;
        try {
            // The snapshot's revision names what the merge was based on. If the merge used
            // revision 7 and another device has since written, this throws a conflict; the loop
            // then fetches the newer snapshot and merges with that one.
            auto putting = client.putSnapshot(device, snapshot.revision, envelope);
            revision = co_await putting;
            merged = std::move(outcome.data);
            kept = std::move(outcome.records);
            copies = outcome.conflictCopies;
            break;
        } catch (const KorvaSyncConflict &) {
            // Nothing was written here yet: the stores are as they were.
            if (attempt >= kMergeAttempts)
                throw KorvaSyncClientException(m::mergeGaveUp.arg(kMergeAttempts));
        }
        auto fetching = client.getSnapshot(device);
        snapshot = co_await fetching;
        if (!snapshot.ciphertext)
            remote = Json::object();
        else {
            auto opening = openRemote(*snapshot.ciphertext);
            remote = co_await opening;
        }
    }

    // A store file saved here while the merge ran holds what the merged one lacks: it stays, and
    // so does its base, so the next sync merges it with what the service holds now. From that check
    // to the reopening the open stores' writes wait, so none slips in between or under the new file.
    std::shared_ptr<void> held;
    // Has to be taken before the stores are collected again below: a write between the check and
    // the apply would be replaced without anyone noticing it.
    if (keepOpen && questions.holdOpenVaults) {
        auto holding = questions.holdOpenVaults();
        held = co_await holding;
    }
    // Narrowed per scope below and used for both the apply and the base, so a scope switched off
    // here keeps its file and its old base.
    KorvaSyncPreferences written = preferences;
    if (keepOpen) {
        auto collecting = coordinator.collect(preferences);
        const Json now = co_await collecting;
        // Compares the store file now with the one collected before the merge. If the notes file
        // was A then and is B now, written.notes turns false and B stays. A missing file counts as
        // null, so one that appeared or vanished meanwhile also differs.
        for (const char *scope : {"notes", "vault"}) {
            const auto file = [scope](const Json &data) {
                const auto it = data.find(scope);
                return it != data.end() && it->is_object() && it->contains("vaultFile") ? (*it)["vaultFile"]
                                                                                        : Json(nullptr);
            };
            if (file(now) != file(local))
                (std::string_view(scope) == "notes" ? written.notes : written.vault) = false;
        }
    }
    // Repeated although it ran before the loop: the awaits in between gave the rest of the program
    // a chance to open a store again, and apply() is about to replace the files.
    if (!keepOpen && questions.forgetOpenVaults)
        questions.forgetOpenVaults();
    // The files come first and the revision last, so an exception on the way leaves the earlier
    // revision on record instead of claiming a sync that was not completed here.
    auto applying = coordinator.apply(merged, written);
    co_await applying;
    coordinator.saveBase(merged, written, kept);
    auto keeping = coordinator.saveRecords(kept, sealLocal);
    co_await keeping;
    coordinator.saveRevision(revision);
    if (keepOpen && questions.reopenOpenVaults) {
        auto reopening = questions.reopenOpenVaults();
        co_await reopening;
    }
    // Released only after the reopening, so waiting writes go to the new files. An exception
    // before this line releases it too, when the frame is destroyed.
    held.reset();
    QString text = QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi");
    // Conflict copies are mentioned only when there are any. The count comes from the attempt that
    // was uploaded, not from those that ended in a conflict.
    if (copies > 0)
        text +=
            QStringLiteral("; iki cihazda da değişen %1 kayıt “(çakışan kopya)” olarak ayrıca saklandı").arg(copies);
    co_return KorvaSyncOutcome::success(text + QStringLiteral(" · sürüm ") + revisionText(revision) + QLatin1Char('.'));
}

// One exchange with the service after the questions before it.
QCoro::Task<KorvaSyncOutcome> exchange(std::shared_ptr<State> state, KorvaSyncQuestions &questions,
                                       KorvaSyncPreferences preferences, std::optional<QString> passphrase)
{
    const auto coordinator = coordinatorOf(*state);
    if (!coordinator)
        throw KorvaSyncClientException(m::noDataDirectory);
    const KorvaSyncClient &client = clientOf(*state);
    // A copy, as forgetDevice() does not wait for the busy flag and may reset the state's device
    // during one of the awaits below.
    const KorvaSyncDevice device = *state->device;

    auto fetching = client.getSnapshot(device);
    const KorvaSyncSnapshot snapshot = co_await fetching;
    // Read before anything is saved; 0 is taken below as never having synced.
    const qint64 lastRevision = coordinator->lastRevision();
    auto collecting = coordinator->collect(preferences);
    Json local = co_await collecting;

    // Sealing uses the key when the device has one; the typed passphrase only for old records.
    const auto sealLocal = [&](const Json &data) -> QCoro::Task<QString> {
        if (device.syncKey)
            return state->cipher.sealWithKey(data, *device.syncKey);
        return state->cipher.seal(*passphrase, data);
    };

    // The service's envelope opened: with the passphrase of a device without key, else with the key.
    const auto openRemote = [&](const QString &envelope) -> QCoro::Task<Json> {
        if (passphrase)
            return state->cipher.open(envelope, *passphrase);
        return state->cipher.openWithKey(envelope, *device.syncKey);
    };

    // The records are kept sealed on this device, in the same way as an envelope, so opening them
    // takes the same function and saving them takes sealLocal.
    auto loadingRecords = coordinator->loadRecords(openRemote);
    KorvaSyncRecords records = co_await loadingRecords;
    const isotime::Micros now = isotime::nowMicros();
    // A base replaced without looking inside (an upload or download of whole files) stays as the
    // prior one until a merge can tell what was deleted since.
    const auto withPrior = [&](KorvaSyncRecords r) {
        if (!r.notesPriorSince)
            r.notesPriorSince = now;
        if (!r.vaultPriorSince)
            r.vaultPriorSince = now;
        return r;
    };

    // Stays empty when the service has no envelope yet, which is different from an envelope
    // holding empty data.
    std::optional<Json> remote;
    bool convert = false;
    if (snapshot.ciphertext) {
        // Without a passphrase here the device has a key, yet the service may still hold an
        // envelope from before that key. It can be opened only with the old passphrase, asked for
        // with true to tell this case from a device without a key.
        if (!passphrase && KorvaSyncPayloadCipher::isPassphraseEnvelope(*snapshot.ciphertext)) {
            if (!questions.askPassphrase)
                co_return KorvaSyncOutcome::stopped();
            auto asking = questions.askPassphrase(true);
            std::optional<QString> old = co_await asking;
            if (!old)
                co_return KorvaSyncOutcome::stopped();
            auto opening = state->cipher.open(*snapshot.ciphertext, *old);
            crypto::cleanse(*old);
            remote = co_await opening;
            convert = true;
        } else {
            auto opening = openRemote(*snapshot.ciphertext);
            remote = co_await opening;
        }
    }

    // Nothing on the service yet: this device's data becomes the first snapshot, put on revision
    // 0, with no direction to ask about. Empty local data is refused, so no empty snapshot is
    // created.
    if (!remote) {
        if (KorvaSyncCoordinator::isLocalDataEmpty(local))
            co_return KorvaSyncOutcome::failure(m::nothingToSend);
        records = KorvaSyncCoordinator::recordsOf(local, records, preferences);
        auto sealing = sealLocal(local);
        const QString envelope = co_await sealing;
        auto putting = client.putSnapshot(device, 0, envelope);
        const qint64 revision = co_await putting;
        // Saved only after the upload went through; if it throws, the base and revision on this
        // device are unchanged.
        coordinator->saveBase(local, preferences, records);
        auto keeping = coordinator->saveRecords(records, sealLocal);
        co_await keeping;
        coordinator->saveRevision(revision);
        co_return KorvaSyncOutcome::success(QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm ") +
                                            revisionText(revision) + QLatin1Char('.'));
    }

    if (!KorvaSyncCoordinator::hasSelectedRemoteData(*remote, preferences))
        co_return KorvaSyncOutcome::failure(m::nothingSelectedRemote);

    // Both conditions are needed. A device that never synced but already holds notes must not have
    // them replaced by a download without a question, so it goes on to the merge check or the
    // direction question.
    const bool firstSync = lastRevision == 0 && KorvaSyncCoordinator::isLocalDataEmpty(local);
    KorvaSyncDirection direction = KorvaSyncDirection::download;
    // Tells whether a merge could run without asking for a password, using only the keys of the
    // stores that are open. The keys are wiped right after the check; the merge itself requests
    // them again.
    const auto mergesQuietly = [&] {
        KorvaOpenKeys keys = questions.openKeys ? questions.openKeys() : KorvaOpenKeys{};
        const bool quiet = coordinator->mergesWithoutSecrets(local, *remote, preferences, keys, records);
        keys.wipe();
        return quiet;
    };
    if (!firstSync && questions.mergeWithoutAskingWhenPossible && mergesQuietly()) {
        direction = KorvaSyncDirection::merge;
    } else if (!firstSync) {
        if (!questions.askDirection)
            co_return KorvaSyncOutcome::stopped();
        auto asking = questions.askDirection(snapshot, lastRevision);
        const auto answer = co_await asking;
        if (!answer)
            co_return KorvaSyncOutcome::stopped();
        direction = *answer;
    }

    if (direction == KorvaSyncDirection::download) {
        // The download replaces the store files, so the open stores are let go first.
        if (questions.forgetOpenVaults)
            questions.forgetOpenVaults();
        auto applying = coordinator->apply(*remote, preferences);
        co_await applying;
        qint64 revision = snapshot.revision;
        // The old passphrase envelope is sealed again with the device key, contents unchanged, so
        // later syncs need no passphrase. This makes a new revision, and that one has to be
        // recorded instead of the snapshot's.
        if (convert) {
            auto sealing = state->cipher.sealWithKey(*remote, *device.syncKey);
            const QString envelope = co_await sealing;
            auto putting = client.putSnapshot(device, snapshot.revision, envelope);
            revision = co_await putting;
        }
        const KorvaSyncRecords received = KorvaSyncCoordinator::recordsOf(*remote, records, preferences);
        // The whole remote becomes the base without a merge, hence withPrior(): the next merge
        // still has to find out what was deleted since the prior base.
        coordinator->saveBase(*remote, preferences, withPrior(received));
        auto keeping = coordinator->saveRecords(withPrior(received), sealLocal);
        co_await keeping;
        coordinator->saveRevision(revision);
        const QString text =
            firstSync ? QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm ")
                      : QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm ");
        co_return KorvaSyncOutcome::success(text + revisionText(revision) + QLatin1Char('.'));
    }

    if (direction == KorvaSyncDirection::merge) {
        // The coordinator, the questions and what the two lambdas capture are borrowed from frames
        // that stay alive because this coroutine awaits the merge to its end.
        auto merging = mergeBothSides(state, questions, preferences, *coordinator, local, *remote, snapshot, records,
                                      openRemote, sealLocal);
        co_return co_await merging;
    }

    // Scopes this device does not sync keep what the service holds.
    // This device's records go along, so an upload does not drop what others still need.
    records = KorvaSyncCoordinator::recordsOf(local, records, preferences);
    // With remote {notes: N1, vault: V1} and local {notes: N2}, the upload is {notes: N2, vault:
    // V1}.
    Json merged = *remote;
    for (const auto &[key, value] : local.items())
        merged[key] = value;
    KorvaSyncCoordinator::addRecords(merged, records);
    auto sealing = sealLocal(merged);
    const QString envelope = co_await sealing;
    // A conflict is not retried here, unlike in the merge. It leaves through the exception, before
    // the base and revision are touched.
    auto putting = client.putSnapshot(device, snapshot.revision, envelope);
    const qint64 revision = co_await putting;
    // The base is the local data alone; the scopes merely carried along in the upload were never
    // applied on this device.
    coordinator->saveBase(local, preferences, withPrior(records));
    auto keeping = coordinator->saveRecords(withPrior(records), sealLocal);
    co_await keeping;
    coordinator->saveRevision(revision);
    co_return KorvaSyncOutcome::success(QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm ") +
                                        revisionText(revision) + QLatin1Char('.'));
}

QCoro::Task<KorvaSyncOutcome> syncSelectedData(std::shared_ptr<State> state, KorvaSyncQuestions questions)
{
    // The questions are taken by value so that they live in this frame, as exchange() and the
    // merge only hold references to them.
    if (!state->device)
        co_return KorvaSyncOutcome::failure(m::noDevice);
    if (state->busy)
        co_return KorvaSyncOutcome::stopped();
    const KorvaSyncPreferences chosen = preferencesOf(*state);
    if (!chosen.any())
        co_return KorvaSyncOutcome::failure(m::noScope);
    std::optional<QString> passphrase;
    // Only a device without a sync key is asked here. An empty passphrase further on therefore
    // means that the device has a key.
    if (!state->device->syncKey) {
        if (!questions.askPassphrase)
            co_return KorvaSyncOutcome::stopped();
        auto asking = questions.askPassphrase(false);
        passphrase = co_await asking;
        if (!passphrase)
            co_return KorvaSyncOutcome::stopped();
    }
    KorvaSyncOutcome outcome;
    {
        BusyScope busy(state->busy);
        // Turns an exception into an outcome instead of letting it pass, so the passphrase below
        // is wiped after a failed sync as well.
        try {
            auto syncing = exchange(state, questions, chosen, passphrase);
            outcome = co_await syncing;
        } catch (...) {
            outcome = failureOfCurrentException();
        }
    }
    if (passphrase)
        crypto::cleanse(*passphrase);
    co_return outcome;
}

QCoro::Task<KorvaSyncOutcome> joinProfile(std::shared_ptr<State> state, QString qrValue, QString deviceName,
                                          std::function<void(const QString &)> onApprovalCode,
                                          std::chrono::milliseconds pollInterval)
{
    // Joining would replace the stored device, so a paired one has to be forgotten first.
    if (state->device)
        co_return KorvaSyncOutcome::failure(m::alreadyPaired);
    if (state->busy)
        co_return KorvaSyncOutcome::stopped();
    BusyScope busy(state->busy);
    try {
        const KorvaSyncClient &client = clientOf(*state);
        const KorvaPairingTicket ticket = KorvaPairingTicket::fromQrValue(qrValue);
        crypto::cleanse(qrValue);
        try {
            // Decoded only to check the key, and wiped at once. A damaged code is thus reported as
            // a bad QR value before the service gets a join request, not at the first sync.
            QByteArray key = KorvaSyncPayloadCipher::_decodeSyncKey(ticket.syncKey);
            crypto::cleanse(key);
        } catch (const KorvaSyncException &) {
            throw KorvaSyncClientException(client_messages::badQrValue);
        }
        auto joining = client.joinPairing(ticket.ticket, deviceName);
        const KorvaJoinRequest request = co_await joining;
        // Given out before the first poll, because the loop below waits for the decision made on
        // the other device, where the request has to be recognised.
        if (onApprovalCode)
            onApprovalCode(request.approvalCode);
        // Has no limit of its own: it ends when the service reports denied, expired or approved,
        // or when a call throws. The wait comes first, so with an interval of 2 seconds the first
        // status is requested about 2 seconds after joining.
        for (;;) {
            auto waiting = QCoro::sleepFor(pollInterval);
            co_await waiting;
            auto polling = client.joinStatus(request.requestId, request.pollSecret);
            const KorvaJoinStatus status = co_await polling;
            switch (status.state) {
            case KorvaJoinStatus::State::pending:
                // Continues the polling loop, not the switch.
                continue;
            case KorvaJoinStatus::State::denied:
                co_return KorvaSyncOutcome::failure(m::joinDenied);
            case KorvaJoinStatus::State::expired:
                co_return KorvaSyncOutcome::failure(m::joinExpired);
            case KorvaJoinStatus::State::approved: {
                // The sync key comes from the scanned ticket and is added to the device from the
                // service's answer. An approved status has to carry that device, as it is used
                // here without a check.
                KorvaSyncDevice device = status.device->withSyncKey(ticket.syncKey);
                auto writing = state->store.write(device);
                co_await writing;
                state->device = std::move(device);
                co_return KorvaSyncOutcome::success(m::joined);
            }
            }
        }
    } catch (...) {
        co_return failureOfCurrentException();
    }
}

} // namespace steps

} // namespace

KorvaSyncWorkflow::KorvaSyncWorkflow(std::optional<KorvaSyncClientSettings> service,
                                     std::optional<QString> dataDirectory, bridge::Messenger *messenger)
    : _state(std::make_shared<State>(std::move(service), std::move(dataDirectory), messenger))
{
}

// Gives up only this object's share of the state; a step still running keeps its own and can
// finish.
KorvaSyncWorkflow::~KorvaSyncWorkflow() = default;

std::optional<KorvaSyncClientSettings> KorvaSyncWorkflow::buildService()
{
    // Without a base URL there are no settings at all, and a workflow built from that empty result
    // reports itself as not configured.
    const auto base = KorvaSyncClientSettings::buildBaseUrl();
    if (!base)
        return std::nullopt;
    KorvaSyncClientSettings settings;
    settings.baseUrl = *base;
    return settings;
}

const std::optional<KorvaSyncDevice> &KorvaSyncWorkflow::device() const
{
    // A reference into the shared state: its content changes as steps finish, so copy it to keep
    // it across an await.
    return _state->device;
}

const QList<KorvaPairingRequest> &KorvaSyncWorkflow::pendingRequests() const
{
    return _state->requests;
}

bool KorvaSyncWorkflow::busy() const
{
    return _state->busy;
}

bool KorvaSyncWorkflow::isConfigured() const
{
    return _state->client.has_value();
}

const std::optional<QString> &KorvaSyncWorkflow::dataDirectory() const
{
    return _state->dataDirectory;
}

std::optional<KorvaSyncCoordinator> KorvaSyncWorkflow::syncCoordinator() const
{
    return coordinatorOf(*_state);
}

KorvaSyncPreferences KorvaSyncWorkflow::preferences() const
{
    return preferencesOf(*_state);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::loadDevice()
{
    // Passes a copy of the shared pointer, as the methods below do; the step's frame then owns the
    // state independently of this object.
    return steps::loadDevice(_state);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::createProfile()
{
    return steps::createProfile(_state);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::showPairing(std::optional<KorvaPairingTicket> *ticket)
{
    // The caller's ticket must stay valid until the task has finished. It is written only on
    // success, so after a failure it holds what it held before.
    return steps::showPairing(_state, ticket);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::loadPendingRequests()
{
    return steps::loadPendingRequests(_state);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::decidePairing(KorvaPairingRequest request, bool approve)
{
    return steps::decidePairing(_state, std::move(request), approve);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::forgetDevice()
{
    return steps::forgetDevice(_state);
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::syncSelectedData(KorvaSyncQuestions questions)
{
    return steps::syncSelectedData(_state, std::move(questions));
}

QCoro::Task<KorvaSyncOutcome> KorvaSyncWorkflow::joinProfile(QString qrValue, QString deviceName,
                                                             std::function<void(const QString &)> onApprovalCode,
                                                             std::chrono::milliseconds pollInterval)
{
    return steps::joinProfile(_state, std::move(qrValue), std::move(deviceName), std::move(onApprovalCode),
                              pollInterval);
}

KorvaSyncOutcome KorvaSyncWorkflow::savePreferences(KorvaSyncPreferences preferences)
{
    // Nowhere to save to: this ends as stopped, without an error text.
    if (!_state->dataDirectory)
        return KorvaSyncOutcome::stopped();
    try {
        preferences.save(*_state->dataDirectory);
        return KorvaSyncOutcome::success(m::preferencesSaved);
    } catch (const std::exception &error) {
        return KorvaSyncOutcome::failure(m::preferencesNotSaved, QString::fromUtf8(error.what()));
    }
}

std::optional<QDateTime> KorvaSyncWorkflow::lastSyncedAt() const
{
    const auto coordinator = coordinatorOf(*_state);
    if (!coordinator)
        return std::nullopt;
    // The time is only for display, so an absent, unreadable or unparsable value gives no time
    // rather than an error. The stored text is parsed to microseconds and then converted to local
    // time.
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
    // A fixed locale, so that the month name matches the Turkish text around it on any system. 5
    // March 2024, 14:07 ends the label as "5 Mar 2024 14:07".
    const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    return QStringLiteral("Son başarılı eşitleme: ") + turkish.toString(when->date(), QStringLiteral("d MMM yyyy")) +
           QLatin1Char(' ') + turkish.toString(when->time(), QStringLiteral("HH:mm"));
}

} // namespace korva::sync
