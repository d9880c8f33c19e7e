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

// The code stays -1 when the program does not finish in time, a value no check here expects.
struct Run {
    int code = -1;
    QString out, err;
};

} // namespace

// Both tests share one server and one temporary folder, in which each device is a subfolder. The
// first test uses devices a and b, the second x, y and z, so neither sees the other's files.
class TstCmdSync : public QObject {
    Q_OBJECT

    QTemporaryDir _dirs;
    // Started in `initTestCase`. `args` reads its address and CA file, so no sync command can be
    // built before that.
    SyncServer _server;

    QStringList args(const QString &device, const QStringList &rest, bool passwordStdin = false) const
    {
        QStringList a{"--data-dir", _dirs.filePath(device)};
        if (passwordStdin)
            a << "--password-stdin";
        a << "sync" << rest << "--server" << _server.url().toString() << "--ca-file" << _server.caFile();
        return a;
    }

    // Starts the program and returns at once, so a test can act on one device while another waits.
    // The caller has to wait on `p` itself. `rest` must not be empty, since its first word picks
    // the form of the command line.
    void start(QProcess &p, const QString &device, const QStringList &rest, const QByteArray &input = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps whatever is looked up under LOCALAPPDATA inside the test's folder and away from
        // the real user's data.
        env.insert("LOCALAPPDATA", _dirs.filePath("home"));
        p.setProcessEnvironment(env);
        // Vault commands work on local files and get no server options. They are always given
        // --password-stdin, a sync command only when there is input.
        if (rest.first() == "vault")
            p.start(KORVA_CLI_PATH, QStringList{"--data-dir", _dirs.filePath(device), "--password-stdin"} + rest);
        else
            p.start(KORVA_CLI_PATH, args(device, rest, !input.isEmpty()));
        p.write(input);
        // Ends the input, so a program that asks for more lines than it was given sees the end
        // instead of waiting.
        p.closeWriteChannel();
    }

    // The blocking form of `start`. After a timeout it returns the untouched `Run`: code -1 and no
    // text.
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

    // Any korva-cli command on a device's folder, passwords and text from standard input.
    Run cli(const QString &device, const QStringList &rest, const QByteArray &input = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LOCALAPPDATA", _dirs.filePath("home"));
        p.setProcessEnvironment(env);
        // Unlike `run`, this adds neither "sync" nor the server options; `rest` has to spell out
        // the whole command.
        p.start(KORVA_CLI_PATH, QStringList{"--data-dir", _dirs.filePath(device), "--password-stdin"} + rest);
        p.write(input);
        p.closeWriteChannel();
        Run r;
        if (!p.waitForFinished(60000))
            return r;
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // The entries of one store ("notes" or "vault") as JSON. A failed command gives an empty
    // array, which callers then notice as missing entries.
    Json listed(const QString &device, const QString &store, const QByteArray &master)
    {
        const Run r = cli(device, {"--json", store, "list"}, master);
        if (r.code != 0)
            return Json::array();
        return Json::parse(r.out.toStdString());
    }

    // `joining` joins the profile of `first` by its printed QR value, approved on `first`.
    bool pair(const QString &first, const QString &joining, QString *joinOutput)
    {
        const QString qr = run(first, {"ticket"}).out.trimmed();
        QProcess join;
        // `join` does not end until its request is approved, so it runs in the background while
        // `first` is asked for waiting requests.
        start(join, joining, {"join"}, qr.toUtf8() + "\n");
        QString id;
        for (int i = 0; i < 200 && id.isEmpty(); ++i) {
            const Run r = cli(first, {"--json", "sync", "requests", "--server", _server.url().toString(), "--ca-file",
                                      _server.caFile()});
            // Parsed without exceptions: unusable output becomes a value that is not an array, and
            // the loop simply tries again.
            const Json requests = Json::parse(r.out.toStdString(), nullptr, false);
            // The first request is taken without checking whose it is, so only one device may be
            // joining at a time.
            if (requests.is_array() && !requests.empty())
                id = QString::fromStdString(requests[0]["requestId"].get<std::string>());
            else
                QTest::qWait(50);
        }
        // Approval has to come before the wait, because `join` is itself waiting for it. On any of
        // these failures `joinOutput` is left untouched.
        if (id.isEmpty() || run(first, {"approve", id}).code != 0 || !join.waitForFinished(60000))
            return false;
        *joinOutput = QString::fromUtf8(join.readAllStandardOutput()) + QString::fromUtf8(join.readAllStandardError());
        return join.exitCode() == 0;
    }

private slots:
    // Qt Test calls this before the tests and skips them all if a check here fails.
    void initTestCase()
    {
        QVERIFY(_dirs.isValid());
        QVERIFY(_server.start());
    }

    // The version in the messages follows the uploads: 1 for the first sync of a, 2 for the forced
    // upload, 3 when a's new entry goes up and 4 when b's merge does. A sync with nothing new to
    // send keeps the number.
    void twoDataDirectories()
    {
        Run r = run("a", {"create-profile"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("Profil oluşturuldu. Telefonu eşlemek için QR kodu göster."));
        QCOMPARE(run("a", {"create-profile"}).code, 1); // one profile per device
        // The profile exists but no scope is on yet, so there is nothing to sync.
        QCOMPARE(run("a", {"now"}).err.trimmed(),
                 QStringLiteral("Önce eşitlenecek KorvaPost, KorvaNot veya KorvaKasa kapsamını aç."));
        // "maybe" is neither on nor off, which makes this a wrong command line (2) and not a
        // failed command (1).
        QCOMPARE(run("a", {"scopes", "--vault", "on", "--notes", "maybe"}).code, 2);
        QCOMPARE(run("a", {"scopes", "--vault", "on", "--notes", "on"}).code, 0);
        QCOMPARE(run("a", {"vault", "init"}, "ana parola çok gizli\nana parola çok gizli\n").code, 0);
        r = run("a", {"now"});
        // Only the first line is compared here and in the checks like it below; further lines of
        // output are left open.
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
            // Output arrives in pieces, so it is gathered until the waiting message appears. If
            // nothing new comes for 20 seconds, or the program ends, the loop stops and the check
            // below shows what was gathered.
            while (!shown.contains(QStringLiteral("Telefon bekleniyor")) && pair.waitForReadyRead(20000))
                shown += QString::fromUtf8(pair.readAllStandardOutput());
            pair.kill();
            pair.waitForFinished(10000);
            // U+2588 is the full block character, which the drawn QR code must contain.
            QVERIFY2(shown.contains(QChar(0x2588)), qPrintable(shown));
        }

        // Scopes chosen before the join: it ends with the first download.
        QCOMPARE(run("b", {"scopes", "--vault", "on", "--notes", "on"}).code, 0);
        QProcess join;
        // Left running: it cannot finish before a approves the request further down.
        start(join, "b", {"join"}, qr.toUtf8() + "\n");
        QString requests;
        for (int i = 0; i < 100 && !requests.contains("requestId"); ++i) {
            QProcess list;
            // This list is plain text, and a waiting request is recognised by the " · " in its
            // line.
            start(list, "a", {"requests"});
            list.waitForFinished(30000);
            requests = QString::fromUtf8(list.readAllStandardOutput());
            if (!requests.contains(" · "))
                QTest::qWait(50);
            else
                break;
        }
        // Asked again as JSON, because the request id and the approval code are read from named
        // fields.
        QProcess jsonList;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LOCALAPPDATA", _dirs.filePath("home"));
        jsonList.setProcessEnvironment(env);
        // "--json" goes in front of the line `args` builds. `start` has no place for it, so the
        // environment is set by hand above.
        jsonList.start(KORVA_CLI_PATH, QStringList{"--json"} + args("a", {"requests"}));
        QVERIFY(jsonList.waitForFinished(30000));
        const Json listed = Json::parse(jsonList.readAllStandardOutput().toStdString());
        // Exactly one: the `pair` run that was ended above must not have left a request behind.
        QCOMPARE(listed.size(), 1u);
        const QString id = QString::fromStdString(listed[0]["requestId"].get<std::string>());
        QCOMPARE(run("a", {"approve", id}).code, 0);
        QVERIFY(join.waitForFinished(60000));
        const QString joined = QString::fromUtf8(join.readAllStandardOutput());
        // The joining device must print the same approval code that a's list gives for its
        // request.
        QVERIFY2(joined.contains("Onay kodu: " + QString::fromStdString(listed[0]["approvalCode"].get<std::string>())),
                 qPrintable(joined));
        QCOMPARE(join.exitCode(), 0);
        QVERIFY2(joined.contains("Cihaz profile bağlandı.\n"
                                 "İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."),
                 qPrintable(joined));
        // The first download brings the vault file over byte for byte, so a's master password
        // opens it on b in the next step.
        QCOMPARE(files::readAll(_dirs.filePath("b/Korva/KorvaKasa/vault.korva")),
                 files::readAll(_dirs.filePath("a/Korva/KorvaKasa/vault.korva")));
        r = run("b", {"vault", "list"}, "ana parola çok gizli\n");
        QCOMPARE(r.code, 0);

        // Both sides hold the same data: `now` merges by itself, and nothing new goes up.
        r = run("a", {"now"});
        QCOMPARE(r.out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 1."));
        // --upload sends even though nothing changed, hence the step from version 1 to 2.
        QCOMPARE(run("a", {"now", "--upload"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 2."));
        QCOMPARE(run("b", {"now", "--download"}).out.section('\n', 0, 0),
                 QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 2."));

        // Only one side changed: merged without a question or a password.
        const QByteArray master = "ana parola çok gizli\n";
        // Standard input carries the master password first, then the password of the new entry.
        QCOMPARE(run("a", {"vault", "add", "--title", "A kaydı"}, master + "a-gizli\n").code, 0);
        QCOMPARE(run("a", {"now"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 3."));
        // Both changed: the vault must be opened, so `now` asks for the direction, which a script gives.
        QCOMPARE(run("b", {"vault", "add", "--title", "B kaydı"}, master + "b-gizli\n").code, 0);
        // b still stands at version 2 with an entry of its own, while the server is at 3 with a's
        // entry.
        r = run("b", {"now"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("--merge") && r.err.contains("--download"), qPrintable(r.err));
        // A wrong password must upload nothing; the successful merge below getting version 4
        // confirms it.
        QCOMPARE(run("b", {"now", "--merge"}, "yanlış parola 1234\n").err.section('\n', 0, 0),
                 QStringLiteral("Ana parola doğru değil."));
        // Two directions at once are a wrong command line.
        QCOMPARE(run("b", {"now", "--merge", "--upload"}).code, 2);
        QCOMPARE(run("b", {"now", "--merge"}, master).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        // a only takes in b's merge and has nothing to add, so the version stays at 4.
        QCOMPARE(run("a", {"now"}).out.section('\n', 0, 0),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        // The two devices added different entries, so both survive and neither list may show a
        // conflict copy, which would carry "çakışan" in its title.
        for (const QString device : {"a", "b"}) {
            r = run(device, {"vault", "list"}, master);
            QVERIFY2(r.out.contains("A kaydı") && r.out.contains("B kaydı") && !r.out.contains("çakışan"),
                     qPrintable(r.out));
        }

        // The envelope on the server carries no plaintext.
        const QByteArray db = files::readAll(_server.databaseFile()).value_or("") +
                              files::readAll(_server.databaseFile() + "-wal").value_or("");
        // The "-wal" file is searched too, because SQLite keeps recent commits there until they
        // are moved into the main database file.
        QVERIFY(!db.contains("requirePassword") && !db.contains("vaultFile"));

        QCOMPARE(run("b", {"forget", "--yes"}).out.trimmed(),
                 QStringLiteral("Bu cihazdaki eşitleme bağlantısı kaldırıldı."));
        QVERIFY(run("b", {"status"}).out.contains("Bu cihaz eşitleme profiline bağlı değil"));
        // Without a profile, `deny` is a well-formed command that fails, so 1 and not 2.
        QCOMPARE(run("b", {"deny", "x"}).code, 1);
    }

    // Devices that edit on their own and sync one after another, in every order of two and of
    // three, then once more each to take in what came after them. Every round each device adds a
    // page and an entry, deletes what it added the round before (a page or an entry, in turn) and
    // changes the one shared entry. Afterwards every device holds exactly what was added and not
    // deleted, nothing comes back, and the shared entry's other versions are marked copies, one per
    // device beyond the first, each holding what that device typed.
    void everyOrder()
    {
        const QByteArray master = "ortak ana parola 2024\n";
        // The same line four times, enough for a merge that asks for the password up to four
        // times.
        const QByteArray passwords = master + master + master + master;
        const QStringList devices{"x", "y", "z"};
        QCOMPARE(cli("x", {"notes", "init"}, master + master).code, 0);
        QCOMPARE(cli("x", {"vault", "init"}, master + master).code, 0);
        QCOMPARE(cli("x", {"vault", "add", "--title", "Ortak", "--username", "ilk"}, master + "ortak\n").code, 0);
        // Set on y and z before they join, so that joining ends with the first download, as
        // checked below.
        for (const QString &d : devices)
            QCOMPARE(run(d, {"scopes", "--notes", "on", "--vault", "on"}).code, 0);
        QCOMPARE(run("x", {"create-profile"}).code, 0);
        QCOMPARE(run("x", {"now"}).code, 0);
        // One after the other, because `pair` approves the first request it finds.
        for (const QString d : {"y", "z"}) {
            QString joined;
            QVERIFY2(pair("x", d, &joined), qPrintable(joined));
            QVERIFY2(joined.contains("İlk eşitleme tamamlandı"), qPrintable(joined));
        }

        // What every device should hold, titles only. "Ortak" is the shared entry and is never
        // removed.
        QSet<QString> pages, entries{"Ortak"};
        QHash<QString, QString> lastAdded; // device -> title it added in its last round
        // Conflict copies expected so far. None is ever deleted, so the number grows over the
        // rounds: two orders of two and six of three give 2 × 1 + 6 × 2 = 14 at the end.
        int copies = 0;
        // Each letter is a device. z takes no part in the first two orders but is still synced and
        // checked in them.
        const QStringList orders{"xy", "yx", "xyz", "xzy", "yxz", "yzx", "zxy", "zyx"};
        for (int round = 0; round < orders.size(); ++round) {
            const QString order = orders[round];
            const QString where = QStringLiteral("order %1: ").arg(order);
            // Finds an id by exact title, or returns an empty string. Titles such as "x 3" are
            // unique, and "Ortak" does not match its marked copies.
            const auto idOf = [&](const QString &d, const QString &store, const QString &title) {
                for (const Json &item : listed(d, store, master))
                    if (QString::fromStdString(item["title"].get<std::string>()) == title)
                        return QString::fromStdString(item["id"].get<std::string>());
                return QString();
            };
            // Looked up on x alone and then used on each device, so the test relies on an entry
            // keeping its id through a sync.
            const QString shared = idOf("x", "vault", "Ortak");
            QVERIFY(!shared.isEmpty());
            // All edits of a round are made before anyone syncs, so the changes to the shared
            // entry really do conflict.
            for (const QChar c : order) {
                const QString d(c);
                const QString title = QStringLiteral("%1 %2").arg(d).arg(round);
                // Empty the first time a device takes part, as for z in round 2; then there is
                // nothing to delete.
                if (const QString old = lastAdded.value(d); !old.isEmpty()) {
                    // Odd rounds delete the page, even rounds the entry. In round 1, x removes its
                    // page "x 0", while the vault entry "x 0" stays until the end, because
                    // `lastAdded` moves on to "x 1".
                    const QString store = round % 2 ? "notes" : "vault";
                    const QString id = idOf(d, store, old);
                    QVERIFY2(!id.isEmpty(), qPrintable(where + old));
                    QCOMPARE(cli(d, {store, "rm", id, "--yes"}, master).code, 0);
                    (store == "notes" ? pages : entries).remove(old);
                }
                QCOMPARE(cli(d, {"notes", "add", "--title", title}, master + "metin\n").code, 0);
                QCOMPARE(cli(d, {"vault", "add", "--title", title}, master + "gizli\n").code, 0);
                // Each device types its own title as the user name, so every version can be told
                // apart later.
                QCOMPARE(cli(d, {"vault", "edit", shared, "--username", title}, master).code, 0);
                pages.insert(title);
                entries.insert(title);
                lastAdded[d] = title;
            }
            // One version stays in the shared entry and each other one becomes a copy: "xy" adds
            // 1, "xyz" adds 2.
            copies += order.size() - 1;
            // The second pass takes in all devices. For "yx" the syncs run y, x, x, y, z: y
            // fetches what x sent after it, and z gets everything.
            for (const QString &pass : {order, QStringList(devices).join(QString())})
                for (const QChar c : pass) {
                    const Run r = run(QString(c), {"now", "--merge"}, passwords);
                    QVERIFY2(r.code == 0, qPrintable(where + QString(c) + ": " + r.err));
                }

            for (const QString &d : devices) {
                QStringList gotPages, gotEntries, sharedNames;
                int gotCopies = 0;
                for (const Json &page : listed(d, "notes", master))
                    gotPages << QString::fromStdString(page["title"].get<std::string>());
                for (const Json &entry : listed(d, "vault", master)) {
                    const QString title = QString::fromStdString(entry["title"].get<std::string>());
                    // Copies are counted apart and kept out of the titles, since `entries` knows
                    // only the one "Ortak".
                    if (title == "Ortak (çakışan kopya)")
                        ++gotCopies;
                    else
                        gotEntries << title;
                    // Collects the user names of the shared entry and of all its copies, for the
                    // last check.
                    if (title.startsWith("Ortak"))
                        sharedNames << QString::fromStdString(entry["subtitle"].get<std::string>());
                }
                gotPages.sort();
                gotEntries.sort();
                // Sets have no order, so both sides are sorted. The found titles stay in a list,
                // so one that appears twice fails the comparison.
                QStringList wantPages(pages.begin(), pages.end()), wantEntries(entries.begin(), entries.end());
                wantPages.sort();
                wantEntries.sort();
                QVERIFY2(gotPages == wantPages, qPrintable(where + d + ": " + gotPages.join(", ")));
                QVERIFY2(gotEntries == wantEntries, qPrintable(where + d + ": " + gotEntries.join(", ")));
                QVERIFY2(gotCopies == copies, qPrintable(where + d + QStringLiteral(": %1 copies").arg(gotCopies)));
                // The right number of copies is not enough: what each device typed this round must
                // still be found in one of them.
                for (const QChar c : order)
                    QVERIFY2(sharedNames.contains(QStringLiteral("%1 %2").arg(c).arg(round)),
                             qPrintable(where + d + ": " + sharedNames.join(", ")));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TstCmdSync)
#include "tst_cmd_sync.moc"
