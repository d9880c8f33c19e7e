#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestCliBasics : public QObject {
    Q_OBJECT

    struct Run {
        int code;
        QString out;
        QString err;
    };

    Run run(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KORVA_CLI), args);
        if (!p.waitForFinished(60000))
            return {-1, {}, QStringLiteral("timeout")};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

private slots:
    void versionAndHelp()
    {
        QCOMPARE(run({QStringLiteral("--version")}).out, QStringLiteral("1.0.17 (18)\n"));
        const Run help = run({QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        QVERIFY(help.out.contains(QStringLiteral("doctor")));
        QCOMPARE(run({}).code, 2);
        QCOMPARE(run({QStringLiteral("no-such-command")}).code, 2);
        QCOMPARE(run({QStringLiteral("--data-dir")}).code, 2);
    }

    void doctorReportsTheDataFolderAndStores()
    {
        QTemporaryDir base;
        QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("Korva/KorvaKasa"))));
        QFile vault(base.filePath(QStringLiteral("Korva/KorvaKasa/vault.korva")));
        QVERIFY(vault.open(QIODevice::WriteOnly));
        vault.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCALAPPDATA"), QStringLiteral("/somewhere/else"));
        const Run r = run({QStringLiteral("--data-dir"), base.path(), QStringLiteral("--json"), QStringLiteral("doctor")}, env);
        QCOMPARE(r.code, 0);
        const QJsonObject report = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QCOMPARE(report.value(QStringLiteral("dataDirectory")).toString(), base.filePath(QStringLiteral("Korva")));
        QVERIFY(report.value(QStringLiteral("sealing")).toString().contains(QStringLiteral("AES-256-GCM")));
        const QJsonObject stores = report.value(QStringLiteral("stores")).toObject();
        QCOMPARE(stores.value(QStringLiteral("passwordVault")).toBool(), true);
        QCOMPARE(stores.value(QStringLiteral("notesVault")).toBool(), false);
        // Looking creates nothing, not even a sealing key.
        QCOMPARE(QDir(base.filePath(QStringLiteral("Korva"))).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    }

    void doctorWithoutAnyBaseFolderFails()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"})
            env.remove(QString::fromLatin1(name));
        const Run r = run({QStringLiteral("doctor")}, env);
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("Windows uygulama klasörü bulunamadı.")));
    }
};

QTEST_GUILESS_MAIN(TestCliBasics)
#include "tst_cli_basics.moc"
