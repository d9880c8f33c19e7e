/*
 * Tests the mail cache in its two layers. FolderCache holds the messages of one folder in memory,
 * keeps them sorted and limited, and combines them with server answers; MailCacheStore keeps
 * folder lists, message lists and bodies as JSON files per account and searches the messages.
 * Small helpers turn texts such as "2s 1f" into a cache and back, so that the sync rules can be
 * written as a table. The store's tasks are mostly waited for one by one;
 * overlappingSavesKeepTheLast starts many before it waits for any, to check their order.
 */
#include "app/features/mail/mail_cache.h"
#include "tests/support/await_task.h"

#include "app/core/crypto.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;
using korva::testing::wait;

namespace {

// Account and folder are fixed, so in these tests the UID alone tells messages apart. Without a
// value for date the message is undated.
CachedMail mail(qint64 uid, std::optional<qint64> date, const QString &subject = {})
{
    CachedMail m;
    m.uid = uid;
    m.account = QStringLiteral("a@x.test");
    m.path = QStringLiteral("INBOX");
    m.date = date;
    m.subject = subject;
    return m;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
QList<qint64> uids(const QList<CachedMail> &list)
{
    QList<qint64> out;
    for (const auto &m : list)
        out.append(m.uid);
    return out;
}

// Writes past the store, which lets a test place damaged or hand-made files where the store will
// look for them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "3f 2s 1": UIDs, each dated by its number, "s" seen, "f" flagged.
FolderCache folder(const QString &layout, std::optional<qint64> uidValidity = 1)
{
    QList<CachedMail> list;
    // Skipping empty parts makes "" an empty cache rather than one with a message of UID 0.
    for (const QString &word : layout.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Only the leading digits form the UID: "3sf" is message 3, dated 3000, seen and flagged.
        qsizetype digits = 0;
        while (digits < word.size() && word.at(digits).isDigit())
            ++digits;
        const qint64 uid = word.left(digits).toLongLong();
        // With the date growing along with the UID, newest first is also highest UID first, so
        // layouts read from high to low.
        CachedMail m = mail(uid, uid * 1000);
        m.seen = word.contains(QLatin1Char('s'));
        m.flagged = word.contains(QLatin1Char('f'));
        list.append(m);
    }
    return FolderCache(QStringLiteral("a@x.test"), QStringLiteral("INBOX"), list, uidValidity);
}

// The reverse of folder(). It writes "s" before "f", so an expected text has to use that order
// too.
QString layoutOf(const FolderCache &cache)
{
    QStringList words;
    for (const auto &m : cache.messages)
        words << QString::number(m.uid) + (m.seen ? QStringLiteral("s") : QString()) +
                     (m.flagged ? QStringLiteral("f") : QString());
    return words.join(QLatin1Char(' '));
}

} // namespace

class TestMailCache : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QString _data;

private slots:
    // Qt Test calls this before each data row as well, so no row finds the files of another.
    void init()
    {
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_home.path());
        qputenv("LOCALAPPDATA", _home.path().toUtf8());
        _data = QDir(_home.path()).filePath(QStringLiteral("Korva"));
    }

    void order()
    {
        FolderCache cache(QStringLiteral("a"), QStringLiteral("p"),
                          {mail(1, 1000), mail(2, std::nullopt), mail(3, 2000), mail(4, 1000), mail(5, std::nullopt)},
                          std::nullopt);
        // Newest first; equal dates put the higher UID first, so 4 comes before 1; undated
        // messages go last, again with the higher UID first.
        QCOMPARE(uids(cache.messages), (QList<qint64>{3, 4, 1, 5, 2}));
        // The highest UID is not the first message: 5 is undated and stands fourth.
        QCOMPARE(cache.maxUid(), 5);
        QCOMPARE(cache.minUid(), 1);
        // An empty folder gives 0 instead of failing.
        QCOMPARE(FolderCache(QString(), QString(), {}, std::nullopt).maxUid(), 0);
    }

    void merge()
    {
        QList<CachedMail> many;
        // Starts five below the limit, so that ten newer messages overshoot it by five.
        for (int i = 1; i <= kFolderCacheLimit - 5; ++i)
            many.append(mail(i, 1000LL * i));
        FolderCache cache(QStringLiteral("a"), QStringLiteral("p"), many, 7, true);
        QList<CachedMail> incoming;
        for (int i = 0; i < 10; ++i)
            incoming.append(mail(100000 + i, 10000000LL + i));
        cache.merge(incoming);
        QCOMPARE(cache.messages.size(), kFolderCacheLimit);
        QCOMPARE(cache.minUid(), 6); // the five oldest went
        // The cache was built as complete, but messages cut off by the limit are no longer in it,
        // so it must stop claiming so.
        QVERIFY(!cache.complete);

        FolderCache small(QStringLiteral("a"), QStringLiteral("p"), {mail(1, 1), mail(2, 2), mail(3, 3)}, 7, true);
        CachedMail replaced = mail(2, 2, QStringLiteral("new"));
        // The second argument lists UIDs to take out. 2 is in both lists and stays with its new
        // content, while 3, only in the removal list, goes.
        small.merge({replaced}, {2, 3});
        QCOMPARE(uids(small.messages), (QList<qint64>{2, 1}));
        QCOMPARE(small.messages.first().subject, QStringLiteral("new"));
        // Messages taken out on request do not make the cache incomplete, unlike those lost to the
        // limit.
        QVERIFY(small.complete);

        // Message 1 has the older date and so stands last; copyWith(true) gives a seen copy that
        // replaces it.
        small.update(mail(1, 1).copyWith(true));
        QVERIFY(small.messages.last().seen);
        QCOMPARE(small.unread(), 1);
        // Updating a UID that is not in the cache is ignored and does not add the message.
        small.update(mail(99, 1));
        QCOMPARE(small.messages.size(), 2);
        small.remove(2);
        QCOMPARE(uids(small.messages), (QList<qint64>{1}));
    }

    // A merge takes the cache's own messages without touching a copy of the list held elsewhere,
    // and a cache merged with its own list keeps it.
    void mergeLeavesOtherCopiesAlone()
    {
        FolderCache cache(QStringLiteral("a"), QStringLiteral("p"),
                          {mail(1, 1, QStringLiteral("bir")), mail(2, 2, QStringLiteral("iki"))}, 7, true);
        // Qt lists share their data until one side changes, so at this point held and the cache
        // use the same messages. A merge that moved them out without detaching would empty held as
        // well.
        const QList<CachedMail> held = cache.messages;
        // One call does all three: 1 is taken out, 2 is replaced and 3 is added.
        cache.merge({mail(2, 2, QStringLiteral("yeni")), mail(3, 3, QStringLiteral("üç"))}, {1});
        QCOMPARE(uids(cache.messages), (QList<qint64>{3, 2}));
        QCOMPARE(cache.messages[1].subject, QStringLiteral("yeni"));
        QCOMPARE(uids(held), (QList<qint64>{2, 1}));
        QCOMPARE(held[0].subject, QStringLiteral("iki"));
        QCOMPARE(held[1].subject, QStringLiteral("bir"));

        cache.merge({mail(4, 4)});
        QCOMPARE(uids(cache.messages), (QList<qint64>{4, 3, 2}));
        QCOMPARE(cache.messages[2].subject, QStringLiteral("yeni"));
        // The argument is the cache's own list, so a merge that cleared it before reading the
        // incoming messages would end up with nothing.
        cache.merge(cache.messages);
        QCOMPARE(uids(cache.messages), (QList<qint64>{4, 3, 2}));
        QCOMPARE(cache.messages[1].subject, QStringLiteral("üç"));
    }

    // The server's answer to a sync that started from `base`, applied to the cache as the screen
    // left it meanwhile.
    void applyAnswer_data()
    {
        // "base" is the cache when the sync began, "now" what the user has made of it since, and
        // "answer" what the server sent. A difference between base and now is a local change; one
        // between base and answer is a server change.
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<qint64>("answerValidity");
        QTest::addColumn<QString>("expected");
        // Nothing changed locally, so the server's flag is taken.
        QTest::newRow("server flag change") << "2 1"
                                            << "2 1"
                                            << "2 1s" << 1LL << "2 1s";
        // The locally changed message wins as a whole: it keeps its star, and the server's seen
        // flag is not mixed in.
        QTest::newRow("local star wins") << "2 1"
                                         << "2 1f"
                                         << "2 1s" << 1LL << "2 1f";
        // 1 was in base and is gone now, so it was deleted here and must not come back with the
        // answer.
        QTest::newRow("local delete stays") << "2 1"
                                            << "2"
                                            << "2 1s" << 1LL << "2";
        QTest::newRow("local delete, server unchanged") << "2 1"
                                                        << "2"
                                                        << "2 1" << 1LL << "2";
        // The other way round, 1 was in base and the answer lacks it: the server's delete wins
        // even over a local change.
        QTest::newRow("server delete beats local star") << "2 1"
                                                        << "2 1f"
                                                        << "2" << 1LL << "2";
        // 3 is in neither base nor now, so it is new and gets added, while the star set meanwhile
        // on 1 is kept.
        QTest::newRow("new mail") << "1"
                                  << "1f"
                                  << "3 1" << 1LL << "3 1f";
        // 1 was not in base, so its absence from the answer says nothing about a delete, and it
        // stays.
        QTest::newRow("older mail loaded meanwhile") << "5"
                                                     << "5 1"
                                                     << "6 5" << 1LL << "6 5 1";
        // Under another UIDVALIDITY the old UIDs no longer name the same messages, so the local
        // list is dropped with its star.
        QTest::newRow("new UIDVALIDITY replaces") << "2 1"
                                                  << "2 1f"
                                                  << "7" << 2LL << "7";
        // With an empty base, 1 came in and was starred during the fetch. The local copy wins over
        // the plain one in the answer, and 2 is added.
        QTest::newRow("full fetch onto a cache filled meanwhile") << ""
                                                                  << "1f"
                                                                  << "2 1" << 1LL << "2 1f";
        QTest::newRow("full fetch onto nothing") << ""
                                                 << ""
                                                 << "2 1" << 1LL << "2 1";
    }

    void applyAnswer()
    {
        QFETCH(QString, base);
        QFETCH(QString, now);
        QFETCH(QString, answer);
        QFETCH(qint64, answerValidity);
        QFETCH(QString, expected);
        FolderCache live = folder(now);
        FolderCache reply = folder(answer, answerValidity);
        // folder() sets neither of these two, so the reply gets them by hand; they make the checks
        // below meaningful.
        reply.complete = true;
        reply.syncedAt = QDateTime::fromMSecsSinceEpoch(1234);
        live.applyAnswer(folder(base), reply);
        QCOMPARE(layoutOf(live), expected);
        // Validity, completeness and sync time come from the reply, even in rows where local
        // messages won.
        QCOMPARE(live.uidValidity, std::optional<qint64>(answerValidity));
        QVERIFY(live.complete);
        QCOMPARE(live.syncedAt, reply.syncedAt);
    }

    void duplicatesAndOddFolderKinds()
    {
        // A UID listed twice keeps its later entry, on load and in a merge.
        MailCacheStore store(_data);
        writeFile(store.folderFile("a@x.test", "INBOX"),
                  R"({"v":1,"p":"INBOX","m":[{"u":4,"s":"eski","d":1},{"u":5,"d":2},{"u":4,"s":"yeni","d":1}]})");
        const auto loaded = wait(store.loadFolder("a@x.test", "INBOX"));
        QVERIFY(loaded);
        QCOMPARE(loaded->messages.size(), 2);
        // Message 4 is dated before 5 and so stands last, with the subject of its second entry.
        QCOMPARE(loaded->messages.last().subject, QStringLiteral("yeni"));
        FolderCache twice = folder("");
        // Set directly, past the merge, so that the list really holds UID 4 twice; even a merge
        // with nothing new then cleans it up.
        twice.messages = {mail(4, 1, QStringLiteral("eski")), mail(4, 1, QStringLiteral("yeni"))};
        twice.merge({});
        QCOMPARE(twice.messages.size(), 1);
        QCOMPARE(twice.messages.first().subject, QStringLiteral("yeni"));

        // A kind that is not a text reads as other; the rest of the list stays.
        writeFile(QDir(store.accountFolder("a@x.test")).filePath(QStringLiteral("folders.json")),
                  R"([{"p":"INBOX","n":"INBOX","k":"inbox"},{"p":"X","n":"X","k":7},{"p":"Y","k":null}])");
        const auto folders = wait(store.loadFolders("a@x.test"));
        // The third entry has no "n" at all and is kept too.
        QCOMPARE(folders.size(), 3);
        QCOMPARE(folders[0].kind, FolderKind::inbox);
        QCOMPARE(folders[1].kind, FolderKind::other);
        QCOMPARE(folders[2].kind, FolderKind::other);
    }

    void keyAndCopyWith()
    {
        CachedMail m = mail(42, 5);
        // The zero character keeps the parts apart. Joined without it, folder "a" with UID 12 and
        // folder "a1" with UID 2 would give the same key.
        QCOMPARE(m.key(), QStringLiteral("a@x.test") + QChar(0) + "INBOX" + QChar(0) + "42");
        // An empty optional leaves that flag as it was, so only the star changes.
        const CachedMail flagged = m.copyWith(std::nullopt, true);
        QVERIFY(flagged.flagged && !flagged.seen && flagged.uid == 42);
    }

    // "c", "r" and "f" are written only when set, while "d" is there even without a date, as null.
    // The rows compare text, so the order of the keys counts as well.
    void messageKeys_data()
    {
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("seen only")
            << true << false << QString() << true
            << QByteArray(R"({"u":7,"s":"S","fn":"","fe":"b@y.test","t":"a@x.test","d":1700000000000,"r":1})");
        QTest::newRow("flagged, cc, no date")
            << false << true << "c@z.test" << false
            << QByteArray(R"({"u":7,"s":"S","fn":"","fe":"b@y.test","t":"a@x.test","c":"c@z.test","d":null,"f":1})");
    }

    void messageKeys()
    {
        QFETCH(bool, seen);
        QFETCH(bool, flagged);
        QFETCH(QString, cc);
        QFETCH(bool, dated);
        QFETCH(QByteArray, expected);
        CachedMail m = mail(7, dated ? std::optional<qint64>(1700000000000) : std::nullopt, QStringLiteral("S"));
        m.fromEmail = QStringLiteral("b@y.test");
        m.to = QStringLiteral("a@x.test");
        m.cc = cc;
        m.seen = seen;
        m.flagged = flagged;
        QCOMPARE(korva::json::dump(m.toJson()), expected);
        // The JSON holds neither account nor folder, so the reader has to be given both to rebuild
        // an equal message.
        QCOMPARE(CachedMail::fromJson(m.toJson(), m.account, m.path), m);
    }

    void folderFileLayout()
    {
        MailCacheStore store(_data);
        const QString account = QStringLiteral("Ali@X.test");
        // The folder name is the first 16 hex digits of the SHA-1 of the lower-cased address. With
        // another rule, caches already on disk would not be found again.
        const QString expectedFolder = QDir(_data).filePath(
            "KorvaPost/cache/" + QString::fromLatin1(korva::crypto::sha1("ali@x.test").toHex().left(16)));
        QCOMPARE(store.accountFolder(account), expectedFolder);
        // The case of the address does not matter, nor does that of INBOX, which IMAP treats as
        // case-insensitive.
        QCOMPARE(store.folderFile(account, "INBOX"), store.folderFile("ali@x.test", "inbox"));

        CachedMail m = mail(3, 1700000000123, QStringLiteral("Merhaba"));
        // The file does not name the account, so the loaded message gets it from the loadFolder
        // call; the same spelling here makes the two equal.
        m.account = account;
        FolderCache cache(account, QStringLiteral("INBOX"), {m}, 12, true,
                          QDateTime::fromMSecsSinceEpoch(1700000000999));
        wait(store.saveFolder(cache));
        // Fixes the file layout, without spaces between the parts. The unset cc, seen and flagged
        // of the message are left out.
        QCOMPARE(readFile(store.folderFile(account, "INBOX")),
                 QByteArray(R"({"v":1,"p":"INBOX","uv":12,"c":true,"at":1700000000999,"m":[{"u":3,"s":"Merhaba",)"
                            R"("fn":"","fe":"","t":"","d":1700000000123}]})"));
        QVERIFY(!QFile::exists(store.folderFile(account, "INBOX") + ".tmp"));

        const auto loaded = wait(store.loadFolder(account, QStringLiteral("INBOX")));
        QVERIFY(loaded);
        QCOMPARE(loaded->uidValidity, 12);
        QVERIFY(loaded->complete);
        QCOMPARE(loaded->syncedAt->toMSecsSinceEpoch(), 1700000000999);
        QCOMPARE(loaded->messages, QList<CachedMail>{m});

        wait(store.saveFolders(account, {{QStringLiteral("INBOX"), QStringLiteral("INBOX"), FolderKind::inbox},
                                         {QStringLiteral("Arş"), QStringLiteral("Arş"), FolderKind::archive}}));
        // Turkish letters are written as UTF-8, not as escapes.
        QCOMPARE(readFile(QDir(expectedFolder).filePath("folders.json")),
                 QByteArray(R"([{"p":"INBOX","n":"INBOX","k":"inbox"},{"p":"Arş","n":"Arş","k":"archive"}])"));
        QCOMPARE(wait(store.loadFolders(account)).size(), 2);
    }

    // Each row spoils the file as a whole, even where only one message is bad, as in "no uid" and
    // "wrong type". The reader then gives nothing rather than part of a list.
    void damagedFilesReadAsNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("version 2") << QByteArray(R"({"v":2,"p":"INBOX","m":[]})");
        QTest::newRow("truncated") << QByteArray(R"({"v":1,"p":"INBOX","m":[{"u":1)");
        QTest::newRow("no uid") << QByteArray(R"({"v":1,"m":[{"s":"x"}]})");
        QTest::newRow("wrong type") << QByteArray(R"({"v":1,"m":[{"u":1,"s":5}]})");
        QTest::newRow("array") << QByteArray(R"([1,2])");
        // UIDVALIDITY has to be a number or null; the text "7" is not converted, unlike an
        // account's port.
        QTest::newRow("uv text") << QByteArray(R"({"v":1,"uv":"7","m":[]})");
    }

    void damagedFilesReadAsNothing()
    {
        QFETCH(QByteArray, bytes);
        MailCacheStore store(_data);
        writeFile(store.folderFile("a@x.test", "INBOX"), bytes);
        QVERIFY(!wait(store.loadFolder("a@x.test", "INBOX")));
        // Reading must not delete or rewrite a file it could not use.
        QCOMPARE(readFile(store.folderFile("a@x.test", "INBOX")), bytes);
        // The same bytes serve as a folder list. Even the row "array", a list as it should be,
        // gives no folders, because its entries are numbers.
        writeFile(QDir(store.accountFolder("a@x.test")).filePath("folders.json"), bytes);
        QVERIFY(wait(store.loadFolders("a@x.test")).isEmpty());
    }

    void lenientMessageFields()
    {
        MailCacheStore store(_data);
        // Odd values here cost only themselves: "c" must be true and "at" a number to count, and
        // the bare 7 in the list is skipped.
        writeFile(store.folderFile("a@x.test", "INBOX"),
                  R"({"v":1,"p":"other","uv":null,"c":1,"at":"x","m":[{"u":5,"r":1,"f":2,"d":1.5},7]})");
        const auto loaded = wait(store.loadFolder("a@x.test", "INBOX"));
        QVERIFY(loaded);
        // The folder is the one asked for, not the "other" named in the file.
        QCOMPARE(loaded->path, QStringLiteral("INBOX"));
        QVERIFY(!loaded->complete && !loaded->syncedAt && !loaded->uidValidity);
        QCOMPARE(loaded->messages.size(), 1);
        // Only 1 sets a flag, so "r":1 means seen but "f":2 does not mean flagged, and the date
        // 1.5 is dropped because it is not whole.
        QVERIFY(loaded->messages[0].seen && !loaded->messages[0].flagged && !loaded->messages[0].date);
    }

    void bodies()
    {
        MailCacheStore store(_data);
        // The second attachment has neither size nor type, to show that missing values survive the
        // round trip.
        CachedBody body{QStringLiteral("metin"),
                        QStringLiteral("<p>x</p>"),
                        {{QStringLiteral("2"), QStringLiteral("a.pdf"), 10, QStringLiteral("application/pdf")},
                         {QStringLiteral("3"), QStringLiteral("ek"), std::nullopt, QString()}}};
        wait(store.saveBody("a@x.test", "INBOX", 9, 4, body));
        // The name joins the folder's hash, the UIDVALIDITY 9 and the UID 4, so after a change of
        // validity an old body is not taken for that of a new message.
        QVERIFY(QFile::exists(
            QDir(store.accountFolder("a@x.test")).filePath("bodies/" + cacheHash("INBOX") + "-9-4.json")));
        QCOMPARE(*wait(store.loadBody("a@x.test", "INBOX", 9, 4)), body);
        // Without a known UIDVALIDITY nothing is found, although a body for UID 4 is on disk.
        QVERIFY(!wait(store.loadBody("a@x.test", "INBOX", std::nullopt, 4)));
        // A missing HTML part and an empty attachment list are left out of the JSON.
        QCOMPARE(korva::json::dump(CachedBody{QStringLiteral("t"), std::nullopt, {}}.toJson()),
                 QByteArray(R"({"t":"t"})"));
        const auto attachment = CachedAttachment::fromJson(korva::json::Json::parse(R"({"id":"1.2"})"));
        // An attachment without a name gets "ek", the same fallback that attachmentFileName gives.
        QCOMPARE(attachment.name, QStringLiteral("ek"));
        QCOMPARE(attachment.mimeType, QString());

        wait(store.clearAccount("A@x.test"));
        QVERIFY(!QDir(store.accountFolder("a@x.test")).exists());
        // Clearing an account that has no folder any more must simply succeed.
        wait(store.clearAccount("A@x.test"));
    }

    void overlappingSavesKeepTheLast()
    {
        MailCacheStore store(_data);
        std::vector<QCoro::Task<>> saves;
        for (int round = 1; round <= 20; ++round) {
            QList<CachedMail> list;
            // The sizes go 1000, 1500, 500 and round again, so a short save often follows a long
            // one. Without a fixed order a long early write could end last and win.
            for (int i = 0; i < 500 * (round % 3 + 1); ++i)
                list.append(mail(i + 1, i, QStringLiteral("round %1").arg(round)));
            // The round doubles as UIDVALIDITY, which shows afterwards whose write stayed. The
            // task is stored, not awaited, so that the saves overlap.
            saves.push_back(store.saveFolder(FolderCache("a@x.test", "INBOX", list, round)));
        }
        saves.push_back(store.saveFolder(FolderCache("b@x.test", "INBOX", {mail(7, 7)}, 3)));
        // Reads run side by side, each after the writes started before it, not before they end.
        auto first = store.loadFolder("a@x.test", "INBOX");
        auto second = store.loadFolder("b@x.test", "INBOX");
        const auto loaded = wait(std::move(first));
        QVERIFY(loaded);
        // 20 is the last round, so the read saw neither an earlier save nor a half-written file.
        QCOMPARE(loaded->uidValidity, 20);
        QCOMPARE(loaded->messages.first().subject, QStringLiteral("round 20"));
        const auto other = wait(std::move(second));
        QVERIFY(other);
        QCOMPARE(uids(other->messages), QList<qint64>{7});
        // Waited for only now, since doing so earlier would hide a missing order. It also lets the
        // saves end before the store goes out of scope.
        for (auto &save : saves)
            wait(std::move(save));
    }

    void search()
    {
        MailCacheStore store(_data);
        QList<CachedMail> inbox;
        for (int i = 1; i <= 500; ++i) {
            CachedMail m = mail(i, 1000LL * i, QStringLiteral("Fatura %1").arg(i));
            inbox.append(m);
        }
        // These four hold "kaya" in different fields, and their low dates put them behind almost
        // all the invoices.
        CachedMail byName = mail(1000, 5, QStringLiteral("x"));
        byName.fromName = QStringLiteral("Ayşe Kaya");
        CachedMail byAddress = mail(1001, 6, QStringLiteral("y"));
        byAddress.fromEmail = QStringLiteral("ayse@kaya.test");
        CachedMail byRecipient = mail(1002, 7, QStringLiteral("z"));
        byRecipient.to = QStringLiteral("kaya@firma.test");
        CachedMail byCc = mail(1003, 8, QStringLiteral("w"));
        byCc.cc = QStringLiteral("kaya@cc.test");
        byCc.messageId = QStringLiteral("<kaya@id>");
        inbox << byName << byAddress << byRecipient << byCc;
        wait(store.saveFolder(FolderCache("A@x.test", "INBOX", inbox, 1)));
        // The body and the folder name contain the word too, but neither is searched, so they must
        // add no results.
        wait(store.saveBody("a@x.test", "INBOX", 1, 1, CachedBody{QStringLiteral("kaya"), std::nullopt, {}}));
        wait(store.saveFolders("a@x.test", {{"kaya", "kaya", FolderKind::other}}));

        // The second account has no cache at all and must add nothing, without an error.
        const QStringList accounts{QStringLiteral("a@x.test"), QStringLiteral("nobody@x.test")};
        // A query of blanks is empty after trimming and matches nothing, rather than everything.
        QVERIFY(wait(store.search(QStringLiteral("   "), accounts)).isEmpty());
        const auto all = wait(store.search(QStringLiteral("  FATURA "), accounts));
        QCOMPARE(all.size(), kSearchLimit);
        QCOMPARE(all.first().uid, 500);
        // 500 messages match, but the limit keeps the newest, from 500 down to 201.
        QCOMPARE(all.last().uid, 201);
        QCOMPARE(all.first().account, QStringLiteral("a@x.test"));
        QCOMPARE(all.first().path, QStringLiteral("INBOX"));
        // Newest first: recipient (7), address (6) and name (5). 1003 is missing, because cc and
        // message id are not searched.
        QCOMPARE(uids(wait(store.search(QStringLiteral("KAYA"), accounts))), (QList<qint64>{1002, 1001, 1000}));

        // A file changed behind the store's back is read again.
        writeFile(
            store.folderFile("a@x.test", "INBOX"),
            R"({"v":1,"p":"INBOX","m":[{"u":1,"s":"kaya a","d":3},{"s":"kaya broken"},{"u":3,"s":"kaya c","d":1}]})");
        // The second entry matches but has no UID, which ends the reading of this file: 1, found
        // before it, is kept and 3 after it is lost.
        QCOMPARE(uids(wait(store.search(QStringLiteral("kaya"), accounts))), (QList<qint64>{1}));
        // The invoices are no longer in the file, so a result here would come from an outdated
        // copy in memory.
        QCOMPARE(uids(wait(store.search(QStringLiteral("fatura"), accounts))), (QList<qint64>{}));
        // A bad message that does not match does not end the file.
        QCOMPARE(uids(wait(store.search(QStringLiteral("kaya c"), accounts))), (QList<qint64>{3}));

        wait(store.clearAccount("a@x.test"));
        QVERIFY(wait(store.search(QStringLiteral("kaya"), accounts)).isEmpty());
    }

    // Mail matches with the same Turkish folding as the notes and the vault.
    void searchFoldsTurkish_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("query");
        QTest::newRow("dotless capital") << QStringLiteral("ıslak zemin") << QStringLiteral("ISLAK");
        QTest::newRow("without the marks") << QStringLiteral("Sözleşme şablonu") << QStringLiteral("sozlesme");
        // The dotted capital İ has to match a plain i.
        QTest::newRow("dotted capital") << QStringLiteral("İstanbul ofisi") << QStringLiteral("istanbul");
        QTest::newRow("query with marks") << QStringLiteral("Odeme plani") << QStringLiteral("ödeme PLANI");
    }
    void searchFoldsTurkish()
    {
        QFETCH(QString, subject);
        QFETCH(QString, query);
        MailCacheStore store(_data);
        // The second message matches none of the queries, so a search that returned everything
        // would fail here.
        wait(store.saveFolder(
            FolderCache("a@x.test", "INBOX", {mail(7, 1, subject), mail(8, 2, QStringLiteral("başka"))}, 1)));
        QCOMPARE(uids(wait(store.search(query, {QStringLiteral("a@x.test")}))), (QList<qint64>{7}));
        wait(store.clearAccount("a@x.test"));
    }
};

// Runs with a QCoreApplication, so no display is needed. The include below brings in the moc
// output, which a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(TestMailCache)
#include "tst_mail_cache.moc"
