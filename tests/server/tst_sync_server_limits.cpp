// The failure limiter and the client address behind reverse proxies, on their own and with a clock
// the test turns.

#include "connection.h"
#include "rate_limiter.h"
#include "sync_service.h"

#include <QTest>

using namespace korva::syncserver;

// The test functions share no state: each builds its own limiter, proxy list or counter, so they
// can run alone or in another order.
class TestSyncServerLimits : public QObject {
    Q_OBJECT

private slots:
    // fail() records a failure and returns nothing while the allowance lasts, then the seconds
    // until the next one is free. Four per 60 seconds means one comes back every 60 / 4 = 15
    // seconds.
    void failuresComeBackAtTheWindowsRate()
    {
        FailureLimiter limiter({4, 60, 100});
        constexpr std::int64_t t0 = 1'780'000'000'000;
        for (int i = 0; i < 4; ++i)
            QVERIFY(!limiter.fail("192.0.2.1", t0));
        QCOMPARE(limiter.fail("192.0.2.1", t0), std::optional<int>(15));
        // 10 of the 15 seconds have passed, which leaves 5.
        QCOMPARE(limiter.fail("192.0.2.1", t0 + 10'000), std::optional<int>(5));
        QVERIFY(limiter.fail("192.0.2.1", t0 + 14'999));
        // Free at 15000 ms exactly, though three calls were refused in between: a refused call
        // does not push the moment back. The next line shows that only one came back.
        QVERIFY(!limiter.fail("192.0.2.1", t0 + 15'000));
        QVERIFY(limiter.fail("192.0.2.1", t0 + 15'000));
        // Another address has its own allowance.
        QVERIFY(!limiter.fail("192.0.2.2", t0));
        // A clock stepped back gives nothing back.
        QVERIFY(limiter.fail("192.0.2.1", t0));
        // A long quiet spell refills the allowance to its size, not beyond.
        for (int i = 0; i < 4; ++i)
            QVERIFY(!limiter.fail("192.0.2.1", t0 + 3'600'000));
        // An hour at one per 15 seconds would give 240. Four were taken above and the fifth is
        // refused, so the allowance stops at its size.
        QVERIFY(limiter.fail("192.0.2.1", t0 + 3'600'000));

        // An allowance of zero switches the limiter off: it refuses nobody and keeps no addresses
        // in memory.
        FailureLimiter off({0, 60, 100});
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!off.fail("192.0.2.1", t0));
        QCOMPARE(off.trackedAddresses(), std::size_t(0));
    }

    void memoryIsBoundedOldestForgottenFirst()
    {
        // One failure per 60 seconds, and at most 100 addresses remembered.
        FailureLimiter limiter({1, 60, 100});
        QVERIFY(!limiter.fail("blocked", 0));
        // Together with "blocked" this makes 100 entries, which fills the table without pushing
        // anyone out.
        for (int i = 0; i < 99; ++i)
            limiter.fail("other " + std::to_string(i), 1);
        QCOMPARE(limiter.trackedAddresses(), std::size_t(100));
        // Failing again makes it the most recent, so it survives the next newcomer.
        QVERIFY(limiter.fail("blocked", 2));
        // The 101st address forces one entry out. "blocked" would have been the oldest, but its
        // failure at 2 moved it to the back of the queue.
        limiter.fail("newcomer", 3);
        QCOMPARE(limiter.trackedAddresses(), std::size_t(100));
        // Still refused, so its entry was kept: a forgotten address would start with a fresh
        // allowance.
        QVERIFY(limiter.fail("blocked", 4));
        for (int i = 0; i < 10'000; ++i)
            limiter.fail("flood " + std::to_string(i), 5);
        QCOMPARE(limiter.trackedAddresses(), std::size_t(100));
        // Only 6 ms have passed since the first failure, far too few to earn the allowance back.
        // That it is free again means the flood has pushed its entry out.
        QVERIFY(!limiter.fail("blocked", 6));
    }

    // Addresses with the same key share one allowance.
    void addressesShareBuckets_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");
        QTest::newRow("ipv4") << "192.0.2.1"
                              << "192.0.2.1";
        // An IPv4 client seen through an IPv6 socket must not get a second allowance under another
        // spelling.
        QTest::newRow("ipv4-mapped") << "::ffff:192.0.2.1"
                                     << "192.0.2.1";
        QTest::newRow("ipv6") << "2001:db8:1:2::5"
                              << "2001:db8:1:2::/64";
        // Same key as the row above: the case of the digits is evened out and the last four groups
        // are dropped. Changing the lower 64 bits thus brings no new allowance.
        QTest::newRow("ipv6 same /64") << "2001:DB8:1:2:ffff:1:2:3"
                                       << "2001:db8:1:2::/64";
        QTest::newRow("ipv6 loopback") << "::1"
                                       << "::/64";
        QTest::newRow("not an address") << "unknown"
                                        << "unknown";
        // Text that is no address is used as it is, but cut to 64 characters so that a key cannot
        // grow with its input.
        QTest::newRow("long text") << QString(200, 'x') << QString(64, 'x');
    }

    void addressesShareBuckets()
    {
        QFETCH(QString, address);
        QFETCH(QString, key);
        QCOMPARE(QString::fromStdString(limiterKey(address.toStdString())), key);
    }

    void trustedProxiesParse()
    {
        const TrustedProxies p = TrustedProxies::parse(" 127.0.0.1, 10.0.0.0/8,,fd00::/8 , ::1");
        QVERIFY(p.contains("127.0.0.1"));
        QVERIFY(!p.contains("127.0.0.2"));
        QVERIFY(p.contains("10.255.1.2"));
        QVERIFY(!p.contains("11.0.0.1"));
        QVERIFY(p.contains("fd12::1"));
        QVERIFY(p.contains("::1"));
        QVERIFY(p.contains("::ffff:10.0.0.1"));
        QVERIFY(!p.contains("2001:db8::1"));
        // A bad address in a question is simply not contained, while a bad entry in the list makes
        // parse() throw.
        QVERIFY(!p.contains("garbage"));
        QVERIFY(TrustedProxies::parse("").empty());
        QVERIFY(TrustedProxies::parse("0.0.0.0/0").contains("198.51.100.1"));
        // In order: a host name, prefixes over 32 and 128 bits, a missing prefix, text after the
        // prefix, and an address with three parts. One bad entry rejects the list.
        for (const char *bad : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "1.2.3"})
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TrustedProxies::parse(bad));
    }

    // The expected client is the rightmost forwarded address that is not a trusted proxy, because
    // each proxy appends the peer it saw. Anything further left may have been written by the
    // client itself.
    void clientAddressBehindProxies_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QStringList>("forwardedFor");
        QTest::addColumn<QString>("client");
        // This peer is not a trusted proxy, so its header counts for nothing.
        QTest::newRow("direct client") << "203.0.113.7" << QStringList{"192.0.2.1"} << "203.0.113.7";
        QTest::newRow("proxy without header") << "127.0.0.1" << QStringList{} << "127.0.0.1";
        QTest::newRow("one hop") << "127.0.0.1" << QStringList{"203.0.113.7"} << "203.0.113.7";
        QTest::newRow("forged prefix") << "127.0.0.1" << QStringList{"192.0.2.1, 203.0.113.7"} << "203.0.113.7";
        QTest::newRow("two proxies") << "127.0.0.1" << QStringList{"203.0.113.7,10.0.0.5"} << "203.0.113.7";
        QTest::newRow("repeated headers")
            << "127.0.0.1" << QStringList{"192.0.2.1", "203.0.113.7", "10.0.0.5"} << "203.0.113.7";
        // When every entry is a trusted proxy, the leftmost one is taken.
        QTest::newRow("only proxies") << "127.0.0.1" << QStringList{"10.0.0.6, 10.0.0.5"} << "10.0.0.6";
        QTest::newRow("empty entries") << "127.0.0.1" << QStringList{" , 203.0.113.7 , "} << "203.0.113.7";
    }

    void clientAddressBehindProxies()
    {
        QFETCH(QString, peer);
        QFETCH(QStringList, forwardedFor);
        QFETCH(QString, client);
        const TrustedProxies p = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8");
        std::vector<std::string> headers;
        for (const QString &h : forwardedFor)
            headers.push_back(h.toStdString());
        QCOMPARE(QString::fromStdString(p.clientAddress(peer.toStdString(), headers)), client);
    }

    void connectionCounts()
    {
        // Three connections in total and two per address. The second argument of open() tells
        // whether the peer is a trusted proxy.
        ConnectionCounter counter({3, 2, 5});
        using A = ConnectionCounter::Admission;
        QCOMPARE(counter.open("192.0.2.1", false), A::Admitted);
        QCOMPARE(counter.open("192.0.2.1", false), A::Admitted);
        QCOMPARE(counter.open("192.0.2.1", false), A::AddressFull);
        // A trusted proxy carries many clients: only the total holds it.
        QCOMPARE(counter.open("127.0.0.1", true), A::Admitted);
        QCOMPARE(counter.open("192.0.2.2", false), A::TotalFull);
        QCOMPARE(counter.total(), 3);
        counter.close("192.0.2.1");
        QCOMPARE(counter.of("192.0.2.1"), 1);
        // The close brought the total down to 2, so the address turned away before now fits.
        QCOMPARE(counter.open("192.0.2.2", false), A::Admitted);
        // Closing what was never opened changes nothing.
        counter.close("198.51.100.9");
        QCOMPARE(counter.total(), 3);
    }

    void deviceNames_data()
    {
        // Bytes and not QString, which would replace malformed UTF-8 before it reached the
        // function under test.
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("turkish") << QByteArray("Çağrı'nın İş bilgisayarı") << true;
        QTest::newRow("emoji with variation selector") << QByteArray("Telefon \xe2\x9d\xa4\xef\xb8\x8f") << true;
        QTest::newRow("arabic") << QByteArray("\xd9\x87\xd8\xa7\xd8\xaa\xd9\x81") << true;
        // The limit counts bytes: 100 + 50 + 50 is just allowed, and the next row is one over.
        QTest::newRow("200 bytes") << QByteArray(100, 'a') + QByteArray(50, 'b') + QByteArray(50, 'c') << true;
        QTest::newRow("201 bytes") << QByteArray(201, 'a') << false;
        QTest::newRow("blank") << QByteArray(" \t ") << false;
        QTest::newRow("escape") << QByteArray("a\x1b[2J") << false;
        QTest::newRow("delete") << QByteArray("a\x7f") << false;
        // A control character that takes two bytes in UTF-8, so looking for single bytes below
        // 0x20 would not find it.
        QTest::newRow("c1 control") << QByteArray("a\xc2\x9b") << false;
        // The literal is split because a hex escape takes every hex digit that follows: "\xae8"
        // would be one escape. The split before "el" further down has the same reason, as e is a
        // hex digit.
        QTest::newRow("right-to-left override") << QByteArray("Pixel \xe2\x80\xae"
                                                              "8")
                                                << false;
        QTest::newRow("pop directional formatting") << QByteArray("Pixel\xe2\x80\xac") << false;
        QTest::newRow("first strong isolate") << QByteArray("\xe2\x81\xa8Pixel") << false;
        QTest::newRow("right-to-left mark") << QByteArray("Pixel\xe2\x80\x8f") << false;
        QTest::newRow("arabic letter mark") << QByteArray("Pixel\xd8\x9c") << false;
        // Invisible characters would let two different names look the same in a list.
        QTest::newRow("zero-width space") << QByteArray("Pix\xe2\x80\x8b"
                                                        "el")
                                          << false;
        QTest::newRow("zero-width non-joiner") << QByteArray("Pix\xe2\x80\x8c"
                                                             "el")
                                               << false;
        QTest::newRow("word joiner") << QByteArray("Pix\xe2\x81\xa0"
                                                   "el")
                                     << false;
        QTest::newRow("zero-width no-break space") << QByteArray("\xef\xbb\xbfPixel") << false;
        QTest::newRow("line separator") << QByteArray("Pixel\xe2\x80\xa8") << false;
        QTest::newRow("hangul filler") << QByteArray("\xe3\x85\xa4") << false;
        QTest::newRow("tag letter") << QByteArray("Pixel\xf3\xa0\x81\x81") << false;
        // 0xc3 starts a two-byte sequence, but 0x28 cannot continue one. In the next row a
        // three-byte sequence ends after two.
        QTest::newRow("malformed utf-8") << QByteArray("Pixel\xc3\x28") << false;
        QTest::newRow("cut utf-8") << QByteArray("Pixel\xe2\x80") << false;
    }

    void deviceNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, accepted);
        // The view gets its length explicitly, so the bytes are not measured by looking for a
        // terminating zero.
        QCOMPARE(acceptableDeviceName(std::string_view(name.constData(), static_cast<std::size_t>(name.size()))),
                 accepted);
    }

    // jsonNestingWithin() judges depth, not validity: some of the inputs here are not JSON at all.
    void jsonNesting()
    {
        const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
        QVERIFY(jsonNestingWithin(nested(32), 32));
        QVERIFY(!jsonNestingWithin(nested(33), 32));
        // Over a million opening brackets and no closing one: too deep is the answer even though
        // the text never completes.
        QVERIFY(!jsonNestingWithin(std::string(1 << 20, '['), 32));
        // Brackets inside strings, escaped quotes included, are text.
        const std::string quoted = "{\"a\":\"[[[[[[[[[[\\\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}";
        // Only the outer brace counts, so the depth is 1. Taking the escaped quote for the end of
        // the string would count the brackets after it.
        QVERIFY(jsonNestingWithin(quoted, 2));
        // Here the backslash is itself escaped, so the quote after it does end the string. The
        // three brackets then count on top of the brace, which makes 4 and exceeds 3.
        const std::string backslashLast = "{\"a\":\"\\\\\",[[[1]]]}";
        QVERIFY(!jsonNestingWithin(backslashLast, 3));
        // Closing more than was opened does not buy depth.
        QVERIFY(!jsonNestingWithin("]]]]" + nested(3), 2));
    }
};

QTEST_GUILESS_MAIN(TestSyncServerLimits)
#include "tst_sync_server_limits.moc"
