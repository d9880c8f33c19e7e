// Timings of the notes screens on a large notebook: 1,000 pages, about 12 MB of text, opened from
// its file. Reports, as medians: the page tree built and the first page's editor loaded after the
// unlock; one keystroke reaching the block model and the save timer; and one autosave round, split
// into the time the UI thread is busy and the whole round to the file.

#include "app/core/files.h"
#include "app/features/notes/note_page_editor_state.h"
#include "app/features/notes/notes_workbench_state.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <vector>

using namespace korva::notes;

namespace {

template <typename T> T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace(true);
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    auto running = runner();
    if (!value && !error)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

    {
        // 1,000 pages in a tree of ten top-level pages, each about 12 KB of text in 30 blocks.
        // Only the last save is written: every earlier one would rewrite a growing file.
        auto last = std::make_shared<bool>(false);
        EncryptedNotesVault writer(folder, [last](const QString &path, const QByteArray &bytes) {
            if (*last)
                korva::files::writeAtomic(path, bytes);
        });
        *last = true;
        wait(writer.create(password));
        *last = false;
        QString paragraph;
        while (paragraph.size() < 400)
            paragraph += QStringLiteral("Çalışma notu, görüşme özeti ve yapılacak işler. ");
        QList<QString> tops;
        for (int i = 0; i < 1000; ++i) {
            KorvaNoteInit init;
            init.id = QStringLiteral("page%1").arg(i, 4, 10, QLatin1Char('0'));
            init.title = QStringLiteral("Sayfa %1").arg(i);
            init.createdAt = init.updatedAt = korva::isotime::nowMicros() - (1000 - i) * 1000;
            if (i >= 10)
                init.parentId = tops[i % 10];
            else
                tops.append(init.id);
            NoteBlocks blocks;
            for (int b = 0; b < 30; ++b)
                blocks.append(NoteBlock(b % 5 == 0 ? NoteBlockType::heading2 : NoteBlockType::paragraph, paragraph));
            init.blocks = blocks;
            *last = i == 999;
            wait(writer.savePage(KorvaNote(std::move(init))));
        }
    }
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
            for (const KorvaNote *top : bench.index().children(std::nullopt))
                bench.toggleExpanded(top->id()); // ten rebuilds, the last one with every page in the tree
            out << "expanding the ten top pages (ten rebuilds, 1,000 rows at the end): " << ms(timer) << " ms\n";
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
    return 0;
}
