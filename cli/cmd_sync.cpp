// korva-cli sync: the sync workflow of the settings page from the command line, on the same device
// record, preferences and sync state. The sync key travels only in the QR value, which `ticket` and
// `pair` show because that is their job; passphrases and QR values are read without echo.

#include "cli/cli.h"

#include "app/core/data_directory.h"
#include "app/features/sync/korva_sync_workflow.h"
#include "app/features/sync/pairing_qr.h"
#include "app/features/sync/sync_service_address.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QSslCertificate>

#include <iostream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korva::cli {

namespace {

using namespace korva::sync;

// Also passed to the registrar at the end as the command's usage text, so one edit changes both.
const char *const kUsage = R"(korva-cli sync KOMUT [SEÇENEKLER]

Komutlar:
  status                    Cihaz kaydı, profil, eşitlenen bölümler ve son eşitleme
  scopes [--mail on|off] [--notes on|off] [--vault on|off]
                            Eşitlenecek bölümleri seçer (seçeneksiz: gösterir)
  create-profile            Bu cihazı yeni bir eşitleme profilinin ilk cihazı yapar
  pair                      Eşleme QR kodunu gösterir, gelen istekleri listeler ve
                            numarayla onaylatır (-numara reddeder)
  ticket                    Yalnız QR değerini yazar (betikler için)
  requests                  Bekleyen eşleme isteklerini listeler
  approve İSTEK-KİMLİĞİ     Bir eşleme isteğini onaylar
  deny İSTEK-KİMLİĞİ        Bir eşleme isteğini reddeder
  join [--name AD] [--upload|--download|--merge]
                            Başka cihazın QR değeriyle profile katılır (değer yankısız sorulur);
                            eşitlenecek bölümler önceden seçildiyse ardından ilk kez eşitler
  now [--upload|--download|--merge]
                            Şimdi eşitler. İki tarafta da veri varsa parola gerekmeden
                            birleştirebildiğinde birleştirir, yoksa yönü sorar. --merge
                            sayfaları, kayıtları ve hesapları birleştirir; gereken ana
                            parolaları (KorvaNot, KorvaKasa; farklıysa diğer cihazınki)
                            bir kez sorar, --password-stdin ile bu sırayla satır satır okur
  forget [--yes]            Bu cihazın eşitleme bağlantısını kaldırır

Seçenekler:
  --server ADRES            Başka bir eşitleme sunucusu (https://SUNUCU/api/sync/v1)
  --ca-file DOSYA           Bu sunucu için ek olarak güvenilen sertifika yetkilisi (PEM)
)";

// One table serves all subcommands: the first list takes values, the second holds switches.
// Parsing therefore accepts an option beside a command that does not read it. --server and
// --ca-file are resolved before a command is picked.
const OptionTable kOptions{
    {QStringLiteral("--server"), QStringLiteral("--ca-file"), QStringLiteral("--mail"), QStringLiteral("--notes"),
     QStringLiteral("--vault"), QStringLiteral("--name")},
    {QStringLiteral("--upload"), QStringLiteral("--download"), QStringLiteral("--merge"), QStringLiteral("--yes")}};

// Three states: no value means the option was not given, which differs from false for off. The
// match is exact, so ON or 1 is a usage error that names the option.
std::optional<bool> onOff(const std::optional<QString> &value, const char *option)
{
    if (!value)
        return std::nullopt;
    if (*value == QLatin1String("on"))
        return true;
    if (*value == QLatin1String("off"))
        return false;
    throw UsageError{QStringLiteral("%1 için on ya da off yaz.").arg(QString::fromLatin1(option))};
}

std::optional<KorvaSyncClientSettings> serviceFor(const Options &o)
{
    // The address entered on the settings page, else the build's; --server overrides both.
    std::optional<KorvaSyncClientSettings> service =
        KorvaSyncServiceAddress::effective(KorvaSyncWorkflow::buildService(), dataDirectory());
    if (const auto server = o.value(QStringLiteral("--server"))) {
        QUrl url(*server, QUrl::StrictMode);
        QString path = url.path();
        // Trailing slashes are dropped for the comparison only: a path of /api/sync/v1/ passes,
        // and baseUrl keeps the address as typed.
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        // Nothing but the server itself can vary: the scheme, the path and the absence of a query,
        // fragment or user name are fixed, while a port is allowed. StrictMode above makes a
        // malformed address invalid instead of repairing it.
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
            path != QLatin1String("/api/sync/v1") || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
            throw UsageError{QStringLiteral("--server bir https adresi olmalı ve /api/sync/v1 ile bitmeli.")};
        // Starts from empty settings, so nothing of the configured service carries over to the
        // other server. --ca-file is handled after this, so its certificates land in the new
        // settings.
        service = KorvaSyncClientSettings{};
        service->baseUrl = url;
    }
    // Without a service there is nothing to attach the certificates to, so that is an error
    // instead of an option silently ignored.
    if (const auto caFile = o.value(QStringLiteral("--ca-file"))) {
        if (!service)
            throw UsageError{QStringLiteral("--ca-file yalnız bir eşitleme sunucusuyla anlamlı.")};
        QFile file(*caFile);
        if (!file.open(QIODevice::ReadOnly))
            throw UsageError{QStringLiteral("Sertifika dosyası okunamadı: ") + *caFile};
        // fromData raises no error for data without a PEM certificate; an empty list is the only
        // sign.
        const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (certificates.isEmpty())
            throw UsageError{QStringLiteral("Sertifika dosyasında PEM sertifikası yok: ") + *caFile};
        service->caCertificates = certificates;
    }
    return service;
}

// Windows counts as interactive without a test, so prompts and retries stay on there unless
// --password-stdin is given.
bool interactive()
{
#ifndef _WIN32
    return ::isatty(STDIN_FILENO);
#else
    return true;
#endif
}

// No value means end of input and an empty string an empty line; pair, askDirection and forget
// take both as a refusal. The prompt goes to standard error and stays out of captured output.
std::optional<QString> readLine(Context &ctx, const QString &prompt)
{
    ctx.err << prompt << Qt::flush;
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line).trimmed();
}

// Turns an outcome into the exit code and prints its text, success to standard output and the rest
// to standard error. cancelled is tested first, so it gives 1 whatever ok says.
int report(Context &ctx, const KorvaSyncOutcome &outcome)
{
    if (outcome.cancelled) {
        ctx.err << "İptal edildi." << Qt::endl;
        return 1;
    }
    if (outcome.ok) {
        if (!outcome.message.isEmpty())
            ctx.out << outcome.message << Qt::endl;
        return 0;
    }
    ctx.err << outcome.message << Qt::endl;
    if (!outcome.detail.isEmpty())
        ctx.err << "  (" << outcome.detail << ")" << Qt::endl;
    return 1;
}

QString scopeText(const KorvaSyncPreferences &p)
{
    QStringList on;
    if (p.mailAccounts)
        on << QStringLiteral("KorvaPost hesapları");
    if (p.notes)
        on << QStringLiteral("KorvaNot");
    if (p.vault)
        on << QStringLiteral("KorvaKasa");
    return on.isEmpty() ? QStringLiteral("hiçbiri") : on.join(QStringLiteral(", "));
}

// Shortened to eight characters, enough to tell profiles apart by eye without printing the full
// id.
QString profilePrefix(const KorvaSyncDevice &device)
{
    return device.profileId.left(8) + QStringLiteral("…");
}

// Shared by requests and pair. Numbers begin at 1 and follow the list order; pair turns a typed
// number back into an index of the same list, so the two must stay in step.
void printRequests(Context &ctx, const QList<KorvaPairingRequest> &requests)
{
    // Comes before the empty case, so a script gets an empty array and not a sentence when nothing
    // is pending.
    if (ctx.json) {
        json::Json list = json::Json::array();
        for (const auto &r : requests) {
            json::Json item = json::Json::object();
            item["requestId"] = json::utf8(r.requestId);
            item["approvalCode"] = json::utf8(r.approvalCode);
            item["deviceName"] = json::utf8(r.deviceName);
            list.push_back(std::move(item));
        }
        ctx.out << QString::fromUtf8(json::dump(list)) << Qt::endl;
        return;
    }
    if (requests.isEmpty()) {
        ctx.out << "Bekleyen eşleme isteği yok." << Qt::endl;
        return;
    }
    int n = 1;
    for (const auto &r : requests)
        ctx.out << n++ << ". " << r.deviceName << " · Eşleme kodu: " << r.approvalCode << " · " << r.requestId
                << Qt::endl;
}

// Zero means go on; otherwise the reason is printed and the result is the exit code. Loading can
// succeed and still leave device() empty, so the two cases are tested apart.
QCoro::Task<int> requireDevice(Context &ctx, KorvaSyncWorkflow &workflow)
{
    auto loading = workflow.loadDevice();
    const KorvaSyncOutcome loaded = co_await loading;
    if (!loaded.ok)
        co_return report(ctx, loaded);
    if (!workflow.device()) {
        ctx.err << workflow_messages::noDevice << "." << Qt::endl;
        co_return 1;
    }
    co_return 0;
}

QCoro::Task<int> status(Context &ctx, KorvaSyncWorkflow &workflow)
{
    // requireDevice is not used here, because an unpaired device is a state to show and not an
    // error.
    auto loading = workflow.loadDevice();
    const KorvaSyncOutcome loaded = co_await loading;
    const KorvaSyncPreferences p = workflow.preferences();
    const auto label = workflow.lastSyncLabel();
    const auto coordinator = workflow.syncCoordinator();
    // Without a coordinator there is no sync state to ask, and the revision is given as 0.
    const qint64 revision = coordinator ? coordinator->lastRevision() : 0;
    // The object is written even when loading failed, so a script has something to parse; the exit
    // code is then 1 and the reason goes to standard error.
    if (ctx.json) {
        json::Json o = json::Json::object();
        o["paired"] = workflow.device().has_value();
        o["profile"] = workflow.device() ? json::Json(json::utf8(profilePrefix(*workflow.device()))) : json::Json();
        // Tells only whether a key is held; the key itself stays out of the output.
        o["hasSyncKey"] = workflow.device() && workflow.device()->syncKey.has_value();
        // encode() yields JSON text, which is parsed again so that it nests as an object and not
        // as a quoted string. Text that does not parse becomes null.
        o["scopes"] = json::parse(p.encode()).value_or(json::Json());
        o["lastRevision"] = revision;
        const auto synced = workflow.lastSyncedAt();
        // Given in UTC with milliseconds, so values from devices in different time zones can be
        // compared; null when no sync time is known.
        o["lastSyncedAt"] = synced ? json::Json(json::utf8(synced->toUTC().toString(Qt::ISODateWithMs))) : json::Json();
        o["configured"] = workflow.isConfigured();
        ctx.out << QString::fromUtf8(json::dump(o)) << Qt::endl;
        co_return loaded.ok ? 0 : report(ctx, loaded);
    }
    if (!loaded.ok)
        co_return report(ctx, loaded);
    if (const auto &device = workflow.device()) {
        ctx.out << "Cihaz profile bağlı · Profil: " << profilePrefix(*device) << Qt::endl;
        if (!device->syncKey)
            ctx.out << "Bu kayıt eski sürümden: güvenli anahtar yok, eşitleme parolası sorulur." << Qt::endl;
    } else {
        ctx.out << workflow_messages::noDevice << Qt::endl;
    }
    ctx.out << "Eşitlenen bölümler: " << scopeText(p) << Qt::endl;
    if (label)
        ctx.out << *label << " · sürüm " << revision << Qt::endl;
    // A missing service is only a note at the end, and the exit code stays 0.
    if (!workflow.isConfigured())
        ctx.out << client_messages::notConfigured << Qt::endl;
    co_return 0;
}

int scopes(Context &ctx, KorvaSyncWorkflow &workflow, const Options &o)
{
    const KorvaSyncPreferences current = workflow.preferences();
    // The three are parsed before anything is saved, so a bad value in one leaves the preferences
    // unchanged.
    const auto mail = onOff(o.value(QStringLiteral("--mail")), "--mail");
    const auto notes = onOff(o.value(QStringLiteral("--notes")), "--notes");
    const auto vault = onOff(o.value(QStringLiteral("--vault")), "--vault");
    if (!mail && !notes && !vault) {
        ctx.out << "Eşitlenen bölümler: " << scopeText(current) << Qt::endl;
        return 0;
    }
    // Showing the scopes needs no data directory and has already returned; only saving does.
    if (!workflow.dataDirectory())
        return ctx.fail(missingDataDirectoryMessage());
    // An option not given goes in as no value and keeps its current setting: with only mail on,
    // --notes on gives mail and notes, and the vault stays off.
    const KorvaSyncPreferences next = current.copyWith(mail, notes, vault);
    const int rc = report(ctx, workflow.savePreferences(next));
    if (rc == 0)
        ctx.out << "Eşitlenen bölümler: " << scopeText(next) << Qt::endl;
    return rc;
}

// Serves both pair and ticket. As pair it shows the code, polls for requests, settles one of them
// and ends; another device needs another run.
QCoro::Task<int> pair(Context &ctx, KorvaSyncWorkflow &workflow, bool printOnly)
{
    std::optional<KorvaPairingTicket> ticket;
    auto asking = workflow.showPairing(&ticket);
    const KorvaSyncOutcome outcome = co_await asking;
    if (!outcome.ok || !ticket)
        co_return report(ctx, outcome);
    const QString value = ticket->qrValue();
    // ticket stops here with the bare value on one line, so a script can capture it. It does not
    // wait for a request; requests and approve do that part.
    if (printOnly) {
        ctx.out << value << Qt::endl;
        co_return 0;
    }
    ctx.out << QrMatrix::encode(value).toTerminalText() << Qt::endl;
    ctx.out << "QR kısa süreli eşleme anahtarını taşır. PC onayından sonra ayrıca parola girmen gerekmez." << Qt::endl;
    ctx.out << "QR kodu 3 dakika geçerlidir ve yeni cihazı bu cihazdan onaylarsın." << Qt::endl;
    ctx.out << "İstek gelince kodu diğer cihazdakiyle karşılaştırıp burada onayla." << Qt::endl;
    ctx.out << "Telefon bekleniyor…" << Qt::endl;

    // The ticket lives three minutes; after that no new request can come from this code.
    for (int round = 0; round < 90; ++round) {
        auto loading = workflow.loadPendingRequests();
        const KorvaSyncOutcome loaded = co_await loading;
        // A failed poll is printed and the loop goes on after the pause, so a short network
        // failure does not end the pairing.
        if (!loaded.ok && !loaded.cancelled) {
            ctx.err << loaded.message << Qt::endl;
        } else if (!workflow.pendingRequests().isEmpty()) {
            printRequests(ctx, workflow.pendingRequests());
            const auto line =
                readLine(ctx, QStringLiteral("Onaylamak için numara, reddetmek için -numara, çıkmak için boş satır: "));
            // Ends with exit code 0 and sends no decision, neither approval nor refusal.
            if (!line || line->isEmpty())
                co_return 0;
            bool okNumber = false;
            const int chosen = line->toInt(&okNumber);
            // The sign holds the decision and the amount the position: 2 approves and -2 rejects
            // the request at index 1. Zero has no usable sign and is refused, as are text and
            // numbers past the end of the list.
            const int index = std::abs(chosen) - 1;
            if (!okNumber || chosen == 0 || index >= workflow.pendingRequests().size()) {
                ctx.err << "Listede böyle bir numara yok." << Qt::endl;
                continue;
            }
            // A copy and not a reference: the workflow's list may change while decidePairing is
            // awaited, and the device name is printed after that.
            const KorvaPairingRequest request = workflow.pendingRequests()[index];
            auto deciding = workflow.decidePairing(request, chosen > 0);
            const KorvaSyncOutcome decided = co_await deciding;
            if (!decided.ok)
                co_return report(ctx, decided);
            if (chosen > 0)
                ctx.out << request.deviceName << " onaylandı" << Qt::endl
                        << "Telefonda eşitleme adımına devam et." << Qt::endl;
            else
                ctx.out << request.deviceName << " reddedildi." << Qt::endl;
            co_return 0;
        }
        auto waiting = QCoro::sleepFor(std::chrono::seconds(2));
        co_await waiting;
    }
    ctx.err << "Eşleme isteği gelmedi; QR kodunun süresi doldu." << Qt::endl;
    co_return 1;
}

QCoro::Task<int> decide(Context &ctx, KorvaSyncWorkflow &workflow, const Options &o, bool approve)
{
    // positional[0] is the command word itself, so one request id makes two entries.
    if (o.positional.size() != 2)
        throw UsageError{QStringLiteral("İstek kimliğini ver.")};
    const QString id = o.positional[1];
    QString name;
    {
        // This load only finds the device's name for the message, so its outcome is not checked.
        // If it fails or the id is not listed, the decision is still sent and the id is printed in
        // place of the name.
        auto loading = workflow.loadPendingRequests();
        co_await loading;
        for (const auto &r : workflow.pendingRequests())
            if (r.requestId == id)
                name = r.deviceName;
    }
    auto deciding = workflow.decidePairing(KorvaPairingRequest{id, {}, name}, approve);
    const KorvaSyncOutcome outcome = co_await deciding;
    if (!outcome.ok)
        co_return report(ctx, outcome);
    const QString who = name.isEmpty() ? id : name;
    ctx.out << who << (approve ? " onaylandı" : " reddedildi.") << Qt::endl;
    co_return 0;
}

// The pointer and the bool are copied into the coroutine frame, so the task does not depend on the
// lambda in syncNow that started it. No value is the answer for empty input, a failed read and too
// many short entries.
QCoro::Task<std::optional<QString>> askPassphrase(Context *ctx, bool legacy)
{
    const QString prompt = legacy ? QStringLiteral("Eski eşitleme parolası: ") : QStringLiteral("Eşitleme anahtarı: ");
    if (!ctx->passwordStdin && interactive())
        ctx->err << (legacy
                         ? "Bu profildeki eski şifreli kopyayı açmak için daha önce kullandığın parolayı gir. "
                           "Doğruysa kopya yeni güvenli anahtara dönüştürülür."
                         : "Bu profilin güvenli anahtarı eşleştirme QR koduyla aktarılır. Eski sürüm profillerde aynı "
                           "anahtarı eşleşen cihazlarda elle girmen gerekir.")
                 << Qt::endl;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto text = ctx->readPassword(prompt);
        if (!text || text->isEmpty())
            co_return std::nullopt;
        // Counts code points and not UTF-16 units: six emoji outside the basic plane have a size()
        // of 12 but count as 6 here and are refused.
        if (text->toUcs4().size() >= 12)
            co_return text;
        ctx->err << workflow_messages::passphraseTooShort << Qt::endl;
        // A repeat helps only a person at the terminal. Scripted input gets one try, so a
        // following line is not used up as a second passphrase.
        if (ctx->passwordStdin || !interactive())
            break;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<KorvaSyncDirection>> askDirection(Context *ctx, std::optional<KorvaSyncDirection> preset,
                                                            KorvaSyncSnapshot snapshot, qint64 lastRevision)
{
    // A direction from the command line settles the question without a prompt, even at a terminal.
    if (preset)
        co_return preset;
    ctx->err << "Eşitleme yönünü seç" << Qt::endl
             << "Sunucudaki şifreli sürüm: " << snapshot.revision << Qt::endl
             << "Bu cihazın son başarılı sürümü: " << lastRevision << Qt::endl
             << Qt::endl
             << "Seçili bölümlerde hedef taraftaki mevcut içerik değiştirilebilir. İleti gövdeleri ve ekler dahil "
                "değildir. Parola korumalı KorvaNot için iki cihazda da aynı KorvaNot parolasını kullan."
             << Qt::endl;
    // Input that is piped or carries passwords is not read for a choice. The message names the
    // switches, and no value goes back to the workflow.
    if (!interactive() || ctx->passwordStdin) {
        ctx->err << "Yönü --merge (birleştir, önerilen), --download (sunucudakini indir) ya da --upload (bu "
                    "cihazdakini gönder) ile seç."
                 << Qt::endl;
        co_return std::nullopt;
    }
    // An empty line or end of input gives no value, so no direction is taken by default.
    const auto line = readLine(
        *ctx,
        QStringLiteral("[b] Birleştir (önerilen)  [i] Sunucudakini indir  [g] Bu cihazdakini gönder  [boş] İptal: "));
    if (line && (*line == QLatin1String("b") || *line == QLatin1String("B")))
        co_return KorvaSyncDirection::merge;
    if (line && (*line == QLatin1String("i") || *line == QLatin1String("İ")))
        co_return KorvaSyncDirection::download;
    if (line && (*line == QLatin1String("g") || *line == QLatin1String("G")))
        co_return KorvaSyncDirection::upload;
    co_return std::nullopt;
}

// This device's master password, or the other side's when the service's copy does not open with it.
QCoro::Task<std::optional<QString>> askMergeSecret(Context *ctx, KorvaMergeSecret which)
{
    // The case splits into two independent questions, which store and whose password. notesOther
    // sets both flags; with neither set, the prompt asks for this device's KorvaKasa password.
    const bool notes = which == KorvaMergeSecret::notesLocal || which == KorvaMergeSecret::notesOther;
    const bool other = which == KorvaMergeSecret::notesOther || which == KorvaMergeSecret::vaultOther;
    const QString store = notes ? QStringLiteral("KorvaNot") : QStringLiteral("KorvaKasa");
    if (other && !ctx->passwordStdin && interactive())
        ctx->err << "Sunucudaki " << store
                 << " kopyası bu cihazın ana parolasıyla açılmadı. Diğer cihazda kullandığın ana parolayı gir; "
                    "saklanmaz."
                 << Qt::endl;
    const QString prompt =
        (other ? QStringLiteral("Diğer cihazın %1 ana parolası: ") : QStringLiteral("%1 ana parolası: ")).arg(store);
    auto text = ctx->readPassword(prompt);
    // Empty input becomes no value, so the workflow is not handed an empty password. Unlike
    // askPassphrase there is no length check and no second try.
    if (!text || text->isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<int> syncNow(Context &ctx, KorvaSyncWorkflow &workflow, const Options &o)
{
    // run() has already refused more than one of these switches, so the order of the tests does
    // not matter. With none given, preset stays empty.
    std::optional<KorvaSyncDirection> preset;
    if (o.has(QStringLiteral("--upload")))
        preset = KorvaSyncDirection::upload;
    if (o.has(QStringLiteral("--download")))
        preset = KorvaSyncDirection::download;
    if (o.has(QStringLiteral("--merge")))
        preset = KorvaSyncDirection::merge;
    KorvaSyncQuestions questions;
    Context *context = &ctx;
    // Without a switch the workflow may merge unasked where it can. With one this is off, and
    // askDirection answers with the preset.
    questions.mergeWithoutAskingWhenPossible = !preset;
    // The callbacks hold a pointer to ctx, which stays valid because the sync is awaited below.
    // They are plain lambdas that pass their captures on as arguments, so the coroutines they
    // start keep their own copies.
    questions.askMergeSecret = [context](KorvaMergeSecret which) { return askMergeSecret(context, which); };
    questions.askPassphrase = [context](bool legacy) { return askPassphrase(context, legacy); };
    questions.askDirection = [context, preset](KorvaSyncSnapshot snapshot, qint64 lastRevision) {
        return askDirection(context, preset, std::move(snapshot), lastRevision);
    };
    // No vault is open in this process; the desktop program has its own hub to drop.
    questions.forgetOpenVaults = [] {};
    // questions is moved into the call and must not be used after this line.
    auto syncing = workflow.syncSelectedData(std::move(questions));
    const KorvaSyncOutcome outcome = co_await syncing;
    const int rc = report(ctx, outcome);
    // Read after the sync and only on success, so a failed run does not print an older sync time
    // as if it were new.
    if (rc == 0)
        if (const auto label = workflow.lastSyncLabel())
            ctx.out << *label << Qt::endl;
    co_return rc;
}

// Zero on a device that is not paired yet; otherwise the exit code, the reason printed.
QCoro::Task<int> requireNoDevice(Context &ctx, KorvaSyncWorkflow &workflow)
{
    // The reverse of requireDevice. A failed load is an error and does not count as unpaired;
    // going on could replace a record that merely could not be read.
    auto loading = workflow.loadDevice();
    const KorvaSyncOutcome loaded = co_await loading;
    if (!loaded.ok)
        co_return report(ctx, loaded);
    if (workflow.device())
        co_return ctx.fail(workflow_messages::alreadyPaired);
    co_return 0;
}

QCoro::Task<int> join(Context &ctx, KorvaSyncWorkflow &workflow, const Options &o)
{
    // Comes before the prompt, so nobody pastes a QR value on a device that cannot join.
    auto requiring = requireNoDevice(ctx, workflow);
    if (const int rc = co_await requiring; rc != 0)
        co_return rc;
    auto value = ctx.readPassword(QStringLiteral("QR değeri (korva-sync:v2:…): "));
    if (!value || value->isEmpty())
        co_return ctx.fail(client_messages::badQrValue);
    Context *context = &ctx;
    auto joining = workflow.joinProfile(
        *value, o.value(QStringLiteral("--name")).value_or(localDeviceName()), [context](const QString &code) {
            // Runs while joinProfile is still waiting: the other device's user has to compare this
            // code before approving, so it must be printed before the join is complete.
            context->out << "Onay kodu: " << code << Qt::endl
                         << "Diğer cihazda aynı kodu gördüğünde isteği onayla. Onay bekleniyor…" << Qt::endl;
        });
    const KorvaSyncOutcome outcome = co_await joining;
    // A failed join ends here, and so does one with no scope chosen, since a sync would have
    // nothing selected.
    if (!outcome.ok || !workflow.preferences().any())
        co_return report(ctx, outcome);
    // Scopes chosen before the join: the join ends with their first sync, as in the window.
    ctx.out << "Cihaz profile bağlandı." << Qt::endl;
    // The exit code is that of the sync. If the join succeeds and the sync fails, the result is 1,
    // and nothing here undoes the pairing.
    auto syncing = syncNow(ctx, workflow, o);
    co_return co_await syncing;
}

QCoro::Task<int> forget(Context &ctx, KorvaSyncWorkflow &workflow, const Options &o)
{
    // Without --yes the question is put even when input is piped, so a script may also answer evet
    // on standard input. End of input counts as no, and capital letters are not accepted.
    if (!o.has(QStringLiteral("--yes"))) {
        ctx.err << "Bu cihazın bağlantısını kaldır?" << Qt::endl
                << "Yalnızca bu cihazdaki eşitleme belirtecini siler. Diğer cihazlar ve sunucudaki şifreli kopya "
                   "etkilenmez."
                << Qt::endl;
        const auto line = readLine(ctx, QStringLiteral("Bağlantıyı kaldırmak için \"evet\" yaz: "));
        if (!line || (*line != QLatin1String("evet") && *line != QLatin1String("e")))
            co_return ctx.fail(QStringLiteral("Vazgeçildi."));
    }
    auto forgetting = workflow.forgetDevice();
    const KorvaSyncOutcome outcome = co_await forgetting;
    co_return report(ctx, outcome);
}

QCoro::Task<int> run(Context &ctx)
{
    const Options o = parseOptions(ctx, ctx.args, kOptions);
    // Counts the switches given; two make 2 and are refused. This runs ahead of the dispatch, so
    // it also applies to commands that do not sync.
    if (int(o.has(QStringLiteral("--upload"))) + int(o.has(QStringLiteral("--download"))) +
            int(o.has(QStringLiteral("--merge"))) >
        1)
        throw UsageError{QStringLiteral("--upload, --download ve --merge birlikte verilemez.")};
    // Handled before the workflow is built, so help appears even beside a --server value that
    // serviceFor would refuse.
    if (o.positional.isEmpty() || o.positional[0] == QLatin1String("help") || o.has(QStringLiteral("--help"))) {
        ctx.out << kUsage;
        // Only a call with neither a command nor --help ends with 2; help that was asked for ends
        // with 0.
        co_return o.positional.isEmpty() && !o.has(QStringLiteral("--help")) ? 2 : 0;
    }
    const QString command = o.positional[0];
    // Lives in this coroutine's frame, as does o. The subcommands take both by reference, so each
    // task has to be awaited before run() returns.
    KorvaSyncWorkflow workflow(serviceFor(o), dataDirectory());
    // The commands from here to forget come before the device check, because they work on an
    // unpaired device or test for one themselves.
    if (command == QLatin1String("status")) {
        auto running = status(ctx, workflow);
        co_return co_await running;
    }
    if (command == QLatin1String("scopes"))
        co_return scopes(ctx, workflow, o);
    if (command == QLatin1String("create-profile")) {
        auto requiring = requireNoDevice(ctx, workflow);
        if (const int rc = co_await requiring; rc != 0)
            co_return rc;
        auto creating = workflow.createProfile();
        const KorvaSyncOutcome outcome = co_await creating;
        co_return report(ctx, outcome);
    }
    if (command == QLatin1String("join")) {
        auto running = join(ctx, workflow, o);
        co_return co_await running;
    }
    if (command == QLatin1String("forget")) {
        auto running = forget(ctx, workflow, o);
        co_return co_await running;
    }

    // Testing the name before the device is loaded means a misspelled command is reported as such,
    // and not as a missing pairing.
    static const QStringList needsDevice{"pair", "ticket", "requests", "approve", "deny", "now"};
    if (!needsDevice.contains(command))
        throw UsageError{QStringLiteral("Bilinmeyen sync komutu: ") + command};
    auto requiring = requireDevice(ctx, workflow);
    if (const int rc = co_await requiring; rc != 0)
        co_return rc;
    if (command == QLatin1String("pair") || command == QLatin1String("ticket")) {
        auto running = pair(ctx, workflow, command == QLatin1String("ticket"));
        co_return co_await running;
    }
    if (command == QLatin1String("requests")) {
        auto loading = workflow.loadPendingRequests();
        const KorvaSyncOutcome loaded = co_await loading;
        if (!loaded.ok)
            co_return report(ctx, loaded);
        printRequests(ctx, workflow.pendingRequests());
        co_return 0;
    }
    if (command == QLatin1String("approve") || command == QLatin1String("deny")) {
        auto running = decide(ctx, workflow, o, command == QLatin1String("approve"));
        co_return co_await running;
    }
    // Of needsDevice only now is left at this point. A name added to that list without a branch
    // above would start a sync here.
    auto running = syncNow(ctx, workflow, o);
    co_return co_await running;
}

// Constructed during static initialisation. kUsage is a constant pointer declared above, so it is
// ready when this runs.
const Registrar registrar{{QStringLiteral("sync"),
                           QStringLiteral("Uçtan uca şifreli eşitleme: profil, eşleme, şimdi eşitle"),
                           QString::fromUtf8(kUsage), run}};

} // namespace

} // namespace korva::cli
