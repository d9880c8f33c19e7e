/*
 * Tests how mail accounts are parsed, stored and tied to the host's secret store. Entries are
 * first checked alone through KorvaMailAccount::fromJson, then as accounts files read and written
 * by KorvaMailRepository, and last through KorvaMailSecrets and openMailAccounts against an
 * in-process Messenger. The tests share one temporary home, which init empties and exports as
 * LOCALAPPDATA, so a test starts with neither an accounts file nor a legacy list. Asynchronous
 * calls are run to their end by korva::testing::wait before anything is compared.
 */
#include "app/features/mail/mail_repository.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;
using korva::json::Json;

namespace {

// A failed open marks the test as failed, but QVERIFY returns from this helper alone, so the
// caller's next lines still run.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile::open does not create folders, and init has just emptied the home, so the parent has
    // to be made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened gives the same empty array as an empty file, so tests that care
// about absence ask QFile::exists instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestMailAccounts : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Only a path: init sets it but does not create the folder.
    QString _data;

private slots:
    void init()
    {
        QVERIFY(_home.isValid());
        // The directory itself is removed and made again under the same path, which lets one
        // QTemporaryDir serve all the tests of the object.
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_home.path());
        qputenv("LOCALAPPDATA", _home.path().toUtf8());
        _data = QDir(_home.path()).filePath(QStringLiteral("Korva"));
    }

    // Each row is a fragment of JSON members put into an otherwise valid entry. 993, 465 and "ssl"
    // are the defaults, so seeing them next to a given value means that the value was refused.
    void portsAndSecurity_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("imapPort");
        QTest::addColumn<int>("smtpPort");
        QTest::addColumn<QString>("imapSecurity");
        QTest::addColumn<QString>("smtpSecurity");
        // A port given as text is accepted when it is a number: "143" gives 143, while the absent
        // smtp_port falls back to 465.
        QTest::newRow("text port") << QByteArray(R"("imap_port":"143")") << 143 << 465 << "ssl"
                                   << "ssl";
        // The ports are judged separately: 0 is refused and becomes 993, yet 587 beside it is
        // kept.
        QTest::newRow("zero") << QByteArray(R"("imap_port":0,"smtp_port":587)") << 993 << 587 << "ssl"
                              << "ssl";
        QTest::newRow("too big") << QByteArray(R"("imap_port":65536,"smtp_port":-1)") << 993 << 465 << "ssl"
                                 << "ssl";
        // Both ends of the range, 1 and 65535, are still valid; the row above holds values just
        // outside it or below zero.
        QTest::newRow("edges") << QByteArray(R"("imap_port":65535,"smtp_port":1)") << 65535 << 1 << "ssl"
                               << "ssl";
        // 143.0 is a floating-point number in JSON and is refused even though it is whole.
        QTest::newRow("fraction") << QByteArray(R"("imap_port":143.0,"smtp_port":"x25")") << 993 << 465 << "ssl"
                                  << "ssl";
        // Security names match in any case and are stored in lower case.
        QTest::newRow("capitals") << QByteArray(R"("imap_security":"STARTTLS","smtp_security":"None")") << 993 << 465
                                  << "starttls"
                                  << "none";
        // Unlike the address and the hosts, a security name is not trimmed, so " none" is unknown
        // and ends up as ssl, as does the number 42.
        QTest::newRow("blank not trimmed")
            << QByteArray(R"("imap_security":" none","smtp_security":42)") << 993 << 465 << "ssl"
            << "ssl";
        QTest::newRow("null") << QByteArray(R"("imap_port":null,"imap_security":null)") << 993 << 465 << "ssl"
                              << "ssl";
    }

    void portsAndSecurity()
    {
        QFETCH(QByteArray, entry);
        // The prefix ends in a comma and the brace is added last, so a row must hold at least one
        // member and no comma at either end.
        const Json map = Json::parse(QByteArray(R"({"email":"a@x.test","host":"imap.x.test",)") + entry + "}");
        const auto account = KorvaMailAccount::fromJson(map);
        QFETCH(int, imapPort);
        QFETCH(int, smtpPort);
        QFETCH(QString, imapSecurity);
        QFETCH(QString, smtpSecurity);
        QCOMPARE(account.imapPort, imapPort);
        QCOMPARE(account.smtpPort, smtpPort);
        QCOMPARE(account.imapSecurity, imapSecurity);
        QCOMPARE(account.smtpSecurity, smtpSecurity);
    }

    void fromJsonRules()
    {
        // An entry without "host" takes it from "imap_host". Outer blanks go, but the capitals of
        // the address stay.
        const auto legacy = KorvaMailAccount::fromJson(
            Json::parse(R"({"email":"  Ali@X.test ","imap_host":" imap.x.test ","smtp_host":" smtp.x.test "})"));
        QCOMPARE(legacy.email, QStringLiteral("Ali@X.test"));
        QCOMPARE(legacy.host, QStringLiteral("imap.x.test"));
        QCOMPARE(legacy.smtpHost, QStringLiteral("smtp.x.test"));
        const Json written = legacy.toJson();
        // The text is compared whole, so the order of the keys counts. The old imap_host comes
        // back as host, and the defaults are written out.
        QCOMPARE(
            QString::fromStdString(written.dump()),
            QStringLiteral(R"({"email":"Ali@X.test","host":"imap.x.test","imap_port":993,"smtp_host":"smtp.x.test",)"
                           R"("smtp_port":465,"imap_security":"ssl","smtp_security":"ssl","group_name":""})"));

        // All of these give the one format error: a missing or blank part, an address without an
        // at sign, or a blank or line break inside an address or host.
        for (const char *bad :
             {R"({"email":"a@x.test"})", R"({"email":"   ","host":"h"})", R"({"host":"h"})",
              R"({"email":"a@x.test\r\nBcc: c@z.test","host":"h"})", R"({"email":"ali","host":"h"})",
              R"({"email":"a@x.test>\nRCPT TO:<c@z.test","host":"h"})", R"({"email":"a b@x.test","host":"h"})",
              R"({"email":"a@x.test","host":"h\nx"})", R"({"email":"a@x.test","host":"h","smtp_host":"s t"})"}) {
            try {
                KorvaMailAccount::fromJson(Json::parse(bad));
                // Reached only if the entry was accepted; its text then serves as the failure
                // message and shows which one it was.
                QFAIL(bad);
            } catch (const MailAccountFormatError &error) {
                QCOMPARE(error.message(), QStringLiteral("Hesap adresi veya IMAP sunucusu eksik."));
            }
        }
        // A value of the wrong JSON type raises another exception than a missing one, and
        // loadAccounts treats the two differently.
        QVERIFY_THROWS_EXCEPTION(MailAccountTypeError,
                                 KorvaMailAccount::fromJson(Json::parse(R"({"email":"a@x.test","host":5})")));
    }

    void loadSkipsDuplicatesAndBadEntries()
    {
        const KorvaMailRepository repository(_data);
        writeFile(repository.accountsFile(),
                  R"([{"email":"Ali@X.test","host":"one"},"text",{"email":"ali@x.TEST","host":"two"},)"
                  R"({"email":"b@x.test"},{"email":"c@x.test","host":"three","group_name":"İş"}])");
        // "one" and "three" remain: the text is no object, the second Ali differs only in case
        // from the first, which wins, and b has no host.
        const auto accounts = korva::testing::wait(repository.loadAccounts());
        QCOMPARE(accounts.size(), 2);
        QCOMPARE(accounts[0].host, QStringLiteral("one"));
        QCOMPARE(accounts[1].groupName, QStringLiteral("İş"));

        // Valid JSON that is not a list counts as no accounts, not as an error.
        writeFile(repository.accountsFile(), R"({"email":"a@x.test"})");
        QVERIFY(korva::testing::wait(repository.loadAccounts()).isEmpty());

        // A type error is not skipped like a format error: the numeric address fails the whole
        // load, although the first entry is good.
        writeFile(repository.accountsFile(), R"([{"email":"a@x.test","host":"h"},{"email":7,"host":"h"}])");
        QVERIFY_THROWS_EXCEPTION(MailAccountTypeError, korva::testing::wait(repository.loadAccounts()));
    }

    void invalidJsonFailsAndIsKept()
    {
        const KorvaMailRepository repository(_data);
        writeFile(repository.accountsFile(), "[{\"email\":");
        QVERIFY_THROWS_EXCEPTION(MailAccountsParseError, korva::testing::wait(repository.loadAccounts()));
        // The failed load must leave the bytes as they were, or the user's list would be lost.
        QCOMPARE(readFile(repository.accountsFile()), QByteArray("[{\"email\":"));
    }

    void saveWritesAllKeysIndented()
    {
        const KorvaMailRepository repository(_data);
        KorvaMailAccount account;
        account.email = QStringLiteral("a@x.test");
        account.host = QStringLiteral("imap.x.test");
        account.smtpPort = 587;
        account.smtpSecurity = QStringLiteral("starttls");
        korva::testing::wait(repository.saveAccounts({account}));
        // Pins the layout byte by byte: two-space indent, fixed key order, an empty smtp_host
        // written out and no newline at the end.
        QCOMPARE(
            readFile(repository.accountsFile()),
            QByteArray("[\n  {\n    \"email\": \"a@x.test\",\n    \"host\": \"imap.x.test\",\n    \"imap_port\": 993,\n"
                       "    \"smtp_host\": \"\",\n    \"smtp_port\": 587,\n    \"imap_security\": \"ssl\",\n"
                       "    \"smtp_security\": \"starttls\",\n    \"group_name\": \"\"\n  }\n]"));
        QVERIFY(!QFile::exists(repository.accountsFile() + ".tmp"));
        QCOMPARE(korva::testing::wait(repository.loadAccounts()), QList<KorvaMailAccount>{account});
    }

    void legacyImport()
    {
        const QString legacy = QDir(_home.path()).filePath("KorvaPost/accounts.json");
        writeFile(legacy, R"([{"email":"old@x.test","host":"imap.x.test"}])");

        // With false as second argument the legacy list is ignored, and loading does not create an
        // accounts file either.
        const KorvaMailRepository withoutImport(_data, false);
        QVERIFY(korva::testing::wait(withoutImport.loadAccounts()).isEmpty());
        QVERIFY(!QFile::exists(withoutImport.accountsFile()));

        const KorvaMailRepository repository(_data);
        // Loading alone triggers the import: it returns the old account and writes the new file,
        // while the legacy file stays unchanged.
        const auto accounts = korva::testing::wait(repository.loadAccounts());
        QCOMPARE(accounts.size(), 1);
        QVERIFY(QFile::exists(repository.accountsFile()));
        QCOMPARE(readFile(legacy), QByteArray(R"([{"email":"old@x.test","host":"imap.x.test"}])"));

        writeFile(legacy, "not json");
        // By now the accounts file exists and the legacy text is not JSON; the call reports that
        // nothing was imported instead of throwing.
        QVERIFY(!korva::testing::wait(repository.importLegacyAccounts()).imported);
    }

    void secretsChannelAndMigration()
    {
        korva::bridge::Messenger messenger;
        QList<QPair<QString, QVariantMap>> calls;
        bool hostFails = false;
        // Plays the host. Calls are recorded before the answer is chosen, so failed ones count
        // too, and hostFails is captured by reference so that it can be switched on later.
        messenger.setHandler(QString::fromLatin1(kMailSecretsChannel),
                             [&](const korva::bridge::MethodCall &call, korva::bridge::MethodResult result) {
                                 calls.append({call.method, call.arguments.toMap()});
                                 if (hostFails)
                                     return result.error("secure_storage", "Güvenli hesap deposuna yazılamadı.");
                                 if (call.method == "read")
                                     return result.success(QString());
                                 result.success();
                             });
        const KorvaMailSecrets secrets(&messenger);
        QCOMPARE(korva::testing::wait(secrets.read(QStringLiteral("  Ali@X.Test "))), std::nullopt);
        // The address is trimmed and lower-cased before it reaches the channel, so one account has
        // one secret however it is typed.
        QCOMPARE(calls.last().second.value("email").toString(), QStringLiteral("ali@x.test"));
        korva::testing::wait(secrets.write(QStringLiteral(" B@Y.test"), QStringLiteral("pw")));
        QCOMPARE(calls.last().second, (QVariantMap{{"email", "b@y.test"}, {"secret", "pw"}}));
        QCOMPARE(korva::testing::wait(secrets.migrateLegacy(QStringLiteral("x@y.test"))), false); // null reply
        korva::testing::wait(secrets.remove(QStringLiteral("X@y.test")));
        // The channel's method is named "delete", unlike the C++ method remove.
        QCOMPARE(calls.last().first, QStringLiteral("delete"));

        // Start-up: with a legacy list every account is asked in order; host errors skip one.
        writeFile(QDir(_home.path()).filePath("KorvaPost/accounts.json"),
                  R"([{"email":"One@x.test","host":"h"},{"email":"two@x.test","host":"h"}])");
        calls.clear();
        hostFails = true;
        const auto startup = korva::testing::wait(openMailAccounts(_data, secrets));
        QVERIFY(startup.legacyFound);
        QCOMPARE(startup.accounts.size(), 2);
        // Two calls show that the error on the first account did not stop the second, and both
        // accounts are still returned.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].second.value("email").toString(), QStringLiteral("one@x.test"));

        // No host at all ends the loop at once.
        korva::bridge::Messenger empty;
        // The wait stands in the same expression as the temporary KorvaMailSecrets, which keeps
        // that object alive until the task is done.
        const auto alone = korva::testing::wait(openMailAccounts(_data, KorvaMailSecrets(&empty)));
        QCOMPARE(alone.accounts.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestMailAccounts)
#include "tst_mail_accounts.moc"
