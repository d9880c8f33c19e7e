/*
 * Checks how a screen runs asynchronous steps and how its list model turns a new list into row
 * changes. KorvaScreenState::run() awaits a task, hands its value or failure to a callback, keeps
 * busy up to date and resolves to a bool instead of throwing. The step tests feed it tasks from
 * later(), which finish on a real timer, and wait for the outcome. The model tests compare rows
 * before and after setRecords() and count the signals sent between. The debounce test runs on a
 * manual clock taken from the hub.
 */
#include "app/core/errors.h"
#include "app/screen/korva_screen_state.h"
#include "app/screen/record_list_model.h"
#include "bridge/method_channel.h"
#include "tests/support/await_task.h"
#include "tests/support/manual_clock.h"

#include <QAbstractItemModelTester>
#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace korva;
using namespace korva::screen;

namespace {

// Equality covers both fields, so a row whose text alone differs compares unequal although its key
// is the same.
struct Row {
    QString key;
    QString text;
    bool operator==(const Row &) const = default;
};

// The smallest model the base class allows: keyOf() says which row is which across two lists, and
// roleData() supplies what a view reads. A role it does not know gives an invalid QVariant.
class RowModel final : public RecordListModel<Row> {
public:
    enum Role { KeyRole = Qt::UserRole + 1, TextRole };
    QHash<int, QByteArray> roleNames() const override { return {{KeyRole, "key"}, {TextRole, "text"}}; }

protected:
    QString keyOf(const Row &row) const override { return row.key; }
    QVariant roleData(const Row &row, int role) const override
    {
        return role == KeyRole ? QVariant(row.key) : role == TextRole ? QVariant(row.text) : QVariant();
    }
};

// Builds one row per character, so "ab" becomes the rows a/ta and b/tb. The text follows from the
// key, so rows with equal keys are fully equal, and a repeated character gives a duplicate key.
QList<Row> rows(const QString &keys)
{
    QList<Row> out;
    for (const QChar key : keys)
        out.append({QString(key), QStringLiteral("t") + key});
    return out;
}

QString keysOf(const RowModel &model)
{
    QString out;
    for (const auto &row : model.records())
        out += row.key;
    return out;
}

// A step that finishes after `ms` milliseconds of the event loop, with a value or a failure.
QCoro::Task<int> later(int ms, int value, std::exception_ptr failure = nullptr)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
    // The failure is thrown after the wait, so it reaches the awaiting code asynchronously, as a
    // late error would.
    if (failure)
        std::rethrow_exception(failure);
    co_return value;
}

} // namespace

class ScreenStateTest : public QObject {
    Q_OBJECT

private slots:
    void stepHandsOnTheValueAndClearsBusy()
    {
        KorvaScreenState state;
        QSignalSpy busy(&state, &KorvaScreenState::busyChanged);
        int got = 0;
        auto step = state.run(
            later(5, 42), [&](int value) { got = value; }, QStringLiteral("yedek"));
        // Busy is already set when run() returns, before the event loop has turned, so a view
        // never sees a running step as idle.
        QVERIFY(state.busy());
        QVERIFY(testing::wait(std::move(step)));
        QCOMPARE(got, 42);
        QVERIFY(!state.busy());
        // One change to busy and one back.
        QCOMPARE(busy.count(), 2);
        QVERIFY(state.message().isEmpty());
    }

    // Text carried by the store or channel error is shown as it is. The other rows fall back to
    // the given text: a foreign exception, a wrong password for which no text was supplied, and an
    // error whose own text is empty.
    void failureBecomesTheMessage_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("store message") << 0 << QStringLiteral("Kasa dosyası okunamadı.");
        QTest::newRow("channel message") << 1 << QStringLiteral("Anahtar açılamadı.");
        QTest::newRow("foreign exception") << 2 << QStringLiteral("yedek metin");
        QTest::newRow("wrong password") << 3 << QStringLiteral("yedek metin");
        QTest::newRow("empty store message") << 4 << QStringLiteral("yedek metin");
    }
    void failureBecomesTheMessage()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        std::exception_ptr failure;
        switch (kind) {
        case 0:
            failure = std::make_exception_ptr(Error(QStringLiteral("Kasa dosyası okunamadı.")));
            break;
        case 1:
            failure = std::make_exception_ptr(
                bridge::PlatformException(QStringLiteral("x"), QStringLiteral("Anahtar açılamadı.")));
            break;
        case 2:
            failure = std::make_exception_ptr(std::runtime_error("boom"));
            break;
        case 3:
            failure = std::make_exception_ptr(WrongSecret());
            break;
        default:
            failure = std::make_exception_ptr(Error(QString()));
            break;
        }
        KorvaScreenState state;
        bool succeeded = false;
        std::exception_ptr seen;
        // The failure does not escape as an exception: run() resolves to false, skips the success
        // callback and passes the error to the failure callback.
        const bool ok = testing::wait(state.run(
            later(1, 1, failure), [&](int) { succeeded = true; }, QStringLiteral("yedek metin"),
            [&](std::exception_ptr error) { seen = error; }));
        QVERIFY(!ok);
        QVERIFY(!succeeded);
        QVERIFY(seen);
        QCOMPARE(state.message(), expected);
        QVERIFY(!state.busy());
        // The free function has to give the same text as run() for the same failure and fallback.
        QCOMPARE(errorText(failure, QStringLiteral("yedek metin")), expected);
    }

    // A lock that overtook the step is no success and no fault: the screen is told, nothing is shown.
    void aStepOvertakenByALockFailsQuietly()
    {
        KorvaScreenState state;
        // A message is set beforehand so that the test can tell "left alone" from "cleared": it
        // must still be there after the cancelled step.
        state.setMessage(QStringLiteral("önceki"));
        bool succeeded = false;
        std::exception_ptr seen;
        const bool ok = testing::wait(state.run(
            later(1, 1, std::make_exception_ptr(CancelledByLock())), [&](int) { succeeded = true; },
            QStringLiteral("yedek metin"), [&](std::exception_ptr error) { seen = error; }));
        QVERIFY(!ok);
        QVERIFY(!succeeded);
        QVERIFY(isCancelledByLock(seen));
        QCOMPARE(state.message(), QStringLiteral("önceki"));
        QVERIFY(!state.busy());
    }

    // The optional third argument is what turns a wrong secret into its own message; without it
    // the fallback is used, as in the rows above. errorDetail() instead returns the exception's
    // own words, which the shown message leaves out.
    void wrongSecretTextWhenGiven()
    {
        QCOMPARE(
            errorText(std::make_exception_ptr(WrongSecret()), QStringLiteral("a"), QStringLiteral("Parola hatalı.")),
            QStringLiteral("Parola hatalı."));
        QCOMPARE(errorDetail(std::make_exception_ptr(std::runtime_error("boom"))), QStringLiteral("boom"));
    }

    void nothingRunsOnceTheScreenIsGone()
    {
        auto *state = new KorvaScreenState;
        bool touched = false;
        auto step = state->run(
            later(20, 7), [&](int) { touched = true; }, QStringLiteral("x"));
        // The task is still waiting for its 20 ms when the state is deleted. Once resumed, run()
        // must not use the object any more: it skips the callback and resolves to false.
        delete state;
        QVERIFY(!testing::wait(std::move(step)));
        QVERIFY(!touched);
    }

    void overlappingStepsKeepBusyUntilTheLast()
    {
        KorvaScreenState state;
        auto first = state.run(
            later(5, 1), [](int) {}, QString());
        auto second = state.run(
            later(30, 2), [](int) {}, QString());
        testing::wait(std::move(first));
        // The first step ends after 5 ms while the second has some 25 ms to go. A single flag
        // cleared by whichever step ends first would fail here.
        QVERIFY(state.busy());
        testing::wait(std::move(second));
        QVERIFY(!state.busy());
    }

    void clockComesFromTheHub()
    {
        auto manual = std::make_shared<testing::ManualClock>();
        hub::KorvaHub::Options options;
        options.clock = manual;
        options.observeApplication = false;
        hub::KorvaHub hub(options);
        KorvaScreenState state;
        // Without a hub the state falls back to the system clock; setHub() switches it to the
        // clock in the hub's options.
        QCOMPARE(state.clock(), systemClock());
        state.setHub(&hub);
        QCOMPARE(state.clock().get(), manual.get());

        Debounce debounce(state.clock(), std::chrono::milliseconds(700));
        int fired = 0;
        debounce.start([&] { ++fired; });
        manual->advance(std::chrono::milliseconds(500));
        // Starting again discards the first deadline. The start at 0 ms was due at 700, the
        // restart at 500 is due at 1200, so nothing has fired at 1000 and the callback runs once
        // at 1200.
        debounce.start([&] { ++fired; });
        manual->advance(std::chrono::milliseconds(500));
        QCOMPARE(fired, 0);
        manual->advance(std::chrono::milliseconds(200));
        QCOMPARE(fired, 1);
        QVERIFY(!debounce.pending());
        // The three advances add up to 1200 ms, which the clock shows as 1.2 seconds past its nine
        // o'clock start.
        QCOMPARE(manual->now(), QDateTime(QDate(2026, 1, 15), QTime(9, 0, 1, 200), Qt::UTC));
    }

    // The reset column says whether the model may give up on row changes. Ordinary edits must not,
    // even to or from an empty list, since a reset costs a view its selection and scroll position.
    // With duplicate keys, as in "aab", a key no longer names one row, so a reset is expected.
    void modelChangesByRow_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("reset");
        QTest::newRow("insert in the middle") << "abcd"
                                              << "abxcd" << false;
        QTest::newRow("remove two ranges") << "abcdef"
                                           << "bcf" << false;
        QTest::newRow("move to the front") << "abcd"
                                           << "dabc" << false;
        QTest::newRow("mixed") << "abcde"
                               << "ebxa" << false;
        QTest::newRow("from empty") << ""
                                    << "abc" << false;
        QTest::newRow("to empty") << "abc"
                                  << "" << false;
        QTest::newRow("duplicate keys reset") << "ab"
                                              << "aab" << true;
    }
    void modelChangesByRow()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, reset);
        RowModel model;
        // The tester listens to the model's signals and fails the test if an insert, remove or
        // move is announced with wrong indexes or counts, which comparing the final keys alone
        // would miss.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRecords(rows(before));
        // Created after the first setRecords(), so just the step from before to after is counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setRecords(rows(after));
        QCOMPARE(keysOf(model), after);
        QCOMPARE(resets.count() > 0, reset);
    }

    void unchangedRowsStayQuiet()
    {
        RowModel model;
        model.setRecords(rows(QStringLiteral("abc")));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        auto next = rows(QStringLiteral("abc"));
        next[1].text = QStringLiteral("yeni");
        model.setRecords(next);
        // Three rows are set again but one differs, so a single dataChanged for row 1 is expected.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);
        QCOMPARE(model.data(model.index(1), RowModel::TextRole).toString(), QStringLiteral("yeni"));
        // A record is matched by its key. The unknown key "z" gives false and is not appended, as
        // the final "bc" shows.
        QVERIFY(model.updateRecord({QStringLiteral("c"), QStringLiteral("c2")}));
        QVERIFY(!model.updateRecord({QStringLiteral("z"), QString()}));
        QVERIFY(model.removeKey(QStringLiteral("a")));
        QCOMPARE(keysOf(model), QStringLiteral("bc"));
    }

    void largeChangeResets()
    {
        RowModel model;
        QList<Row> many;
        for (int i = 0; i < 1000; ++i)
            many.append({QString::number(i), QString()});
        model.setRecords(many);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // Dropping 990 of 1000 rows goes past the default limit, so the model resets once instead
        // of reporting row changes.
        model.setRecords(many.mid(0, 10));
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model.size(), 10);

        // A fixed threshold resets past that many row operations, however long the list.
        RowModel filtered;
        // With a limit of 2, removing "c" is one operation and stays a row change. Going from
        // "abdefgh" to "adfh" removes b, e and g from three separate places, which is over the
        // limit and resets.
        filtered.setResetThreshold(2);
        filtered.setRecords(rows(QStringLiteral("abcdefgh")));
        QSignalSpy filteredResets(&filtered, &QAbstractItemModel::modelReset);
        filtered.setRecords(rows(QStringLiteral("abdefgh")));
        QCOMPARE(filteredResets.count(), 0);
        filtered.setRecords(rows(QStringLiteral("adfh")));
        QCOMPARE(filteredResets.count(), 1);
        QCOMPARE(keysOf(filtered), QStringLiteral("adfh"));
    }
};

// Timers and coroutines need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(ScreenStateTest)
#include "tst_screen_state.moc"
