/*
 * Keeps password entries in one encrypted file and, while unlocked, in memory. A password and the
 * file's salt give the key; AES-GCM decrypts the content, which a fast JSON reader or the general
 * one turns into sorted entries. Saves and deletions wait their turn, build a new list from the
 * current one and have it encrypted and written on the thread pool before memory takes it over.
 * The coroutines share one State with the vault object and compare its lock counter before and
 * after waiting, so a lock in between wins over their result. The free functions at the end do the
 * same file work for a given key, without a vault object.
 */
#include "app/features/vault/encrypted_vault.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/primitives.h"
#include "app/core/sealed_envelope.h"
#include "app/core/secret_json.h"
#include "app/core/turn.h"
#include "app/core/worker.h"
#include "app/features/vault/vault_json_reader.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace korva::vault {

using json::Json;

namespace {

const QString kFileName = QStringLiteral("vault.korva");

[[noreturn]] void fail(const char *message)
{
    throw KorvaVaultException(QString::fromUtf8(message));
}

[[noreturn]] void corruptContent()
{
    fail("Kasa içeriği bozuk.");
}

[[noreturn]] void unreadableFile()
{
    fail("Kasa dosyası okunamıyor.");
}

// An empty string passes; a missing key, null or another type counts as corrupt content.
QString requiredString(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        corruptContent();
    return json::qstr(it->get_ref<const std::string &>());
}

// Missing and null both read as empty, while a value of another type is still corrupt content.
QString optionalString(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return QString();
    if (!it->is_string())
        corruptContent();
    return json::qstr(it->get_ref<const std::string &>());
}

bool numberIs(const Json &map, const char *key, int expected)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_number() && *it == expected;
}

// Favourites come first, then the newest updatedAt. Entries equal in both compare false either
// way, so the stable sort leaves them in the order they had.
bool byRecent(const KorvaVaultEntry &a, const KorvaVaultEntry &b)
{
    if (a.favorite != b.favorite)
        return a.favorite;
    return a.updatedAt > b.updatedAt;
}

void sortByRecent(QList<KorvaVaultEntry> &entries)
{
    // The vault writes its entries in this order, so a file read back is usually sorted already,
    // and a stable sort would still move every entry many times.
    if (!std::is_sorted(entries.cbegin(), entries.cend(), byRecent))
        std::stable_sort(entries.begin(), entries.end(), byRecent);
}

// Locking, failed reads and results dropped after a lock rely on this to clear an entry, so a new
// member that holds private text has to be added here too.
void wipe(KorvaVaultEntry &entry)
{
    crypto::cleanse(entry.title);
    crypto::cleanse(entry.username);
    crypto::cleanse(entry.website);
    crypto::cleanse(entry.folder);
    crypto::cleanse(entry.password);
    crypto::cleanse(entry.totp);
    crypto::cleanse(entry.notes);
    for (auto &pair : entry.fields)
        crypto::cleanse(pair.second);
}

// The key of an existing file was derived with these costs, so changing one gives a different key
// for the same password and the file no longer opens.
constexpr envelope::Kdf kKdf{EncryptedKorvaVault::kMemoryKiB, EncryptedKorvaVault::kIterations,
                             EncryptedKorvaVault::kParallelism, EncryptedKorvaVault::kSaltSize};

const envelope::ReadRules &readRules()
{
    // The callback turns the envelope reader's failures into KorvaVaultException, so callers meet
    // the same exception type for a damaged envelope as for damaged content.
    static const envelope::ReadRules rules{kKdf,
                                           {QStringLiteral("Kasa dosyası okunamıyor."),
                                            QStringLiteral("Kasa biçimi desteklenmiyor."),
                                            QStringLiteral("Kasa dosyası bozuk.")},
                                           [](const QString &message) { throw KorvaVaultException(message); }};
    return rules;
}

// The stored parameters only gate the format; the key is always derived with the built-in ones.
envelope::Parts readEnvelope(const QString &path)
{
    if (!QFileInfo::exists(path))
        fail("KorvaKasa oluşturulmamış.");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw files::FileError("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    // readAll() returns what it got even when reading breaks off, so without this check an I/O
    // error would be taken for a damaged vault.
    if (file.error() != QFileDevice::NoError)
        throw files::FileError("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    return envelope::read(std::move(bytes), readRules());
}

// The general reader, for content the fast one hands over; it wipes the plaintext.
QList<KorvaVaultEntry> readEntries(QByteArray &plaintext)
{
    auto content = json::parse(plaintext);
    crypto::cleanse(plaintext);
    if (!content)
        unreadableFile();
    json::WipeOnExit wipeContent{*content};
    if (!content->is_object())
        corruptContent();
    // The writer puts out version 2; version 1 is still read, with the same code. Another version
    // gets a message that suggests an update rather than one about corruption.
    const bool knownSchema = numberIs(*content, "schemaVersion", 1) || numberIs(*content, "schemaVersion", 2);
    const auto list = content->find("entries");
    if (!knownSchema || list == content->end() || !list->is_array())
        fail("Kasa içeriği tanınmıyor. Korva’ı güncellemen gerekebilir.");

    QList<KorvaVaultEntry> entries;
    entries.reserve(static_cast<qsizetype>(list->size()));
    try {
        for (const Json &element : *list)
            entries.append(KorvaVaultEntry::fromJson(element));
    } catch (...) {
        // One bad element rejects the whole list, and the entries read before it already hold
        // decrypted text, so they are wiped before the exception goes on.
        for (KorvaVaultEntry &entry : entries)
            wipe(entry);
        throw;
    }
    return entries;
}

} // namespace

namespace KorvaVaultTypes {

// These texts are stored in the file. Renaming one would make parse() read existing entries of
// that type as logins.
QString code(KorvaVaultType type)
{
    switch (type) {
    case KorvaVaultType::login:
        return QStringLiteral("login");
    case KorvaVaultType::card:
        return QStringLiteral("card");
    case KorvaVaultType::identity:
        return QStringLiteral("identity");
    case KorvaVaultType::note:
        return QStringLiteral("note");
    }
    return QStringLiteral("login");
}

QString label(KorvaVaultType type)
{
    switch (type) {
    case KorvaVaultType::login:
        return QStringLiteral("Giriş");
    case KorvaVaultType::card:
        return QStringLiteral("Kart");
    case KorvaVaultType::identity:
        return QStringLiteral("Kimlik");
    case KorvaVaultType::note:
        return QStringLiteral("Güvenli not");
    }
    return QString();
}

// Compares with the stored codes exactly, case included. An unknown or empty text becomes a login
// instead of an error, so an entry with a type this build does not know still loads.
KorvaVaultType parse(const QString &value)
{
    for (KorvaVaultType type : all)
        if (code(type) == value)
            return type;
    return KorvaVaultType::login;
}

} // namespace KorvaVaultTypes

// The first pair with the key wins. A missing key and an empty value look the same to the caller.
QString KorvaVaultEntry::field(const QString &key) const
{
    for (const auto &[name, value] : fields)
        if (name == key)
            return value;
    return QString();
}

KorvaVaultEntry KorvaVaultEntry::copyWith(bool newFavorite) const
{
    KorvaVaultEntry copy = *this;
    copy.favorite = newFavorite;
    return copy;
}

// appendRecord() writes the same members by hand, so a member added here must be added there and
// read in fromJson() as well.
Json KorvaVaultEntry::toJson() const
{
    Json extra = Json::object();
    for (const auto &[name, value] : fields)
        extra[json::utf8(name)] = json::utf8(value);
    Json map = Json::object();
    map["id"] = json::utf8(id);
    map["type"] = json::utf8(KorvaVaultTypes::code(type));
    map["title"] = json::utf8(title);
    map["username"] = json::utf8(username);
    map["password"] = json::utf8(password);
    map["website"] = json::utf8(website);
    map["notes"] = json::utf8(notes);
    map["folder"] = json::utf8(folder);
    map["favorite"] = favorite;
    map["totp"] = json::utf8(totp);
    map["fields"] = std::move(extra);
    map["updatedAt"] = json::utf8(isotime::format(updatedAt));
    // An entry without a creation time leaves the key out, and fromJson() then leaves createdAt
    // empty again.
    if (createdAt)
        map["createdAt"] = json::utf8(isotime::format(*createdAt));
    return map;
}

// Strict about what an entry cannot do without (id, title, updatedAt) and about the type of the
// optional texts, but lenient about the rest: an odd type code, favourite flag or creation time
// falls back to a default instead of rejecting the vault.
KorvaVaultEntry KorvaVaultEntry::fromJson(const Json &map)
{
    if (!map.is_object())
        corruptContent();
    KorvaVaultEntry entry;
    entry.id = requiredString(map, "id");
    entry.title = requiredString(map, "title");
    const QString updated = requiredString(map, "updatedAt");
    entry.username = optionalString(map, "username");
    entry.password = optionalString(map, "password");
    entry.website = optionalString(map, "website");
    entry.notes = optionalString(map, "notes");
    entry.folder = optionalString(map, "folder");
    entry.totp = optionalString(map, "totp");

    const auto type = map.find("type");
    entry.type = KorvaVaultTypes::parse(
        type != map.end() && type->is_string() ? json::qstr(type->get_ref<const std::string &>()) : QString());
    const auto favorite = map.find("favorite");
    entry.favorite = favorite != map.end() && favorite->is_boolean() && favorite->get<bool>();

    const auto fields = map.find("fields");
    if (fields != map.end() && fields->is_object()) {
        // A field whose value is not a string is skipped, not treated as corruption.
        for (auto it = fields->begin(); it != fields->end(); ++it)
            if (it->is_string())
                entry.fields.append({json::qstr(it.key()), json::qstr(it->get_ref<const std::string &>())});
    }

    // The sort order depends on updatedAt, so an unparsable one fails the read, whereas an
    // unparsable createdAt below merely stays empty.
    const auto updatedAt = parseVaultTime(updated);
    if (!updatedAt)
        unreadableFile();
    entry.updatedAt = *updatedAt;

    const auto created = map.find("createdAt");
    if (created != map.end() && created->is_string())
        entry.createdAt = parseVaultTime(json::qstr(created->get_ref<const std::string &>()));
    return entry;
}

namespace {

// One byte that JSON must escape: the quotation mark, the backslash or a control character.
void appendEscaped(QByteArray &out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
}

// Bytes from 0x80 up do not match, and UTF-8 builds its multi-byte characters from just those, so
// scanning byte by byte cannot split a character.
bool needsEscape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// JSON string the way the compact writer of json.h puts it: UTF-8 as is, only the quotation mark,
// the backslash and control characters escaped.
void appendJsonString(QByteArray &out, const QString &text)
{
    const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        // Most values are plain ASCII and go in without a UTF-8 copy of their own.
        out += '"';
        for (QChar qc : text) {
            const auto c = static_cast<unsigned char>(qc.unicode());
            if (needsEscape(c))
                appendEscaped(out, c);
            else
                out += static_cast<char>(c);
        }
        out += '"';
        return;
    }
    QByteArray utf8 = text.toUtf8();
    out += '"';
    // Copies whole runs between escapes instead of single bytes. For é"x the bytes are C3 A9 22
    // 78: at index 2 the two bytes before the quote are appended, then the escape, and the last
    // append after the loop adds the x.
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (!needsEscape(c))
            continue;
        out.append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        appendEscaped(out, c);
    }
    out.append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
    out += '"';
    // The UTF-8 copy may hold a password, so it is cleared before its memory is released.
    crypto::cleanse(utf8);
}

// isotime::format without QDateTime, which dominates the cost of writing a large vault. Same text.
void appendTime(QByteArray &out, const char *key, isotime::Micros micros)
{
    out += key;
    constexpr qint64 perDay = 86400LL * 1000000;
    qint64 days = micros / perDay;
    qint64 rest = micros % perDay;
    // Division truncates toward zero, but times before 1970 need the day rounded down. For -1,
    // days 0 and rest -1 become day -1 and rest 86399999999, which prints as
    // 1969-12-31T23:59:59.999999Z.
    if (rest < 0) {
        rest += perDay;
        --days;
    }
    // Days to civil date (proleptic Gregorian).
    const qint64 z = days + 719468;
    // An era is 400 years, or 146097 days. Taking 146096 off a negative z makes the division round
    // down: z = -1 gives era -1, where plain division would give 0.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years are counted from March here, which puts the leap day last. Day 0 (1970-01-01) has z
    // 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, which gives day 1 and month
    // 1.
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, hence the extra 1: for day
    // 0, 369 + 4 * 400 + 1 = 1970.
    const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The fixed layout below has four digits for the year and no sign, so other years go through
    // the general formatter.
    if (year < 1 || year > 9999) {
        appendJsonString(out, isotime::format(micros));
        return;
    }
    // A rest of 1234567 splits into second 1, 234 milliseconds and 567 microseconds, and ends as
    // 01.234567.
    const qint64 seconds = rest / 1000000;
    const qint64 millis = rest / 1000 % 1000;
    const qint64 microsPart = rest % 1000;
    char text[32];
    // Fills the digits from the right and pads with zeros, so month 3 at width 2 becomes 03. A
    // value wider than its field would lose its leading digits.
    const auto put = [&text](int at, qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = static_cast<char>('0' + value % 10);
    };
    text[0] = '"';
    put(1, year, 4);
    text[5] = '-';
    put(6, month, 2);
    text[8] = '-';
    put(9, day, 2);
    text[11] = 'T';
    put(12, seconds / 3600, 2);
    text[14] = ':';
    put(15, seconds / 60 % 60, 2);
    text[17] = ':';
    put(18, seconds % 60, 2);
    text[20] = '.';
    put(21, millis, 3);
    int end = 24;
    // Microseconds appear when they are not zero, so the fraction has three or six digits. The
    // longest text is 29 bytes with both quotes, which fits the 32-byte buffer.
    if (microsPart != 0) {
        put(24, microsPart, 3);
        end = 27;
    }
    text[end] = 'Z';
    text[end + 1] = '"';
    out.append(text, end + 2);
}

void appendMember(QByteArray &out, const char *key, const QString &value)
{
    out += key;
    appendJsonString(out, value);
}

// The key literals carry their own comma, colon and opening brace, so the order of these calls is
// what makes the result valid JSON. The id has to stay first, as its literal opens the object.
void appendRecord(QByteArray &out, const KorvaVaultEntry &entry)
{
    appendMember(out, "{\"id\":", entry.id);
    appendMember(out, ",\"type\":", KorvaVaultTypes::code(entry.type));
    appendMember(out, ",\"title\":", entry.title);
    appendMember(out, ",\"username\":", entry.username);
    appendMember(out, ",\"password\":", entry.password);
    appendMember(out, ",\"website\":", entry.website);
    appendMember(out, ",\"notes\":", entry.notes);
    appendMember(out, ",\"folder\":", entry.folder);
    out += entry.favorite ? ",\"favorite\":true" : ",\"favorite\":false";
    appendMember(out, ",\"totp\":", entry.totp);
    out += ",\"fields\":{";
    // A repeated key keeps its first place and its last value, as in a JSON object.
    QList<std::pair<QString, QString>> unique;
    for (const auto &pair : entry.fields) {
        auto it = std::find_if(unique.begin(), unique.end(), [&pair](const auto &u) { return u.first == pair.first; });
        if (it != unique.end())
            it->second = pair.second;
        else
            unique.append(pair);
    }
    for (qsizetype i = 0; i < unique.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, unique[i].first);
        out += ':';
        appendJsonString(out, unique[i].second);
    }
    out += '}';
    appendTime(out, ",\"updatedAt\":", entry.updatedAt);
    if (entry.createdAt)
        appendTime(out, ",\"createdAt\":", *entry.createdAt);
    out += '}';
}

} // namespace

// The result is the complete plaintext, passwords included, so a caller has to cleanse it once it
// is encrypted. An empty list gives {"schemaVersion":2,"entries":[]}.
QByteArray vaultContentText(const QList<KorvaVaultEntry> &entries)
{
    QByteArray out;
    // The 400 bytes per entry are an estimate that saves reallocations, not a limit.
    out.reserve(64 + entries.size() * 400);
    out += "{\"schemaVersion\":2,\"entries\":[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ',';
        appendRecord(out, entries[i]);
    }
    out += "]}";
    return out;
}

// Looks for the trimmed query, ignoring case, as one piece of text: " Bank " finds "MyBank".
// Passwords, TOTP values and the names of extra fields are not searched; a blank query matches
// everything.
bool matchesVaultSearch(const KorvaVaultEntry &entry, const QString &query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return true;
    const auto has = [&q](const QString &text) { return text.toLower().contains(q); };
    if (has(entry.title) || has(entry.username) || has(entry.website) || has(entry.folder) || has(entry.notes))
        return true;
    return std::any_of(entry.fields.cbegin(), entry.fields.cend(),
                       [&has](const auto &pair) { return has(pair.second); });
}

// Cards, identities and notes are left out, so their password members cannot affect the result.
VaultHealth loginHealth(const QList<KorvaVaultEntry> &entries)
{
    QList<VaultHealthItem> items;
    for (const KorvaVaultEntry &entry : entries)
        if (entry.type == KorvaVaultType::login)
            items.append({.id = entry.id, .password = entry.password});
    return vaultHealth(items);
}

// Held by shared_ptr because a coroutine may still be waiting when its vault object is destroyed.
// Each coroutine copies the pointer before its first wait and works on that copy afterwards, not
// on the object.
struct EncryptedKorvaVault::State {
    QString directory;
    QString file;
    // An empty key is what "locked" means throughout this class.
    crypto::SecretBytes key;
    // Stays with the key because each write puts it into the file again; without it the password
    // could not lead back to this key.
    QByteArray salt;
    // Decrypted and kept in byRecent order; the code that fills this list hands over a sorted one.
    QList<KorvaVaultEntry> entries;
    // Counts locks, so that a derivation which finishes after a lock does not unlock again.
    quint64 locks = 0;
    // Ends when the write queued last (or the hold of holdWrites) has ended.
    // Saves and deletions run one after another in the order they were called, each building its
    // list from what the one before left, so a hold (sync replacing the file) can keep them waiting.
    std::optional<QFuture<void>> lastTurn;

    // Counts even when nothing was unlocked, because an unlock or create may be waiting for its
    // key at that moment and must notice. Those two also call it themselves, so of two overlapping
    // unlocks the later one to finish is cancelled.
    void forget()
    {
        key.clear();
        crypto::cleanse(salt);
        for (KorvaVaultEntry &entry : entries)
            wipe(entry);
        entries.clear();
        ++locks;
    }

    void requireUnlocked() const
    {
        if (key.isEmpty())
            fail("Önce KorvaKasa’yı aç.");
    }

    void persist() const
    {
        if (key.isEmpty() || salt.isEmpty())
            fail("Kasa kilitli.");
        QByteArray plaintext = vaultContentText(entries);

        // The key stays the same from save to save, and AES-GCM loses its protection when a nonce
        // repeats under one key, so every write draws a new one.
        const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
        crypto::Sealed sealed;
        try {
            sealed = crypto::aesGcmEncrypt(key.bytes(), nonce, plaintext);
        } catch (...) {
            crypto::cleanse(plaintext);
            throw;
        }
        crypto::cleanse(plaintext);

        const QByteArray text = envelope::write(kKdf, salt, nonce, sealed);
        files::writeAtomic(file, text);
    }

    // Makes `next` the list, written to disk; on a failed write the old list comes back.
    void replaceEntries(QList<KorvaVaultEntry> next)
    {
        sortByRecent(next);
        QList<KorvaVaultEntry> previous = std::exchange(entries, std::move(next));
        try {
            persist();
        } catch (...) {
            entries = std::move(previous);
            throw;
        }
    }
};

// Works out the path without touching the disk; whether a vault is there is asked anew on each
// exists() call.
EncryptedKorvaVault::EncryptedKorvaVault(const QString &directory) : _state(std::make_shared<State>())
{
    _state->directory = directory;
    _state->file = QDir(directory).filePath(kFileName);
}

// Also raises the lock counter, so an unlock still running on the shared state ends as cancelled
// instead of filling a state nobody owns.
EncryptedKorvaVault::~EncryptedKorvaVault()
{
    _state->forget();
}

QString EncryptedKorvaVault::directory() const
{
    return _state->directory;
}

QString EncryptedKorvaVault::filePath() const
{
    return _state->file;
}

bool EncryptedKorvaVault::exists() const
{
    return QFileInfo::exists(_state->file);
}

bool EncryptedKorvaVault::isUnlocked() const
{
    return !_state->key.isEmpty();
}

QList<KorvaVaultEntry> EncryptedKorvaVault::entries() const
{
    return _state->entries;
}

// Names that differ in case stay separate. The sort ignores case and is stable, so "Work" and
// "work" end up side by side in the order they were met.
QStringList EncryptedKorvaVault::folders() const
{
    QStringList names;
    for (const KorvaVaultEntry &entry : _state->entries) {
        const QString name = entry.folder.trimmed();
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    return names;
}

void EncryptedKorvaVault::validatePassword(const QString &password)
{
    // Counts code points, so an emoji stored as two UTF-16 units counts once.
    if (!envelope::meetsRule(password, {envelope::Counting::CodePoints}))
        fail("Ana parola en az 12 karakter olmalı.");
}

QCoro::Task<> EncryptedKorvaVault::create(QString password)
{
    const std::shared_ptr<State> state = _state;
    validatePassword(password);
    if (QFileInfo::exists(state->file))
        fail("KorvaKasa zaten oluşturulmuş.");
    const QByteArray salt = crypto::randomBytes(kSaltSize);
    const quint64 locks = state->locks;
    auto derivation = envelope::deriveKey(kKdf, std::move(password), salt);
    crypto::SecretBytes key(co_await derivation);

    // The derivation takes a while; a vault made meanwhile (another program, sync) is never overwritten.
    if (QFileInfo::exists(state->file))
        fail("KorvaKasa zaten oluşturulmuş.");
    // Has to be read before the forget() below, which raises the counter itself and would make it
    // look as if a lock had come.
    const bool lockedMeanwhile = state->locks != locks;
    state->forget();
    state->key = std::move(key);
    state->salt = salt;
    try {
        state->persist();
    } catch (...) {
        // Without a file on disk the new key must not stay, or the vault would appear unlocked.
        state->forget();
        throw;
    }
    // A lock that came while the key was derived still wins: the vault exists now, but stays locked.
    if (lockedMeanwhile) {
        state->forget();
        throw CancelledByLock();
    }
}

// The work runs in three stages: the key is derived from the password, the content is decrypted
// and read on the pool, and the result is put into the state. A vault that was already open keeps
// its entries until the last stage, so a wrong password does not close it.
QCoro::Task<> EncryptedKorvaVault::unlock(QString password)
{
    const std::shared_ptr<State> state = _state;
    // A second derivation may need it (the file replaced meanwhile); wiped when unlock ends.
    const auto wipePassword = qScopeGuard([&password] { crypto::cleanse(password); });
    const quint64 locks = state->locks;
    auto unsealing = envelope::unsealFile(
        kKdf, state->file, readRules(), password, [file = state->file] { return readEnvelope(file); },
        [state, locks] { return state->locks != locks; });
    auto sealed = std::make_shared<envelope::Unsealing>(co_await unsealing);
    // Decrypting, reading and sorting ten thousand records is work for the pool, not the UI thread.
    // The entries come back through this, not as the job's result: a future keeps its own copy of
    // a result, sharing the texts, and that copy would be freed unwiped after a lock.
    auto opened = std::make_shared<QList<KorvaVaultEntry>>();
    auto open = [sealed, opened] {
        const envelope::Parts &parts = sealed->parts;
        const crypto::SecretBytes &key = sealed->key;
        // Decrypted in place: the file's buffer holds the ciphertext and then the plaintext.
        QByteArray &plaintext = sealed->ciphertext;
        // GCM checks the tag, which fails for a wrong key and for altered content alike, so both
        // end as WrongVaultPassword.
        if (!primitives::aesGcmDecryptInto({key.bytes().constData(), std::size_t(key.bytes().size())},
                                           {parts.nonce.constData(), std::size_t(parts.nonce.size())},
                                           {plaintext.constData(), std::size_t(plaintext.size())},
                                           {parts.tag.constData(), std::size_t(parts.tag.size())}, {},
                                           plaintext.data()))
            throw WrongVaultPassword();
        QList<KorvaVaultEntry> entries;
        // An empty result means the fast reader did not take the content, not that the vault is
        // empty; the general reader then decides whether it is valid.
        if (auto fast = readVaultEntriesFast(plaintext)) {
            crypto::cleanse(plaintext);
            entries = std::move(*fast);
        } else {
            entries = readEntries(plaintext);
        }
        sortByRecent(entries);
        *opened = std::move(entries);
    };
    auto opening = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await opening;
    worker::take(outcome);
    QList<KorvaVaultEntry> entries = std::move(*opened);
    // The lock came while the pool was decrypting, so the fresh entries are wiped and not stored.
    if (state->locks != locks) {
        for (KorvaVaultEntry &entry : entries)
            wipe(entry);
        throw CancelledByLock();
    }

    // Clears what an earlier unlock left. Nothing is awaited between here and the end, so code on
    // this thread cannot see the entries without their key.
    state->forget();
    state->entries = std::move(entries);
    state->key = std::move(sealed->key);
    state->salt = sealed->parts.salt;
}

// A write already on the pool has its own key and list and still reaches the file. A save waiting
// for its turn finds the vault locked and fails.
void EncryptedKorvaVault::lock()
{
    _state->forget();
}

// Returns key and salt as separate copies of the bytes, so they stay intact when a lock wipes the
// vault's own buffers. Clearing the key copy is up to the caller.
std::optional<std::pair<QByteArray, QByteArray>> EncryptedKorvaVault::heldKey() const
{
    if (_state->key.isEmpty())
        return std::nullopt;
    return std::pair{QByteArray(_state->key.bytes().constData(), _state->key.bytes().size()),
                     QByteArray(_state->salt.constData(), _state->salt.size())};
}

// Reads the file again with the key already held, for when it was replaced while the vault was
// open. True means the entries now match the file; false means the vault is locked, either before,
// meanwhile or because the held key no longer fits.
QCoro::Task<bool> EncryptedKorvaVault::reopen()
{
    const std::shared_ptr<State> state = _state;
    if (state->key.isEmpty())
        co_return false;
    const quint64 locks = state->locks;
    QByteArray key(state->key.bytes().constData(), state->key.bytes().size());
    auto opened = std::make_shared<std::optional<QList<KorvaVaultEntry>>>();
    auto open = [file = state->file, salt = state->salt, key = crypto::SecretBytes(std::move(key)), opened]() {
        const auto bytes = files::readAll(file);
        try {
            // A different salt means the file belongs to another key, so decryption is not tried.
            // That case, a missing file and an exception all leave `opened` empty, which locks the
            // vault below.
            if (bytes && vaultFileSalt(*bytes) == salt)
                *opened = readVaultFile(*bytes, key.bytes());
        } catch (const std::exception &) {
        }
    };
    auto opening = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await opening;
    (void)outcome;
    if (state->locks != locks) {
        if (*opened)
            for (KorvaVaultEntry &entry : **opened)
                wipe(entry);
        co_return false;
    }
    if (!*opened) {
        state->forget();
        co_return false;
    }
    // Key and salt stay as they are, as they have just opened this file; the old entries are wiped
    // before the new ones replace them.
    for (KorvaVaultEntry &entry : state->entries)
        wipe(entry);
    state->entries = std::move(**opened);
    co_return true;
}

namespace {

// Encrypts and writes the next list on the pool, so a save never holds up the UI thread. The worker
// gets its own copy of key and list; memory takes the new list only when the write succeeded and no
// lock came meanwhile, so a failed write leaves memory as it was.
QCoro::Task<> persistOffThread(std::shared_ptr<EncryptedKorvaVault::State> state, QList<KorvaVaultEntry> next)
{
    // A second State serves as the worker's private set of data, so persist() runs on it unchanged
    // while the shared one stays with its own thread.
    auto copy = std::make_shared<EncryptedKorvaVault::State>();
    copy->directory = state->directory;
    copy->file = state->file;
    // Built from pointer and length to copy the bytes; sharing the buffer would tie the worker's
    // key to the one a lock wipes during the write.
    copy->key = crypto::SecretBytes(QByteArray(state->key.bytes().constData(), state->key.bytes().size()));
    copy->salt = QByteArray(state->salt.constData(), state->salt.size());
    copy->entries = std::move(next);
    const quint64 locks = state->locks;
    // Sorting ten thousand records is work too: the worker does it and hands the list back.
    auto job = worker::runOnPool(QThreadPool::globalInstance(), [copy] {
        sortByRecent(copy->entries);
        copy->persist();
    });
    auto outcome = co_await job;
    // The list must be taken out first, because forget() wipes the entries it finds. The key copy
    // is then cleared before the outcome is examined, so a failed write clears it too.
    QList<KorvaVaultEntry> written = std::exchange(copy->entries, {});
    copy->forget();
    worker::take(outcome);
    // After a lock the file holds the change but memory stays empty; the next unlock reads it from
    // there.
    if (state->locks == locks)
        state->entries = std::move(written);
}

} // namespace

// Adds the entry or replaces the one with the same id, and returns it as stored. The id is taken
// as given; newId() makes one for a new entry.
QCoro::Task<KorvaVaultEntry> EncryptedKorvaVault::save(KorvaVaultEntry entry)
{
    const std::shared_ptr<State> state = _state;
    state->requireUnlocked();
    if (entry.title.trimmed().isEmpty())
        fail("Başlık gerekli.");
    // Queues before the first wait, so the order of the calls decides the order of the writes.
    Turn turn(state->lastTurn);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    // Checked again because a lock may have come during the wait; without a key the write could
    // not be made.
    state->requireUnlocked();
    const isotime::Micros now = isotime::nowMicros();

    KorvaVaultEntry stored;
    stored.id = entry.id;
    stored.type = entry.type;
    stored.favorite = entry.favorite;
    stored.title = entry.title.trimmed();
    stored.username = entry.username.trimmed();
    stored.website = entry.website.trimmed();
    stored.folder = entry.folder.trimmed();
    stored.totp = entry.totp.trimmed();
    // Password and notes are kept as typed, since spaces at their ends may matter; the other texts
    // are trimmed.
    stored.password = entry.password;
    stored.notes = entry.notes;
    for (const auto &[name, value] : entry.fields) {
        const QString trimmed = value.trimmed();
        // Fields that are blank after trimming are dropped, so clearing a value removes its field.
        if (!trimmed.isEmpty())
            stored.fields.append({name, trimmed});
    }
    // The caller's updatedAt is ignored, while an existing createdAt is kept. An older entry
    // without one gets the time of this save.
    stored.updatedAt = now;
    stored.createdAt = entry.createdAt ? entry.createdAt : std::optional<isotime::Micros>(now);

    QList<KorvaVaultEntry> next;
    next.reserve(state->entries.size() + 1);
    const bool known = std::any_of(state->entries.cbegin(), state->entries.cend(),
                                   [&stored](const KorvaVaultEntry &e) { return e.id == stored.id; });
    // A new entry goes to the front, so the stable sort keeps it ahead of others with the same
    // flag and time. With a and b stored, saving c gives c, a, b, and saving b replaces it in
    // place; the worker sorts afterwards.
    if (!known)
        next.append(stored);
    for (const KorvaVaultEntry &current : state->entries)
        next.append(current.id == stored.id ? stored : current);
    auto writing = persistOffThread(state, std::move(next));
    co_await writing;
    co_return stored;
}

// Goes through save() with the caller's copy, so that copy should be current: its other members
// are stored too, and updatedAt becomes now.
QCoro::Task<KorvaVaultEntry> EncryptedKorvaVault::toggleFavorite(KorvaVaultEntry entry)
{
    auto saving = save(entry.copyWith(!entry.favorite));
    KorvaVaultEntry stored = co_await saving;
    co_return stored;
}

QCoro::Task<> EncryptedKorvaVault::deleteEntry(QString id)
{
    const std::shared_ptr<State> state = _state;
    state->requireUnlocked();
    Turn turn(state->lastTurn);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    state->requireUnlocked();
    // Built after the wait, so it starts from what the write before left. An id that is not found
    // is no error; the same entries are then written again.
    QList<KorvaVaultEntry> next;
    next.reserve(state->entries.size());
    for (const KorvaVaultEntry &current : state->entries)
        if (current.id != id)
            next.append(current);
    auto writing = persistOffThread(state, std::move(next));
    co_await writing;
}

// Waits for the writes queued so far, then keeps later ones waiting until the last copy of the
// returned pointer is gone. Awaiting save() or deleteEntry() while keeping that pointer would
// never finish, as they wait for this turn.
QCoro::Task<std::shared_ptr<void>> EncryptedKorvaVault::holdWrites()
{
    const std::shared_ptr<State> state = _state;
    auto turn = std::make_shared<Turn>(state->lastTurn);
    if (auto previous = turn->takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    // The pointer itself is null, so testing it says nothing; it exists for its deleter, which
    // owns the turn.
    co_return std::shared_ptr<void>(nullptr, [turn](void *) {});
}

QString EncryptedKorvaVault::newId()
{
    // Sixteen random bytes become 22 characters, as 128 bits at six per character round up to 22.
    return QString::fromLatin1(crypto::base64UrlEncodeNoPad(crypto::randomBytes(16)));
}

// Needs no key, but parses the entire envelope, so a damaged file throws here as well.
QByteArray vaultFileSalt(const QByteArray &fileBytes)
{
    return envelope::read(fileBytes, readRules()).salt;
}

// Uses the same parameters as create() and unlock(), so the password with the salt from
// vaultFileSalt() gives the key that readVaultFile() needs.
QCoro::Task<QByteArray> deriveVaultKey(QString password, QByteArray salt)
{
    return envelope::deriveKey(kKdf, std::move(password), std::move(salt));
}

// Takes a derived key instead of a password and leaves the State of an open vault untouched.
// Failures are exceptions: a KorvaVaultException for a damaged envelope, WrongVaultPassword when
// the key does not fit.
QList<KorvaVaultEntry> readVaultFile(const QByteArray &fileBytes, const QByteArray &key)
{
    const envelope::Parts parts = envelope::read(fileBytes, readRules());
    const QByteArray ciphertext = envelope::ciphertext(parts, readRules());
    auto plaintext = crypto::aesGcmDecrypt(key, parts.nonce, ciphertext, parts.tag);
    if (!plaintext)
        throw WrongVaultPassword();
    QList<KorvaVaultEntry> entries;
    if (auto fast = readVaultEntriesFast(*plaintext)) {
        crypto::cleanse(*plaintext);
        entries = std::move(*fast);
    } else {
        entries = readEntries(*plaintext);
    }
    sortByRecent(entries);
    return entries;
}

// Key and salt must belong together. The salt is stored without being checked against the key, and
// a wrong pair would give a file that its password cannot open.
QByteArray writeVaultFile(QList<KorvaVaultEntry> entries, const QByteArray &key, const QByteArray &salt)
{
    sortByRecent(entries);
    QByteArray plaintext = vaultContentText(entries);
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
    crypto::Sealed sealed;
    try {
        sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    } catch (...) {
        crypto::cleanse(plaintext);
        throw;
    }
    crypto::cleanse(plaintext);
    return envelope::write(kKdf, salt, nonce, sealed);
}

} // namespace korva::vault
