// Timings of the vault screen state on 10,000 entries: one typed character filtering the list
// model, opening an entry's detail, and how long a save holds the UI thread (encryption and the
// file write run on the pool).

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_editor.h"
#include "app/features/vault/vault_workspace.h"
#include "bench/support/big_stores.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <vector>

using namespace korva;
using namespace korva::vault;

using korva::bench::writeLargeVault;

namespace {

template <typename F> double medianMs(int rounds, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        f(i);
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString password = QStringLiteral("ölçüm için uzun ana parola");
    writeLargeVault(QDir(dir.path()).filePath(QStringLiteral("vault.korva")), password, 10000);

    KorvaVaultWorkspaceState state;
    state.setDirectoryOverride(dir.path());
    state.load();
    state.submit(password, QString());
    if (!QTest::qWaitFor([&] { return state.page() == KorvaVaultWorkspaceState::Page::Unlocked; }, 60000)) {
        out << "unlock failed: " << state.error() << Qt::endl;
        return 1;
    }
    out << "entries: " << state.entryCount() << "\n";

    // One more character each time, then back to the start, as a person types and deletes.
    const QStringList typed{QStringLiteral("s"),       QStringLiteral("si"),      QStringLiteral("sit"),
                            QStringLiteral("site"),    QStringLiteral("site "),   QStringLiteral("site 1"),
                            QStringLiteral("site 12"), QStringLiteral("site 123")};
    // Wall time, and the thread's own CPU time, which a busy shared machine does not inflate.
    std::vector<double> keys;
    std::vector<double> keysCpu;
    for (int round = 0; round < 5; ++round) {
        state.setSearchText(QString());
        for (const QString &text : typed) {
            QElapsedTimer timer;
            const double cpu = threadCpuMs();
            timer.start();
            state.setSearchText(text);
            keys.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            keysCpu.push_back(threadCpuMs() - cpu);
        }
    }
    std::sort(keys.begin(), keys.end());
    std::sort(keysCpu.begin(), keysCpu.end());
    out << "one typed character, list model filtered: median " << QString::number(keys[keys.size() / 2], 'f', 2)
        << " ms, worst " << QString::number(keys.back(), 'f', 2) << " ms (CPU: median "
        << QString::number(keysCpu[keysCpu.size() / 2], 'f', 2) << " ms, worst "
        << QString::number(keysCpu.back(), 'f', 2) << " ms)\n";

    state.setSearchText(QString());
    const QStringList ids = state.visibleIds();
    const double open = medianMs(21, [&](int i) { state.setSelectedId(ids.at(i * 397 % ids.size())); });
    out << "opening an entry's detail: " << QString::number(open, 'f', 2) << " ms\n";

    // The UI thread's longest stretch without returning to its event loop, from the click on save
    // until the list shows the stored entry: a zero-interval timer notes every turn of the loop.
    std::vector<double> held;
    std::vector<double> stall;
    std::vector<double> whole;
    for (int i = 0; i < 7; ++i) {
        std::unique_ptr<KorvaVaultEditorState> editor(state.createEditor(ids.at(i * 31)));
        editor->set_notes(QStringLiteral("düzenlendi %1").arg(i));
        editor->save();
        QElapsedTimer timer;
        qint64 lastTurn = 0;
        qint64 longest = 0;
        QTimer turns;
        turns.setInterval(0);
        QObject::connect(&turns, &QTimer::timeout, [&] {
            const qint64 now = timer.nsecsElapsed();
            longest = std::max(longest, now - lastTurn);
            lastTurn = now;
        });
        turns.start();
        timer.start();
        state.saveEditor(editor.get());
        held.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (!QTest::qWaitFor([&] { return !state.busy(); }, 10000)) {
            out << "save did not finish" << Qt::endl;
            return 1;
        }
        whole.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        longest = std::max(longest, timer.nsecsElapsed() - lastTurn);
        stall.push_back(static_cast<double>(longest) / 1e6);
    }
    const auto median = [](std::vector<double> &v) {
        std::sort(v.begin(), v.end());
        return QString::number(v[v.size() / 2], 'f', 2);
    };
    out << "save: UI thread held " << median(held) << " ms before the write, longest UI-thread stretch "
        << median(stall) << " ms, " << median(whole) << " ms until stored and the list refreshed" << Qt::endl;
    return 0;
}
