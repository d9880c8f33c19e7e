/*
 * Checks method calls between a caller and a handler registered under a channel name. A call
 * travels from MethodChannel through Messenger to the handler, whose MethodResult sends one reply
 * back. The caller sees it as a value, a PlatformException or a MissingPluginException. Replies
 * arrive later through the event loop, so the tests wait for the task or retry until the reply is
 * there.
 */
#include "bridge/method_channel.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QTest>

using namespace korva::bridge;

class TestMethodChannel : public QObject {
    Q_OBJECT

private slots:
    // A null reply is a success with no value and must not look like a missing handler. A result
    // dropped without a reply does count as missing, so a handler that forgets to answer cannot
    // leave its caller waiting forever.
    void repliesReachTheCaller_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<bool>("missing");
        QTest::newRow("value") << 0 << QVariant(QStringLiteral("gizli")) << QString() << false;
        QTest::newRow("null") << 1 << QVariant() << QString() << false;
        QTest::newRow("error") << 2 << QVariant() << QStringLiteral("secure_storage") << false;
        QTest::newRow("not implemented") << 3 << QVariant() << QString() << true;
        QTest::newRow("dropped without reply") << 4 << QVariant() << QString() << true;
    }

    void repliesReachTheCaller()
    {
        QFETCH(int, mode);
        QFETCH(QVariant, expected);
        QFETCH(QString, errorCode);
        QFETCH(bool, missing);

        Messenger messenger;
        messenger.setHandler(QStringLiteral("c"), [mode](const MethodCall &call, MethodResult result) {
            // If this check fails the handler returns early and its result is dropped, so the
            // caller ends with the missing case instead of hanging.
            QCOMPARE(call.method, QStringLiteral("read"));
            switch (mode) {
            case 0:
                // Returns the argument sent, so the value row also shows that the arguments reach
                // the handler.
                result.success(call.stringArgument(QStringLiteral("k")));
                break;
            case 1:
                result.success();
                break;
            case 2:
                result.error(QStringLiteral("secure_storage"), QStringLiteral("Yazılamadı."));
                break;
            case 3:
                result.notImplemented();
                break;
            default:
                break;
            }
        });
        MethodChannel channel(&messenger, QStringLiteral("c"));
        QVariantMap args{{QStringLiteral("k"), QStringLiteral("gizli")}};
        QVariant value;
        QString code, message;
        bool gotMissing = false;
        // The coroutine reads its captures through the lambda object. That temporary lives until
        // the full expression ends, which is after wait() has seen the task finish, so the call
        // has to stay inside wait().
        korva::testing::wait([&]() -> QCoro::Task<> {
            try {
                value = co_await channel.invokeMethod(QStringLiteral("read"), args);
            } catch (const PlatformException &e) {
                code = e.code;
                message = e.message;
            } catch (const MissingPluginException &) {
                gotMissing = true;
            }
        }());
        QCOMPARE(value, expected);
        QCOMPARE(code, errorCode);
        if (!errorCode.isEmpty())
            QCOMPARE(message, QStringLiteral("Yazılamadı."));
        QCOMPARE(gotMissing, missing);
    }

    // No handler is registered at all, so the messenger itself has to answer. The exception names
    // the channel and the method, which tells the caller what was not found.
    void unknownChannelIsMissingImplementation()
    {
        Messenger messenger;
        MethodChannel channel(&messenger, QStringLiteral("nobody"));
        bool missing = false;
        korva::testing::wait([&]() -> QCoro::Task<> {
            try {
                co_await channel.invokeMethod(QStringLiteral("read"));
            } catch (const MissingPluginException &e) {
                missing = e.channel == QLatin1String("nobody") && e.method == QLatin1String("read");
            }
        }());
        QVERIFY(missing);
    }

    void onlyTheFirstReplyCounts()
    {
        Messenger messenger;
        int delivered = 0;
        messenger.setHandler(QStringLiteral("c"), [](const MethodCall &, MethodResult result) {
            // The first answer settles the call; the error and the second value after it must be
            // ignored rather than delivered or treated as a fault.
            result.success(1);
            result.error(QStringLiteral("x"), QStringLiteral("y"));
            result.success(2);
        });
        messenger.send(QStringLiteral("c"), {QStringLiteral("m"), {}}, [&](Reply reply) {
            ++delivered;
            QCOMPARE(reply.kind, Reply::Kind::Success);
            QCOMPARE(reply.value.toInt(), 1);
        });
        QTRY_COMPARE(delivered, 1);
        // Gives a wrongly queued second reply the chance to arrive; without this turn of the event
        // loop the last check would prove little.
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 1);
    }

    void callsAreAnsweredInOrderAndNeverInsideSend()
    {
        Messenger messenger;
        messenger.setHandler(QStringLiteral("c"), [](const MethodCall &call, MethodResult result) {
            result.success(call.arguments);
        });
        QList<int> order;
        for (int i = 0; i < 5; ++i)
            messenger.send(QStringLiteral("c"), {QStringLiteral("m"), i}, [&](Reply r) { order << r.value.toInt(); });
        // The handler answers at once, yet no reply has arrived after five sends. A caller may
        // therefore rely on its callback not running before send() returns.
        QVERIFY(order.isEmpty());
        // Each call returns its own number, so the list shows both that none is lost and that the
        // order of sending is kept.
        QTRY_COMPARE(order, (QList<int>{0, 1, 2, 3, 4}));
    }

    // Anything but a non-empty string under the key gives an empty result: no map, no such key, a
    // number, a list or an empty string. The number 5 is not converted to "5", and " a " keeps its
    // spaces.
    void stringArgumentCountsOnlyNonEmptyStrings_data()
    {
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no map") << QVariant(QStringLiteral("x")) << QString();
        QTest::newRow("null") << QVariant() << QString();
        QTest::newRow("missing key") << QVariant(QVariantMap{{QStringLiteral("other"), QStringLiteral("x")}}) << QString();
        QTest::newRow("not a string") << QVariant(QVariantMap{{QStringLiteral("k"), 5}}) << QString();
        QTest::newRow("list") << QVariant(QVariantMap{{QStringLiteral("k"), QVariantList{QStringLiteral("x")}}}) << QString();
        QTest::newRow("empty") << QVariant(QVariantMap{{QStringLiteral("k"), QString()}}) << QString();
        QTest::newRow("value") << QVariant(QVariantMap{{QStringLiteral("k"), QStringLiteral(" a ")}}) << QStringLiteral(" a ");
    }

    void stringArgumentCountsOnlyNonEmptyStrings()
    {
        QFETCH(QVariant, arguments);
        QFETCH(QString, expected);
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE((MethodCall{QStringLiteral("m"), arguments}.stringArgument(QStringLiteral("k"))), expected);
    }
};

QTEST_GUILESS_MAIN(TestMethodChannel)
#include "tst_method_channel.moc"
