/*
 * Launches the command-line program as a child process and checks what its user gets back: exit
 * code, standard output and standard error. Each test goes through one blocking helper that takes
 * the arguments and an environment, so a test decides which folders the program can find. Tests
 * that need data make a temporary folder of their own, so no test depends on another having run.
 * The table-driven tests come in pairs: Qt Test fills the rows from the `_data` function, then
 * calls the test once per row.
 */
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
        // -1 if the program did not finish, otherwise its exit code. The tests expect 0 for
        // success, 1 for a command that failed and 2 for a wrong command line.
        int code;
        QString out;
        QString err;
    };

    // Blocks until the program ends. KORVA_CLI must be a string literal set by the build, because
    // QStringLiteral accepts nothing else.
    Run run(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KORVA_CLI), args);
        // False after 60 seconds, and also when the program could not be started; both come back
        // as -1 with "timeout" as the error text.
        if (!p.waitForFinished(60000))
            return {-1, {}, QStringLiteral("timeout")};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

private slots:
    void versionAndHelp()
    {
        // The whole output is compared, line feed included, so this literal has to change along
        // with the version the program prints.
        QCOMPARE(run({QStringLiteral("--version")}).out, QStringLiteral("1.0.17 (18)\n"));
        const Run help = run({QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        QVERIFY(help.out.contains(QStringLiteral("doctor")));
        // No command, an unknown command and a global option without its value all count as a
        // wrong command line.
        QCOMPARE(run({}).code, 2);
        QCOMPARE(run({QStringLiteral("no-such-command")}).code, 2);
        QCOMPARE(run({QStringLiteral("--data-dir")}).code, 2);
    }

    void doctorReportsTheDataFolderAndStores()
    {
        QTemporaryDir base;
        QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("Korva/KorvaKasa"))));
        QFile vault(base.filePath(QStringLiteral("Korva/KorvaKasa/vault.korva")));
        // Opening for writing creates an empty file. That is enough for `passwordVault` to be true
        // below, while `notesVault` stays false for want of a file.
        QVERIFY(vault.open(QIODevice::WriteOnly));
        vault.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points away from the test folder, so the report can only name `base` if --data-dir wins
        // over the environment.
        env.insert(QStringLiteral("LOCALAPPDATA"), QStringLiteral("/somewhere/else"));
        const Run r =
            run({QStringLiteral("--data-dir"), base.path(), QStringLiteral("--json"), QStringLiteral("doctor")}, env);
        QCOMPARE(r.code, 0);
        const QJsonObject report = QJsonDocument::fromJson(r.out.toUtf8()).object();
        // --data-dir names the parent folder; the program works in `Korva` below it.
        QCOMPARE(report.value(QStringLiteral("dataDirectory")).toString(), base.filePath(QStringLiteral("Korva")));
        QVERIFY(report.value(QStringLiteral("sealing")).toString().contains(QStringLiteral("AES-256-GCM")));
        const QJsonObject stores = report.value(QStringLiteral("stores")).toObject();
        QCOMPARE(stores.value(QStringLiteral("passwordVault")).toBool(), true);
        QCOMPARE(stores.value(QStringLiteral("notesVault")).toBool(), false);
        QCOMPARE(report.value(QStringLiteral("unreadableSecrets")).toInt(), 0);
        // Looking creates nothing, not even a sealing key.
        QCOMPARE(QDir(base.filePath(QStringLiteral("Korva"))).entryList(QDir::Files | QDir::NoDotAndDotDot),
                 QStringList());

        // A secret sealed under a key this machine does not have is reported, not opened.
        QFile foreign(base.filePath(QStringLiteral("Korva/notes-unlock.bin")));
        // Written only now, because the listing check above expects no file directly in `Korva`.
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        // Filler of 1 + 8 + 12 + 20 = 41 bytes, made without any key, which doctor must count as
        // one unreadable secret.
        foreign.write(QByteArray(1, '\x02') + QByteArray(8, 'i') + QByteArray(12, 'n') + QByteArray(20, 'c'));
        foreign.close();
        const Run again =
            run({QStringLiteral("--data-dir"), base.path(), QStringLiteral("--json"), QStringLiteral("doctor")}, env);
        QCOMPARE(
            QJsonDocument::fromJson(again.out.toUtf8()).object().value(QStringLiteral("unreadableSecrets")).toInt(), 1);
        const Run text = run({QStringLiteral("--data-dir"), base.path(), QStringLiteral("doctor")}, env);
        QVERIFY(text.out.contains(QStringLiteral("1 gizli değer bu makinenin anahtarıyla açılamıyor")));
        // Meeting a sealed file must not make doctor create a key either.
        QVERIFY(!QFile::exists(base.filePath(QStringLiteral("Korva/sealing.key"))));
    }

    // One parser serves every command: the global options stand before or after the command, and a
    // wrong command line is refused the same way everywhere.
    void globalOptionsBeforeOrAfterTheCommand_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("member"); // of the JSON that proves --json and --data-dir were taken
        // Rows are built before the test has its temporary folder, so they carry this marker and
        // the test puts the real path in.
        const QString d = QStringLiteral("%DATA%");
        QTest::newRow("doctor, before") << QStringList{"--json", "--data-dir", d, "doctor"} << "dataDirectory";
        QTest::newRow("doctor, after") << QStringList{"doctor", "--data-dir", d, "--json"} << "dataDirectory";
        QTest::newRow("doctor, mixed, inline value")
            << QStringList{"--json", "doctor", "--data-dir=" + d} << "dataDirectory";
        QTest::newRow("sync status") << QStringList{"sync", "status", "--json", "--data-dir", d} << "paired";
        QTest::newRow("sync, options first") << QStringList{"sync", "--data-dir", d, "--json", "status"} << "paired";
        // An empty member means the command answers with a JSON array, which has no member to look
        // for.
        QTest::newRow("mail accounts") << QStringList{"mail", "accounts", "list", "--data-dir", d, "--json"} << "";
        QTest::newRow("vault generate") << QStringList{"vault", "generate", "--json", "--length", "12"} << "password";
        QTest::newRow("vault, before the subcommand") << QStringList{"vault", "--json", "generate"} << "password";
    }

    void globalOptionsBeforeOrAfterTheCommand()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, member);
        QTemporaryDir base;
        // Replaces inside each string, so "--data-dir=%DATA%" works as well as the marker standing
        // alone.
        args.replaceInStrings(QStringLiteral("%DATA%"), base.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCALAPPDATA"), QStringLiteral("/nowhere/at/all"));
        const Run r = run(args, env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QJsonDocument document = QJsonDocument::fromJson(r.out.toUtf8());
        if (member.isEmpty()) {
            // Output that is not JSON gives a null document, which fails here; an empty array
            // passes.
            QVERIFY2(document.isArray(), qPrintable(r.out));
            return;
        }
        QVERIFY2(document.object().contains(member), qPrintable(r.out));
        if (member == QLatin1String("dataDirectory"))
            QCOMPARE(document.object().value(member).toString(), base.filePath(QStringLiteral("Korva")));
    }

    void wrongCommandLines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown option") << QStringList{"sync", "status", "--bogus"} << "Bilinmeyen seçenek: --bogus";
        QTest::newRow("missing value") << QStringList{"vault", "list", "--type"} << "--type bir değer bekler.";
        QTest::newRow("missing folder") << QStringList{"doctor", "--data-dir"} << "--data-dir bir klasör bekler.";
        // The message names the option without "=yes": the flag does not exist in a form that
        // takes a value.
        QTest::newRow("value on a flag") << QStringList{"doctor", "--json=yes"} << "Bilinmeyen seçenek: --json";
        QTest::newRow("stray argument") << QStringList{"doctor", "now"} << "doctor bağımsız değişken almaz.";
        QTest::newRow("unknown subcommand") << QStringList{"mail", "frob"} << "Kullanım:";
        QTest::newRow("missing account") << QStringList{"mail", "list"} << "Kullanım:";
        // After "--" even "--length" is a plain argument, so the complaint is about an unexpected
        // argument and not about a missing value.
        QTest::newRow("an option after --")
            << QStringList{"vault", "generate", "--", "--length"} << "Beklenmeyen bağımsız değişken: --length";
    }

    void wrongCommandLines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir base;
        // The folder goes in front, so `args` still begins with the command, whose name the help
        // hint below has to repeat.
        const Run r = run(QStringList{"--data-dir", base.path()} + args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith(message), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("Yardım için: korva-cli ") + args.first() + QStringLiteral(" --help")),
                 qPrintable(r.err));
        QCOMPARE(run(QStringList{args.first(), "--help"}).code, 0);
    }

    void doctorWithoutAnyBaseFolderFails()
    {
        // With all three variables gone there is no base folder to fall back on. The command line
        // itself is right, hence exit code 1 and not 2.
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
