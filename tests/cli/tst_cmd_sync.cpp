// korva-cli sync as a new user runs it: two data directories synchronised through the real sync
// server, pairing by the printed QR value, a conflicting upload refused, a wrong key changing nothing.

#include "tests/app/features/sync/sync_test_support.h"

#include "app/core/files.h"

#include <QProcess>
#include <QTest>

using namespace korva;
using namespace korva::synctest;
using korva::json::Json;

namespace {

struct Run {
    int code = -1;
    QString out, err;
};

} // namespace

class TstCmdSync : public QObject {
    Q_OBJECT

    QTemporaryDir _dirs;
    SyncServer _server;

    QStringList args(const QString &device, const QStringList &rest, bool passwordStdin = false) const
    {
        QStringList a{"--data-dir", _dirs.filePath(device)};
        if (passwordStdin)
            a << "--password-stdin";
        a << "sync" << rest << "--server" << _server.url().toString() << "--ca-file" << _server.caFile();
        return a;
    }

    void start(QProcess &p, const QString &device, const QStringList &rest, const QByteArray &input = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LOCALAPPDATA", _dirs.filePath("home"));
        p.setProcessEnvironment(env);
        if (rest.first() == "vault")
            p.start(KORVA_CLI_PATH, QStringList{"--data-dir", _dirs.filePath(device), "--password-stdin"} + rest);
        else
            p.start(KORVA_CLI_PATH, args(device, rest, !input.isEmpty()));
        p.write(input);
        p.closeWriteChannel();
    }

    Run run(const QString &device, const QStringList &rest, const QByteArray &input = {})
    {
        QProcess p;
        start(p, device, rest, input);
        Run r;
        if (!p.waitForFinished(60000))
            return r;
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dirs.isValid());
        QVERIFY(_server.start());
    }

    void twoDataDirectories()
    {
        Run r = run("a", {"create-profile"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("Profil oluşturuldu. Telefonu eşlemek için QR kodu göster."));
        QCOMPARE(run("a", {"create-profile"}).code, 1); // one profile per device
        QCOMPARE(run("a", {"now"}).err.trimmed(),
                 QStringLiteral("Önce eşitlenecek KorvaPost, KorvaNot veya KorvaKasa kapsamını aç."));
        QCOMPARE(run("a", {"scopes", "--vault", "on", "--notes", "maybe"}).code, 2);
        QCOMPARE(run("a", {"scopes", "--vault", "on", "--notes", "on"}).code, 0);
        QCOMPARE(run("a", {"vault", "init"}, "ana parola çok gizli\nana parola çok gizli\n").code, 0);
        r = run("a", {"now"});
        QCOMPARE(r.out.section('\n', 0, 0), QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));
        r = run("a", {"status"});
        QVERIFY2(r.out.contains("Cihaz profile bağlı · Profil: ") && r.out.contains("KorvaNot, KorvaKasa"),
                 qPrintable(r.out));

        r = run("a", {"ticket"});
        QCOMPARE(r.code, 0);
        const QString qr = r.out.trimmed();
        QVERIFY(qr.startsWith("korva-sync:v2:"));
        {
            // The code itself, drawn in the terminal; `pair` then waits for requests, so it is ended here.
            QProcess pair;
            start(pair, "a", {"pair"});
            QString shown;
            while (!shown.contains(QStringLiteral("Telefon bekleniyor")) && pair.waitForReadyRead(20000))
                shown += QString::fromUtf8(pair.readAllStandardOutput());
            pair.kill();
            pair.waitForFinished(10000);
            QVERIFY2(shown.contains(QChar(0x2588)), qPrintable(shown));
        }

        QProcess join;
        start(join, "b", {"join"}, qr.toUtf8() + "\n");
        QString requests;
        for (int i = 0; i < 100 && !requests.contains("requestId"); ++i) {
            QProcess list;
            start(list, "a", {"requests"});
            list.waitForFinished(30000);
            requests = QString::fromUtf8(list.readAllStandardOutput());
            if (!requests.contains(" · "))
                QTest::qWait(50);
            else
                break;
        }
        QProcess jsonList;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LOCALAPPDATA", _dirs.filePath("home"));
        jsonList.setProcessEnvironment(env);
        jsonList.start(KORVA_CLI_PATH, QStringList{"--json"} + args("a", {"requests"}));
        QVERIFY(jsonList.waitForFinished(30000));
        const Json listed = Json::parse(jsonList.readAllStandardOutput().toStdString());
        QCOMPARE(listed.size(), 1u);
        const QString id = QString::fromStdString(listed[0]["requestId"].get<std::string>());
        QCOMPARE(run("a", {"approve", id}).code, 0);
        QVERIFY(join.waitForFinished(60000));
        const QString joined = QString::fromUtf8(join.readAllStandardOutput());
        QVERIFY2(joined.contains("Onay kodu: " + QString::fromStdString(listed[0]["approvalCode"].get<std::string>())),
                 qPrintable(joined));
        QCOMPARE(join.exitCode(), 0);

        QCOMPARE(run("b", {"scopes", "--vault", "on", "--notes", "on"}).code, 0);
        r = run("b", {"now"});
        QCOMPARE(r.out.section('\n', 0, 0),
                 QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."));
        QCOMPARE(files::readAll(_dirs.filePath("b/Korva/KorvaKasa/vault.korva")),
                 files::readAll(_dirs.filePath("a/Korva/KorvaKasa/vault.korva")));
        r = run("b", {"vault", "list"}, "ana parola çok gizli\n");
        QCOMPARE(r.code, 0);

        // Both sides hold the same data: `now` merges by itself, and nothing new goes up.
        r = run("a", {"now"});
        QCOMPARE(r.out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 1."));
        QCOMPARE(run("a", {"now", "--upload"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 2."));
        QCOMPARE(run("b", {"now", "--download"}).out.section('\n', 0, 0),
                 QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 2."));

        // Only one side changed: merged without a question or a password.
        const QByteArray master = "ana parola çok gizli\n";
        QCOMPARE(run("a", {"vault", "add", "--title", "A kaydı"}, master + "a-gizli\n").code, 0);
        QCOMPARE(run("a", {"now"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 3."));
        // Both changed: the vault must be opened, so `now` asks for the direction, which a script gives.
        QCOMPARE(run("b", {"vault", "add", "--title", "B kaydı"}, master + "b-gizli\n").code, 0);
        r = run("b", {"now"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("--merge") && r.err.contains("--download"), qPrintable(r.err));
        QCOMPARE(run("b", {"now", "--merge"}, "yanlış parola 1234\n").err.section('\n', 0, 0),
                 QStringLiteral("Ana parola doğru değil."));
        QCOMPARE(run("b", {"now", "--merge", "--upload"}).code, 2);
        QCOMPARE(run("b", {"now", "--merge"}, master).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        QCOMPARE(run("a", {"now"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        for (const QString device : {"a", "b"}) {
            r = run(device, {"vault", "list"}, master);
            QVERIFY2(r.out.contains("A kaydı") && r.out.contains("B kaydı") && !r.out.contains("çakışan"),
                     qPrintable(r.out));
        }

        // The envelope on the server carries no plaintext.
        const QByteArray db = files::readAll(_server.databaseFile()).value_or("") +
                              files::readAll(_server.databaseFile() + "-wal").value_or("");
        QVERIFY(!db.contains("requirePassword") && !db.contains("vaultFile"));

        QCOMPARE(run("b", {"forget", "--yes"}).out.trimmed(),
                 QStringLiteral("Bu cihazdaki eşitleme bağlantısı kaldırıldı."));
        QVERIFY(run("b", {"status"}).out.contains("Bu cihaz eşitleme profiline bağlı değil"));
        QCOMPARE(run("b", {"deny", "x"}).code, 1);
    }
};

QTEST_GUILESS_MAIN(TstCmdSync)
#include "tst_cmd_sync.moc"
