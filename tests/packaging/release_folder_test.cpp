// The release sequence end to end with the real package: korva-release describes, signs and lays
// out the built korva .deb, a loopback HTTPS server serves that folder as it is, and the update
// service finds the release, downloads the package and verifies it.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"
#include "tests/app/features/updates/test_pki.h"
#include "tests/support/await_task.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace korva;
using namespace korva::updates;

namespace {

// Runs the release tool as a separate process, serves the folder it lays out from a background
// thread, and points the update service at that server. The key pair printed by keygen links the
// two halves: the tool signs with the private file, and the service is configured with the public
// key and key id. This host name goes into the manifest and the service's channel, while the
// connection itself goes to 127.0.0.1. A second test checks that refused publishes leave no files
// behind.
const QString kHost = QStringLiteral("releases.korva.test");

// Each call runs the tool once in the same folder, so relative names such as release.key and
// stable.json carry over from one step to the next.
struct Tool {
    QString folder;
    QByteArray printed; // everything the tool wrote, to look for the private key in

    // Returns the exit code with standard output alone, so JSON can be parsed without error text
    // mixed in; both streams are added to printed. A crash gives -1, which differs from the 0, 1
    // and 2 the tests expect.
    std::pair<int, QByteArray> operator()(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(folder);
        p.start(QStringLiteral(KORVA_RELEASE_TOOL), args);
        p.waitForFinished(120000);
        const QByteArray out = p.readAllStandardOutput();
        printed += out + p.readAllStandardError();
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, out};
    }
};

// Serves a folder the way a plain static web server does: the path maps onto the folder.
class FolderServer {
public:
    // The port is bound before the thread starts, so port() has its value as soon as the
    // constructor returns. The system picks a free port, which avoids clashes with other servers
    // on the machine.
    FolderServer(const QString &folder, const QString &cert, const QString &key)
        : _server(QFile::encodeName(cert).constData(), QFile::encodeName(key).constData())
    {
        _mounted = _server.set_mount_point("/", QFile::encodeName(folder).toStdString());
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return; without it join() would wait forever, and destroying
    // a thread that is still joinable ends the process.
    ~FolderServer()
    {
        _server.stop();
        _thread.join();
    }
    bool ok() const { return _mounted && _port > 0; }
    quint16 port() const { return static_cast<quint16>(_port); }

private:
    httplib::SSLServer _server;
    bool _mounted = false;
    int _port = 0;
    std::thread _thread;
};

// Turns a thrown error into text so that a test can compare it. An empty first value means the
// task threw. For checkForUpdate, T is itself optional, so a filled outer value with an empty
// inner one means the check worked and found no update. The "other: " prefix marks exceptions that
// are not the updater's own.
template <typename T> std::pair<std::optional<T>, QString> run(QCoro::Task<T> task)
{
    try {
        return {korva::testing::wait(std::move(task)), QString()};
    } catch (const KorvaUpdateException &e) {
        return {std::nullopt, e.message()};
    } catch (const std::exception &e) {
        return {std::nullopt, QStringLiteral("other: ") + QString::fromUtf8(e.what())};
    }
}

// An unreadable file gives the same empty result as an empty one, so two missing files would
// compare equal.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sorted because the iterator promises no order. Hidden files are included, so leftovers show up
// too; folders are not listed, and a missing folder gives an empty list.
QStringList filesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

class ReleaseFolderTest : public QObject {
    Q_OBJECT

    test::TestPki pki;
    QTemporaryDir home;
    QString package;       // the built korva .deb
    QString serverPackage; // the built korva-sync-server .deb

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("LOCALAPPDATA", home.path().toUtf8());
        QVERIFY(pki.make());
        const QDir dist(QStringLiteral(KORVA_PACKAGE_DIR));
        // The underscore right after korva keeps korva-sync-server_ packages out of this match.
        const QStringList desktop = dist.entryList({QStringLiteral("korva_*.deb")}, QDir::Files);
        const QStringList server = dist.entryList({QStringLiteral("korva-sync-server_*.deb")}, QDir::Files);
        // Exactly one match is required, so a second package from another build stops the run
        // instead of being picked by chance.
        QCOMPARE(desktop.size(), 1);
        QCOMPARE(server.size(), 1);
        package = dist.filePath(desktop.first());
        serverPackage = dist.filePath(server.first());
    }

    void servedPackageIsFoundDownloadedAndVerified()
    {
        QTemporaryDir work;
        Tool tool{work.path(), {}};
        const auto [keygenCode, keygenOut] = tool({"keygen", "--out", "release.key", "--json"});
        QCOMPARE(keygenCode, 0);
        const json::Json keys = *json::parse(keygenOut);

        const QString version = QStringLiteral(KORVA_PACKAGE_VERSION);
        const QString build = QString::number(KORVA_PACKAGE_BUILD);
        QCOMPARE(tool({"manifest", package, "--platform", "linux", "--version", version, "--build", build, "--host",
                       kHost, "--out", "stable.json"})
                     .first,
                 0);
        QCOMPARE(tool({"sign", "stable.json", "--key", "release.key"}).first, 0);
        const QString site = work.filePath("site");
        QCOMPARE(tool({"publish", "stable.json", package, "--dir", site}).first, 0);
        const QString debName = QFileInfo(package).fileName();
        // The whole list is compared, so an extra file, such as a key copied into the site, would
        // fail here as well.
        QCOMPARE(filesBelow(site),
                 QStringList({"releases/korva/linux/" + debName, QStringLiteral("update/korva/linux/stable.json")}));
        QCOMPARE(readFile(site + "/update/korva/linux/stable.json"), readFile(work.filePath("stable.json")));
        // PEM headers of private keys contain this word. By now printed holds the output of
        // keygen, manifest, sign and publish.
        QVERIFY(!tool.printed.contains("PRIVATE"));

        FolderServer server(site, pki.path("releases.korva.test.pem"), pki.path("releases.korva.test.key"));
        QVERIFY(server.ok());
        QTemporaryDir downloads;
        KorvaUpdateSettings s;
        s.platform = KorvaReleasePlatform::linuxDesktop;
        s.currentVersion = QStringLiteral("1.0.0");
        s.currentBuild = 1;
        s.channel = {kHost, *crypto::base64Decode(QByteArray::fromStdString(keys["publicKey"].get<std::string>())),
                     QString::fromStdString(keys["keyId"].get<std::string>())};
        // Only the connection target changes; the channel keeps the host name, which is why the
        // download address checked below has no port.
        s.connectToAddress = QStringLiteral("127.0.0.1");
        s.connectToPort = server.port();
        s.caCertificates = QSslCertificate::fromPath(pki.path("ca.pem"));
        s.temporaryBase = downloads.path();

        KorvaUpdateService older(s);
        const auto [found, checkError] = run(older.checkForUpdate());
        QCOMPARE(checkError, QString());
        // The first test rules out an exception, the second rules out "no update"; both must hold
        // before the double dereference below.
        QVERIFY(found && *found);
        const KorvaUpdateManifest offered = **found;
        QCOMPARE(offered.displayVersion(), version + "+" + build);
        QCOMPARE(offered.size, QFileInfo(package).size());
        QCOMPARE(offered.downloadUrl.toString(), "https://" + kHost + "/releases/korva/linux/" + debName);

        const auto [downloaded, downloadError] = run(older.downloadAndVerify(offered));
        QCOMPARE(downloadError, QString());
        QVERIFY(downloaded);
        QCOMPARE(readFile(*downloaded), readFile(package));
        // Reads the Package field from the downloaded file's control data, which shows that dpkg
        // can open it and that it is the desktop package.
        QProcess dpkg;
        dpkg.start(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), *downloaded, QStringLiteral("Package")});
        QVERIFY(dpkg.waitForFinished(60000));
        QCOMPARE(dpkg.readAllStandardOutput().trimmed(), QByteArray("korva"));

        // The program the package holds is not offered itself again.
        s.currentVersion = version;
        // Version and build now both equal the offered release, and a new service is built from
        // the changed settings.
        s.currentBuild = KORVA_PACKAGE_BUILD;
        KorvaUpdateService current(s);
        const auto [none, noneError] = run(current.checkForUpdate());
        QCOMPARE(noneError, QString());
        QVERIFY(none && !*none);
    }

    // What does not belong together is not published: nothing is written then.
    void publishRefusesWhatTheUpdaterWouldRefuse()
    {
        QTemporaryDir work;
        Tool tool{work.path(), {}};
        QCOMPARE(tool({"keygen", "--out", "release.key"}).first, 0);
        QCOMPARE(tool({"manifest", package, "--platform", "linux", "--version", "1.0.17", "--build", "18", "--host",
                       kHost, "--out", "stable.json"})
                     .first,
                 0);
        const QString site = work.filePath("site");
        // Not signed yet.
        QCOMPARE(tool({"publish", "stable.json", package, "--dir", site}).first, 1);
        QCOMPARE(tool({"sign", "stable.json", "--key", "release.key"}).first, 0);
        // Another file than the one described.
        QCOMPARE(tool({"publish", "stable.json", serverPackage, "--dir", site}).first, 1);
        // Exit code 1 alone would not tell which check refused, so the message is looked for too.
        QVERIFY(tool.printed.contains("is not the installer this manifest describes"));
        // A manifest whose address leaves the release folder.
        QByteArray text = readFile(work.filePath("stable.json"));
        text.replace("/releases/korva/linux/", "/releases/korva/windows/");
        // The changed text goes into its own file, so stable.json stays signed and unchanged for
        // the last call.
        QFile changed(work.filePath("moved.json"));
        QVERIFY(changed.open(QIODevice::WriteOnly));
        changed.write(text);
        changed.close();
        QCOMPARE(tool({"publish", "moved.json", package, "--dir", site}).first, 1);
        // Holds after all three refusals: unsigned, wrong package and moved address.
        QCOMPARE(filesBelow(site), QStringList());
        // Here the manifest is signed and the package matches; only --dir is missing. That gives
        // 2, while refused content gives 1.
        QCOMPARE(tool({"publish", "stable.json", package}).first, 2);
    }
};

QTEST_GUILESS_MAIN(ReleaseFolderTest)
#include "release_folder_test.moc"
