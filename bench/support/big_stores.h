#pragma once

// Large, realistic stores for the benchmarks: a 1,000-page notebook, a 10,000-entry vault and a
// 250,000-message mail cache, written straight through their file formats (thousands of saves
// would only slow the benchmarks down), plus the median timer they all report with.

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/core/sealed_envelope.h"
#include "app/features/mail/mail_cache.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_tools.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace korva::bench {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of `rounds` timings in ms; f returns its own time in ms, or nothing to be timed whole.
template <typename F> double medianMs(int rounds, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        } else {
            times.push_back(f());
        }
    }
    return median(times);
}

// What writeEnvelope sealed, for benchmarks that time the reading steps one by one.
struct SealedFile {
    QByteArray salt, nonce, key;
    crypto::Sealed sealed;
};

// A store's envelope around `plaintext`, sealed under `password` with the store's own derivation.
inline SealedFile writeEnvelope(const QString &path, const QString &password, const QByteArray &plaintext,
                                const envelope::Kdf &kdf)
{
    SealedFile out;
    out.salt = crypto::randomBytes(kdf.saltSize);
    out.nonce = crypto::randomBytes(crypto::kNonceSize);
    out.key = crypto::argon2id(password.toUtf8(), out.salt, kdf.memoryKiB, kdf.iterations, kdf.parallelism, 32);
    out.sealed = crypto::aesGcmEncrypt(out.key, out.nonce, plaintext);
    // Flushed to disk like the stores' own writes, so the first timed save does not pay for it.
    files::writeAtomic(path, envelope::write(kdf, out.salt, out.nonce, out.sealed));
    return out;
}

inline constexpr envelope::Kdf kNotesKdf{
    notes::EncryptedNotesVault::kMemoryKiB, notes::EncryptedNotesVault::kIterations,
    notes::EncryptedNotesVault::kParallelism, notes::EncryptedNotesVault::kSaltSize};
inline constexpr envelope::Kdf kVaultKdf{
    vault::EncryptedKorvaVault::kMemoryKiB, vault::EncryptedKorvaVault::kIterations,
    vault::EncryptedKorvaVault::kParallelism, vault::EncryptedKorvaVault::kSaltSize};

// About 5 KB of text (UTF-8) per page in a realistic mix of block kinds.
inline notes::KorvaNote samplePage(int i)
{
    using namespace notes;
    static const char *words[] = {"toplantı", "proje",   "özet",  "görev", "fikir",   "liste", "çalışma",
                                  "plan",     "müşteri", "rapor", "hafta", "öncelik", "karar", "taslak"};
    NoteBlocks blocks;
    blocks.append(NoteBlock(NoteBlockType::heading1, QStringLiteral("Sayfa %1").arg(i)));
    int size = 0, n = i * 131;
    while (size < 6600) {
        QString text;
        for (int w = 0; w < 14; ++w)
            text += QString::fromUtf8(words[(n + w * 7) % 14]) + QLatin1Char(' ');
        const auto type = static_cast<NoteBlockType>((n++) % 10);
        blocks.append(NoteBlock(type, text.trimmed(), n % 2 == 0));
        size += text.size() + 40;
    }
    KorvaNoteInit init;
    init.id = QString::fromLatin1(crypto::base64UrlEncodeNoPad(crypto::randomBytes(16)));
    init.title = QStringLiteral("Sayfa %1").arg(i);
    init.createdAt = 1700000000000000 + i * 1000003LL;
    init.updatedAt = init.createdAt + 5;
    init.blocks = blocks;
    return KorvaNote(init);
}

struct NotebookFile {
    QString file;
    QByteArray plaintext;
    qint64 textBytes = 0;
    SealedFile sealed;
};

// notes.vault in `folder` with `pages` pages; every fifth page is a root, the rest its children.
inline NotebookFile writeLargeNotebook(const QString &folder, const QString &password, int pages)
{
    NotebookFile out;
    json::Json notes = json::Json::array();
    QString root;
    for (int i = 0; i < pages; ++i) {
        notes::KorvaNote page = samplePage(i);
        json::Json json = page.toJson();
        if (i % 5 == 0)
            root = page.id();
        else
            json["parentId"] = root.toStdString();
        out.textBytes += page.body().toUtf8().size();
        notes.push_back(std::move(json));
    }
    out.plaintext = json::dump(json::Json{{"schemaVersion", 2}, {"notes", notes}});
    out.file = QDir(folder).filePath(QStringLiteral("notes.vault"));
    out.sealed = writeEnvelope(out.file, password, out.plaintext, kNotesKdf);
    return out;
}

inline vault::KorvaVaultEntry sampleEntry(int i)
{
    using namespace vault;
    KorvaVaultEntry e;
    e.id = EncryptedKorvaVault::newId();
    e.updatedAt = isotime::nowMicros() - qint64(i) * 1000000;
    e.createdAt = e.updatedAt;
    switch (i % 4) {
    case 0:
    case 1:
        e.type = KorvaVaultType::login;
        e.title = QStringLiteral("Site %1").arg(i);
        e.username = QStringLiteral("kullanici%1@example.com").arg(i);
        // Every tenth login shares a password, every seventh is weak.
        e.password = i % 7 == 0    ? QStringLiteral("parola%1").arg(i % 50)
                     : i % 10 == 0 ? QStringLiteral("Ortak-Parola-2024!")
                                   : generatePassword();
        e.website = QStringLiteral("https://www.site%1.example.com/giris").arg(i);
        e.totp = i % 3 == 0 ? QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") : QString();
        break;
    case 2:
        e.type = KorvaVaultType::card;
        e.title = QStringLiteral("Kart %1").arg(i);
        e.fields = {
            {QStringLiteral("cardholder"), QStringLiteral("AYŞE YILMAZ")},
            {QStringLiteral("cardNumber"), QStringLiteral("4111 1111 1111 %1").arg(i % 10000, 4, 10, QChar(u'0'))},
            {QStringLiteral("cardExpiry"), QStringLiteral("12/29")},
            {QStringLiteral("cardCvv"), QStringLiteral("123")}};
        break;
    default:
        e.type = KorvaVaultType::note;
        e.title = QStringLiteral("Not %1").arg(i);
        e.notes = QStringLiteral("Kurtarma kodları ve açıklamalar, satır satır.\n").repeated(4);
        break;
    }
    e.folder = i % 5 == 0 ? QStringLiteral("İş") : QString();
    e.favorite = i % 97 == 0;
    return e;
}

// A vault file of `count` entries, in the order the vault writes them: favourites first, then the
// most recently changed.
inline void writeLargeVault(const QString &file, const QString &password, int count)
{
    QList<vault::KorvaVaultEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.append(sampleEntry(i));
    std::stable_partition(entries.begin(), entries.end(), [](const vault::KorvaVaultEntry &e) { return e.favorite; });
    json::Json list = json::Json::array();
    for (const vault::KorvaVaultEntry &entry : entries)
        list.push_back(entry.toJson());
    json::Json content = json::Json::object();
    content["schemaVersion"] = 2;
    content["entries"] = std::move(list);
    writeEnvelope(file, password, json::dump(content), kVaultKdf);
}

inline QList<mail::CachedMail> sampleMailFolder(const QString &account, const QString &path, int count, int seed)
{
    static const char *words[] = {"fatura", "toplantı", "rapor", "sipariş", "kargo",  "bülten",  "güncelleme",
                                  "davet",  "hesap",    "özet",  "proje",   "teklif", "indirim", "duyuru"};
    QList<mail::CachedMail> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        mail::CachedMail m;
        m.uid = i + 1;
        m.account = account;
        m.path = path;
        const int n = seed * 7919 + i * 31;
        m.subject = QStringLiteral("%1 %2 no %3 – %4")
                        .arg(QString::fromUtf8(words[n % 14]), QString::fromUtf8(words[(n / 14) % 14]))
                        .arg(n)
                        .arg(path);
        m.fromName = QStringLiteral("Gönderen %1").arg(n % 977);
        m.fromEmail = QStringLiteral("kisi%1@firma%2.test").arg(n % 977).arg(n % 13);
        m.to = account;
        m.date = 1700000000000LL + static_cast<qint64>(i) * 60000 + seed;
        m.seen = i % 3 != 0;
        m.messageId = QStringLiteral("<%1.%2@firma.test>").arg(seed).arg(i);
        list.append(m);
    }
    return list;
}

// Five accounts of ten full folders each (250,000 messages) in the cache under `root`; returns
// the accounts.
inline QStringList fillMailCache(const QString &root)
{
    QStringList accounts;
    mail::MailCacheStore store(root);
    for (int a = 0; a < 5; ++a) {
        const QString account = QStringLiteral("hesap%1@x.test").arg(a);
        accounts << account;
        for (int f = 0; f < 10; ++f) {
            const QString path = QStringLiteral("Klasör %1").arg(f);
            testing::wait(store.saveFolder(mail::FolderCache(
                account, path, sampleMailFolder(account, path, mail::kFolderCacheLimit, a * 10 + f), 1)));
        }
    }
    return accounts;
}

} // namespace korva::bench
