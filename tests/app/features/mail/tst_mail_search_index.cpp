/*
 * Checks that two readers of a mail folder file give equal results, and that searches over such
 * files finish under load. Each data row feeds the same bytes to both readers and, when the fast
 * one gives a result, compares path, messages and search text. A folder encoded by the store
 * serves as the realistic sample: as one of the rows, for a check of the fast reader alone, and as
 * the files that the search test puts on disk.
 */
#include "app/features/mail/mail_search_index.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <memory>
#include <vector>

using namespace korva::mail;

namespace {

// Forty messages whose members are filled by different divisors, so that set and unset ones meet
// in many combinations. Message 12, for one, has no subject, cc or message id, but is answered and
// has attachments. The texts carry quotes, a backslash, a tab, U+2028 and Turkish letters to
// exercise escaping and folding.
QByteArray storeWritten()
{
    QList<CachedMail> list;
    for (int i = 1; i <= 40; ++i) {
        CachedMail m;
        m.uid = i;
        m.subject = i % 3 ? QStringLiteral("Sözleşme \"%1\" \\ ödeme\t\u2028").arg(i) : QString();
        m.fromName = QStringLiteral("Ayşe Yılmaz");
        m.fromEmail = QStringLiteral("ayse@örnek.test");
        m.to = QStringLiteral("ali@x.test, bora@y.test");
        m.cc = i % 2 ? QStringLiteral("c@z.test") : QString();
        if (i % 5)
            m.date = 1700000000000LL + i;
        m.seen = i % 2;
        m.flagged = i % 7 == 0;
        m.answered = i % 4 == 0;
        m.hasAttachments = i % 6 == 0;
        m.messageId = i % 2 ? QStringLiteral("<m%1@x.test>").arg(i) : QString();
        list.append(m);
    }
    return MailCacheStore::encodeFolder(FolderCache(QStringLiteral("a@x.test"), QStringLiteral("Proje/Ağaç"), list, 9));
}

} // namespace

// The fast reader and the general reader of a folder file must find the same: whatever the fast
// one reads, the general one reads alike, message by message and text by text.
class TestMailSearchIndex : public QObject {
    Q_OBJECT

private slots:
    void readersAgree_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("fastReads"); // false: the fast reader is expected to hand over
        QTest::newRow("as the store writes it") << storeWritten() << true;
        QTest::newRow("path after the messages") << QByteArray(R"({"m":[{"u":1,"s":"a"}],"v":1,"p":"INBOX"})") << true;
        QTest::newRow("nulls and missing members")
            << QByteArray(R"({"v":1,"p":null,"m":[{"u":2,"s":null,"fn":null,"d":null},{"u":3}]})") << true;
        QTest::newRow("unreadable message")
            << QByteArray(R"({"v":1,"p":"P","m":[{"u":"7","s":"x"},{"u":8,"s":"y"},{"s":"z"}]})") << true;
        QTest::newRow("flags as other numbers")
            << QByteArray(R"({"v":1,"p":"P","m":[{"u":1,"r":1.0,"f":2,"a":true,"x":"1"}]})") << true;
        QTest::newRow("unknown members") << QByteArray(
                                                R"({"v":1,"z":5,"p":"P","m":[{"u":1,"zz":"q","s":"b"}],"w":null})")
                                         << true;
        // A whole number in place of a text stays with the fast reader, while the 12.5 of the next
        // row makes it hand over.
        QTest::newRow("integer as subject")
            << QByteArray(R"({"v":1,"p":"P","m":[{"u":1,"s":42,"fn":"ÜMİT","fe":"Straße"},{"u":2,"fe":"ÇAĞ"}]})")
            << true;
        QTest::newRow("number as subject") << QByteArray(R"({"v":1,"p":"P","m":[{"u":1,"s":12.5}]})") << false;
        QTest::newRow("repeated member") << QByteArray(R"({"v":1,"p":"P","m":[{"u":1,"s":"a","s":"b"}]})") << false;
        QTest::newRow("nested value") << QByteArray(R"({"v":1,"p":"P","m":[{"u":1,"s":["a"]}]})") << false;
        QTest::newRow("messages not a list") << QByteArray(R"({"v":1,"p":"P","m":{"u":1}})") << false;
        QTest::newRow("path not a text") << QByteArray(R"({"v":1,"p":3,"m":[{"u":1,"s":"a"}]})") << false;
        QTest::newRow("a list at the top") << QByteArray(R"([{"u":1}])") << false;
        // Cut-off and empty input expect a result from the fast reader, not a hand-over, so both
        // rows go on to the full comparison.
        QTest::newRow("not JSON") << QByteArray(R"({"v":1,"m":[{"u":1,"s":"a")") << true;
        QTest::newRow("empty") << QByteArray() << true;
    }

    void readersAgree()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, fastReads);
        const auto fast = readFolderFileFast(bytes);
        const IndexedFile general = readFolderFileGeneral(bytes);
        QCOMPARE(fast.has_value(), fastReads);
        if (!fast)
            return;
        QCOMPARE(fast->path, general.path);
        QCOMPARE(fast->messages.size(), general.messages.size());
        for (std::size_t i = 0; i < general.messages.size(); ++i) {
            QCOMPARE(fast->messages[i].readable, general.messages[i].readable);
            // For an unreadable message the two readers need only agree that it is unreadable; no
            // mail is built from it.
            if (general.messages[i].readable) {
                const IndexedMail &m = fast->messages[i];
                // The fast result builds a mail from the message's own bytes, so it is given the
                // slice that begin and size mark in the buffer it was read from.
                QCOMPARE(fast->mailAt(i, QByteArrayView(bytes).sliced(m.begin, m.size)), general.mailAt(i));
            }
        }
        QCOMPARE(fast->haystacks, general.haystacks);
        QCOMPARE(fast->ends, general.ends);
    }

    void storeFilesAreReadInFull()
    {
        const QByteArray bytes = storeWritten();
        const auto fast = readFolderFileFast(bytes);
        QVERIFY(fast);
        QCOMPARE(fast->messages.size(), 40u);
        QCOMPARE(fast->path, QStringLiteral("Proje/Ağaç"));
        // Kept folded, as searches match.
        QVERIFY(fast->haystacks.contains(
            QStringLiteral("sozlesme \"1\" \\ odeme\t\u2028 ayse yilmaz ayse@ornek.test ali@x.test")));
        const IndexedMail &m = fast->messages[3];
        // The folder path stands once in the file, outside the messages, so mailAt has to add it
        // to what the slice holds.
        QCOMPARE(fast->mailAt(3, QByteArrayView(bytes).sliced(m.begin, m.size))->path, QStringLiteral("Proje/Ağaç"));
    }

    // Cold searches run on the global pool and parse in parallel; more of them at once than the
    // pool has threads must all answer, none waiting for a thread another one holds.
    void moreColdSearchesThanThreadsAllAnswer()
    {
        QTemporaryDir root;
        const QString account = QStringLiteral("a@x.test");
        const QString folder = QDir(root.path()).filePath(cacheHash(account));
        QVERIFY(QDir().mkpath(folder));
        for (int i = 0; i < 4; ++i) {
            QFile file(QDir(folder).filePath(QStringLiteral("f%1.json").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(storeWritten());
        }
        const int count = QThreadPool::globalInstance()->maxThreadCount() + 2;
        // One index per search keeps every search cold: none can profit from files another has
        // already read.
        std::vector<std::unique_ptr<MailSearchIndex>> indexes;
        QList<QFuture<QList<CachedMail>>> searches;
        for (int i = 0; i < count; ++i) {
            indexes.push_back(std::make_unique<MailSearchIndex>());
            // The task holds a plain pointer. It stays valid while the vector grows because the
            // unique_ptr moves and the index does not.
            searches.append(QtConcurrent::run([index = indexes.back().get(), path = root.path(), account] {
                return index->search(path, QStringLiteral("sozlesme"), {account});
            }));
        }
        // Polling with a limit turns a deadlock into a failed check after 60 seconds, where
        // waiting on the future would hang.
        for (auto &search : searches)
            QTRY_VERIFY_WITH_TIMEOUT(search.isFinished(), 60000);
        // Without this check, searches that all found nothing would pass the comparison below.
        QVERIFY(!searches.first().result().isEmpty());
        for (auto &search : searches)
            QCOMPARE(search.result(), searches.first().result());
    }
};

QTEST_GUILESS_MAIN(TestMailSearchIndex)
#include "tst_mail_search_index.moc"
