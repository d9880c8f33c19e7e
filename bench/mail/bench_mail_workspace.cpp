// The mail screen's state on a large cache: three accounts whose inboxes hold 20,000 cached
// messages each (four times what a sync keeps in one folder, so a heavy upper bound). Times the
// start until the unified list model is filled, a warm search, and a cached body.

#include "app/features/hub/korva_hub.h"
#include "app/features/mail/korva_mail_workspace_state.h"
#include "app/features/mail/mail_repository.h"
#include "tests/support/await_task.h"
#include "tests/support/manual_clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <ctime>

using namespace korva::mail;
using korva::testing::wait;

namespace {

// Processor time of the whole process, so a figure taken on a loaded machine can be told apart
// from one that is slow on its own.
qint64 cpuMicros()
{
    // The process clock adds up the time of all threads, so a span whose work runs on pool threads
    // can show more processor time than wall time. One second and 250,000,000 ns come back as
    // 1,250,000.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    // The section bounds are inclusive: "0.42 0.36 0.30 1/812 4711" gives "0.42 0.36 0.30", and
    // the process counts are dropped.
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Holds the start of one measurement. restart() must come before text(), because an unstarted
// QElapsedTimer has no defined elapsed time; text() reads both clocks without stopping them.
struct Span {
    QElapsedTimer wall;
    qint64 cpuStart = 0;
    void restart()
    {
        wall.restart();
        cpuStart = cpuMicros();
    }
    QString text() const
    {
        // Both figures end up in milliseconds, from nanoseconds on the wall side and microseconds
        // on the processor side.
        return QStringLiteral("%1 ms wall, %2 ms processor")
            .arg(wall.nsecsElapsed() / 1e6, 0, 'f', 1)
            .arg((cpuMicros() - cpuStart) / 1e3, 0, 'f', 1);
    }
};

} // namespace

// Fills a temporary cache first, then runs every measurement on one workspace state. The order
// matters: later figures rely on the list, index and accounts that earlier steps left behind.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString data = dir.path();
    QList<KorvaMailAccount> accounts;
    MailCacheStore store(data);
    const QStringList words = {QStringLiteral("fatura"), QStringLiteral("toplantı"), QStringLiteral("kargo"),
                               QStringLiteral("bülten"), QStringLiteral("randevu")};
    constexpr int perAccount = 20000;
    for (int a = 0; a < 3; ++a) {
        KorvaMailAccount account;
        account.email = QStringLiteral("hesap%1@korva.test").arg(a);
        account.host = QStringLiteral("imap.korva.test");
        accounts.append(account);
        QList<CachedMail> messages;
        for (int i = 0; i < perAccount; ++i) {
            CachedMail mail;
            mail.uid = i + 1;
            mail.account = account.email;
            mail.path = QStringLiteral("INBOX");
            // The word follows i % 5, which ties it to the number's last digit: i = 12 gives
            // "kargo 12 numaralı ileti", while "toplantı" only goes with numbers ending in 1 or 6.
            mail.subject = QStringLiteral("%1 %2 numaralı ileti").arg(words[i % words.size()]).arg(i);
            mail.fromName = QStringLiteral("Gönderen %1").arg(i % 97);
            mail.fromEmail = QStringLiteral("g%1@ornek.test").arg(i % 97);
            // Adding the account's number keeps dates distinct and interleaves the three inboxes:
            // i = 1 gives 1760000060000, 1760000060001 and 1760000060002.
            mail.date = qint64(1760000000000) + qint64(i) * 60000 + a;
            // Every third message is unread, 6,667 in each inbox.
            mail.seen = i % 3 != 0;
            messages.append(mail);
        }
        wait(store.saveFolder(FolderCache(account.email, QStringLiteral("INBOX"), messages, 7, true)));
        CachedBody body;
        // The text is 35 characters long, so the body comes to 1,400.
        body.text = QStringLiteral("Merhaba,\nbu bir deneme iletisidir.\n").repeated(40);
        // The 7 matches the one given to FolderCache above, and the 5 is the uid looked up in the
        // cached body step below.
        wait(store.saveBody(account.email, QStringLiteral("INBOX"), 7, 5, body));
    }
    wait(KorvaMailRepository(data).saveAccounts(accounts));

    KorvaMailWorkspaceState::Options options;
    options.dataDirectory = data;
    options.refreshOnStart = false;
    korva::bridge::Messenger messenger;
    options.messenger = &messenger;
    // The search pause runs on a clock the benchmark moves, so only the search itself is timed.
    auto clock = std::make_shared<korva::testing::ManualClock>();
    korva::hub::KorvaHub::Options hubOptions;
    // The hub shares this clock with main, so the advance() calls below move the hub's time.
    hubOptions.clock = clock;
    hubOptions.observeApplication = false;
    // Declared before the state, as the messenger is, because the state is handed pointers to both
    // and must be destroyed first.
    korva::hub::KorvaHub hub(hubOptions);
    out << "load average before: " << loadAverage() << "\n";
    Span span;
    span.restart();
    KorvaMailWorkspaceState state(options);
    state.setHub(&hub);
    wait(state.ready());
    out << "start until the unified list model holds " << state.messages()->rowCount() << " rows: " << span.text()
        << "\n";

    QStringList addresses;
    for (const auto &account : accounts)
        addresses.append(account.email);
    // The index is built on the pool once the list shows; the first search waits for it.
    span.restart();
    wait(state._searchCache(QStringLiteral("kargo 12"), addresses));
    out << "first search, after the index built behind the list: " << span.text() << "\n";
    for (int i = 0; i < 5; ++i) {
        span.restart();
        const auto hits = wait(state._searchCache(QStringLiteral("toplantı 4"), addresses));
        out << "warm search " << i + 1 << " (" << hits.size() << " hits): " << span.text() << "\n";
    }

    const QStringList queries = {QStringLiteral("randevu 77"), QStringLiteral("bülten 3"), QStringLiteral("fatura 19"),
                                 QStringLiteral("kargo 5"), QStringLiteral("toplantı 88")};
    for (const QString &query : queries) {
        state.setSearchText(query);
        // Stops one millisecond short of the 250 advanced in total, so the span starts just before
        // the step that ends the pause.
        clock->advance(std::chrono::milliseconds(249));
        span.restart();
        clock->advance(std::chrono::milliseconds(1));
        // Results arrive through the event loop, so it has to be pumped here. searchShown() must
        // be false again after each clearing, or the next query's loop would end at once and time
        // nothing.
        while (!state.searchShown())
            QCoreApplication::processEvents();
        out << "search \"" << query << "\" through the screen after its pause, " << state.messages()->rowCount()
            << " rows in the list model: " << span.text() << "\n";
        span.restart();
        // No events are processed before the row count is read, so the figure covers only what
        // this call does directly.
        state.setSearchText(QString());
        out << "  cleared, the unified list back with " << state.messages()->rowCount() << " rows: " << span.text()
            << "\n";
    }

    span.restart();
    // The key is address, folder and uid joined by NUL characters. Uid 5 is the message with i =
    // 4, and the lookup counts towards the span.
    const auto mail =
        state.mailByKey(accounts[1].email + QChar(0) + QStringLiteral("INBOX") + QChar(0) + QStringLiteral("5"));
    const CachedBody body = wait(state._bodyFor(*mail));
    out << "cached body (" << body.text.size() << " chars): " << span.text() << "\n";

    {
        // Scoped: the lists held here would make the star below copy its inbox.
        QList<QList<CachedMail>> inboxes;
        for (const auto &account : accounts)
            inboxes.append(
                state.connector()->folderCaches.value(cacheKey(account.email, QStringLiteral("INBOX"))).messages);
        // Restarted after the inboxes are collected, so only building the model is timed.
        span.restart();
        MailMessageModel unified;
        unified.setParts(inboxes);
        out << "a unified list model built over its " << accounts.size() << " inboxes (" << unified.rowCount()
            << " rows): " << span.text() << "\n";
    }
    span.restart();
    const qsizetype joined = state._visible().size();
    out << "the same messages joined into one list (" << joined << " rows): " << span.text() << "\n";
    span.restart();
    state.toggleExpanded(accounts[2].email);
    out << "one redraw of the sidebar and the " << state.messages()->rowCount() << "-row list: " << span.text() << "\n";
    span.restart();
    // Uses the message found for the cached body step, in the second account. Work the toggle
    // leaves for the event loop falls outside the figure.
    state.toggleFlag(mail->key());
    out << "a star toggled in the " << state.messages()->rowCount() << "-row unified list: " << span.text() << "\n";
    out << "load average after: " << loadAverage() << "\n";
    return 0;
}
