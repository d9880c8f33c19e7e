/*
 * Drives the global search from text folding and snippets up to the state object of the search
 * panel. The panel tests run on a hub with encrypted note and password stores in a temporary
 * directory and a mail store that the test controls. Hits from the open stores appear as soon as
 * the query is set, while mail is asked only after a 200 ms delay. That delay runs on a manual
 * clock, but the mail answer comes through the real event loop, so tests advance the clock first
 * and then wait. A fresh hub is built before each test and dropped after it.
 */
#include "app/features/hub/global_search.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/main/korva_search_panel.h"
#include "tests/support/await_task.h"
#include "tests/support/manual_clock.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace korva;
using namespace korva::hub;
using korva::shell::KorvaSearchHitModel;
using korva::shell::KorvaSearchPanelState;

namespace {

// A mail store that answers each search when the test says so, and remembers the queries.
class ControlledMail final : public MailSearch {
public:
    // The query is recorded before the first suspension, so a test can check it right after
    // advancing the clock. The parameter is a reference that is read again after the wait, so the
    // caller's string has to live until the task ends.
    QCoro::Task<QList<CachedMail>> search(const QString &query, const QStringList &) override
    {
        queries.append(query);
        QTimer timer;
        timer.setSingleShot(true);
        // A real timer of 1 ms, not the manual clock: the answer can only arrive once the test
        // runs the event loop.
        timer.start(1);
        co_await timer;
        // Read after the wait, so the value at the time of the answer decides, not the one at the
        // call.
        if (fail)
            throw std::runtime_error("cache unreadable");
        QList<CachedMail> out;
        // Twelve answers are more than the eight that the panel lists, so the cap is exercised
        // too.
        for (int i = 0; i < 12; ++i) {
            CachedMail mail;
            mail.uid = i + 1;
            mail.account = QStringLiteral("ayse@ornek.test");
            mail.path = QStringLiteral("INBOX");
            // The first mail has no subject and the second no sender name, which brings out the
            // panel's substitutes for both.
            mail.subject = i == 0 ? QString() : query + QString::number(i);
            mail.fromName = i == 1 ? QString() : QStringLiteral("Ali");
            mail.fromEmail = QStringLiteral("ali@ornek.test");
            // Even rows are read and odd ones unread, so the first two hits must show different
            // glyphs.
            mail.seen = i % 2 == 0;
            out.append(mail);
        }
        co_return out;
    }
    // Every search that was started, in order, including those whose answers the panel drops.
    QStringList queries;
    bool fail = false;
};

// Reads one role from all rows as text, so a test can compare a whole column at once. Values that
// are not text go through QVariant's conversion.
QStringList column(const KorvaSearchHitModel &model, int role)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.data(model.index(row), role).toString());
    return out;
}

} // namespace

class GlobalSearchTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::shared_ptr<testing::ManualClock> _clock;
    std::unique_ptr<KorvaHub> _hub;
    // Shared with the hub, so a test can switch failure on and read the queries while the hub uses
    // the same object.
    std::shared_ptr<ControlledMail> _mail;

    // Gives the concrete store behind the hub's notes vault, because the tests call create,
    // createPage and lock on it directly.
    std::shared_ptr<notes::EncryptedNotesVault> notesStore()
    {
        return storeOf<notes::EncryptedNotesVault>(_hub->notesVault());
    }
    std::shared_ptr<vault::EncryptedKorvaVault> passwords()
    {
        return storeOf<vault::EncryptedKorvaVault>(_hub->passwordVault());
    }

private slots:
    // Qt Test runs this before each test function and each data row, so every case starts with
    // stores that have not been created and therefore count as locked.
    void init()
    {
        _clock = std::make_shared<testing::ManualClock>();
        KorvaHub::Options options;
        options.clock = _clock;
        options.observeApplication = false;
        _hub = std::make_unique<KorvaHub>(options);
        _mail = std::make_shared<ControlledMail>();
        // The list names the mail accounts that belong to this store.
        _hub->registerMail(_mail, {QStringLiteral("ayse@ornek.test")});
        _hub->notesVaultFor(_dir.filePath(QStringLiteral("KorvaNot")));
        _hub->passwordVaultFor(_dir.filePath(QStringLiteral("KorvaKasa")));
    }
    void cleanup()
    {
        // The hub goes first, so that its stores are released before their files are deleted. The
        // directory is then made again, because the temporary directory object outlives the single
        // test and the next init uses the same path.
        _hub.reset();
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
    }

    void folding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("capital dotted I and S cedilla") << QStringLiteral("İŞ") << QStringLiteral("is");
        QTest::newRow("small letters") << QStringLiteral("iş") << QStringLiteral("is");
        QTest::newRow("dotless i") << QStringLiteral("ISLAK ıslak") << QStringLiteral("islak islak");
        QTest::newRow("every letter") << QStringLiteral("ÇĞÖÜŞçğöüş") << QStringLiteral("cgouscgous");
        QTest::newRow("istanbul") << QStringLiteral("İstanbul") << QStringLiteral("istanbul");
        // The pair of dotless ı and a combining dot above has to shrink to a single i, with no
        // mark left behind.
        QTest::newRow("dotless with dot above") << QStringLiteral("ı\u0307") << QStringLiteral("i");
        // Only case and the Turkish letters are folded; the accent of é stays.
        QTest::newRow("other text kept") << QStringLiteral("Café 42") << QStringLiteral("café 42");
    }
    void folding()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(searchFold(text), folded);
    }

    void snippets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("snippet");
        const QString long1 =
            QString(100, QLatin1Char('a')) + QStringLiteral(" hedef ") + QString(100, QLatin1Char('b'));
        // The match starts at 101 and ends at 106. The snippet keeps 30 characters before it, from
        // 71 (29 letters and a space), and 60 after it, up to 166 (a space and 59 letters), with
        // an ellipsis on both cut sides.
        QTest::newRow("middle of a long page")
            << long1 << QStringLiteral("hedef")
            << QStringLiteral("…") + QString(29, QLatin1Char('a')) + QStringLiteral(" hedef ") +
                   QString(59, QLatin1Char('b')) + QStringLiteral("…");
        // With nothing cut before the match, there is no leading ellipsis.
        QTest::newRow("near the start") << QStringLiteral("hedef ") + QString(100, QLatin1Char('b'))
                                        << QStringLiteral("hedef")
                                        << QStringLiteral("hedef ") + QString(59, QLatin1Char('b')) +
                                               QStringLiteral("…");
        // Line breaks, tabs and repeated spaces become one space, and the ends are trimmed.
        QTest::newRow("white space runs")
            << QStringLiteral("  bir\n\n  iki\tüç ") << QStringLiteral("iki") << QStringLiteral("bir iki üç");
        QTest::newRow("not found, short")
            << QStringLiteral("kısa metin") << QStringLiteral("yok") << QStringLiteral("kısa metin");
        // Without a match the snippet is the start of the text, cut at 90 characters.
        QTest::newRow("not found, long") << QString(120, QLatin1Char('x')) << QStringLiteral("yok")
                                         << QString(90, QLatin1Char('x')) + QStringLiteral("…");
        // The match is found in the folded text, but the snippet keeps the original spelling.
        QTest::newRow("folded match") << QStringLiteral("Sözleşme şablonu") << QStringLiteral("sozlesme")
                                      << QStringLiteral("Sözleşme şablonu");
    }
    void snippets()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, snippet);
        QCOMPARE(searchSnippet(text, query), snippet);
    }

    void emptyQueryShowsTheShortcuts()
    {
        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        // A query of spaces counts as empty and lists the shortcuts, without headings, hint or
        // progress.
        state.setQuery(QStringLiteral("   "));
        QCOMPARE(
            column(*state.hits(), KorvaSearchHitModel::TitleRole),
            (QStringList{QStringLiteral("Postaya git"), QStringLiteral("Notlara git"), QStringLiteral("Kasaya git")}));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::HeadingRole),
                 (QStringList{QString(), QString(), QString()}));
        QVERIFY(state.lockedHint().isEmpty());
        QVERIFY(!state.noResults());
        QVERIFY(!state.searching());
        // The spy has to exist before the pick, since it records only signals sent after its
        // creation.
        QSignalSpy picked(&state, &KorvaSearchPanelState::picked);
        state.pick(2);
        QCOMPARE(picked.count(), 1);
        QVERIFY(_hub->pending());
        QCOMPARE(_hub->pending()->area(), KorvaArea::Vault);
        // A shortcut opens an area as a whole, so the request carries no id.
        QVERIFY(!_hub->pending()->id());
    }

    void lockedStoresAreNamed()
    {
        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        state.setQuery(QStringLiteral("zz"));
        // Neither store has been created yet, so the hint names both.
        QCOMPARE(state.lockedHint(), QStringLiteral("KorvaNot ve KorvaKasa kilitli; aramaya katmak için aç."));
        testing::wait(notesStore()->create(QStringLiteral("Parola-123456")));
        // The store was opened directly, so the hub is told to notify its listeners before the
        // hint is read again.
        _hub->notifyListeners();
        QCOMPARE(state.lockedHint(), QStringLiteral("KorvaKasa kilitli; aramaya katmak için aç."));
        // Set before the clock moves, so the search that is about to start ends with the
        // exception.
        _mail->fail = true;
        _clock->advance(std::chrono::milliseconds(200));
        QTRY_COMPARE(_mail->queries.size(), 1);
        // Runs the real event loop well past the 1 ms mail timer, so the failure has arrived
        // before the state is checked.
        QTest::qWait(20);
        // A failing mail search keeps the progress until the next search.
        QVERIFY(state.searching());
        QVERIFY(!state.noResults());
        _mail->fail = false;
        state.setQuery(QStringLiteral("zzz"));
        _clock->advance(std::chrono::milliseconds(200));
        QTRY_VERIFY(!state.searching());
        // Twelve mails came back and eight are listed; the open notes store has no page that could
        // add a hit.
        QCOMPARE(state.hits()->size(), 8);
    }

    void openingThePanelFoldsTheOpenStoresAhead()
    {
        auto notesVault = notesStore();
        testing::wait(notesVault->create(QStringLiteral("Parola-123456")));
        // More pages than one slice folds (50).
        for (int i = 0; i < 130; ++i)
            testing::wait(notesVault->createPage(std::nullopt, QStringLiteral("Sayfa %1").arg(i)));
        auto &cache = _hub->searchTexts();
        {
            // Closing before the clock runs must cancel the folding that setHub queued, so the
            // cache stays empty.
            KorvaSearchPanelState closing;
            closing.setHub(_hub.get());
            closing.close();
            _clock->advance(std::chrono::milliseconds(0));
            QVERIFY(!cache.holdsPages());
        }
        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        // Setting the hub only queues the work; nothing is folded until the clock runs what is
        // due.
        QVERIFY(!cache.holdsPages());
        // Advancing by zero runs due work without passing time. The 130 pages need three slices,
        // 50, 50 and 30, and all of them have to finish within this one call.
        _clock->advance(std::chrono::milliseconds(0));
        for (const auto &note : notesVault->notes())
            QVERIFY(cache.holds(note));
        // Opening the panel prepares local texts only and must not start a mail search.
        QCOMPARE(state.mailSearches(), 0);
    }

    void notesAndRecordsMatchFolded()
    {
        auto notesVault = notesStore();
        testing::wait(notesVault->create(QStringLiteral("Parola-123456")));
        // Eight matching pages against an expected six hits: the notes group is capped.
        for (int i = 0; i < 8; ++i) {
            auto page =
                testing::wait(notesVault->createPage(std::nullopt, QStringLiteral("Şirket sözleşmesi %1").arg(i)));
            page = page.copyWith({.blocks = notes::blocksFromText(QStringLiteral("Yıllık ödeme planı burada"))});
            testing::wait(notesVault->savePage(page));
        }
        // A title of spaces counts as missing, so the hit is later expected under "Adsız sayfa".
        auto iconPage = testing::wait(notesVault->createPage(std::nullopt, QStringLiteral("   ")));
        testing::wait(notesVault->savePage(iconPage.copyWith(
            {.blocks = notes::blocksFromText(QStringLiteral("ISLAK zemin")), .icon = QStringLiteral("🧾")})));
        auto vaultStore = passwords();
        testing::wait(vaultStore->create(QStringLiteral("Parola-123456")));
        vault::KorvaVaultEntry entry;
        entry.id = vault::EncryptedKorvaVault::newId();
        entry.title = QStringLiteral("İş postası");
        entry.username = QStringLiteral("ayse");
        entry.website = QStringLiteral("posta.ornek.test");
        testing::wait(vaultStore->save(entry));
        // This record does have a title; what matters is that "is" can match it only through its
        // folder "İş".
        vault::KorvaVaultEntry untitled;
        untitled.id = vault::EncryptedKorvaVault::newId();
        untitled.title = QStringLiteral("Banka");
        untitled.folder = QStringLiteral("İş");
        testing::wait(vaultStore->save(untitled));
        _hub->notifyListeners();

        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        // Unaccented capitals fold to "sirket soz", which is found in "Şirket sözleşmesi".
        state.setQuery(QStringLiteral("SIRKET SOZ"));
        QCOMPARE(state.hits()->size(), 6);
        QCOMPARE(state.hits()->data(state.hits()->index(0), KorvaSearchHitModel::HeadingRole).toString(),
                 QStringLiteral("NOTLAR"));
        QCOMPARE(state.hits()->data(state.hits()->index(0), KorvaSearchHitModel::GlyphRole).toString(),
                 QStringLiteral("document"));

        state.setQuery(QStringLiteral("islak"));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::TitleRole), QStringList{QStringLiteral("Adsız sayfa")});
        QCOMPARE(state.hits()->data(state.hits()->index(0), KorvaSearchHitModel::EmojiRole).toString(),
                 QStringLiteral("🧾"));
        QCOMPARE(state.hits()->data(state.hits()->index(0), KorvaSearchHitModel::SubtitleRole).toString(),
                 QStringLiteral("ISLAK zemin"));

        // The page with "ISLAK zemin" matches as well, so the records come after a note and their
        // rows have to be looked up.
        state.setQuery(QStringLiteral("is"));
        const QStringList titles = column(*state.hits(), KorvaSearchHitModel::TitleRole);
        QVERIFY(titles.contains(QStringLiteral("İş postası")));
        QVERIFY(titles.contains(QStringLiteral("Banka"))); // by its folder
        const int row = int(titles.indexOf(QStringLiteral("İş postası")));
        QCOMPARE(state.hits()->data(state.hits()->index(row), KorvaSearchHitModel::SubtitleRole).toString(),
                 QStringLiteral("ayse · posta.ornek.test"));
        // The order of the two records is left open, so the earlier row is taken. That row carries
        // the group heading and the one after it an empty string.
        const int firstRecord =
            int(qMin(titles.indexOf(QStringLiteral("İş postası")), titles.indexOf(QStringLiteral("Banka"))));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::HeadingRole).at(firstRecord), QStringLiteral("KASA"));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::HeadingRole).at(firstRecord + 1), QString());
        QVERIFY(state.lockedHint().isEmpty());

        // A saved page is searched by its new text, and a lock wipes what the cache held.
        auto first = notesVault->notes().first();
        testing::wait(
            notesVault->savePage(first.copyWith({.blocks = notes::blocksFromText(QStringLiteral("yepyeni içerik"))})));
        state.setQuery(QStringLiteral("yepyeni"));
        QCOMPARE(state.hits()->size(), 1);
        QVERIFY(_hub->searchTexts().holdsPages());
        // Locking the notes store must wipe its folded pages but leave the password entries, which
        // are wiped only when the vault is locked below.
        notesVault->lock();
        _hub->notifyListeners();
        QVERIFY(!_hub->searchTexts().holdsPages());
        QVERIFY(_hub->searchTexts().holdsEntries());
        _hub->lockVault();
        QVERIFY(!_hub->searchTexts().holdsEntries());
        // The hit for "yepyeni" has to vanish with the lock, although the query is unchanged.
        QCOMPARE(state.hits()->size(), 0);

        state.pick(0); // nothing to pick
        QVERIFY(!_hub->pending());
    }

    void typingFastSearchesMailOnceAndDropsStaleAnswers()
    {
        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        state.setQuery(QStringLiteral("a"));
        // One letter is too short for a mail search; the second one starts it.
        QVERIFY(!state.searching());
        state.setQuery(QStringLiteral("ab"));
        QVERIFY(state.searching());
        // The delay restarts with each change: "ab" is replaced after 100 ms, so at 299 ms nothing
        // has been asked, and at 300 ms a single query, "abc", goes out.
        _clock->advance(std::chrono::milliseconds(100));
        state.setQuery(QStringLiteral("abc"));
        _clock->advance(std::chrono::milliseconds(199));
        QCOMPARE(_mail->queries.size(), 0);
        _clock->advance(std::chrono::milliseconds(1));
        QCOMPARE(_mail->queries, QStringList{QStringLiteral("abc")});
        // The answer for "abc" arrives after the text changed: it is dropped.
        state.setQuery(QStringLiteral("abcd"));
        // Long enough in real time for the old answer to come in, so the empty list shows that it
        // was dropped and not merely late.
        QTest::qWait(20);
        QCOMPARE(state.hits()->size(), 0);
        QVERIFY(state.searching());
        _clock->advance(std::chrono::milliseconds(200));
        QTRY_VERIFY(!state.searching());
        const QStringList titles = column(*state.hits(), KorvaSearchHitModel::TitleRole);
        QCOMPARE(titles.size(), 8);
        QCOMPARE(titles.first(), QStringLiteral("(Konu yok)"));
        // The second mail has no sender name, so the address stands in for it; the part after the
        // dot is the account.
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::SubtitleRole).at(1),
                 QStringLiteral("ali@ornek.test · ayse@ornek.test"));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::GlyphRole).mid(0, 2),
                 (QStringList{QStringLiteral("mailOpen"), QStringLiteral("mailFilled")}));
        QCOMPARE(column(*state.hits(), KorvaSearchHitModel::HeadingRole).first(), QStringLiteral("POSTA"));

        // Keys wrap around; Enter posts the mail itself.
        QCOMPARE(state.selected(), 0);
        // Up from row 0 lands on row 7, the last of eight, and Down returns to row 0.
        QVERIFY(state.handleKey(Qt::Key_Up));
        QCOMPARE(state.selected(), 7);
        QVERIFY(state.handleKey(Qt::Key_Down));
        QCOMPARE(state.selected(), 0);
        QVERIFY(state.handleKey(Qt::Key_Down));
        // False means the key was not used, so Left can still move the cursor in the text field.
        QVERIFY(!state.handleKey(Qt::Key_Left));
        QVERIFY(state.handleKey(Qt::Key_Return));
        QVERIFY(_hub->pending());
        QCOMPARE(_hub->pending()->area(), KorvaArea::Mail);
        // Row 1 is selected, and the test store numbers its mails from 1, hence 2.
        QCOMPARE(_hub->pending()->mail()->uid, 2);

        // A closed panel starts nothing more.
        state.setQuery(QStringLiteral("yeni arama"));
        _clock->advance(std::chrono::milliseconds(500));
        // The two are "abc" and "abcd"; the text set after the pick adds none, even with the delay
        // long past.
        QCOMPARE(_mail->queries.size(), 2);
    }

    void keysOnAnEmptyListAreLeftToTheField()
    {
        KorvaSearchPanelState state;
        state.setHub(_hub.get());
        // One letter starts no mail search and both stores are locked, so the panel can report no
        // results at once.
        state.setQuery(QStringLiteral("q"));
        QCOMPARE(state.hits()->size(), 0);
        QVERIFY(!state.handleKey(Qt::Key_Down));
        QVERIFY(!state.handleKey(Qt::Key_Return));
        QVERIFY(state.noResults());
    }
};

QTEST_GUILESS_MAIN(GlobalSearchTest)
#include "tst_global_search.moc"
