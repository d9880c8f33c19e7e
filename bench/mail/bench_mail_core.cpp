// Timings of the mail core on realistic sizes: search over 250,000 cached messages (cold and
// warm), merge + save of a full folder, and sanitising a 200 KB newsletter.

#include "app/features/mail/mail_cache.h"
#include "app/core/primitives.h"
#include "app/features/mail/mail_html_sanitizer.h"
#include "bench/support/big_stores.h"
#include "tests/support/await_task.h"

#include <QByteArrayMatcher>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

using namespace korva::mail;

using korva::testing::wait;

namespace {

using korva::bench::sampleMailFolder;

// Processor time of the whole process: on a busy machine it says what the work costs, where the
// clock on the wall also counts the waits for a core.
double cpuMs()
{
    // Seconds and nanoseconds are joined into milliseconds: 1 s and 500,000,000 ns give 1500.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Goes through nanoseconds to keep fractions of a millisecond, which elapsed() would cut off.
double ms(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

// Runs its sections on one temporary cache: cold search, warm searches, a raw scan of the same
// files as a yardstick, then merge and save of one folder. The sanitiser comes last and uses only
// a string built in memory. The saved folder goes into that same store, so the save has to stay
// after the searches and the scan.
int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    // Set before the cache is filled, so code that reads this variable from here on gets the
    // temporary folder and not the user's own.
    qputenv("LOCALAPPDATA", dir.path().toUtf8());

    const QStringList accounts = korva::bench::fillMailCache(dir.path());

    MailCacheStore store(dir.path());
    const QStringList queries{QStringLiteral("fatura"), QStringLiteral("kisi42@"), QStringLiteral("klasör 3"),
                              QStringLiteral("yok-böyle-bir-şey"), QStringLiteral("e")};
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuMs();
    // Cold refers to this store object, which has answered no search yet. The files were written
    // moments ago, so the system may still hold them in memory.
    const int coldHits = static_cast<int>(wait(store.search(queries[0], accounts)).size());
    const double cold = ms(timer);
    const double coldCpu = cpuMs() - cpuBefore;
    std::vector<double> warm;
    // Five rounds over five queries give 25 samples. Once sorted, index 12 is the median and the
    // last element is the worst.
    for (int round = 0; round < 5; ++round)
        for (const QString &query : queries) {
            timer.restart();
            wait(store.search(query, accounts));
            warm.push_back(ms(timer));
        }
    std::sort(warm.begin(), warm.end());
    out << "search 250000 messages: cold " << cold << " ms (" << coldCpu << " ms of processor time, " << coldHits
        << " hits), warm median "
        << warm[warm.size() / 2] << " ms, worst " << warm.back() << " ms\n";

    // The floor of any search over these files: read every byte and look for the query in it.
    const double rawScan = [&] {
        QElapsedTimer scan;
        scan.start();
        // The files are scanned as raw bytes, so the query is turned into UTF-8 first. The match
        // is exact, with no folding of case.
        const QByteArrayMatcher needle(queries[0].toUtf8());
        qsizetype found = 0;
        QDirIterator files(QDir(dir.path()).filePath(QStringLiteral("KorvaPost/cache")), {QStringLiteral("*.json")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            // The search resumes one byte after each hit, so overlapping matches would be counted
            // as well.
            for (qsizetype at = needle.indexIn(bytes); at >= 0; at = needle.indexIn(bytes, at + 1))
                ++found;
        }
        out << "raw byte scan of the same files: " << ms(scan) << " ms (" << found << " hits)\n";
        // The timer is still running, so the returned value is read slightly later than the
        // printed one.
        return ms(scan);
    }();
    out << "REPORT|cold mail search, 250,000 messages|" << cold << "|raw byte scan of the cache|" << rawScan
        << "|<= 300 ms\n";
    out << "REPORT|warm mail search, median|" << warm[warm.size() / 2] << "|raw byte scan of the cache|" << rawScan
        << "|<= 30 ms\n";

    FolderCache big(accounts[0], QStringLiteral("Klasör 0"),
                    sampleMailFolder(accounts[0], QStringLiteral("Klasör 0"), kFolderCacheLimit, 0), 1);
    // Built before the timer restarts, so making the sample messages is not charged to the merge.
    const QList<CachedMail> incoming = sampleMailFolder(accounts[0], QStringLiteral("Klasör 0"), 300, 99);
    timer.restart();
    big.merge(incoming);
    const double merge = ms(timer);
    timer.restart();
    wait(store.saveFolder(big));
    out << "merge 300 into 5000: " << merge << " ms, saveFolder: " << ms(timer) << " ms\n";

    QString newsletter = QStringLiteral("<html><head><style>p{color:red}</style></head><body><table width=600>");
    int block = 0;
    // The limit counts UTF-16 units and is tested between whole blocks, so the text ends a little
    // above it. The size printed at the end is in UTF-8 bytes.
    while (newsletter.size() < 200 * 1024) {
        // One arg call fills every %1 of the block with the same number. It replaces just the
        // lowest-numbered marker, so the %%20 stays in the text as written.
        newsletter +=
            QStringLiteral(
                "<tr><td style=\"padding:8px;font-family:Arial\"><a href=\"https://shop.test/p/%1?utm=x\" "
                "target=\"_blank\"><img src=\"https://cdn.shop.test/i/%1.jpg\" width=\"120\" alt=\"Ürün %1\"></a>"
                "<p onclick=\"track(%1)\">Kampanya ürünü %1 – şimdi &amp; burada %%20 indirim</p></td></tr>")
                .arg(block++);
    }
    newsletter += QStringLiteral("</table></body></html>");
    std::vector<double> sanitize;
    int blocked = 0;
    for (int i = 0; i < 20; ++i) {
        timer.restart();
        // The input is the same in all 20 runs, so keeping the count of the last one is enough.
        blocked = sanitizeMailHtml(newsletter, false).blockedImages;
        sanitize.push_back(ms(timer));
    }
    std::sort(sanitize.begin(), sanitize.end());
    out << "sanitizeMailHtml " << newsletter.toUtf8().size() / 1024 << " KB: median " << sanitize[sanitize.size() / 2]
        << " ms (" << blocked << " images blocked)\n";
    return 0;
}
