#include "app/features/notes/encrypted_notes_vault.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFuture>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>

namespace korva::notes {

using json::Json;
namespace msg = vault_messages;

namespace {

struct Entry {
    KorvaNote note;
    QByteArray json; // the page's compact JSON, made once per stored page
};

QByteArray pageJson(const KorvaNote &note)
{
    return json::dump(note.toJson());
}

[[noreturn]] void fail(const QString &message)
{
    throw NotesVaultException(message);
}

// Wipes a password parameter however the operation ends.
struct WipeOnExit {
    QString &secret;
    ~WipeOnExit() { crypto::cleanse(secret); }
};

void sortNewestFirst(QList<Entry> &entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.note.updatedAt() > b.note.updatedAt(); });
}

} // namespace

struct EncryptedNotesVault::State {
    QString directory;
    QString file;
    FileWriter writer;
    crypto::SecretBytes key;
    QByteArray salt;
    QList<Entry> entries;
    // Changes on every lock and unlock, so an operation that outlived them leaves the new state alone.
    quint64 generation = 0;
    // Ends when the operation queued last has ended, whatever its outcome.
    std::optional<QFuture<void>> lastTurn;

    bool unlocked() const { return !key.isEmpty(); }

    void forget()
    {
        key.clear();
        salt.clear();
        entries.clear();
        ++generation;
    }
};

namespace {

using State = EncryptedNotesVault::State;

// Holds the file for one operation: page changes, password changes, create and unlock run one
// after another in the order they were called, so a queued write always starts from the newest
// pages and a failed write puts back exactly what its own operation changed.
class Turn {
public:
    explicit Turn(State &state) : _previous(std::move(state.lastTurn))
    {
        _promise.start();
        state.lastTurn = _promise.future();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { _promise.finish(); }

    // The operation queued before this one, while it still runs.
    std::optional<QFuture<void>> takePrevious()
    {
        auto previous = std::move(_previous);
        _previous.reset();
        if (previous && previous->isFinished())
            previous.reset();
        return previous;
    }

private:
    std::optional<QFuture<void>> _previous;
    QPromise<void> _promise;
};

QCoro::Task<QByteArray> deriveKey(QString password, QByteArray salt)
{
    QByteArray bytes = password.toUtf8();
    crypto::cleanse(password);
    auto derivation = crypto::argon2idInBackground(std::move(bytes), salt, EncryptedNotesVault::kMemoryKiB,
                                                   EncryptedNotesVault::kIterations, EncryptedNotesVault::kParallelism,
                                                   crypto::kKeySize);
    QByteArray key = co_await derivation;
    co_return key;
}

// Standard Base64 with padding, nothing else: no other characters, no missing or misplaced "=",
// no stray bits in the last group. Written here rather than taken from the generic decoder because
// the ciphertext of a large notebook is several megabytes and is decoded on every unlock.
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    static const auto alphabet = [] {
        std::array<qint8, 256> table{};
        table.fill(-1);
        const char *chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(chars[i])] = static_cast<qint8>(i);
        return table;
    }();
    const qsizetype size = text.size();
    if (size % 4 != 0 || size > (std::numeric_limits<int>::max() / 4) * 3)
        return std::nullopt;
    if (size == 0)
        return QByteArray();
    const qsizetype pad = text[size - 1] == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (qsizetype i = 0; i < size - pad; ++i)
        if (alphabet[bytes[i]] < 0)
            return std::nullopt;
    const int last = alphabet[bytes[size - pad - 1]];
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0))
        return std::nullopt;
    QByteArray out(size / 4 * 3, Qt::Uninitialized);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(size));
    if (written != out.size())
        return std::nullopt;
    out.chop(pad);
    return out;
}

QByteArray encodeBase64(const QByteArray &bytes)
{
    QByteArray out((bytes.size() + 2) / 3 * 4, Qt::Uninitialized);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                    reinterpret_cast<const unsigned char *>(bytes.constData()), static_cast<int>(bytes.size()));
    return out;
}

// The envelope is only read here, never written back, so member order does not matter and Qt's
// parser may be used: it reads the multi-megabyte ciphertext text several times faster.
QJsonObject readEnvelope(const State &d)
{
    if (!files::exists(d.file))
        fail(msg::notCreated);
    const auto bytes = files::readAll(d.file);
    if (!bytes)
        throw files::FileError("cannot read " + d.file.toStdString());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(msg::unreadable);
    QJsonObject envelope = document.object();
    auto number = [&](const char *name, double expected) {
        const QJsonValue value = envelope.value(QLatin1String(name));
        return value.isDouble() && value.toDouble() == expected;
    };
    auto text = [&](const char *name, const char *expected) {
        const QJsonValue value = envelope.value(QLatin1String(name));
        return value.isString() && value.toString() == QLatin1String(expected);
    };
    // Compared in the file's order; the first difference refuses the file.
    if (!number("formatVersion", 1) || !text("kdf", "argon2id") ||
        !number("memoryKiB", EncryptedNotesVault::kMemoryKiB) ||
        !number("iterations", EncryptedNotesVault::kIterations) ||
        !number("parallelism", EncryptedNotesVault::kParallelism) || !text("cipher", "aes-256-gcm"))
        fail(msg::unsupported);
    return envelope;
}

std::optional<QByteArray> memberBytes(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return decodeBase64Strict(value.toString().toLatin1());
}

QByteArray decodeBytes(const QJsonObject &envelope, const char *name)
{
    auto bytes = memberBytes(envelope.value(QLatin1String(name)));
    if (!bytes)
        fail(msg::invalidFormat);
    return std::move(*bytes);
}

QList<Entry> parsePlaintext(const QByteArray &plaintext)
{
    auto document = json::parse(plaintext);
    if (!document)
        fail(msg::unreadable);
    if (!document->is_object())
        fail(msg::corrupt);
    const auto version = document->find("schemaVersion");
    if (version == document->end() || !(*version == 1 || *version == 2))
        fail(msg::unknownSchema);
    const auto pages = document->find("notes");
    if (pages == document->end() || !pages->is_array())
        fail(msg::unknownSchema);
    QList<Entry> entries;
    entries.reserve(static_cast<qsizetype>(pages->size()));
    try {
        for (const Json &page : *pages)
            entries.append(Entry{KorvaNote::fromJson(page), {}});
    } catch (const NoteTypeError &) {
        fail(msg::corrupt);
    } catch (const NoteFormatError &) {
        fail(msg::unreadable);
    }
    sortNewestFirst(entries);
    return entries;
}

// Base64 has no character that JSON escapes, so the envelope is written as text directly.
QByteArray envelopeText(const QByteArray &salt, const QByteArray &nonce, const crypto::Sealed &sealed)
{
    const QByteArray ciphertext = encodeBase64(sealed.ciphertext);
    QByteArray out;
    out.reserve(ciphertext.size() + 256);
    out += R"({"formatVersion":1,"kdf":"argon2id","memoryKiB":)";
    out += QByteArray::number(EncryptedNotesVault::kMemoryKiB);
    out += R"(,"iterations":)";
    out += QByteArray::number(EncryptedNotesVault::kIterations);
    out += R"(,"parallelism":)";
    out += QByteArray::number(EncryptedNotesVault::kParallelism);
    out += R"(,"cipher":"aes-256-gcm","salt":")";
    out += encodeBase64(salt);
    out += R"(","nonce":")";
    out += encodeBase64(nonce);
    out += R"(","ciphertext":")";
    out += ciphertext;
    out += R"(","mac":")";
    out += encodeBase64(sealed.tag);
    out += R"("})";
    return out;
}

// Encrypts the pages as they are now with the kept key. Only the page list is taken on the UI
// thread; the plaintext, the encryption, the envelope and the flush to disk run on a worker, so
// typing stays smooth while a large notebook is saved.
QCoro::Task<> persistNow(std::shared_ptr<State> d, QByteArray salt)
{
    if (!d->unlocked())
        fail(msg::locked);
    QList<QByteArray> pages;
    pages.reserve(d->entries.size());
    for (Entry &entry : d->entries) {
        if (entry.json.isEmpty())
            entry.json = pageJson(entry.note);
        pages.append(entry.json);
    }
    // The worker gets its own copy of the key, wiped when it is done.
    QByteArray key = d->key.bytes();
    key.detach();
    auto store = [writer = d->writer, path = d->file, salt, pages = std::move(pages),
                  key = crypto::SecretBytes(std::move(key))]() mutable {
        qsizetype size = 64;
        for (const QByteArray &page : pages)
            size += page.size() + 1;
        QByteArray plaintext;
        plaintext.reserve(size);
        plaintext += R"({"schemaVersion":2,"notes":[)";
        for (qsizetype i = 0; i < pages.size(); ++i) {
            if (i > 0)
                plaintext += ',';
            plaintext += pages[i];
        }
        plaintext += "]}";
        const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
        crypto::Sealed sealed;
        try {
            sealed = crypto::aesGcmEncrypt(key.bytes(), nonce, plaintext);
        } catch (...) {
            crypto::cleanse(plaintext);
            throw;
        }
        crypto::cleanse(plaintext);
        key.clear();
        writer(path, envelopeText(salt, nonce, sealed));
    };
    auto stored = worker::runOnPool(QThreadPool::globalInstance(), std::move(store));
    auto outcome = co_await stored;
    worker::take(outcome);
}

// Fills the JSON of pages read by unlock on a worker, so that the first save after opening a large
// notebook does not have to render every page. A save that comes first renders what is missing itself.
QCoro::Task<> warmPageJson(std::shared_ptr<State> d)
{
    const quint64 generation = d->generation;
    QList<KorvaNote> pages;
    pages.reserve(d->entries.size());
    for (const Entry &entry : d->entries)
        pages.append(entry.note);
    QFuture<QList<QByteArray>> rendering = QtConcurrent::run([pages] {
        QList<QByteArray> rendered;
        rendered.reserve(pages.size());
        for (const KorvaNote &page : pages)
            rendered.append(pageJson(page));
        return rendered;
    });
    const QList<QByteArray> rendered = co_await rendering;
    if (d->generation != generation)
        co_return;
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < pages.size(); ++i)
        index.insert(pages[i].id(), i);
    for (Entry &entry : d->entries) {
        if (!entry.json.isEmpty())
            continue;
        const auto it = index.constFind(entry.note.id());
        if (it != index.constEnd() && pages[*it].updatedAt() == entry.note.updatedAt())
            entry.json = rendered[*it];
    }
}

} // namespace

EncryptedNotesVault::EncryptedNotesVault(QString directory, FileWriter writer) : _d(std::make_shared<State>())
{
    _d->directory = std::move(directory);
    _d->file = QDir(_d->directory).filePath(QString::fromLatin1(kFileName));
    _d->writer = writer ? std::move(writer) : FileWriter([](const QString &path, const QByteArray &bytes) {
        files::writeAtomic(path, bytes, QStringLiteral(".tmp"));
    });
}

EncryptedNotesVault::~EncryptedNotesVault()
{
    _d->forget();
}

QString EncryptedNotesVault::folderIn(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QString::fromLatin1(kFolderName));
}

const QString &EncryptedNotesVault::directory() const
{
    return _d->directory;
}

const QString &EncryptedNotesVault::file() const
{
    return _d->file;
}

bool EncryptedNotesVault::exists() const
{
    return files::exists(_d->file);
}

bool EncryptedNotesVault::isUnlocked() const
{
    return _d->unlocked();
}

QList<KorvaNote> EncryptedNotesVault::notes() const
{
    QList<KorvaNote> list;
    list.reserve(_d->entries.size());
    for (const Entry &entry : _d->entries)
        list.append(entry.note);
    return list;
}

void EncryptedNotesVault::validatePassword(const QString &password)
{
    qsizetype codePoints = 0;
    for (qsizetype i = 0; i < password.size(); ++i) {
        if (password.at(i).isHighSurrogate() && i + 1 < password.size() && password.at(i + 1).isLowSurrogate())
            ++i;
        ++codePoints;
    }
    QByteArray utf8 = password.toUtf8();
    const qsizetype bytes = utf8.size();
    crypto::cleanse(utf8);
    if (codePoints < 12 || bytes > 1024)
        fail(msg::passwordRule);
}

QCoro::Task<> EncryptedNotesVault::create(QString password)
{
    auto d = _d;
    WipeOnExit wipe{password};
    validatePassword(password);
    if (files::exists(d->file))
        fail(msg::alreadyCreated);
    Turn turn(*d);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    // A second create queued behind the first must not replace the file it just wrote.
    if (files::exists(d->file))
        fail(msg::alreadyCreated);
    QByteArray salt = crypto::randomBytes(kSaltSize);
    auto derivation = deriveKey(password, salt);
    QByteArray derived = co_await derivation;
    crypto::SecretBytes key(std::move(derived));
    d->forget();
    d->key = std::move(key);
    d->salt = salt;
    const quint64 generation = d->generation;
    try {
        auto write = persistNow(d, salt);
        co_await write;
    } catch (...) {
        if (d->generation == generation)
            d->forget();
        throw;
    }
}

QCoro::Task<> EncryptedNotesVault::unlock(QString password)
{
    auto d = _d;
    WipeOnExit wipe{password};
    Turn turn(*d);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    QJsonObject envelope = readEnvelope(*d);
    const QByteArray salt = decodeBytes(envelope, "salt");
    if (salt.size() != kSaltSize)
        fail(msg::invalidFormat);
    // The ciphertext is decoded on the second core while the first derives the key; its failure
    // is still reported after the derivation, as for the other members.
    QFuture<std::optional<QByteArray>> decoding =
        QtConcurrent::run([value = envelope.value(QLatin1String("ciphertext"))] { return memberBytes(value); });
    auto derivation = deriveKey(password, salt);
    QByteArray derived = co_await derivation;
    crypto::SecretBytes key(std::move(derived));
    std::optional<QByteArray> decoded = co_await decoding;
    if (!decoded)
        fail(msg::invalidFormat);
    const QByteArray ciphertext = std::move(*decoded);
    const QByteArray nonce = decodeBytes(envelope, "nonce");
    const QByteArray tag = decodeBytes(envelope, "mac");
    envelope = QJsonObject();
    if (nonce.size() != crypto::kNonceSize || tag.size() != crypto::kTagSize)
        fail(msg::invalidFormat);

    // The frame outlives the worker, so the worker reads the key in place instead of sharing its buffer.
    const QByteArray *keyBytes = &key.bytes();
    auto open = [keyBytes, nonce, ciphertext, tag]() {
        auto plaintext = crypto::aesGcmDecrypt(*keyBytes, nonce, ciphertext, tag);
        if (!plaintext)
            throw WrongMasterPassword();
        QList<Entry> entries;
        try {
            entries = parsePlaintext(*plaintext);
        } catch (...) {
            crypto::cleanse(*plaintext);
            throw;
        }
        crypto::cleanse(*plaintext);
        return entries;
    };
    auto opening = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto opened = co_await opening;
    QList<Entry> entries = worker::take(opened);
    d->forget();
    d->key = std::move(key);
    d->salt = salt;
    d->entries = std::move(entries);
    warmPageJson(d);
}

void EncryptedNotesVault::lock()
{
    _d->forget();
}

QCoro::Task<> EncryptedNotesVault::changePassword(QString current, QString next)
{
    auto d = _d;
    WipeOnExit wipeCurrent{current};
    WipeOnExit wipeNext{next};
    if (!d->unlocked())
        fail(msg::locked);
    validatePassword(next);
    Turn turn(*d);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    if (!d->unlocked())
        fail(msg::locked);
    const quint64 generation = d->generation;

    // The current password must open the file as it is on disk.
    {
        const QJsonObject envelope = readEnvelope(*d);
        const QByteArray fileSalt = decodeBytes(envelope, "salt");
        if (fileSalt.size() != kSaltSize)
            fail(msg::invalidFormat);
        auto derivation = deriveKey(current, fileSalt);
        QByteArray derived = co_await derivation;
        crypto::SecretBytes currentKey(std::move(derived));
        const QByteArray ciphertext = decodeBytes(envelope, "ciphertext");
        const QByteArray nonce = decodeBytes(envelope, "nonce");
        const QByteArray tag = decodeBytes(envelope, "mac");
        if (nonce.size() != crypto::kNonceSize || tag.size() != crypto::kTagSize)
            fail(msg::invalidFormat);
        auto plaintext = crypto::aesGcmDecrypt(currentKey.bytes(), nonce, ciphertext, tag);
        if (!plaintext)
            throw WrongMasterPassword();
        crypto::cleanse(*plaintext);
    }

    QByteArray salt = crypto::randomBytes(kSaltSize);
    auto derivation = deriveKey(next, salt);
    QByteArray derived = co_await derivation;
    crypto::SecretBytes key(std::move(derived));
    // Locked while the keys were derived: writing now would store an empty notebook.
    if (d->generation != generation || !d->unlocked())
        fail(msg::locked);
    crypto::SecretBytes previousKey = std::move(d->key);
    const QByteArray previousSalt = d->salt;
    d->key = std::move(key);
    d->salt = salt;
    try {
        auto write = persistNow(d, salt);
        co_await write;
    } catch (...) {
        if (d->generation == generation) {
            d->key = std::move(previousKey);
            d->salt = previousSalt;
        }
        throw;
    }
}

QCoro::Task<KorvaNote> EncryptedNotesVault::createPage(std::optional<QString> parentId, QString title)
{
    const isotime::Micros now = isotime::nowMicros();
    KorvaNoteInit init;
    init.id = QString::fromLatin1(crypto::base64UrlEncodeNoPad(crypto::randomBytes(16)));
    init.title = std::move(title);
    init.createdAt = now;
    init.updatedAt = now;
    init.parentId = std::move(parentId);
    init.blocks = NoteBlocks{NoteBlock()};
    KorvaNote page(std::move(init));
    auto save = savePage(std::move(page));
    KorvaNote stored = co_await save;
    co_return stored;
}

QCoro::Task<KorvaNote> EncryptedNotesVault::savePage(KorvaNote page)
{
    auto d = _d;
    if (!d->unlocked())
        fail(msg::locked);
    Turn turn(*d);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    if (!d->unlocked())
        fail(msg::locked);

    NoteBlocks blocks;
    blocks.reserve(page.blocks().size());
    for (const NoteBlock &block : page.blocks())
        blocks.append(NoteBlock(block.type, block.text, block.checked, block.id));
    KorvaNote stored = page.copyWith({.title = page.title().trimmed(),
                                      .updatedAt = isotime::nowMicros(),
                                      .blocks = std::move(blocks),
                                      .icon = std::nullopt,
                                      .favorite = std::nullopt});
    Entry entry{stored, pageJson(stored)};

    const QList<Entry> previous = d->entries;
    QList<Entry> next;
    next.reserve(previous.size() + 1);
    const bool known =
        std::any_of(previous.begin(), previous.end(), [&](const Entry &e) { return e.note.id() == stored.id(); });
    if (!known)
        next.append(entry);
    for (const Entry &e : previous)
        next.append(e.note.id() == stored.id() ? entry : e);
    sortNewestFirst(next);
    d->entries = std::move(next);

    const quint64 generation = d->generation;
    try {
        auto write = persistNow(d, d->salt);
        co_await write;
    } catch (...) {
        if (d->generation == generation)
            d->entries = previous;
        throw;
    }
    co_return stored;
}

QCoro::Task<> EncryptedNotesVault::deletePage(QString id)
{
    auto d = _d;
    if (!d->unlocked())
        fail(msg::locked);
    Turn turn(*d);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    if (!d->unlocked())
        fail(msg::locked);

    const QStringList doomedList = subtree(id);
    const QSet<QString> doomed(doomedList.begin(), doomedList.end());
    const QList<Entry> previous = d->entries;
    QList<Entry> next;
    next.reserve(previous.size());
    for (const Entry &e : previous)
        if (!doomed.contains(e.note.id()))
            next.append(e);
    d->entries = std::move(next);

    const quint64 generation = d->generation;
    try {
        auto write = persistNow(d, d->salt);
        co_await write;
    } catch (...) {
        if (d->generation == generation)
            d->entries = previous;
        throw;
    }
}

QStringList EncryptedNotesVault::subtree(const QString &id) const
{
    QStringList ids{id};
    QSet<QString> seen{id};
    bool added = true;
    while (added) {
        added = false;
        for (const Entry &entry : _d->entries) {
            const auto &parent = entry.note.parentId();
            if (parent && seen.contains(*parent) && !seen.contains(entry.note.id())) {
                ids.append(entry.note.id());
                seen.insert(entry.note.id());
                added = true;
            }
        }
    }
    return ids;
}

} // namespace korva::notes
