/*
 * Runs the mail area's QML tests against accounts and cached messages written to a temporary
 * folder. Setup first points LOCALAPPDATA at that folder and answers the password channel, then
 * gives the engine a MailFixture under the name mailFixture. A QML test calls prepare() on it to
 * replace the stored data, which goes into the same Korva folder the application looks in. The
 * fixture is made in applicationAvailable, so that step has to come before qmlEngineAvailable.
 */
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/mail/mail_secrets.h"
#include "app/main/korva_engine.h"
#include "bridge/method_channel.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)
Q_IMPORT_QML_PLUGIN(Korva_MailPlugin)

using namespace korva::mail;

// Writes the mail area's files for each test: accounts whose servers refuse at once (a closed
// loopback port), each with a few cached inbox messages. No test reaches a real server.
class MailFixture : public QObject {
    Q_OBJECT
public:
    explicit MailFixture(QString base) : _base(std::move(base))
    {
        // The probe listens just long enough to be given a free port. It closes at the end of the
        // constructor, so later connections to that port are refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        _closedPort = probe.serverPort();
    }

    Q_INVOKABLE void prepare(int accountCount, int messagesEach)
    {
        const QString data = QDir(_base).filePath(QStringLiteral("Korva"));
        // Everything from the test before is removed, so accounts and messages do not pile up
        // between calls.
        QDir(data).removeRecursively();
        QList<KorvaMailAccount> accounts;
        MailCacheStore store(data);
        for (int a = 0; a < accountCount; ++a) {
            KorvaMailAccount account;
            account.email = QStringLiteral("hesap%1@korva.test").arg(a + 1);
            account.host = QStringLiteral("127.0.0.1");
            account.smtpHost = QStringLiteral("127.0.0.1");
            account.imapPort = account.smtpPort = _closedPort;
            accounts.append(account);
            QList<CachedMail> messages;
            for (int i = 0; i < messagesEach; ++i) {
                CachedMail mail;
                // The uids fall as i rises, in step with the dates: with three messages they are
                // 3, 2, 1, and the first has the latest date.
                mail.uid = messagesEach - i;
                mail.account = account.email;
                mail.path = QStringLiteral("INBOX");
                mail.subject = QStringLiteral("Konu %1-%2").arg(a + 1).arg(i + 1);
                mail.fromName = QStringLiteral("Gönderen %1").arg(i + 1);
                mail.fromEmail = QStringLiteral("g%1@ornek.test").arg(i + 1);
                // Taking off the account index keeps dates from tying across accounts: for i = 1,
                // accounts 0 and 1 get 1759996400000 and 1759996399999.
                mail.date = qint64(1760000000000) - qint64(i) * 3600000 - a;
                // Messages alternate, starting with an unread one: i = 0 is unread, i = 1 is read.
                mail.seen = i % 2 == 1;
                messages.append(mail);
            }
            // Waits for the save to end, so the cache is on disk before prepare() returns to the
            // QML test.
            korva::testing::wait(
                store.saveFolder(FolderCache(account.email, QStringLiteral("INBOX"), messages, 7, true)));
        }
        korva::testing::wait(KorvaMailRepository(data).saveAccounts(accounts));
    }

private:
    QString _base;
    quint16 _closedPort = 0;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        // A stored password for every account, so no prompt opens; the login itself is refused.
        korva::bridge::setDefaultMessenger(&_messenger);
        _messenger.setHandler(QString::fromLatin1(kMailSecretsChannel),
                              [](const korva::bridge::MethodCall &call, korva::bridge::MethodResult result) {
                                  if (call.method == QLatin1String("read"))
                                      return result.success(QStringLiteral("parola"));
                                  // Other calls succeed without a value and store nothing, so a
                                  // later read still gives the same password.
                                  result.success();
                              });
        _fixture = std::make_unique<MailFixture>(_base.path());
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        korva::shell::prepareEngine(*engine);
        // A context property does not take ownership; the fixture still belongs to Setup.
        engine->rootContext()->setContextProperty(QStringLiteral("mailFixture"), _fixture.get());
    }

private:
    QTemporaryDir _base;
    korva::bridge::Messenger _messenger;
    std::unique_ptr<MailFixture> _fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(mail, Setup)
#include "tst_qml_mail.moc"
