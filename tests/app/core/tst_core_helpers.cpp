/*
 * Checks the small core helpers: time stamps as text, whole-file writes, JSON reading and writing,
 * the padded input for the fast JSON parser, and the data folder. The time tests are tables whose
 * rows run one by one through the slot of the same name. The file tests each work in a fresh
 * temporary folder, while the data folder test changes environment variables of the whole process.
 */
#include "app/core/data_directory.h"
#include "app/core/fast_json.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"
#include "app/core/json.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

using namespace korva;

class TestCoreHelpers : public QObject {
    Q_OBJECT

private slots:
    void isoFormat_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        // Three fraction digits are written when nothing is left below the millisecond, otherwise
        // six.
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
        QTest::newRow("milliseconds") << qint64(1714558830123000) << "2024-05-01T10:20:30.123Z";
        QTest::newRow("microseconds") << qint64(1714558830123456) << "2024-05-01T10:20:30.123456Z";
        QTest::newRow("micro only") << qint64(1714558830000001) << "2024-05-01T10:20:30.000001Z";
        // One microsecond before 1970 has to borrow from the second, the hour and the day;
        // rounding the division towards zero would give 1970 with a negative fraction.
        QTest::newRow("before epoch") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
    }

    void isoFormat()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(isotime::format(micros), text);
        QCOMPARE(isotime::parse(text), std::optional<qint64>(micros));
    }

    void isoParse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros"); // -42: refused
        // 12:20:30 at +02:00 is 10:20:30 UTC; the next row reaches the same instant from 05:20:30
        // at -0500.
        QTest::newRow("offset") << "2024-05-01T12:20:30+02:00" << qint64(1714558830000000);
        QTest::newRow("offset no colon") << "2024-05-01T05:20:30-0500" << qint64(1714558830000000);
        QTest::newRow("space separator") << "2024-05-01 10:20:30Z" << qint64(1714558830000000);
        // .1234567 is 123456.7 microseconds and rounds up to 123457.
        QTest::newRow("long fraction rounds") << "2024-05-01T10:20:30.1234567Z" << qint64(1714558830123457);
        // Read as midnight, 37230 seconds (10:20:30) before the rows above.
        QTest::newRow("date only, utc") << "2024-05-01Z" << qint64(1714521600000000);
        QTest::newRow("impossible date") << "2024-02-30T00:00:00Z" << qint64(-42);
        QTest::newRow("garbage") << "yesterday" << qint64(-42);
        QTest::newRow("trailing junk") << "2024-05-01T10:20:30Zjunk" << qint64(-42);
        QTest::newRow("hour 24") << "2024-05-01T24:00:00Z" << qint64(-42);
        QTest::newRow("leap day") << "2024-02-29T23:59:59.999Z" << qint64(1709251199999000);
        // 2000 is divisible by 400 and so a leap year; 2100 below is divisible by 100 but not by
        // 400 and is none.
        QTest::newRow("leap century") << "2000-02-29T12:00:00.000001Z" << qint64(951825600000001);
        QTest::newRow("no leap year") << "2023-02-29T00:00:00.000Z" << qint64(-42);
        QTest::newRow("no leap century") << "2100-02-29T00:00:00.000Z" << qint64(-42);
        // Year 1 is still accepted, while year 0 in the next row is refused.
        QTest::newRow("first year") << "0001-01-01T00:00:00Z" << qint64(-62135596800000000);
        QTest::newRow("year zero") << "0000-01-01T00:00:00.000Z" << qint64(-42);
        QTest::newRow("last second") << "9999-12-31T23:59:59.999999Z" << qint64(253402300799999999);
        QTest::newRow("second 60") << "2024-05-01T10:20:60.000Z" << qint64(-42);
        QTest::newRow("month 13") << "2024-13-01T10:20:30.000Z" << qint64(-42);
        QTest::newRow("sign in digits") << "2024-05-01T10:20:3+.000Z" << qint64(-42);
        QTest::newRow("four fraction digits") << "2024-05-01T10:20:30.1234Z" << qint64(1714558830123400);
    }

    void isoParse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto parsed = isotime::parse(text);
        // -42 would itself be a valid time, 42 microseconds before 1970, so no row may expect it
        // as a real result.
        if (micros == -42)
            QVERIFY(!parsed);
        else
            QCOMPARE(parsed, std::optional<qint64>(micros));
    }

    void atomicWriteReplacesWholeAndLeavesNoTemporary()
    {
        QTemporaryDir dir;
        // The folders a/b do not exist yet; the write has to create them.
        const QString target = dir.filePath(QStringLiteral("a/b/store.json"));
        files::writeAtomic(target, "first");
        files::writeAtomic(target, "second, longer");
        QCOMPARE(files::readAll(target).value_or("<none>"), QByteArray("second, longer"));
        QCOMPARE(QDir(dir.filePath(QStringLiteral("a/b"))).entryList(QDir::Files), QStringList{"store.json"});
        files::writeAtomic(target, "third", QStringLiteral(".sync-tmp"));
        QCOMPARE(QDir(dir.filePath(QStringLiteral("a/b"))).entryList(QDir::Files), QStringList{"store.json"});
    }

    void atomicWriteFailureKeepsTheOldFile()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("store.json"));
        files::writeAtomic(target, "old");
        // A folder where the temporary file must go: the write fails before the target is touched.
        QVERIFY(QDir().mkpath(target + QStringLiteral(".tmp/x")));
        // This rests on the temporary name being the target plus .tmp; with another name the
        // folder would not be in the way and nothing would throw.
        QVERIFY_THROWS_EXCEPTION(files::FileError, files::writeAtomic(target, "new"));
        QCOMPARE(files::readAll(target).value_or("<none>"), QByteArray("old"));
    }

    void jsonKeepsMemberOrderAndEscapesOnlyWhatItMust()
    {
        json::Json j;
        j["zeta"] = 1;
        j["alpha"] = "ş\"\\\n\x01/";
        // zeta stays before alpha, the ş stays as UTF-8 and the slash stays bare; the quote, the
        // backslash and the control characters are escaped.
        QCOMPARE(json::dump(j), QByteArray("{\"zeta\":1,\"alpha\":\"ş\\\"\\\\\\n\\u0001/\"}"));
        QVERIFY(!json::parse("{\"a\":1} trailing"));
        QVERIFY(!json::parse("\xff\xfe"));
        QCOMPARE(json::stringMember(*json::parse("{\"a\":\"x\",\"b\":2}"), "a"),
                 std::optional<QString>(QStringLiteral("x")));
        // A number is not turned into text: b holds 2 and gives nullopt.
        QVERIFY(!json::stringMember(*json::parse("{\"a\":\"x\",\"b\":2}"), "b"));
    }

    // The fast reader's parser reads past the text: a buffer is read in place only when the bytes
    // behind the text are its own.
    void paddedInputReadsInPlaceOnlyWithRoomBehind()
    {
        const QByteArray text = R"({"a":1})";
        QByteArray roomy;
        roomy.reserve(4096);
        roomy.append(text);
        const fastjson::PaddedInput inPlace(roomy);
        QCOMPARE(inPlace.data(), roomy.constData());
        QVERIFY(inPlace.roomEnd() - inPlace.data() >= text.size() + qsizetype(simdjson::SIMDJSON_PADDING));

        // Cut at the front, the buffer still counts the cut-off bytes in its capacity; behind the
        // text there is no room.
        QByteArray cut(4096 + text.size(), 'x');
        std::memcpy(cut.data() + 4096, text.constData(), std::size_t(text.size()));
        cut.remove(0, 4096);
        QCOMPARE(cut, text);
        // Confirms the setup: capacity minus size looks like enough room, so a check of those two
        // alone would wrongly read this buffer in place.
        QVERIFY(cut.capacity() - cut.size() >= qsizetype(simdjson::SIMDJSON_PADDING));
        const fastjson::PaddedInput copied(cut);
        QVERIFY(copied.data() != cut.constData());
        QCOMPARE(QByteArray(copied.data(), text.size()), text);
        QVERIFY(copied.roomEnd() - copied.data() >= text.size() + qsizetype(simdjson::SIMDJSON_PADDING));
    }

    void dataDirectoryFollowsTheBaseFolder()
    {
        qputenv("LOCALAPPDATA", "/tmp/base-here");
        QCOMPARE(dataDirectory().value_or(QString()), QStringLiteral("/tmp/base-here/Korva"));
        const QByteArray home = qgetenv("HOME");
        qunsetenv("LOCALAPPDATA");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("HOME");
        // With all three variables gone there is no base folder, and the result is empty instead
        // of a guessed path.
        QVERIFY(!dataDirectory());
        QCOMPARE(missingDataDirectoryMessage(), QStringLiteral("Windows uygulama klasörü bulunamadı."));
        // HOME is put back for whatever runs later in this process; the other two stay unset.
        qputenv("HOME", home);
    }
};

QTEST_GUILESS_MAIN(TestCoreHelpers)
#include "tst_core_helpers.moc"
