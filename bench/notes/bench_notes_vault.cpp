// Timings of the notebook file on a large notebook: 1,000 pages, about 5 MB of text. Reports
// Argon2id alone, unlock, and savePage (medians), so unlock can be compared with the derivation.

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/sealed_envelope.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "tests/support/await_task.h"
#include <QJsonDocument>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <exception>
#include <vector>

using namespace korva::notes;
namespace crypto = korva::crypto;
using korva::json::Json;

using korva::testing::wait;

namespace {

// The notebook's own key derivation parameters, as its files name them.
constexpr korva::envelope::Kdf kKdf{EncryptedNotesVault::kMemoryKiB, EncryptedNotesVault::kIterations,
                                    EncryptedNotesVault::kParallelism, EncryptedNotesVault::kSaltSize};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of `rounds` timings; f returns its own time in ms, or nothing to be timed whole.
template <typename F> double medianMs(int rounds, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            times.push_back(timer.nsecsElapsed() / 1e6);
        } else {
            times.push_back(f());
        }
    }
    return median(times);
}

// Lets the previous round's background work (the pages' JSON after unlock) settle.
void settle()
{
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 700)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// About 5 KB of text (UTF-8) per page in a realistic mix of block kinds.
KorvaNote samplePage(int i)
{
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
    if (i % 5 != 0)
        init.parentId = QString(); // filled below
    init.blocks = blocks;
    return KorvaNote(init);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("KorvaNot"));
    const QString password = QStringLiteral("karşılaştırma parolası");
    const int pages = 1000;

    // The file is written once through the format directly; a thousand saves would only slow this down.
    Json notes = Json::array();
    QString root;
    qint64 textSize = 0;
    for (int i = 0; i < pages; ++i) {
        KorvaNote page = samplePage(i);
        Json json = page.toJson();
        if (i % 5 == 0)
            root = page.id();
        else
            json["parentId"] = root.toStdString();
        textSize += page.body().toUtf8().size();
        notes.push_back(std::move(json));
    }
    const QByteArray plaintext = korva::json::dump(Json{{"schemaVersion", 2}, {"notes", notes}});
    const QByteArray salt = crypto::randomBytes(kKdf.saltSize), nonce = crypto::randomBytes(crypto::kNonceSize);
    const QByteArray key =
        crypto::argon2id(password.toUtf8(), salt, kKdf.memoryKiB, kKdf.iterations, kKdf.parallelism, 32);
    const auto sealed = crypto::aesGcmEncrypt(key, nonce, plaintext);
    // Flushed to disk like the vault's own writes, so the first timed save does not pay for it.
    QFile file(QDir(folder).filePath(QStringLiteral("notes.vault")));
    korva::files::writeAtomic(file.fileName(), korva::envelope::write(kKdf, salt, nonce, sealed));
    out << "notebook: " << pages << " pages, " << textSize / 1024 << " KiB of text, plaintext "
        << plaintext.size() / 1024 << " KiB, file " << file.size() / 1024 << " KiB\n";

    // Where unlock's time goes, step by step.
    {
        QElapsedTimer t;
        t.start();
        const QByteArray bytes = *korva::files::readAll(file.fileName());
        const double readMs = t.nsecsElapsed() / 1e6;
        t.restart();
        const Json env = *korva::json::parse(bytes);
        const double envMs = t.nsecsElapsed() / 1e6;
        t.restart();
        const QJsonDocument qenv = QJsonDocument::fromJson(bytes);
        const double qenvMs = t.nsecsElapsed() / 1e6;
        t.restart();
        const std::string &ct = env["ciphertext"].get_ref<const std::string &>();
        const QByteArray cipher = *crypto::base64Decode(QByteArray::fromStdString(ct));
        const double b64Ms = t.nsecsElapsed() / 1e6;
        t.restart();
        const QByteArray plain = *crypto::aesGcmDecrypt(key, nonce, cipher, sealed.tag);
        const double aesMs = t.nsecsElapsed() / 1e6;
        t.restart();
        const Json doc = *korva::json::parse(plain);
        const double parseMs = t.nsecsElapsed() / 1e6;
        t.restart();
        QList<KorvaNote> pagesRead;
        for (const Json &p : doc["notes"])
            pagesRead.append(KorvaNote::fromJson(p));
        const double buildMs = t.nsecsElapsed() / 1e6;
        t.restart();
        const QJsonDocument qdoc = QJsonDocument::fromJson(plain);
        const double qparseMs = t.nsecsElapsed() / 1e6;
        out << "  steps (ms): read " << readMs << ", envelope " << qenvMs << " (nlohmann " << envMs
            << "), generic base64Decode of the ciphertext " << b64Ms << " aes " << aesMs << " parse " << parseMs
            << " (QJson " << qparseMs << ") pages " << buildMs << "\n";
        Q_UNUSED(qenv);
        Q_UNUSED(qdoc);
    }

    const double argon = medianMs(
        7, [&] { crypto::argon2id(password.toUtf8(), salt, kKdf.memoryKiB, kKdf.iterations, kKdf.parallelism, 32); });
    out << "Argon2id (m=19456 KiB, t=2, p=1):   " << QString::number(argon, 'f', 1) << " ms\n";

    EncryptedNotesVault vault(folder);
    const double unlock = medianMs(7, [&] {
        settle();
        QElapsedTimer timer;
        timer.start();
        wait(vault.unlock(password));
        return timer.nsecsElapsed() / 1e6;
    });
    out << "unlock:                             " << QString::number(unlock, 'f', 1) << " ms  (target "
        << QString::number(1.3 * argon + 20, 'f', 1) << " ms = 1.3 x Argon2id + 20)\n";
    out << "REPORT|notebook unlock, 1,000 pages|" << unlock << "|Argon2id alone|" << argon << "|<= Argon2id + 20 ms\n";

    const auto list = vault.notes();
    int next = 0;
    // What a user does right after opening: nothing for a moment, while the pages' JSON is prepared.
    settle();
    for (int i = 0; i < 3; ++i) {
        const double save = medianMs(1, [&] { wait(vault.savePage(list[next++ % list.size()])); });
        out << "savePage " << i + 1 << " after unlock:             " << QString::number(save, 'f', 1) << " ms\n";
    }
    const double save = medianMs(21, [&] {
        const KorvaNote &page = list[next++ % list.size()];
        wait(vault.savePage(page.copyWith({.title = page.title() + QStringLiteral(" *")})));
    });
    out << "savePage:                           " << QString::number(save, 'f', 1) << " ms  (target 40 ms)\n";
    out.flush();
    return 0;
}
