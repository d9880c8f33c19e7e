// korva-cli vault as a user runs it: the real program on a vault in a folder of its own.

#include "app/core/json.h"
#include "app/features/vault/vault_tools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace korva;
using namespace korva::vault;
using korva::json::Json;

namespace {

// 25 characters, above the minimum of 12 that `beforeAnyVault` checks.
const QByteArray kMaster = "kasa için uzun ana parola";
// Given to two entries on purpose, so the vault has a reused password to report.
const QString kSecret = QStringLiteral("S3cr3t-Parola!x");

struct Run {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// The tests share one home folder and depend on their order, which Qt Test takes from the
// declarations: the first needs a folder without a vault, the second creates it, and the third
// works on what is left and finally damages it.
class TestCmdVault : public QObject {
    Q_OBJECT

    QTemporaryDir _home;

    // Where the program keeps its vault when LOCALAPPDATA is the test's home and no --data-dir is
    // given.
    QString vaultFile() const { return _home.filePath(QStringLiteral("Korva/KorvaKasa/vault.korva")); }

    // Runs the program to its end with `input` as its whole standard input. If it does not finish,
    // qFatal aborts the entire test program, so callers never see a timeout.
    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCALAPPDATA"), _home.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KORVA_CLI_PATH), QStringList{QStringLiteral("--password-stdin")} + args);
        process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(60000))
            qFatal("korva-cli did not finish");
        Run run;
        // An exit code means nothing after a crash, so a crash becomes -1 and cannot pass for an
        // expected code.
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Also empty when the file cannot be opened, so a caller comparing contents must first check
    // that there are any.
    QByteArray fileBytes() const
    {
        QFile f(vaultFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Ends each value with a line feed: {"a", "", "b"} gives "a\n\nb\n". An empty value is thus a
    // blank answer and does not shift the ones after it.
    static QByteArray lines(std::initializer_list<QByteArray> values)
    {
        QByteArray all;
        for (const QByteArray &v : values)
            all += v + '\n';
        return all;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        // For the test process itself, which calls vault code directly; `cli` sets the variable
        // separately for each child.
        qputenv("LOCALAPPDATA", _home.path().toLocal8Bit());
    }

    void beforeAnyVault()
    {
        Run r = cli({"vault", "list"}, lines({kMaster}));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("KorvaKasa oluşturulmamış."));
        // Ten characters, two short of the minimum.
        r = cli({"vault", "init"}, lines({"on bir kar"}));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("Ana parola en az 12 karakter olmalı."));
        // A refused password must not leave a vault file behind.
        QVERIFY(!QFileInfo::exists(vaultFile()));
        // The generator needs no vault.
        r = cli({"vault", "generate", "--length", "32", "--no-symbols"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed().size(), 32);
        r = cli({"vault", "generate", "--length", "abc"});
        QCOMPARE(r.code, 2);
    }

    void everydayUse()
    {
        Run r = cli({"vault", "init"}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        QVERIFY(QFileInfo::exists(vaultFile()));
        // A second init is refused even with the right password, so it cannot replace an existing
        // vault.
        r = cli({"vault", "init"}, lines({kMaster}));
        QCOMPARE(r.err.trimmed(), QStringLiteral("KorvaKasa zaten oluşturulmuş."));

        // The input lines follow a fixed order: master password, entry password, 2FA key. The
        // spaces around the title must be gone in the list below.
        r = cli({"--json", "vault", "add", "--title", " Posta ", "--username", "ayse@example.com", "--folder", "İş",
                 "--favorite", "--totp"},
                lines({kMaster, kSecret.toUtf8(), "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}));
        QCOMPARE(r.code, 0);
        const QString mailId = QString::fromStdString((*json::parse(r.out.toUtf8()))["id"].get<std::string>());
        QCOMPARE(mailId.size(), 22);
        r = cli({"vault", "add", "--type", "card", "--title", "Maaş kartı", "--cardholder", "AYŞE Y"},
                lines({kMaster, "4111 1111 1111 1234", "cvv-k9z"}));
        QCOMPARE(r.code, 0);
        // The same password as "Posta", which makes both entries count as reused.
        r = cli({"vault", "add", "--title", "Forum"}, lines({kMaster, kSecret.toUtf8()}));
        QCOMPARE(r.code, 0);
        r = cli({"vault", "add", "--type", "note", "--title", "Kurtarma", "--notes-stdin"},
                lines({kMaster, "kod-1 kod-2"}));
        QCOMPARE(r.code, 0);

        // Listing and showing never print a secret value unless asked to.
        r = cli({"--json", "vault", "list"}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        const Json list = *json::parse(r.out.toUtf8());
        QCOMPARE(list.size(), 4u);
        QVERIFY(list[0]["title"] == "Posta" && list[0]["favorite"] == true && list[0]["hasTotp"] == true);
        QVERIFY(list[0]["reused"] == true);
        // Fragments are searched for in both output streams, so an error message may not leak a
        // secret either. The card's last digits, 1234, are not among them and may be shown.
        for (const QStringList &args :
             {QStringList{"vault", "list"}, QStringList{"vault", "show", mailId},
              QStringList{"--json", "vault", "show", mailId}, QStringList{"vault", "health"}}) {
            r = cli(args, lines({kMaster}));
            QCOMPARE(r.code, 0);
            for (const QString &secret : {kSecret, QStringLiteral("GEZDGNBV"), QStringLiteral("4111 1111"),
                                          QStringLiteral("k9z"), QStringLiteral("kod-1")})
                QVERIFY2(!r.out.contains(secret) && !r.err.contains(secret), qPrintable(args.join(' ') + r.out));
        }
        r = cli({"vault", "list", "--type", "card"}, lines({kMaster}));
        QVERIFY(r.out.contains(QStringLiteral("Maaş kartı")) && !r.out.contains(QStringLiteral("Posta")));
        // Lower-case "maaş" must find "Maaş kartı": the search ignores case.
        r = cli({"vault", "list", "maaş"}, lines({kMaster}));
        QVERIFY(r.out.contains(QStringLiteral("Maaş kartı")) && !r.out.contains(QStringLiteral("Forum")));
        r = cli({"vault", "list", "--reused"}, lines({kMaster}));
        QVERIFY(r.out.contains(QStringLiteral("Posta")) && r.out.contains(QStringLiteral("Forum")));
        r = cli({"vault", "list", "yok böyle bir şey"}, lines({kMaster}));
        QCOMPARE(r.out.trimmed(), QStringLiteral("Eşleşen kayıt yok"));

        r = cli({"vault", "show", "maaş KARTI"}, lines({kMaster}));
        QVERIFY(r.out.startsWith(QStringLiteral("Maaş kartı\n")));
        // The first 6 of the id's 22 characters are enough to name the entry.
        r = cli({"vault", "show", mailId.left(6), "--reveal"}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains(kSecret));

        // The code of the moment, from the same key.
        r = cli({"--json", "vault", "totp", mailId}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        const Json code = *json::parse(r.out.toUtf8());
        const TotpConfig config = *TotpConfig::parse(QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
        const qint64 now = unixSecondsNow();
        const QString got = QString::fromStdString(code["code"].get<std::string>());
        // The clock is read after the program has run, so a new 30-second step may have begun.
        // With the code made at second 29 and `now` at 31, now - 30 = 1 falls in the same step as
        // 29.
        QVERIFY(got == totpCode(config, now) || got == totpCode(config, now - 30));
        QVERIFY(code["secondsLeft"] >= 1 && code["secondsLeft"] <= 30);

        // The new password differs from the one in "Forum", so the health report that follows must
        // list no reused passwords.
        r = cli({"vault", "edit", mailId, "--generate", "--length", "40", "--no-favorite"}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        r = cli({"--json", "vault", "health"}, lines({kMaster}));
        QVERIFY((*json::parse(r.out.toUtf8()))["reused"].empty());
        r = cli({"--json", "vault", "show", mailId, "--reveal"}, lines({kMaster}));
        const Json shown = *json::parse(r.out.toUtf8());
        QCOMPARE(shown["password"].get<std::string>().size(), 40u);
        QVERIFY(shown["favorite"] == false);

        r = cli({"vault", "rm", mailId}, lines({kMaster}));
        QCOMPARE(r.code, 2); // no terminal to confirm on
        r = cli({"vault", "rm", mailId, "--yes"}, lines({kMaster}));
        QCOMPARE(r.code, 0);
        r = cli({"vault", "show", mailId}, lines({kMaster}));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("Kayıt bulunamadı: ") + mailId);
    }

    void badInputChangesNothing()
    {
        // The vault as `everydayUse` left it; the refused commands below must not alter a byte.
        const QByteArray before = fileBytes();
        QVERIFY(!before.isEmpty());
        Run r = cli({"vault", "list"}, lines({"yanlış ana parola 123"}));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("Ana parola doğru değil."));
        // With no input at all the program has to fail instead of waiting for a password.
        r = cli({"vault", "list"}, QByteArray());
        QCOMPARE(r.code, 1);
        // The blank line answers for the entry password, so the bad text is read as the 2FA key.
        r = cli({"vault", "add", "--title", "x", "--totp"}, lines({kMaster, "", "geçersiz anahtar"}));
        QCOMPARE(
            r.err.trimmed(),
            QStringLiteral("2FA anahtarı geçersiz. Sitenin verdiği anahtarı veya otpauth:// bağlantısını yapıştır."));
        r = cli({"vault", "add", "--title", "  "}, lines({kMaster}));
        QCOMPARE(r.err.trimmed(), QStringLiteral("Kayda bir ad ver."));
        // --cvv does not fit the type used when --type is absent, and counts as a wrong command
        // line.
        r = cli({"vault", "add", "--title", "x", "--cvv"}, lines({kMaster}));
        QCOMPARE(r.code, 2);
        r = cli({"vault", "list", "--bogus"}, lines({kMaster}));
        QCOMPARE(r.code, 2);
        r = cli({"vault", "frob"});
        QCOMPARE(r.code, 2);
        QCOMPARE(fileBytes(), before);

        // From here on the vault is destroyed, so this has to stay the last use of it.
        QFile::remove(vaultFile());
        QFile damaged(vaultFile());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        // JSON that breaks off in the middle. Even the right password must bring the message about
        // the file, not the one about a wrong password.
        damaged.write("{\"formatVersion\":1");
        damaged.close();
        r = cli({"vault", "list"}, lines({kMaster}));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("Kasa dosyası okunamıyor."));
        // The damaged file is left as it was found, neither repaired nor replaced.
        QCOMPARE(fileBytes(), QByteArray("{\"formatVersion\":1"));
    }
};

QTEST_GUILESS_MAIN(TestCmdVault)
#include "tst_cmd_vault.moc"
