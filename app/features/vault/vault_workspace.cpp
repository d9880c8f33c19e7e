/*
 * Holds the state behind the vault screen: opens or creates the vault, keeps decrypted copies of
 * its entries and fills the list, filter and detail models from them. _rebuild chooses the page
 * from the vault's state and either wipes those copies or runs _refreshEntries, which leads on to
 * the filters, the visible rows and both details. _entries and _views match by index and must be
 * replaced together. An attached hub supplies the vault and is told of activity; without one this
 * state runs its own idle timer. Changes go to the vault first, and the copies are read back from
 * it.
 */
#include "app/features/vault/vault_workspace.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/error_text.h"
#include "app/features/vault/password_generator.h"
#include "app/features/vault/secret_clipboard.h"
#include "app/features/vault/vault_editor.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>

namespace korva::vault {

namespace {

// These keys stand for filters in the view, and keyOfFilter and filterOfKey must agree on them.
// The prefixes keep user text apart from fixed keys: a folder called "weak" becomes "folder:weak".
const QString kFilterAll = QStringLiteral("all");
const QString kFilterFavorites = QStringLiteral("favorites");
const QString kFilterWeak = QStringLiteral("weak");
const QString kFilterReused = QStringLiteral("reused");
const QString kTypePrefix = QStringLiteral("type:");
const QString kFolderPrefix = QStringLiteral("folder:");

QString keyOfFilter(const VaultFilter &filter)
{
    switch (filter.kind) {
    case VaultFilterKind::all:
        return kFilterAll;
    case VaultFilterKind::favorites:
        return kFilterFavorites;
    case VaultFilterKind::type:
        return kTypePrefix + KorvaVaultTypes::code(filter.type);
    case VaultFilterKind::folder:
        return kFolderPrefix + filter.folder;
    case VaultFilterKind::weak:
        return kFilterWeak;
    case VaultFilterKind::reused:
        return kFilterReused;
    }
    return kFilterAll;
}

// Gives nothing for an unknown key, including the "heading:" keys of the filter pane, so
// setFilterKey leaves the filter alone when it gets one.
std::optional<VaultFilter> filterOfKey(const QString &key)
{
    if (key == kFilterAll)
        return VaultFilter{};
    if (key == kFilterFavorites)
        return VaultFilter::of(VaultFilterKind::favorites);
    if (key == kFilterWeak)
        return VaultFilter::of(VaultFilterKind::weak);
    if (key == kFilterReused)
        return VaultFilter::of(VaultFilterKind::reused);
    if (key.startsWith(kFolderPrefix))
        return VaultFilter::ofFolder(key.mid(kFolderPrefix.size()));
    if (key.startsWith(kTypePrefix)) {
        const QString code = key.mid(kTypePrefix.size());
        for (KorvaVaultType type : KorvaVaultTypes::all)
            if (KorvaVaultTypes::code(type) == code)
                return VaultFilter::ofType(type);
    }
    return std::nullopt;
}

// Prepares what a list line shows once per entry, so that a search only has to copy finished rows.
// The presence of a password or TOTP key is passed on as a flag.
VaultRow rowOf(const KorvaVaultEntry &entry)
{
    VaultRow row;
    row.id = entry.id;
    row.title = entry.title;
    row.secondLine = entrySecondLine(entry);
    row.letter = avatarLetter(entry);
    row.colorIndex = avatarColorIndex(entry.title);
    row.type = static_cast<int>(entry.type);
    row.hasTotp = !entry.totp.isEmpty();
    row.favorite = entry.favorite;
    row.canCopyPassword = entry.type == KorvaVaultType::login && !entry.password.isEmpty();
    row.updatedAt = entry.updatedAt;
    return row;
}

// Cleanses the password, the TOTP key, the notes and each extra field's value. A new secret member
// of the entry needs its own line here, since the lock, the refresh and the details depend on this
// function.
void wipe(KorvaVaultEntry &entry)
{
    crypto::cleanse(entry.password);
    crypto::cleanse(entry.totp);
    crypto::cleanse(entry.notes);
    for (auto &pair : entry.fields)
        crypto::cleanse(pair.second);
}

// Works only while the type glyphs follow LoginGlyph in the order of KorvaVaultType.
int glyphOfType(KorvaVaultType type)
{
    return VaultFilterItemModel::LoginGlyph + static_cast<int>(type);
}

} // namespace

// --- models -----------------------------------------------------------------------------------

QHash<int, QByteArray> VaultEntryListModel::roleNames() const
{
    // Delegates bind to these names, so a change here has to be made in the QML as well.
    return {{IdRole, "entryId"},      {TitleRole, "title"},           {SecondLineRole, "secondLine"},
            {LetterRole, "letter"},   {ColorIndexRole, "colorIndex"}, {TypeRole, "entryType"},
            {HasTotpRole, "hasTotp"}, {FavoriteRole, "favorite"},     {CanCopyPasswordRole, "canCopyPassword"}};
}

QVariant VaultEntryListModel::roleData(const VaultRow &row, int role) const
{
    switch (role) {
    case IdRole:
        return row.id;
    case TitleRole:
        return row.title;
    case SecondLineRole:
        return row.secondLine;
    case LetterRole:
        return row.letter;
    case ColorIndexRole:
        return row.colorIndex;
    case TypeRole:
        return row.type;
    case HasTotpRole:
        return row.hasTotp;
    case FavoriteRole:
        return row.favorite;
    case CanCopyPasswordRole:
        return row.canCopyPassword;
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultFilterItemModel::roleNames() const
{
    return {{KeyRole, "filterKey"},
            {LabelRole, "label"},
            {GlyphRole, "glyph"},
            {CountRole, "count"},
            {HeadingRole, "heading"}};
}

QVariant VaultFilterItemModel::roleData(const VaultFilterItem &item, int role) const
{
    switch (role) {
    case KeyRole:
        return item.key;
    case LabelRole:
        return item.label;
    case GlyphRole:
        return item.glyph;
    case CountRole:
        return item.count;
    case HeadingRole:
        return item.heading;
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultFieldRowModel::roleNames() const
{
    return {{KeyRole, "fieldKey"},          {LabelRole, "label"},          {ShownRole, "shown"},
            {HiddenRole, "hidden"},         {RevealedRole, "revealed"},    {TotpRole, "totp"},
            {BadgeScoreRole, "badgeScore"}, {BadgeLabelRole, "badgeLabel"}};
}

QVariant VaultFieldRowModel::roleData(const VaultFieldRecord &row, int role) const
{
    switch (role) {
    case KeyRole:
        return row.key;
    case LabelRole:
        return row.label;
    case ShownRole:
        // A hidden value that is not revealed is handed out as dots made from its length, so the
        // view does not receive the text itself before toggleReveal.
        return row.hidden && !row.revealed ? hiddenDots(static_cast<int>(row.value.size())) : row.value;
    case HiddenRole:
        return row.hidden;
    case RevealedRole:
        return row.revealed;
    case TotpRole:
        return row.totp;
    case BadgeScoreRole:
        // The rating is worked out from the value on each request and not stored in the record;
        // rows without a badge skip that cost.
        return row.badge ? strengthScore(estimateStrength(row.value)) : 0;
    case BadgeLabelRole:
        return row.badge ? strengthLabel(estimateStrength(row.value)) : QString();
    default:
        return {};
    }
}

// --- detail -----------------------------------------------------------------------------------

KorvaVaultDetail::KorvaVaultDetail(KorvaVaultWorkspaceState *workspace) : QObject(workspace), _workspace(workspace)
{
}

KorvaVaultDetail::~KorvaVaultDetail()
{
    _wipe();
}

// Leaves the detail without an entry. The tick stops first because its callback reads _totp, and
// the row texts are wiped before the model lets go of them.
void KorvaVaultDetail::_wipe()
{
    _tick.reset();
    // The rows hold own copies, shown by the fields of this detail only: wiped in place, they go
    // from those fields too.
    for (const VaultFieldRecord &row : _rows.records())
        wipeScreenText(row.value);
    QList<VaultFieldRecord> none;
    _rows.setRecords(none);
    if (_entry)
        wipe(*_entry);
    _entry.reset();
    if (_totp)
        crypto::cleanse(_totp->secret);
    _totp.reset();
    crypto::cleanse(_totpCode);
}

// Takes over the entry to show, or nothing. It is called after each refresh, so unchanged input
// must return early, or revealed fields would close again and the view would update for nothing.
void KorvaVaultDetail::show(const std::optional<KorvaVaultEntry> &entry, bool weak, bool reused)
{
    // The id together with the time of change identifies a version of the entry. When only the
    // weak or reused flag differs, the rows stay as they are, including what is revealed.
    const bool same = entry && _entry && entry->id == _entry->id && entry->updatedAt == _entry->updatedAt;
    if (same && weak == _weak && reused == _reused)
        return;
    if (!same) {
        // The old entry's texts and code must be wiped before the assignment below replaces them.
        _wipe();
        _entry = entry;
        ++_revision;
    }
    _weak = weak;
    _reused = reused;
    if (!same) {
        _buildRows();
        // Text that does not parse leaves _totp empty: the row for the code still exists, but
        // refreshTotp then has no code to show.
        if (_entry && _entry->type == KorvaVaultType::login && !_entry->totp.isEmpty())
            _totp = TotpConfig::parse(_entry->totp);
        refreshTotp();
    }
    emit entryChanged();
}

QString KorvaVaultDetail::typeLabel() const
{
    return _entry ? KorvaVaultTypes::label(_entry->type) : QString();
}

QString KorvaVaultDetail::subtitle() const
{
    if (!_entry)
        return QString();
    return _entry->folder.isEmpty() ? typeLabel() : typeLabel() + QStringLiteral(" · ") + _entry->folder;
}

QString KorvaVaultDetail::letter() const
{
    return _entry ? avatarLetter(*_entry) : QString();
}

int KorvaVaultDetail::colorIndex() const
{
    return _entry ? avatarColorIndex(_entry->title) : 0;
}

QString KorvaVaultDetail::updatedText() const
{
    return _entry ? QStringLiteral("Son değişiklik: ") + formatVaultDate(_entry->updatedAt) : QString();
}

void KorvaVaultDetail::_buildRows()
{
    QList<VaultFieldRecord> rows;
    if (_entry) {
        const KorvaVaultEntry &e = *_entry;
        // Empty values get no row. The value is copied through ownCopy because _wipe later
        // overwrites the row's text in place, which must not reach the text of the entry.
        const auto add = [&rows](QString key, QString label, QString value, bool hidden, bool badge = false) {
            if (!value.isEmpty())
                rows.append({std::move(key), std::move(label), ownCopy(value), hidden, false, false, badge});
        };
        using namespace KorvaVaultFieldKeys;
        switch (e.type) {
        case KorvaVaultType::login:
            add(QStringLiteral("username"), QStringLiteral("Kullanıcı adı"), e.username, false);
            add(QStringLiteral("password"), QStringLiteral("Parola"), e.password, true, true);
            // Appended directly because add would drop the empty value. The row only marks the
            // place of the code, which changes with time and lives in _totpCode.
            if (!e.totp.isEmpty())
                rows.append({QStringLiteral("totp"), QStringLiteral("Doğrulama kodu (2FA)"), QString(), false, false,
                             true, false});
            add(QStringLiteral("website"), QStringLiteral("Web sitesi"), e.website, false);
            break;
        case KorvaVaultType::card:
            add(cardholder, QStringLiteral("Kart sahibi"), e.field(cardholder), false);
            add(cardNumber, QStringLiteral("Kart numarası"), e.field(cardNumber), true);
            add(cardExpiry, QStringLiteral("Son kullanma"), e.field(cardExpiry), false);
            add(cardCvv, QStringLiteral("Güvenlik kodu (CVV)"), e.field(cardCvv), true);
            break;
        case KorvaVaultType::identity:
            add(fullName, QStringLiteral("Ad soyad"), e.field(fullName), false);
            add(nationalId, QStringLiteral("T.C. kimlik / pasaport"), e.field(nationalId), true);
            add(email, QStringLiteral("E-posta"), e.field(email), false);
            add(phone, QStringLiteral("Telefon"), e.field(phone), false);
            add(address, QStringLiteral("Adres"), e.field(address), false);
            break;
        case KorvaVaultType::note:
            break;
        }
    }
    _rows.setRecords(rows);
}

void KorvaVaultDetail::toggleReveal(const QString &key)
{
    const int row = _rows.rowOf(key);
    if (row < 0)
        return;
    VaultFieldRecord record = _rows.at(row);
    // Works on a copy and hands it back through updateRecord, so the model learns of the change
    // and can tell its views.
    record.revealed = !record.revealed;
    _rows.updateRecord(record);
    // Revealing or hiding a field counts as use and puts off the idle lock.
    _workspace->touch();
}

void KorvaVaultDetail::copy(const QString &key)
{
    const int row = _rows.rowOf(key);
    if (row < 0)
        return;
    const VaultFieldRecord &record = _rows.at(row);
    // Passes the real value even while the row shows dots. The hidden flag doubles as the secret
    // flag, so such a value is treated as secret by the clipboard.
    _workspace->copy(record.label, record.value, record.hidden);
}

void KorvaVaultDetail::copyTotp()
{
    if (!_totp)
        return;
    // Worked out anew at the moment of copying, so the code fits the current period even when no
    // tick is running. Unlike the shown code it is not grouped.
    const QString code = vault::totpCode(*_totp, _workspace->clock()->now().toSecsSinceEpoch());
    _workspace->copy(QStringLiteral("Doğrulama kodu"), code, true);
}

void KorvaVaultDetail::setActive(bool on)
{
    if (_active == on)
        return;
    _active = on;
    // Turning on brings the code up to date and starts the ticks; turning off ends them, because
    // refreshTotp drops the pending tick and schedules another only while active.
    refreshTotp();
    emit activeChanged();
}

// Brings the code and the remaining seconds up to the present and, while active, plans the next
// run. Each call first drops the pending tick, so calls from outside do not start a second chain.
void KorvaVaultDetail::refreshTotp()
{
    _tick.reset();
    if (!_totp) {
        if (!_totpCode.isEmpty()) {
            crypto::cleanse(_totpCode);
            emit totpChanged();
        }
        return;
    }
    const QDateTime now = _workspace->clock()->now();
    const qint64 seconds = now.toSecsSinceEpoch();
    QString code = groupedTotpCode(vault::totpCode(*_totp, seconds));
    const int left = vault::totpSecondsLeft(*_totp, seconds);
    // The seconds usually change with each tick, the code once per period; a call within the same
    // second emits nothing.
    if (code != _totpCode || left != _totpSecondsLeft) {
        crypto::cleanse(_totpCode);
        _totpCode = std::move(code);
        _totpSecondsLeft = left;
        emit totpChanged();
    }
    if (_active)
        _scheduleTick();
}

void KorvaVaultDetail::_scheduleTick()
{
    // The next whole second of the clock, so the ring moves with it.
    const qint64 ms = _workspace->clock()->now().toMSecsSinceEpoch();
    // At a time ending in 250 ms the wait is 750 ms. Exactly on a second it is 1000 and not 0, so
    // the tick cannot fire twice for the same instant.
    const auto wait = std::chrono::milliseconds(1000 - ms % 1000);
    _tick = _workspace->clock()->startOneShot(wait, [this] {
        // Moving the handle into a local keeps it alive until the callback ends. refreshTotp
        // resets _tick and may assign a new one, which would otherwise destroy the timer that is
        // running this code.
        auto fired = std::move(_tick);
        refreshTotp();
    });
}

// --- workspace ------------------------------------------------------------------------------

KorvaVaultWorkspaceState::KorvaVaultWorkspaceState(QObject *parent)
    : KorvaScreenState(parent), _detail(this), _pageDetail(this)
{
    // A typed character may drop thousands of scattered rows: past a few, one reset is cheaper.
    _list.setResetThreshold(64);
    // Without a QGuiApplication, as in a program with only a core application, there is no such
    // signal and the state simply goes without it.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                &KorvaVaultWorkspaceState::applicationStateChanged);
}

KorvaVaultWorkspaceState::~KorvaVaultWorkspaceState()
{
    _idleTimer.reset();
    // Disconnected before the entries are wiped, so a change of the hub cannot start a rebuild in
    // the middle of the teardown.
    disconnect(_hubConnection);
    // With a hub the hub keeps the vault and decides; a vault of our own locks with the screen.
    if (_vault && !hub())
        _vault->lock();
    _wipeEntries();
}

void KorvaVaultWorkspaceState::hubAttached()
{
    // Drops the connection to an earlier hub first, so attaching again does not make _hubChanged
    // run twice for one signal.
    disconnect(_hubConnection);
    if (hub::KorvaHub *h = hub())
        _hubConnection = connect(h, &hub::KorvaHub::changed, this, &KorvaVaultWorkspaceState::_hubChanged);
}

SecretClipboard *KorvaVaultWorkspaceState::clipboard() const
{
    if (_clipboardOverride)
        return _clipboardOverride;
    return SecretClipboard::forHub(hub());
}

void KorvaVaultWorkspaceState::load()
{
    // A QCoro task starts at once and goes on without its handle, so letting the handle go does
    // not cancel the work. submit, saveEditor, deleteEntry and toggleFavorite count on the same.
    auto task = _load();
    Q_UNUSED(task);
}

QCoro::Task<> KorvaVaultWorkspaceState::_load()
{
    // While this is false, _hubChanged and _rebuild do nothing, so neither of them acts on a
    // half-prepared state.
    _loaded = false;
    QString directory = _directoryOverride;
    if (directory.isEmpty()) {
        const std::optional<QString> base = dataDirectory();
        if (!base) {
            // Without a data directory there is no place for a vault. The null vault and the
            // Failed page go together, and _rebuild would choose the same page.
            _vault.reset();
            _loaded = true;
            _setPage(Page::Failed);
            co_return;
        }
        directory = QDir(*base).filePath(QStringLiteral("KorvaKasa"));
    }
    if (hub::KorvaHub *h = hub()) {
        auto held = h->passwordVaultFor(directory);
        // The hub's vault for this directory is used instead of a second one, so both see the same
        // lock state. If no store comes out of it, _vault is null and _rebuild shows the Failed
        // page.
        _vault = hub::storeOf<EncryptedKorvaVault>(held);
        _hubVault = held;
    } else {
        _vault = std::make_shared<EncryptedKorvaVault>(directory);
    }
    // A vault without a file yet turns the password form into the one that creates it, with the
    // repeated password.
    _createMode = _vault && !_vault->exists();
    // Must be set before _rebuild, which returns at once otherwise. The request is taken before it
    // too, so the details are filled with the right selection.
    _loaded = true;
    _takeRequest();
    _rebuild();
    co_return;
}

void KorvaVaultWorkspaceState::_takeRequest()
{
    hub::KorvaHub *h = hub();
    if (!h)
        return;
    // A request without an id leaves the selection as it is.
    const auto request = h->take(hub::KorvaArea::Vault);
    if (request && request->id())
        setSelectedId(*request->id());
}

void KorvaVaultWorkspaceState::_hubChanged()
{
    if (!_loaded)
        return;
    // The hub may have locked the vault. The old selection goes before the request is taken, so an
    // id asked for while locked survives and shows up after unlocking.
    if (_vault && !_vault->isUnlocked())
        setSelectedId(QString());
    _takeRequest();
    _rebuild();
}

void KorvaVaultWorkspaceState::_setPage(Page page)
{
    if (_page != page) {
        _page = page;
        emit pageChanged();
    }
}

void KorvaVaultWorkspaceState::_setError(const QString &text)
{
    if (_error != text) {
        _error = text;
        emit errorChanged();
    }
}

void KorvaVaultWorkspaceState::_message(const QString &text, int duration)
{
    emit snack(text, duration);
}

// Brings page and content in line with the vault. It can be called at any time after loading,
// since it reads the vault's state anew instead of trusting the current page.
void KorvaVaultWorkspaceState::_rebuild()
{
    if (!_loaded)
        return;
    if (!_vault) {
        _setPage(Page::Failed);
        return;
    }
    if (!_vault->isUnlocked()) {
        _idleTimer.reset();
        // The decrypted copies are wiped before the page changes, so the locked page does not
        // appear with entries still behind it.
        _wipeEntries();
        _setPage(Page::Locked);
        return;
    }
    // Filled before the page changes, so the unlocked page opens with its lists ready.
    _refreshEntries();
    _setPage(Page::Unlocked);
}

void KorvaVaultWorkspaceState::_wipeEntries()
{
    // Each text is cleansed before its list is cleared, because clearing alone releases the memory
    // without overwriting it. The search texts in _views are built from the entries and get the
    // same treatment.
    for (KorvaVaultEntry &entry : _entries)
        wipe(entry);
    _entries.clear();
    for (EntryView &view : _views)
        crypto::cleanse(view.haystack);
    _views.clear();
    _folders.clear();
    _health = {};
    _counts = {};
    _list.setRecords({});
    _filters.setRecords({});
    _chips.setRecords({});
    // Showing nothing makes each detail wipe its own copies, the TOTP key and the current code
    // included.
    _detail.show(std::nullopt, false, false);
    _pageDetail.show(std::nullopt, false, false);
    emit visibleChanged();
}

// Reads the entries again and rebuilds whatever depends on them, reusing the views of unchanged
// entries. Health needs the weak flags of the views, the counts need the health and the folders,
// and the visible rows need all of these, which fixes the order of the steps.
void KorvaVaultWorkspaceState::_refreshEntries()
{
    QList<KorvaVaultEntry> fresh = _vault->entries();
    QHash<QString, qsizetype> previous;
    previous.reserve(_entries.size());
    for (qsizetype i = 0; i < _entries.size(); ++i)
        previous.insert(_entries.at(i).id, i);
    QList<EntryView> views;
    views.reserve(fresh.size());
    for (const KorvaVaultEntry &entry : fresh) {
        const auto it = previous.find(entry.id);
        // Compares the whole entry and not just its id, so an edited one gets a new search text,
        // row and rating. For the others the costly password rating is saved.
        if (it != previous.end() && _entries.at(*it) == entry) {
            views.append(std::move(_views[*it]));
            // The view has been moved out and is empty now. Erasing the index keeps a second entry
            // with the same id from taking that empty view.
            previous.erase(it);
        } else {
            // Rated here and kept in the view, then passed to vaultHealth below, so a password is
            // not rated a second time for the health check.
            const bool weak =
                entry.type == KorvaVaultType::login && !entry.password.isEmpty() && isWeakPassword(entry.password);
            views.append({searchHaystack(entry), rowOf(entry), weak});
        }
    }
    // What was carried over is empty here; the rest belonged to entries that changed or went.
    for (EntryView &view : _views)
        crypto::cleanse(view.haystack);
    for (KorvaVaultEntry &entry : _entries)
        wipe(entry);
    _entries = std::move(fresh);
    _views = std::move(views);
    _folders = _vault->folders();
    QList<VaultHealthItem> logins;
    // Only logins take part: a note or card cannot be weak or reused, whatever its fields hold.
    for (qsizetype i = 0; i < _entries.size(); ++i)
        if (_entries.at(i).type == KorvaVaultType::login)
            logins.append({_entries.at(i).id, _entries.at(i).password, _views.at(i).weak});
    _health = vaultHealth(logins);
    _counts = countFilters(_entries, _folders, _health);
    // A folder filter whose folder went away falls back to everything.
    if (_filter.kind == VaultFilterKind::folder && !_folders.contains(_filter.folder))
        setFilter(VaultFilter{});
    _refreshFilters();
    _refreshVisible();
}

// Fills two versions of the same filters: the pane has headings and counts, while the chips leave
// both out and keep their labels short.
void KorvaVaultWorkspaceState::_refreshFilters()
{
    QList<VaultFilterItem> pane;
    QList<VaultFilterItem> chips;
    pane.append({kFilterAll, QStringLiteral("Tüm kayıtlar"), VaultFilterItemModel::AllGlyph, _counts.all, false});
    pane.append(
        {kFilterFavorites, QStringLiteral("Favoriler"), VaultFilterItemModel::FavoriteGlyph, _counts.favorites, false});
    chips.append({kFilterAll, QStringLiteral("Tümü"), VaultFilterItemModel::AllGlyph, 0, false});
    chips.append({kFilterFavorites, QStringLiteral("Favoriler"), VaultFilterItemModel::FavoriteGlyph, 0, false});
    // Headings are rows of the same model, marked by the last member. Their keys match no filter.
    pane.append({QStringLiteral("heading:types"), QStringLiteral("TÜRLER"), 0, 0, true});
    for (KorvaVaultType type : KorvaVaultTypes::all) {
        const VaultFilter filter = VaultFilter::ofType(type);
        pane.append(
            {keyOfFilter(filter), KorvaVaultTypes::label(type), glyphOfType(type), _counts.count(filter), false});
        chips.append({keyOfFilter(filter), KorvaVaultTypes::label(type), glyphOfType(type), 0, false});
    }
    if (!_folders.isEmpty()) {
        pane.append({QStringLiteral("heading:folders"), QStringLiteral("KLASÖRLER"), 0, 0, true});
        for (const auto &[name, count] : _counts.folders) {
            const QString key = keyOfFilter(VaultFilter::ofFolder(name));
            pane.append({key, name, VaultFilterItemModel::FolderGlyph, count, false});
            chips.append({key, name, VaultFilterItemModel::FolderGlyph, 0, false});
        }
    }
    pane.append({QStringLiteral("heading:security"), QStringLiteral("GÜVENLİK"), 0, 0, true});
    pane.append({kFilterWeak, QStringLiteral("Zayıf parolalar"), VaultFilterItemModel::WeakGlyph, _counts.weak, false});
    pane.append(
        {kFilterReused, QStringLiteral("Tekrarlanan"), VaultFilterItemModel::ReusedGlyph, _counts.reused, false});
    // The security chips appear only when there is something to report and carry the number in the
    // label, such as "Zayıf (3)". The pane shows both lines even at 0.
    if (_counts.weak > 0)
        chips.append({kFilterWeak, QStringLiteral("Zayıf (%1)").arg(_counts.weak), VaultFilterItemModel::WeakGlyph,
                      _counts.weak, false});
    if (_counts.reused > 0)
        chips.append({kFilterReused, QStringLiteral("Tekrarlanan (%1)").arg(_counts.reused),
                      VaultFilterItemModel::ReusedGlyph, _counts.reused, false});
    _filters.setRecords(pane);
    _chips.setRecords(chips);
}

// A row must pass the filter and the search together. The query is normalized once before the
// loop, and each entry is matched through the search text at the same index of _views.
void KorvaVaultWorkspaceState::_refreshVisible()
{
    const QString query = normalizedQuery(_searchText);
    QList<VaultRow> rows;
    rows.reserve(_entries.size());
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        const KorvaVaultEntry &entry = _entries.at(i);
        if (passesFilter(entry, _filter, _health) && haystackMatches(_views.at(i).haystack, query))
            rows.append(_views.at(i).row);
    }
    _list.setRecords(std::move(rows));
    // Comes after the new rows are set, because the wide detail depends on whether the selection
    // is still in the list.
    _refreshDetails();
    emit visibleChanged();
}

// Gives a copy, which stays valid when _refreshEntries replaces the list. An empty id means no
// selection and is answered without a search.
std::optional<KorvaVaultEntry> KorvaVaultWorkspaceState::_find(const QString &id) const
{
    if (id.isEmpty())
        return std::nullopt;
    for (const KorvaVaultEntry &entry : _entries)
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

void KorvaVaultWorkspaceState::_refreshDetails()
{
    // The wide detail shows the selection only while it is in the visible list.
    std::optional<KorvaVaultEntry> selected;
    if (!_selectedId.isEmpty() && _list.rowOf(_selectedId) >= 0)
        selected = _find(_selectedId);
    const auto flags = [this](const std::optional<KorvaVaultEntry> &e) {
        // Without an entry both flags are false, and the short circuit keeps the missing id from
        // being read.
        return std::pair{e && _health.weak.contains(e->id), e && _health.reused.contains(e->id)};
    };
    const auto [weak, reused] = flags(selected);
    _detail.show(selected, weak, reused);
    // The detail page looks its entry up in the whole vault.
    const std::optional<KorvaVaultEntry> paged = _vault && _vault->isUnlocked() ? _find(_pageEntryId) : std::nullopt;
    const auto [pageWeak, pageReused] = flags(paged);
    _pageDetail.show(paged, pageWeak, pageReused);
}

QStringList KorvaVaultWorkspaceState::visibleIds() const
{
    QStringList ids;
    for (const VaultRow &row : _list.records())
        ids.append(row.id);
    return ids;
}

void KorvaVaultWorkspaceState::setRevealed(bool on)
{
    if (_revealed != on) {
        _revealed = on;
        emit revealedChanged();
    }
}

void KorvaVaultWorkspaceState::setSearchText(const QString &text)
{
    if (_searchText == text)
        return;
    _searchText = text;
    emit searchTextChanged();
    // On the other pages the text is just stored; the next _refreshEntries applies it.
    if (_page == Page::Unlocked)
        _refreshVisible();
}

QString KorvaVaultWorkspaceState::filterKey() const
{
    return keyOfFilter(_filter);
}

void KorvaVaultWorkspaceState::setFilterKey(const QString &key)
{
    if (const auto filter = filterOfKey(key))
        setFilter(*filter);
}

void KorvaVaultWorkspaceState::setFilter(const VaultFilter &filter)
{
    if (_filter == filter)
        return;
    _filter = filter;
    emit filterChanged();
    if (_page == Page::Unlocked)
        _refreshVisible();
}

void KorvaVaultWorkspaceState::setSelectedId(const QString &id)
{
    if (_selectedId == id)
        return;
    _selectedId = id;
    emit selectedIdChanged();
    // On a locked vault this finds nothing, as _entries is empty, and so the detail is cleared.
    _refreshDetails();
}

void KorvaVaultWorkspaceState::setPageEntryId(const QString &id)
{
    if (_pageEntryId == id)
        return;
    _pageEntryId = id;
    emit pageEntryIdChanged();
    _refreshDetails();
}

// Reports use of the vault. With a hub the report goes there and no timer runs here; otherwise
// each call replaces the one-shot timer, so the vault locks after idleTimeout without any further
// call.
void KorvaVaultWorkspaceState::touch()
{
    if (!_vault || !_vault->isUnlocked())
        return;
    if (hub::KorvaHub *h = hub()) {
        h->touch();
        return;
    }
    _idleTimer = clock()->startOneShot(idleTimeout, [this] {
        // lock resets _idleTimer, so the handle is moved to a local first to keep the running
        // timer alive until its callback is done.
        auto expired = std::move(_idleTimer);
        lock();
    });
}

// Locks through whoever holds the vault, then clears the selection and lets _rebuild wipe the
// decrypted copies. It also works when the vault is already locked.
void KorvaVaultWorkspaceState::lock()
{
    _idleTimer.reset();
    if (hub::KorvaHub *h = hub())
        h->lockVault();
    else if (_vault)
        _vault->lock();
    setSelectedId(QString());
    // Without a hub the secret on the clipboard is cleared here; with one this state leaves the
    // clipboard alone.
    if (!hub())
        clipboard()->clearSecret();
    _rebuild();
}

void KorvaVaultWorkspaceState::applicationStateChanged(Qt::ApplicationState state)
{
    // Losing the focus alone gives the inactive state and does not lock, so switching to another
    // window to paste a password still works.
    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
        lock();
}

void KorvaVaultWorkspaceState::copy(const QString &label, const QString &value, bool secret)
{
    // An empty value leaves the clipboard as it is and shows no message.
    if (value.isEmpty())
        return;
    touch();
    clipboard()->copy(value, secret);
    // The 30 seconds are fixed text and not read from the clipboard object, so a change of its
    // delay must be repeated here.
    _message(secret ? label + QStringLiteral(" kopyalandı · pano 30 saniye sonra temizlenir")
                    : label + QStringLiteral(" kopyalandı"),
             2000);
}

void KorvaVaultWorkspaceState::copyPassword(const QString &id)
{
    const auto entry = _find(id);
    // Applies the same type test as canCopyPassword in rowOf. An unknown id does nothing, and an
    // empty password ends in copy.
    if (entry && entry->type == KorvaVaultType::login)
        copy(QStringLiteral("Parola"), entry->password, true);
}

void KorvaVaultWorkspaceState::copyGenerated(KorvaPasswordGeneratorState *generator)
{
    if (generator)
        copy(QStringLiteral("Üretilen parola"), generator->value(), true);
}

void KorvaVaultWorkspaceState::wipeField(QObject *field)
{
    if (!field)
        return;
    // A text field hands out its own buffer: overwritten here, the field's copy goes with it. Not
    // while create or unlock may still read the password.
    if (!busy())
        wipeScreenText(field->property("text").toString());
    // Runs even while busy, so the field looks empty in any case; just the overwriting above is
    // left out then.
    QMetaObject::invokeMethod(field, "clear");
}

void KorvaVaultWorkspaceState::submit(const QString &password, const QString &repeated)
{
    auto task = _submit(password, repeated);
    Q_UNUSED(task);
}

// Creates or unlocks the vault with the typed password. Both texts are taken by value because the
// caller's references may be gone once the coroutine has been suspended.
QCoro::Task<> KorvaVaultWorkspaceState::_submit(QString password, QString repeated)
{
    // A second submit while the first still runs is ignored, so two key derivations do not
    // overlap.
    if (!_vault || busy())
        co_return;
    // This object may be destroyed while the work is awaited; the guarded pointer shows that
    // afterwards. The shared pointer next to it keeps the vault itself alive until the work is
    // done.
    QPointer<KorvaVaultWorkspaceState> self(this);
    const std::shared_ptr<EncryptedKorvaVault> vault = _vault;
    // Remembered now, as _createMode can change during the wait, for instance through another
    // load.
    const bool creating = _createMode;
    _enterBusy();
    _setError(QString());
    std::exception_ptr error;
    try {
        if (creating) {
            // Thrown inside the try so that differing passwords take the same way as any other
            // error: the texts are cleansed, the message is shown and the busy state ends.
            if (password != repeated)
                throw KorvaVaultException(QStringLiteral("Parola alanları aynı değil."));
            auto creation = vault->create(password);
            co_await creation;
        } else {
            auto unlocking = vault->unlock(password);
            co_await unlocking;
        }
    } catch (...) {
        // Kept instead of handled here, so that success and failure share the cleansing and the
        // check of self below.
        error = std::current_exception();
    }
    // These are locals of the coroutine, so they can and must be cleansed even when the object
    // itself is gone. From the check below on, members are used again.
    crypto::cleanse(password);
    crypto::cleanse(repeated);
    if (!self)
        co_return;
    if (!error && creating)
        _createMode = false;
    // A lock that came while the key was derived leaves the vault locked: that is no success, but
    // no fault either, so the fields keep what was typed and no error line shows. An overtaken
    // create has still written its file.
    if (!error && !vault->isUnlocked())
        error = std::make_exception_ptr(CancelledByLock());
    if (isCancelledByLock(error)) {
        // Whether the form should still create is read from the disk: if the file was written
        // before the lock, the next attempt has to unlock it.
        if (creating)
            _createMode = !vault->exists();
    } else if (error) {
        _setError(errorText(error, QStringLiteral("Kasa açılamadı. Parolanı ve dosya bütünlüğünü kontrol et."),
                            QStringLiteral("Ana parola doğru değil.")));
    } else {
        // The next time the form appears, its password starts out hidden again.
        setRevealed(false);
        emit submitted();
    }
    _leaveBusy();
    // Starts the idle countdown from the moment of unlocking, and only on success, as touch does
    // nothing for a locked vault.
    if (!error)
        touch();
    _rebuild();
    if (!error && hub())
        hub()->notifyListeners();
}

// An empty id opens an editor for a new entry. An id that is not found gives null instead, so a
// deleted entry is not turned into a new one by mistake.
KorvaVaultEditorState *KorvaVaultWorkspaceState::createEditor(const QString &id)
{
    if (!_vault || !_vault->isUnlocked())
        return nullptr;
    touch();
    std::optional<KorvaVaultEntry> entry;
    if (!id.isEmpty()) {
        entry = _find(id);
        if (!entry)
            return nullptr;
    }
    auto *editor = new KorvaVaultEditorState(std::move(entry), _folders);
    // The editor has no parent, so its lifetime is handed to the QML engine, which may collect it
    // once nothing in QML refers to it.
    QQmlEngine::setObjectOwnership(editor, QQmlEngine::JavaScriptOwnership);
    return editor;
}

void KorvaVaultWorkspaceState::saveEditor(KorvaVaultEditorState *editor)
{
    if (!editor)
        return;
    // No result means there is nothing to save, and the call ends without touching the vault.
    std::optional<KorvaVaultEntry> entry = editor->takeResult();
    if (!entry)
        return;
    // An entry returned after a lock is dropped.
    if (!_vault || !_vault->isUnlocked()) {
        wipe(*entry);
        return;
    }
    auto task = _save(std::move(*entry));
    Q_UNUSED(task);
}

QCoro::Task<> KorvaVaultWorkspaceState::_save(KorvaVaultEntry entry)
{
    // The local pointer keeps the vault alive until the save has finished, even if a new load
    // replaces _vault in the meantime. _delete and _toggleFavorite do the same.
    const std::shared_ptr<EncryptedKorvaVault> vault = _vault;
    auto saving = run(
        vault->save(std::move(entry)),
        [this](KorvaVaultEntry stored) {
            // Refreshed before the selection is set, because _refreshDetails looks the id up in
            // the entries and in the visible list; a new entry would not be found there yet.
            _refreshEntries();
            setSelectedId(stored.id);
            wipe(stored);
            if (hub())
                hub()->notifyListeners();
        },
        QStringLiteral("Kayıt saklanamadı."),
        [this](std::exception_ptr) {
            // Shown first and cleared afterwards, since the text comes from message() itself. The
            // handlers of deleting and toggling use a fixed text and can clear first.
            _message(message());
            clearMessage();
        });
    co_await saving;
}

QString KorvaVaultWorkspaceState::deleteQuestion(const QString &id) const
{
    const auto entry = _find(id);
    return QStringLiteral("“%1” kalıcı olarak silinecek. Bu işlem geri alınamaz.")
        .arg(entry ? entry->title : QString());
}

void KorvaVaultWorkspaceState::deleteEntry(const QString &id)
{
    auto task = _delete(id);
    Q_UNUSED(task);
}

// The id is taken by value, as it is still needed in the success handler after the wait.
QCoro::Task<> KorvaVaultWorkspaceState::_delete(QString id)
{
    if (!_vault || !_vault->isUnlocked())
        co_return;
    const std::shared_ptr<EncryptedKorvaVault> vault = _vault;
    auto deleting = run(
        vault->deleteEntry(id),
        [this, id] {
            // The selection goes before the refresh, so the detail is already empty when the entry
            // disappears. Only after both do the listeners hear of the deletion.
            setSelectedId(QString());
            _refreshEntries();
            emit deleted(id);
            if (hub())
                hub()->notifyListeners();
        },
        QStringLiteral("Kayıt silinemedi."),
        [this](std::exception_ptr) {
            clearMessage();
            _message(QStringLiteral("Kayıt silinemedi."));
        });
    co_await deleting;
}

void KorvaVaultWorkspaceState::toggleFavorite(const QString &id)
{
    const auto entry = _find(id);
    // The entry may have gone or the vault may have been locked since the view drew its button, so
    // both are tested before the call counts as activity.
    if (!entry || !_vault || !_vault->isUnlocked())
        return;
    touch();
    auto task = _toggleFavorite(*entry);
    Q_UNUSED(task);
}

QCoro::Task<> KorvaVaultWorkspaceState::_toggleFavorite(KorvaVaultEntry entry)
{
    const std::shared_ptr<EncryptedKorvaVault> vault = _vault;
    auto toggling = run(
        vault->toggleFavorite(std::move(entry)),
        [this](KorvaVaultEntry stored) {
            // The returned entry is not used, since the refresh reads the new state from the
            // vault. Its secrets are therefore cleansed right away.
            wipe(stored);
            _refreshEntries();
            if (hub())
                hub()->notifyListeners();
        },
        QStringLiteral("Favori değiştirilemedi."),
        [this](std::exception_ptr) {
            clearMessage();
            _message(QStringLiteral("Favori değiştirilemedi."));
        });
    co_await toggling;
}

} // namespace korva::vault
