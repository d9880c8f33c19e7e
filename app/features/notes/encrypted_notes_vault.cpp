#include "app/features/notes/encrypted_notes_vault.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/large_buffer.h"
#include "app/core/primitives.h"
#include "app/core/sealed_envelope.h"
#include "app/core/secret_json.h"
#include "app/core/turn.h"
#include "app/core/worker.h"
#include "app/features/notes/notes_json_reader.h"
#include "app/features/notes/notes_json_writer.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QPromise>
#include <QScopeGuard>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace korva::notes {

using json::Json;
namespace msg = vault_messages;

namespace {

struct Entry {
    KorvaNote note;
    QByteArray json; // the page's compact JSON, made once per stored page
};

// The same bytes as json::dump(note.toJson()), with no copy of the page left in freed memory.
QByteArray pageJson(const KorvaNote &note)
{
    return writePageJson(note);
}

// Page JSON rendered by a worker after an unlock; a lock wipes whatever it finds here.
struct Warming {
    QMutex mutex;
    bool cancelled = false;
    QList<QByteArray> rendered;
    // Finished once the rendered pages were adopted or dropped, so a save can wait for them.
    QPromise<void> settled;
    QFuture<void> done;

    Warming()
    {
        settled.start();
        done = settled.future();
    }

    bool isCancelled()
    {
        QMutexLocker lock(&mutex);
        return cancelled;
    }

    void cancel()
    {
        QMutexLocker lock(&mutex);
        cancelled = true;
        for (QByteArray &page : rendered)
            crypto::cleanse(page);
        rendered.clear();
    }
};

// The save's buffers of many megabytes, kept from one save of an open notebook to the next. Fresh
// ones were faulted in page by page, zeroed by the kernel and wiped when freed at every save: more
// than the cipher and the write together. One save uses them at a time; the plaintext is wiped after
// every encryption and when the buffers go.
struct SaveBuffers {
    std::atomic<bool> inUse{false};
    QByteArray plaintext;
    crypto::Sealed sealed;
    QByteArray envelope;

    ~SaveBuffers() { crypto::cleanse(plaintext); }

    // `size` bytes of writable room at the start of `buffer`, with some to spare for growth.
    static void makeRoom(QByteArray &buffer, qsizetype size)
    {
        if (!buffer.isDetached() || buffer.capacity() < size)
            buffer = largeBuffer(0, size + size / 8);
        buffer.resize(size);
    }
};

[[noreturn]] void fail(const QString &message)
{
    throw NotesVaultException(message);
}

// Wipes a password parameter however the operation ends.
struct WipeOnExit {
    QString &secret;
    ~WipeOnExit() { crypto::cleanse(secret); }
};

// Pages and their JSON, overwritten where this list holds them alone.
void wipeEntries(QList<Entry> &entries)
{
    for (Entry &entry : entries) {
        entry.note.wipe();
        crypto::cleanse(entry.json);
    }
    entries.clear();
}

void sortNewestFirst(QList<Entry> &entries)
{
    const auto newer = [](const Entry &a, const Entry &b) { return a.note.updatedAt() > b.note.updatedAt(); };
    // As the notebook writes them: a file read back is usually in order already.
    if (!std::is_sorted(entries.cbegin(), entries.cend(), newer))
        std::stable_sort(entries.begin(), entries.end(), newer);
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
    // Page changes, password changes, create and unlock run one after another in the order they
    // were called, so a queued write always starts from the newest pages and a failed write puts
    // back exactly what its own operation changed.
    std::optional<QFuture<void>> lastTurn;
    // Holds of holdWrites() granted and not yet dropped; their holder reopens inside them.
    int holds = 0;
    std::shared_ptr<Warming> warming;
    std::shared_ptr<SaveBuffers> saveBuffers;

    bool unlocked() const { return !key.isEmpty(); }

    void forget()
    {
        if (warming)
            warming->cancel();
        warming.reset();
        saveBuffers.reset();
        key.clear();
        salt.clear();
        wipeEntries(entries);
        ++generation;
    }
};

namespace {

using State = EncryptedNotesVault::State;

constexpr envelope::Kdf kKdf{EncryptedNotesVault::kMemoryKiB, EncryptedNotesVault::kIterations,
                             EncryptedNotesVault::kParallelism, EncryptedNotesVault::kSaltSize};

const envelope::ReadRules &readRules()
{
    static const envelope::ReadRules rules{
        kKdf, {msg::unreadable, msg::unsupported, msg::invalidFormat}, [](const QString &message) { fail(message); }};
    return rules;
}

// The file's envelope, checked; the ciphertext is decoded by the caller.
envelope::Parts readEnvelope(const State &d)
{
    if (!files::exists(d.file))
        fail(msg::notCreated);
    auto bytes = files::readAll(d.file);
    if (!bytes)
        throw files::FileError("cannot read " + d.file.toStdString());
    return envelope::read(std::move(*bytes), readRules());
}

QList<Entry> parsePlaintext(const QByteArray &plaintext)
{
    if (auto pages = readNotebookFast(plaintext)) {
        QList<Entry> entries;
        entries.reserve(pages->size());
        for (KorvaNote &page : *pages)
            entries.append(Entry{std::move(page), {}});
        sortNewestFirst(entries);
        return entries;
    }
    auto document = json::parse(plaintext);
    if (!document)
        fail(msg::unreadable);
    json::WipeOnExit wipeTree{*document};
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

// Encrypts the pages as they are now with the kept key. The plaintext is put together here: the
// pages' JSON is shared with the notebook, and a lock wipes it where it is, so a worker reading it
// could encrypt wiped bytes. The encryption, the envelope and the flush to disk run on a worker,
// with a plaintext and a key of its own that it wipes, so typing stays smooth while a large
// notebook is saved.
QCoro::Task<> persistNow(std::shared_ptr<State> d, QByteArray salt)
{
    if (!d->unlocked())
        fail(msg::locked);
    // Right after an unlock the worker is still rendering the pages' JSON: wait for it rather than
    // rendering a large notebook here, which would stall the window for hundreds of milliseconds.
    if (auto warming = d->warming) {
        const quint64 generation = d->generation;
        QFuture<void> warmed = warming->done;
        co_await warmed;
        if (d->generation != generation || !d->unlocked())
            fail(msg::locked);
    }
    qsizetype size = 64;
    for (Entry &entry : d->entries) {
        if (entry.json.isEmpty())
            entry.json = pageJson(entry.note);
        size += entry.json.size() + 1;
    }
    if (!d->saveBuffers)
        d->saveBuffers = std::make_shared<SaveBuffers>();
    std::shared_ptr<SaveBuffers> buffers = d->saveBuffers;
    if (buffers->inUse.exchange(true)) // another write still holds them: this one gets its own
        buffers = std::make_shared<SaveBuffers>();
    auto release = qScopeGuard([buffers] { buffers->inUse = false; });
    SaveBuffers::makeRoom(buffers->plaintext, size);
    char *at = buffers->plaintext.data();
    const auto put = [&at](const char *bytes, qsizetype count) {
        std::memcpy(at, bytes, std::size_t(count));
        at += count;
    };
    constexpr char head[] = R"({"schemaVersion":2,"notes":[)";
    put(head, sizeof head - 1);
    for (qsizetype i = 0; i < d->entries.size(); ++i) {
        if (i > 0)
            put(",", 1);
        put(d->entries[i].json.constData(), d->entries[i].json.size());
    }
    put("]}", 2);
    buffers->plaintext.resize(at - buffers->plaintext.constData());
    QByteArray key = d->key.bytes();
    key.detach();
    release.dismiss();
    auto store = [writer = d->writer, path = d->file, salt, buffers,
                  key = crypto::SecretBytes(std::move(key))]() mutable {
        const auto done = qScopeGuard([&] {
            OPENSSL_cleanse(buffers->plaintext.data(), std::size_t(buffers->plaintext.size()));
            buffers->plaintext.resize(0);
            buffers->inUse = false;
        });
        const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
        const QByteArray &plaintext = buffers->plaintext;
        crypto::Sealed &sealed = buffers->sealed;
        SaveBuffers::makeRoom(sealed.ciphertext, plaintext.size());
        std::array<char, primitives::kGcmTagSize> tag{};
        if (!primitives::aesGcmEncryptInto({key.bytes().constData(), std::size_t(key.bytes().size())},
                                           {nonce.constData(), std::size_t(nonce.size())},
                                           {plaintext.constData(), std::size_t(plaintext.size())}, {},
                                           sealed.ciphertext.data(), tag))
            throw std::runtime_error("AES-GCM encryption failed");
        key.clear();
        sealed.tag = QByteArray(tag.data(), qsizetype(tag.size()));
        OPENSSL_cleanse(buffers->plaintext.data(), std::size_t(plaintext.size()));
        buffers->plaintext.resize(0);
        envelope::writeInto(buffers->envelope, kKdf, salt, nonce, sealed);
        writer(path, buffers->envelope);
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
    if (d->warming)
        d->warming->cancel();
    auto warming = std::make_shared<Warming>();
    d->warming = warming;
    const auto settle = qScopeGuard([warming] { warming->settled.finish(); });
    QList<std::pair<QString, isotime::Micros>> versions;
    QList<KorvaNote> pages;
    versions.reserve(d->entries.size());
    pages.reserve(d->entries.size());
    for (const Entry &entry : d->entries) {
        versions.append({entry.note.id(), entry.note.updatedAt()});
        pages.append(entry.note);
    }
    // The worker's copies of the pages are its own to wipe: whoever lets go of a text last wipes it.
    QFuture<void> rendering = QtConcurrent::run([pages = std::move(pages), warming]() mutable {
        for (KorvaNote &page : pages) {
            if (warming->isCancelled()) { // a lock came: render no more
                page.wipe();
                continue;
            }
            QByteArray text = pageJson(page);
            page.wipe();
            QMutexLocker lock(&warming->mutex);
            if (warming->cancelled) {
                crypto::cleanse(text);
                continue;
            }
            warming->rendered.append(std::move(text));
        }
        pages.clear();
    });
    co_await rendering;
    if (d->generation != generation || d->warming != warming)
        co_return;
    d->warming.reset();
    QList<QByteArray> rendered;
    {
        QMutexLocker lock(&warming->mutex);
        rendered = std::move(warming->rendered);
        warming->rendered.clear();
    }
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < versions.size(); ++i)
        index.insert(versions[i].first, i);
    QList<bool> adopted(rendered.size(), false);
    for (Entry &entry : d->entries) {
        if (!entry.json.isEmpty())
            continue;
        const auto it = index.constFind(entry.note.id());
        if (it != index.constEnd() && *it < rendered.size() && versions[*it].second == entry.note.updatedAt()) {
            entry.json = std::move(rendered[*it]);
            adopted[*it] = true;
        }
    }
    for (qsizetype i = 0; i < rendered.size(); ++i)
        if (!adopted[i])
            crypto::cleanse(rendered[i]);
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
    if (!envelope::meetsRule(password, {envelope::Counting::CodePoints}))
        fail(msg::passwordRule);
}

QCoro::Task<> EncryptedNotesVault::create(QString password)
{
    auto d = _d;
    WipeOnExit wipe{password};
    validatePassword(password);
    if (files::exists(d->file))
        fail(msg::alreadyCreated);
    // A lock from here on wins, even one that comes while an earlier operation still runs.
    const quint64 called = d->generation;
    Turn turn(d->lastTurn);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    // A second create queued behind the first must not replace the file it just wrote.
    if (files::exists(d->file))
        fail(msg::alreadyCreated);
    QByteArray salt = crypto::randomBytes(kSaltSize);
    auto derivation = envelope::deriveKey(kKdf, password, salt);
    crypto::SecretBytes key(co_await derivation);
    const bool lockedMeanwhile = d->generation != called;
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
    // The notebook exists now, but the lock keeps it shut.
    if (lockedMeanwhile || d->generation != generation) {
        if (d->generation == generation)
            d->forget();
        throw CancelledByLock();
    }
}

QCoro::Task<> EncryptedNotesVault::unlock(QString password)
{
    auto d = _d;
    WipeOnExit wipe{password};
    const quint64 called = d->generation;
    Turn turn(d->lastTurn);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    auto unsealing = envelope::unsealFile(
        kKdf, d->file, readRules(), password, [d] { return readEnvelope(*d); },
        [d, called] { return d->generation != called; });
    envelope::Unsealing sealed = co_await unsealing;
    const envelope::Parts &parts = sealed.parts;
    std::optional<crypto::SecretBytes> key(std::move(sealed.key));

    // The frame outlives the worker, so the worker reads the key in place instead of sharing its buffer.
    // The pages come back through a holder of this frame's, not as the future's result: the future's
    // watcher outlives the await and would keep a copy of every page until it is deleted.
    const QByteArray *keyBytes = &key->bytes();
    auto opened = std::make_shared<QList<Entry>>();
    // Decrypted in place: the file's buffer holds the ciphertext and then the plaintext, with room
    // behind it for the parser.
    auto open = [keyBytes, nonce = parts.nonce, buffer = std::move(sealed.ciphertext), tag = parts.tag,
                 opened]() mutable {
        if (!primitives::aesGcmDecryptInto({keyBytes->constData(), std::size_t(keyBytes->size())},
                                           {nonce.constData(), std::size_t(nonce.size())},
                                           {buffer.constData(), std::size_t(buffer.size())},
                                           {tag.constData(), std::size_t(tag.size())}, {}, buffer.data()))
            throw WrongMasterPassword();
        try {
            *opened = parsePlaintext(buffer);
        } catch (...) {
            crypto::cleanse(buffer);
            throw;
        }
        // Megabytes of plaintext: wiped beside the unlock's last steps instead of before them.
        QThreadPool::globalInstance()->start([plaintext = std::move(buffer)]() mutable { crypto::cleanse(plaintext); });
    };
    auto opening = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await opening;
    QList<Entry> entries = std::move(*opened);
    opened.reset();
    worker::take(outcome);
    if (d->generation != called) {
        wipeEntries(entries);
        throw CancelledByLock();
    }
    d->forget();
    d->key = std::move(*key);
    d->salt = parts.salt;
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
    const quint64 generation = d->generation;
    Turn turn(d->lastTurn);
    if (auto previous = turn.takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    if (d->generation != generation || !d->unlocked())
        throw CancelledByLock();

    // The current password must open the file as it is on disk.
    {
        const envelope::Parts parts = readEnvelope(*d);
        auto derivation = envelope::deriveKey(kKdf, current, parts.salt);
        crypto::SecretBytes currentKey(co_await derivation);
        if (d->generation != generation)
            throw CancelledByLock();
        const QByteArray ciphertext = envelope::ciphertext(parts, readRules());
        auto plaintext = crypto::aesGcmDecrypt(currentKey.bytes(), parts.nonce, ciphertext, parts.tag);
        if (!plaintext)
            throw WrongMasterPassword();
        crypto::cleanse(*plaintext);
    }

    QByteArray salt = crypto::randomBytes(kSaltSize);
    auto derivation = envelope::deriveKey(kKdf, next, salt);
    crypto::SecretBytes key(co_await derivation);
    // Locked while the keys were derived: writing now would store an empty notebook.
    if (d->generation != generation || !d->unlocked())
        throw CancelledByLock();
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

    // Sync's base copy was sealed under the old key: without this the next merge could not read
    // it and would treat every difference as a conflict. Best effort: the notebook itself changed.
    QByteArray nextKey(d->key.bytes().constData(), d->key.bytes().size());
    auto reseal = [paths = resealedFiles(d->directory), oldKey = std::move(previousKey),
                   newKey = crypto::SecretBytes(std::move(nextKey)), salt]() {
        for (const QString &path : paths) {
            const auto bytes = files::readAll(path);
            if (!bytes)
                continue;
            try {
                QList<KorvaNote> pages = readNotebookFile(*bytes, oldKey.bytes());
                files::writeAtomic(path, writeNotebookFile(pages, newKey.bytes(), salt));
                for (KorvaNote &page : pages)
                    page.wipe();
            } catch (const std::exception &) {
            }
        }
    };
    auto resealing = worker::runOnPool(QThreadPool::globalInstance(), std::move(reseal));
    auto resealed = co_await resealing;
    (void)resealed;
}

QStringList EncryptedNotesVault::resealedFiles(const QString &directory)
{
    QDir data(directory);
    data.cdUp();
    return {data.filePath(QStringLiteral("sync_base/notes.vault")),
            data.filePath(QStringLiteral("sync_base/notes.vault.prior"))};
}

std::optional<std::pair<QByteArray, QByteArray>> EncryptedNotesVault::heldKey() const
{
    if (!_d->unlocked())
        return std::nullopt;
    return std::pair{QByteArray(_d->key.bytes().constData(), _d->key.bytes().size()), _d->salt};
}

QCoro::Task<bool> EncryptedNotesVault::reopen()
{
    auto d = _d;
    if (!d->unlocked())
        co_return false;
    const quint64 called = d->generation;
    // Inside a hold the holder's turn is this one's; outside, it waits for the writes queued.
    std::optional<Turn> turn;
    if (d->holds == 0) {
        turn.emplace(d->lastTurn);
        if (auto previous = turn->takePrevious()) {
            QFuture<void> earlier = *previous;
            co_await earlier;
        }
    }
    if (d->generation != called || !d->unlocked())
        co_return false;
    QByteArray key(d->key.bytes().constData(), d->key.bytes().size());
    auto opened = std::make_shared<std::optional<QList<KorvaNote>>>();
    // The pages come back through the holder, not as the future's result (see unlock).
    auto open = [file = d->file, salt = d->salt, key = crypto::SecretBytes(std::move(key)), opened]() {
        const auto bytes = files::readAll(file);
        try {
            if (bytes && notebookFileSalt(*bytes) == salt)
                *opened = readNotebookFile(*bytes, key.bytes());
        } catch (const std::exception &) {
        }
    };
    auto opening = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await opening;
    (void)outcome;
    if (d->generation != called) {
        if (*opened)
            for (KorvaNote &page : **opened)
                page.wipe();
        co_return false;
    }
    if (!*opened) {
        d->forget();
        co_return false;
    }
    QList<Entry> entries;
    for (KorvaNote &page : **opened)
        entries.append(Entry{std::move(page), {}});
    sortNewestFirst(entries);
    wipeEntries(d->entries);
    d->entries = std::move(entries);
    warmPageJson(d);
    co_return true;
}

QCoro::Task<std::shared_ptr<void>> EncryptedNotesVault::holdWrites()
{
    auto d = _d;
    auto turn = std::make_shared<Turn>(d->lastTurn);
    if (auto previous = turn->takePrevious()) {
        QFuture<void> earlier = *previous;
        co_await earlier;
    }
    ++d->holds;
    co_return std::shared_ptr<void>(nullptr, [d, turn](void *) { --d->holds; });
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
    Turn turn(d->lastTurn);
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
    // The page's earlier version is held by nothing else now.
    QList<Entry> replaced;
    for (const Entry &e : previous)
        if (e.note.id() == stored.id())
            replaced.append(e);
    wipeEntries(replaced);
    co_return stored;
}

QCoro::Task<> EncryptedNotesVault::deletePage(QString id)
{
    auto d = _d;
    if (!d->unlocked())
        fail(msg::locked);
    Turn turn(d->lastTurn);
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
    QList<Entry> removed;
    for (const Entry &e : previous)
        if (doomed.contains(e.note.id()))
            removed.append(e);
    wipeEntries(removed);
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

QByteArray notebookFileSalt(const QByteArray &fileBytes)
{
    return envelope::read(fileBytes, readRules()).salt;
}

QCoro::Task<QByteArray> deriveNotebookKey(QString password, QByteArray salt)
{
    return envelope::deriveKey(kKdf, std::move(password), std::move(salt));
}

QList<KorvaNote> readNotebookFile(const QByteArray &fileBytes, const QByteArray &key)
{
    const envelope::Parts parts = envelope::read(fileBytes, readRules());
    const QByteArray ciphertext = envelope::ciphertext(parts, readRules());
    auto plaintext = crypto::aesGcmDecrypt(key, parts.nonce, ciphertext, parts.tag);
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
    QList<KorvaNote> pages;
    pages.reserve(entries.size());
    for (Entry &entry : entries)
        pages.append(std::move(entry.note));
    return pages;
}

QByteArray writeNotebookFile(const QList<KorvaNote> &pages, const QByteArray &key, const QByteArray &salt)
{
    QList<Entry> entries;
    entries.reserve(pages.size());
    for (const KorvaNote &page : pages)
        entries.append(Entry{page, {}});
    sortNewestFirst(entries);
    QByteArray plaintext = R"({"schemaVersion":2,"notes":[)";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0)
            plaintext += ',';
        QByteArray page = pageJson(entries[i].note);
        plaintext += page;
        crypto::cleanse(page);
    }
    plaintext += "]}";
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
    const crypto::Sealed sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    crypto::cleanse(plaintext);
    return envelope::write(kKdf, salt, nonce, sealed);
}

} // namespace korva::notes
