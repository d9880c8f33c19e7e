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
#include <QTemporaryDir>
#include <QTextStream>

using namespace korva::mail;
using korva::testing::wait;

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
            mail.subject = QStringLiteral("%1 %2 numaralı ileti").arg(words[i % words.size()]).arg(i);
            mail.fromName = QStringLiteral("Gönderen %1").arg(i % 97);
            mail.fromEmail = QStringLiteral("g%1@ornek.test").arg(i % 97);
            mail.date = qint64(1760000000000) + qint64(i) * 60000 + a;
            mail.seen = i % 3 != 0;
            messages.append(mail);
        }
        wait(store.saveFolder(FolderCache(account.email, QStringLiteral("INBOX"), messages, 7, true)));
        CachedBody body;
        body.text = QStringLiteral("Merhaba,\nbu bir deneme iletisidir.\n").repeated(40);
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
    hubOptions.clock = clock;
    hubOptions.observeApplication = false;
    korva::hub::KorvaHub hub(hubOptions);
    QElapsedTimer timer;
    timer.start();
    KorvaMailWorkspaceState state(options);
    state.setHub(&hub);
    wait(state.ready());
    const qint64 startMs = timer.elapsed();
    out << "start until the unified list model holds " << state.messages()->rowCount() << " rows: " << startMs
        << " ms\n";

    timer.restart();
    state.setSearchText(QStringLiteral("kargo 12"));
    wait(state.connector()->cache().search(QStringLiteral("kargo 12"), {accounts[0].email}));
    out << "cold search: " << timer.elapsed() << " ms\n";
    QList<qint64> warm;
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        QStringList addresses;
        for (const auto &account : accounts)
            addresses.append(account.email);
        const auto hits = wait(state.connector()->cache().search(QStringLiteral("toplantı 4"), addresses));
        warm.append(timer.elapsed());
        if (i == 0)
            out << "warm search hits: " << hits.size() << "\n";
    }
    std::sort(warm.begin(), warm.end());
    out << "warm search (median of 5): " << warm[2] << " ms\n";

    QList<qint64> screen;
    const QStringList queries = {QStringLiteral("randevu 77"), QStringLiteral("bülten 3"), QStringLiteral("fatura 19"),
                                 QStringLiteral("kargo 5"), QStringLiteral("toplantı 88")};
    for (const QString &query : queries) {
        state.setSearchText(query);
        clock->advance(std::chrono::milliseconds(249));
        timer.restart();
        clock->advance(std::chrono::milliseconds(1));
        while (!state.searchShown())
            QCoreApplication::processEvents();
        screen.append(timer.elapsed());
        state.setSearchText(QString());
    }
    std::sort(screen.begin(), screen.end());
    out << "search through the screen after its pause, results in the list model (median of 5): " << screen[2]
        << " ms\n";

    timer.restart();
    const auto mail =
        state.mailByKey(accounts[1].email + QChar(0) + QStringLiteral("INBOX") + QChar(0) + QStringLiteral("5"));
    const CachedBody body = wait(state._bodyFor(*mail));
    out << "cached body (" << body.text.size() << " chars): " << timer.elapsed() << " ms\n";

    timer.restart();
    state.toggleExpanded(accounts[2].email);
    out << "one redraw of the sidebar and the " << state.messages()->rowCount() << "-row list: " << timer.elapsed()
        << " ms\n";
    return 0;
}
