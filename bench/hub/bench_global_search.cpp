// Global search on big stores (1,000 pages, 10,000 entries, 250,000 cached messages): the notes
// and vault lines of one keystroke, the first after unlock (which folds every page once) and the
// ones that follow, and the mail lines once the debounce has passed.

#include "app/features/hub/global_search.h"
#include "app/features/hub/korva_hub.h"
#include "bench/support/big_stores.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

using namespace korva;
using korva::bench::medianMs;
using korva::testing::wait;

// Builds a notebook, a vault and a mail cache in a temporary folder, attaches them to one hub,
// then times three things in a fixed order: folding the texts in slices, the notes and vault lines
// for each keystroke, and mail search. The folding loop runs to its end before the first keystroke
// is timed, so the order of the sections decides what each figure includes.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString password = QStringLiteral("arama kıyaslama parolası");
    const QString notesFolder = dir.filePath(QStringLiteral("KorvaNot"));
    const QString vaultFolder = dir.filePath(QStringLiteral("KorvaKasa"));
    const QString mailRoot = dir.filePath(QStringLiteral("mail"));
    const auto book = bench::writeLargeNotebook(notesFolder, password, 1000);
    bench::writeLargeVault(QDir(vaultFolder).filePath(QStringLiteral("vault.korva")), password, 10000);
    const QStringList accounts = bench::fillMailCache(mailRoot);
    out << "stores: 1000 pages (" << book.textBytes / 1024 << " KiB of text), 10000 entries, 250000 messages\n"
        << Qt::flush;

    hub::KorvaHub::Options options;
    options.observeApplication = false;
    hub::KorvaHub hub(options);
    // Both stores are opened with the password they were written with, and wait holds main until
    // each unlock has finished, so the searches below start with both open.
    wait(hub::storeOf<notes::EncryptedNotesVault>(hub.notesVaultFor(notesFolder))->unlock(password));
    wait(hub::storeOf<vault::EncryptedKorvaVault>(hub.passwordVaultFor(vaultFolder))->unlock(password));
    hub.registerMail(std::make_shared<mail::MailCacheStore>(mailRoot), accounts);

    // What a person types, one keystroke at a time.
    const QStringList words{QStringLiteral("toplantı özeti"), QStringLiteral("site 12"), QStringLiteral("kart"),
                            QStringLiteral("müşteri"), QStringLiteral("yok böyle")};
    // Every prefix of every word becomes one query: "kart" gives "k", "ka", "kar" and "kart".
    QStringList keystrokes;
    for (const QString &word : words)
        for (qsizetype n = 1; n <= word.size(); ++n)
            keystrokes << word.left(n);

    // The panel folds the stores a slice at a time between frames as it opens.
    QElapsedTimer timer;
    // The loop body runs at least once and stores its time before done is tested, so max_element
    // below has an element to point at.
    std::vector<double> slices;
    for (bool done = false; !done;) {
        timer.restart();
        done = hub::warmSearchTexts(hub, 50);
        slices.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    out << "opening the panel: " << slices.size() << " slices, worst "
        << QString::number(*std::max_element(slices.begin(), slices.end()), 'f', 1) << " ms (one frame: 16 ms)\n";

    timer.restart();
    // The empty last argument stands where the mail hits go further down, so this figure holds no
    // mail work. The same query runs again as the first item of the loop below.
    const auto firstLines = hub::searchLines(hub, keystrokes.first(), {});
    const double first = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::vector<double> each;
    for (const QString &query : keystrokes) {
        timer.restart();
        hub::searchLines(hub, query, {});
        each.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const double worst = *std::max_element(each.begin(), each.end());
    out << "notes + vault lines, first keystroke: " << QString::number(first, 'f', 1) << " ms (" << firstLines.size()
        << " lines)\n"
        << "notes + vault lines per keystroke: median " << QString::number(bench::median(each), 'f', 1) << " ms, worst "
        << QString::number(worst, 'f', 1) << " ms over " << each.size() << " keystrokes (target 16 ms)\n"
        << Qt::flush;

    const QStringList mailQueries{QStringLiteral("fatura"), QStringLiteral("kisi42@"), QStringLiteral("KLASÖR 3"),
                                  QStringLiteral("gonderen 97"), QStringLiteral("yok-böyle-bir-şey")};
    timer.restart();
    // The hits are kept because the last measurement feeds them back into searchLines.
    const auto coldHits = wait(hub.searchMail(mailQueries.first()));
    const double cold = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // The counter lives in the lambda and moves to the next query on each call. The 5 must stay
    // equal to the length of mailQueries, or the index skips queries or runs past the end.
    const double warm = medianMs(15, [&, n = 0]() mutable { wait(hub.searchMail(mailQueries[n++ % 5])); });
    // Reuses the hits already found, so only the building of the lines is timed and not the mail
    // search.
    const double lines = medianMs(15, [&] { hub::searchLines(hub, QStringLiteral("fatura"), coldHits); });
    out << "mail search: cold " << QString::number(cold, 'f', 1) << " ms (" << coldHits.size() << " hits), warm median "
        << QString::number(warm, 'f', 1) << " ms (target 30 ms), lines with mail " << QString::number(lines, 'f', 1)
        << " ms" << Qt::endl;
    return 0;
}
