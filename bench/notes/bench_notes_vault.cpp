// Timings of the notebook file on a large notebook: 1,000 pages, about 5 MB of text. Reports
// Argon2id alone, unlock, and savePage (medians), so unlock can be compared with the derivation.

#include "app/core/crypto.h"
#include "app/core/primitives.h"
#include "app/core/files.h"
#include "app/core/sealed_envelope.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_json_reader.h"
#include "bench/support/big_stores.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

using namespace korva::notes;
namespace crypto = korva::crypto;

using korva::testing::wait;

namespace {

using korva::bench::medianMs;

struct ThreadClock {
    double start = now();
    static double now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    void restart() { start = now(); }
    double ms() const { return now() - start; }
};

// Lets the previous round's background work (the pages' JSON after unlock) settle.
void settle()
{
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 700)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("KorvaNot"));
    const QString password = QStringLiteral("karşılaştırma parolası");
    const int pages = 1000;

    const korva::bench::NotebookFile book = korva::bench::writeLargeNotebook(folder, password, pages);
    const QByteArray &plaintext = book.plaintext;
    const QByteArray &salt = book.sealed.salt, &nonce = book.sealed.nonce, &key = book.sealed.key;
    const crypto::Sealed &sealed = book.sealed.sealed;
    QFile file(book.file);
    out << "notebook: " << pages << " pages, " << book.textBytes / 1024 << " KiB of text, plaintext "
        << plaintext.size() / 1024 << " KiB, file " << file.size() / 1024 << " KiB\n";

    // Where unlock's time goes, step by step, through the functions unlock itself calls.
    {
        const korva::envelope::ReadRules rules{korva::bench::kNotesKdf,
                                               {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
                                               [](const QString &) { throw std::runtime_error("envelope"); }};
        // Processor time of this thread, the least of five rounds: each step's own cost, with other
        // work on the machine left out as far as it can be.
        double readMs = 1e9, envMs = 1e9, b64Ms = 1e9, aesMs = 1e9, parseMs = 1e9;
        qsizetype pagesRead = -1;
        for (int round = 0; round < 5; ++round) {
            ThreadClock t;
            QByteArray bytes = *korva::files::readAll(file.fileName());
            readMs = std::min(readMs, t.ms());
            t.restart();
            const korva::envelope::Parts parts = korva::envelope::read(std::move(bytes), rules);
            envMs = std::min(envMs, t.ms());
            t.restart();
            const QByteArray cipher = *korva::envelope::decodeBase64Strict(parts.ciphertextText);
            b64Ms = std::min(b64Ms, t.ms());
            t.restart();
            const QByteArray plain = *crypto::aesGcmDecrypt(key, nonce, cipher, sealed.tag);
            aesMs = std::min(aesMs, t.ms());
            t.restart();
            const auto read = readNotebookFast(plain);
            parseMs = std::min(parseMs, t.ms());
            pagesRead = read ? read->size() : -1;
        }
        out << "  steps (ms): read " << readMs << ", envelope " << envMs << ", base64 " << b64Ms << ", aes " << aesMs
            << ", reader " << parseMs << " (" << pagesRead << " pages)\n";
    }

    const double argon = medianMs(7, [&] {
        crypto::argon2id(password.toUtf8(), salt, korva::bench::kNotesKdf.memoryKiB, korva::bench::kNotesKdf.iterations,
                         korva::bench::kNotesKdf.parallelism, 32);
    });
    out << "Argon2id (m=19456 KiB, t=2, p=1):   " << QString::number(argon, 'f', 1) << " ms\n";

    EncryptedNotesVault vault(folder);
    // From the locked state, as a person unlocks: the lock's wipe of the pages is not the unlock's.
    const double unlock = medianMs(7, [&] {
        vault.lock();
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
