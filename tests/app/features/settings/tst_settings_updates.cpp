// The update card against a release folder made by the publisher's tool and served over real HTTPS on
// 127.0.0.1: no newer release, a newer one downloaded and kept for the system's installer (Linux) or
// started with its three switches (Windows), a changed signature, and a package that fails its check.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/settings/settings_workspace.h"
#include "app/main/workspace_page_state.h"
#include "test_pki.h"
#include "tests/support/await_task.h"

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace korva;
using namespace korva::settings;
using namespace korva::updates;
using korva::testing::wait;
namespace m = korva::settings::settings_messages;

namespace {

const QString kHost = QStringLiteral("releases.korva.test");

// Serves a folder as the release host does.
class FolderServer {
public:
    // httplib takes file paths as plain bytes, so the Qt strings go through QFile::encodeName
    // first. Certificate and key are read here, while files under the folder are read per request,
    // so a test may alter them after the server has started.
    FolderServer(const QString &cert, const QString &key, const QString &folder)
        : _server(QFile::encodeName(cert).constData(), QFile::encodeName(key).constData())
    {
        _server.set_mount_point("/", QFile::encodeName(folder).constData());
        // Binding happens here and not in the thread, so port() is valid as soon as the
        // constructor returns, and a client that connects before the accept loop runs waits in the
        // socket's queue.
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~FolderServer()
    {
        // stop() makes listen_after_bind return, which lets join() finish. The join has to come
        // before the members go: the thread uses _server, and destroying a std::thread that is
        // still joinable ends the process.
        _server.stop();
        _thread.join();
    }
    quint16 port() const { return static_cast<quint16>(_port); }

private:
    httplib::SSLServer _server;
    int _port = 0;
    std::thread _thread;
};

// Hidden files and subfolders count too, so a partial download under a dotted name would show up.
// Folders themselves are not listed, so an empty one left behind still gives an empty result.
QStringList filesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

} // namespace

// Each test publishes a release, builds options() against the running server and drives the page
// state through its tasks. What would touch the desktop (showing a file, starting a program,
// quitting) is recorded in members, which the test then inspects.
class TstSettingsUpdates : public QObject {
    Q_OBJECT

    test::TestPki _pki;
    // Working folder of the release tool for the whole run. The relative names release.key and
    // stable.json resolve here, so the key made in initTestCase is the one each later publish()
    // signs with.
    QTemporaryDir _work;
    QByteArray _publicKey;
    QString _keyId;
    // The site and its server are replaced by each publish(), not by init(), so paths and ports
    // taken from them hold only until the next publish().
    std::unique_ptr<QTemporaryDir> _site;
    std::unique_ptr<FolderServer> _server;
    std::unique_ptr<QTemporaryDir> _temporary;
    std::unique_ptr<QTemporaryDir> _downloads;
    QStringList _revealed;
    QList<QStringList> _started;
    int _quits = 0;

    // Runs the release tool and returns its standard output. A tool that does not start, runs
    // longer than 60 seconds or exits with a non-zero code gives the marker "<failed>" instead,
    // with its error output logged, so callers compare against that text.
    QByteArray tool(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(_work.path());
        p.start(QStringLiteral(KORVA_RELEASE_TOOL), args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning() << args << p.readAllStandardError();
            return "<failed>";
        }
        return p.readAllStandardOutput();
    }

    // A signed release of `package` for `platform`, published into a fresh site folder and served.
    void publish(const QString &platform, const QString &fileName, const QByteArray &package)
    {
        _site = std::make_unique<QTemporaryDir>();
        QFile installer(_work.filePath(fileName));
        QVERIFY(installer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        installer.write(package);
        installer.close();
        // The release is fixed at 1.0.18 build 19; the defaults in options() and the expected
        // texts such as "1.0.18+19" depend on these two numbers.
        QVERIFY(tool({"manifest", installer.fileName(), "--platform", platform, "--version", "1.0.18", "--build", "19",
                      "--host", kHost, "--out", "stable.json"}) != "<failed>");
        // Signing rewrites nothing in the site folder, so it has to come before the publish step,
        // which takes the manifest as it stands at that moment.
        QVERIFY(tool({"sign", "stable.json", "--key", "release.key"}) != "<failed>");
        QVERIFY(tool({"publish", "stable.json", installer.fileName(), "--dir", _site->path()}) != "<failed>");
        // Starting a new server picks a new free port. A test must therefore call publish() before
        // options(), which copies the port into the settings.
        _server = std::make_unique<FolderServer>(_pki.path(kHost + ".pem"), _pki.path(kHost + ".key"), _site->path());
    }

    QString sitePath(const QString &relative) const { return _site->filePath(relative); }

    // The defaults are one step behind the published release: 1.0.17 (18) installed against 1.0.18
    // (19) offered, so an update is found unless a test passes other numbers.
    KorvaSettingsOptions options(KorvaReleasePlatform platform, QString version = QStringLiteral("1.0.17"),
                                 qint64 build = 18)
    {
        KorvaSettingsOptions o;
        o.dataDirectory = []() -> std::optional<QString> { return std::nullopt; };
        o.update.platform = platform;
        o.update.currentVersion = std::move(version);
        o.update.currentBuild = build;
        // The public key and its id come from the same keygen run as release.key, so manifests
        // signed by publish() verify against this channel. Tests that need a refusal alter the
        // manifest or the id.
        o.update.channel = {kHost, _publicKey, _keyId};
        o.update.connectToAddress = QStringLiteral("127.0.0.1");
        o.update.connectToPort = _server->port();
        // The test authority is handed over explicitly, since the server's certificate comes from
        // the test's own PKI and not from one the system knows.
        o.update.caCertificates = QSslCertificate::fromPath(_pki.path(QStringLiteral("ca.pem")));
        // Downloads in progress go below a folder the test owns, which lets it check that nothing
        // stays behind after success or failure.
        o.update.temporaryBase = _temporary->path();
        o.downloadsFolder = [d = _downloads->path()] { return d; };
        o.revealFile = [this](const QString &path) { _revealed << path; };
        // Records one list per start, program first and arguments after it, and reports success so
        // the state goes on as if the installer were running. Nothing is launched.
        o.startDetached = [this](const QString &program, const QStringList &arguments) {
            _started << (QStringList{program} + arguments);
            return true;
        };
        o.quit = [this] { ++_quits; };
        return o;
    }

    // Confirms (or declines) the install question as soon as it is asked.
    static void answerInstall(KorvaSettingsWorkspaceState &state, bool go)
    {
        QObject::connect(
            &state, &KorvaSettingsWorkspaceState::installConfirmationRequested, &state,
            [&state, go](const QString &title) {
                QCOMPARE(title, QStringLiteral("Korva 1.0.18+19 güncellemesi"));
                state.answerInstall(go);
            },
            Qt::SingleShotConnection);
    }

private slots:
    // Runs once before the tests. The certificates must exist before any FolderServer is built,
    // and the key pair is made once because the private half stays in _work for signing while the
    // decoded public half goes into the channel.
    void initTestCase()
    {
        QVERIFY(_pki.make());
        const QByteArray keys = tool({"keygen", "--out", "release.key", "--json"});
        const auto parsed = json::parse(keys);
        QVERIFY(parsed);
        _publicKey = *crypto::base64Decode(QByteArray::fromStdString((*parsed)["publicKey"].get<std::string>()));
        _keyId = QString::fromStdString((*parsed)["keyId"].get<std::string>());
    }

    // Runs before each test and gives it empty folders and cleared records, so checks such as "one
    // file kept" or "quit once" count that test's events alone.
    void init()
    {
        _temporary = std::make_unique<QTemporaryDir>();
        _downloads = std::make_unique<QTemporaryDir>();
        _revealed.clear();
        _started.clear();
        _quits = 0;
    }

    // The installed version equals the published one, 1.0.18 (19) on both sides, so this pins the
    // boundary: the same build is not offered as an update.
    void noNewerRelease()
    {
        publish(QStringLiteral("linux"), QStringLiteral("korva_1.0.18-19_amd64.deb"), QByteArray(5000, 'p'));
        KorvaSettingsWorkspaceState state(options(KorvaReleasePlatform::linuxDesktop, QStringLiteral("1.0.18"), 19));
        QCOMPARE(state.updateSubtitle(), QStringLiteral("Kurulu sürüm 1.0.18 (19) · yeni sürümü denetle."));
        wait(state.updateCheck());
        QVERIFY(!state.checking());
        QVERIFY(!state.updateAvailable());
        QCOMPARE(state.updateSubtitle(), m::noNewerUpdate);
    }

    // Linux: the verified package waits in the downloads folder and is shown; nothing is run.
    void linuxPackageIsKept()
    {
        // 300,003 bytes with a tail unlike the rest, so a copy that is cut short or loses its end
        // does not compare equal below.
        const QByteArray package = QByteArray(300000, 'd') + "deb";
        publish(QStringLiteral("linux"), QStringLiteral("korva_1.0.18-19_amd64.deb"), package);
        KorvaSettingsWorkspaceState state(options(KorvaReleasePlatform::linuxDesktop));
        wait(state.updateCheck());
        QVERIFY(state.updateAvailable());
        QCOMPARE(state.updateStatus(), m::updateFound);
        QCOMPARE(state.availableVersion(), QStringLiteral("1.0.18+19"));

        // "Daha sonra" leaves everything as it was.
        answerInstall(state, false);
        wait(state.updateInstall());
        QCOMPARE(state.updateStatus(), m::updateFound);
        QVERIFY(filesBelow(_downloads->path()).isEmpty());

        answerInstall(state, true);
        wait(state.updateInstall());
        QVERIFY(!state.downloading());
        const QString kept = QDir(_downloads->path()).filePath(QStringLiteral("korva_1.0.18-19_amd64.deb"));
        // Comparing the whole recursive listing, not just testing that the file exists, also
        // proves that no partial or hidden file lies beside the package.
        QCOMPARE(filesBelow(_downloads->path()), QStringList{kept});
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), package);
        QCOMPARE(_revealed, QStringList{kept});
        QVERIFY(state.updateStatus().contains(kept));
        QVERIFY(filesBelow(_temporary->path()).isEmpty());
        QVERIFY(_started.isEmpty());
        QCOMPARE(_quits, 0);

        // A second download does not overwrite the first.
        answerInstall(state, true);
        wait(state.updateInstall());
        QCOMPARE(filesBelow(_downloads->path()).size(), 2);
        QVERIFY(QFileInfo::exists(QDir(_downloads->path()).filePath(QStringLiteral("korva_1.0.18-19_amd64 (1).deb"))));
    }

    // The platform is a setting and not taken from the machine, so this path does not depend on
    // where the test runs. The release must be published for "windows" too, as the manifest is
    // kept per platform.
    void windowsInstallerStarts()
    {
        publish(QStringLiteral("windows"), QStringLiteral("KorvaSetup-1.0.18.exe"), QByteArray(4000, 'w'));
        KorvaSettingsWorkspaceState state(options(KorvaReleasePlatform::windows));
        wait(state.updateCheck());
        QVERIFY(state.updateAvailable());
        answerInstall(state, true);
        wait(state.updateInstall());
        QCOMPARE(_started.size(), 1);
        // Entry 0 is the program, whose folder is not fixed, so it is checked by its ending;
        // mid(1) leaves exactly the three switches in order.
        QCOMPARE(_started.first().mid(1), (QStringList{"/VERYSILENT", "/NORESTART", "/SP-"}));
        QVERIFY(_started.first().first().endsWith(QStringLiteral("KorvaSetup-1.0.18.exe")));
        QCOMPARE(_quits, 1);
    }

    // Alters one character of the signature in the served manifest and leaves the rest intact, so
    // the refusal comes from the signature and not from broken JSON.
    void changedSignatureIsRefused()
    {
        publish(QStringLiteral("linux"), QStringLiteral("korva_1.0.18-19_amd64.deb"), QByteArray(5000, 'p'));
        QFile manifest(sitePath(QStringLiteral("update/korva/linux/stable.json")));
        QVERIFY(manifest.open(QIODevice::ReadWrite));
        QByteArray text = manifest.readAll();
        const qsizetype name = text.indexOf("\"value\"", text.indexOf("\"signature\""));
        QVERIFY(name >= 0);
        // The inner search finds the colon after the name and the outer one the value's opening
        // quote; adding 10 lands on the tenth character inside the value.
        const qsizetype at = text.indexOf('"', text.indexOf(':', name)) + 10;
        // An A becomes B and anything else becomes A, so the character is certain to change. The
        // length stays the same, which is why writing from the start leaves no old bytes at the
        // end.
        text[at] = text[at] == 'A' ? 'B' : 'A';
        QVERIFY(manifest.seek(0));
        manifest.write(text);
        manifest.close();
        KorvaSettingsWorkspaceState state(options(KorvaReleasePlatform::linuxDesktop));
        wait(state.updateCheck());
        QVERIFY(!state.updateAvailable());
        QCOMPARE(state.updateStatus(), messages::signatureMismatch);
    }

    void packageThatFailsItsCheckLeavesNoFile()
    {
        const QByteArray package(5000, 'p');
        publish(QStringLiteral("linux"), QStringLiteral("korva_1.0.18-19_amd64.deb"), package);
        QFile published(sitePath(QStringLiteral("releases/korva/linux/korva_1.0.18-19_amd64.deb")));
        QVERIFY(published.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Same length, other content: 5000 times q in place of 5000 times p. A size comparison
        // would pass, so only a check of the bytes can refuse it. The manifest is untouched, so
        // the update is still offered and the failure comes at install.
        published.write(QByteArray(package.size(), 'q'));
        published.close();
        KorvaSettingsWorkspaceState state(options(KorvaReleasePlatform::linuxDesktop));
        wait(state.updateCheck());
        QVERIFY(state.updateAvailable());
        answerInstall(state, true);
        wait(state.updateInstall());
        QCOMPARE(state.updateStatus(), messages::packageUnverified);
        QVERIFY(!state.downloading());
        QVERIFY(filesBelow(_downloads->path()).isEmpty());
        QVERIFY(filesBelow(_temporary->path()).isEmpty());
        QVERIFY(_revealed.isEmpty());
    }

    // The page's silent check after its first frame: the floating text for a newer release, nothing
    // for a refused signature or a build without a channel.
    void startupCheck()
    {
        publish(QStringLiteral("linux"), QStringLiteral("korva_1.0.18-19_amd64.deb"), QByteArray(5000, 'p'));
        // The factory is static and must be set before the page is built. It copies the settings,
        // so the service can be made after this lambda has returned.
        const auto pageWith = [](updates::KorvaUpdateSettings settings) {
            shell::WorkspacePageState::setUpdateServiceFactory(
                [settings] { return std::make_unique<KorvaUpdateService>(settings); });
            hub::KorvaHub::Options hubOptions;
            hubOptions.observeApplication = false;
            return std::make_unique<shell::WorkspacePageState>(std::move(hubOptions));
        };
        // A failing QCOMPARE returns from the test early; the guard still clears the static
        // factory, so no later page gets this test's settings.
        const auto cleanup = qScopeGuard([] { shell::WorkspacePageState::setUpdateServiceFactory(nullptr); });
        {
            auto page = pageWith(options(KorvaReleasePlatform::linuxDesktop).update);
            QSignalSpy ready(page.get(), &shell::WorkspacePageState::startupUpdateReady);
            wait(page->checkForStartupUpdate());
            QCOMPARE(ready.size(), 1);
            QCOMPARE(ready.first().first().toString(), QStringLiteral("Korva 1.0.18+19 güncellemesi hazır."));
            // Once per page.
            wait(page->checkForStartupUpdate());
            QCOMPARE(ready.size(), 1);
        }
        {
            auto refused = options(KorvaReleasePlatform::linuxDesktop).update;
            // The key bytes stay right and only the id differs. The card would report a refusal,
            // but the startup check must stay silent.
            refused.channel.keyId = QStringLiteral("başka-anahtar");
            auto page = pageWith(refused);
            QSignalSpy ready(page.get(), &shell::WorkspacePageState::startupUpdateReady);
            wait(page->checkForStartupUpdate());
            QCOMPARE(ready.size(), 0);
        }
        {
            auto unconfigured = options(KorvaReleasePlatform::linuxDesktop).update;
            unconfigured.channel = {};
            auto page = pageWith(unconfigured);
            QSignalSpy ready(page.get(), &shell::WorkspacePageState::startupUpdateReady);
            wait(page->checkForStartupUpdate());
            QCOMPARE(ready.size(), 0);
        }
    }

    // Needs no publish(), since without a channel there is no host to ask. A check the user starts
    // says so, while the startup check above stays quiet for the same settings.
    void buildWithoutChannel()
    {
        KorvaSettingsOptions o;
        o.dataDirectory = []() -> std::optional<QString> { return std::nullopt; };
        o.update.channel = {};
        KorvaSettingsWorkspaceState state(std::move(o));
        wait(state.updateCheck());
        QCOMPARE(state.updateStatus(), messages::notConfigured);
    }
};

QTEST_MAIN(TstSettingsUpdates)
#include "tst_settings_updates.moc"
