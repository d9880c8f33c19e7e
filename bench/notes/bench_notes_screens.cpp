// Timings of the notes screens on a large notebook: 1,000 pages, about 12 MB of text, opened from
// its file. Reports, as medians: the page tree built and the first page's editor loaded after the
// unlock; one keystroke reaching the block model and the save timer; and one autosave round, split
// into the time the UI thread is busy and the whole round to the file.

#include "app/core/large_buffer.h"
#include "app/core/worker.h"
#include "app/features/notes/note_page_editor_state.h"
#include "app/features/notes/notes_workbench_state.h"
#include "bench/support/big_stores.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <vector>

using namespace korva::notes;
using korva::bench::median;
using korva::testing::wait;
namespace crypto = korva::crypto;

namespace {

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString password = QStringLiteral("benchmark parolası 1");
    const QString folder = dir.filePath(QStringLiteral("KorvaNot"));

    // Written straight through the file format: a thousand saves would each rewrite the growing file.
    QDir().mkpath(folder);
    korva::bench::writeLargeNotebook(folder, password, 1000);
    auto vault = std::make_shared<EncryptedNotesVault>(folder);
    NotesVaultRef ref(vault);
    qint64 textSize = 0;

    std::vector<double> opening;
    for (int round = 0; round < 7; ++round) {
        vault->lock();
        wait(vault->unlock(password));
        QElapsedTimer timer;
        timer.start();
        NotesWorkbenchState bench;
        bench.setVaultRef(&ref);
        bench.start(1200);
        NotePageEditorState editor;
        editor.setVaultRef(&ref);
        editor.setNoteId(bench.index().children(std::nullopt).first()->id());
        editor.load();
        opening.push_back(ms(timer));
        if (round == 0) {
            for (const KorvaNote &note : vault->notes())
                textSize += textFromBlocks(note.blocks()).size();
            out << "pages: " << vault->notes().size() << ", text: " << textSize / 1000 << " K characters\n";
            timer.restart();
            // Identifiers, not the index's pages: every rebuild makes the index again.
            QStringList tops;
            for (const KorvaNote *top : bench.index().children(std::nullopt))
                tops.append(top->id());
            for (const QString &top : tops)
                bench.toggleExpanded(top); // one rebuild each, the last one with every page in the tree
            out << "expanding the " << tops.size()
                << " top pages (one rebuild each, every page at the end): " << ms(timer) << " ms\n";
        }
    }
    out << "tree built and first page shown after unlock: " << median(opening) << " ms (goal 50)\n";

    NotePageEditorState editor;
    editor.setVaultRef(&ref);
    editor.setNoteId(vault->notes().first().id());
    editor.load();
    std::vector<double> keystrokes;
    QString text = editor.workingBlocks().at(3).text;
    for (int i = 0; i < 200; ++i) {
        text += QLatin1Char('a' + i % 26);
        QElapsedTimer timer;
        timer.start();
        editor.onText(3, text);
        keystrokes.push_back(ms(timer));
    }
    out << "keystroke to model and save timer: " << median(keystrokes) << " ms (goal 2)\n";

    std::vector<double> busy, round;
    for (int i = 0; i < 9; ++i) {
        editor.onText(3, text + QString::number(i));
        QElapsedTimer timer;
        timer.start();
        editor.save(); // returns at its first wait: what the UI thread spends
        busy.push_back(ms(timer));
        QEventLoop loop;
        QObject::connect(&editor, &NotePageEditorState::saved, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        round.push_back(ms(timer));
    }
    out << "autosave on the UI thread: " << median(busy) << " ms; whole round to the file: " << median(round)
        << " ms (goal 40)\n";

    // The round's steps one by one, on a plaintext of the notebook's size, to show where it goes.
    const QString file = QDir(folder).filePath(QStringLiteral("notes.vault"));
    const qint64 plainSize = QFileInfo(file).size() * 3 / 4;
    QByteArray plaintext(plainSize, 'x');
    const QByteArray key = crypto::randomBytes(crypto::kKeySize);
    const QByteArray salt = crypto::randomBytes(16);
    crypto::Sealed sealed;
    QByteArray envelopeBytes;
    const double copy = korva::bench::medianMs(9, [&] {
        QByteArray joined = korva::largeBuffer(0, plainSize);
        joined += plaintext;
    });
    const double encrypt = korva::bench::medianMs(
        9, [&] { sealed = crypto::aesGcmEncrypt(key, crypto::randomBytes(crypto::kNonceSize), plaintext); });
    const double wrap = korva::bench::medianMs(9, [&] {
        envelopeBytes =
            korva::envelope::write({19456, 2, 1, 16}, salt, crypto::randomBytes(crypto::kNonceSize), sealed);
    });
    const QString scratch = QDir(folder).filePath(QStringLiteral("scratch.vault"));
    const double written = korva::bench::medianMs(9, [&] {
        QFile out(scratch);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(envelopeBytes);
        out.close();
    });
    const double synced = korva::bench::medianMs(9, [&] { korva::files::writeAtomic(scratch, envelopeBytes); });
    const double queued = korva::bench::medianMs(9, [&] {
        QElapsedTimer waiting;
        waiting.start();
        auto job = korva::worker::runOnPool(QThreadPool::globalInstance(), [] { return 0; });
        job.waitForFinished();
        return double(waiting.nsecsElapsed()) / 1e6;
    });
    out << "steps on " << plainSize / 1000 << " KB: joining the pages " << copy << " ms, AES-GCM " << encrypt
        << " ms, envelope and Base64 " << wrap << " ms, write " << written << " ms, write with fsync and rename "
        << synced << " ms, an empty worker job " << queued << " ms\n";
    return 0;
}
