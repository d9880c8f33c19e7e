#pragma once

// The real korva-sync-server on 127.0.0.1 (port chosen by the system, certificate made for the run),
// and simulated devices: each with its own data directory, messenger and secret store.

#include "app/features/sync/korva_sync_workflow.h"
#include "host/secret_store/channel_binding.h"

#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace korva::synctest {

inline bool makeCertificate(const QString &dir)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/key.pem",
                   "-out", dir + "/cert.pem"});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

class SyncServer {
public:
    ~SyncServer() { stop(); }

    bool start()
    {
        if (!_dir.isValid() || !makeCertificate(_dir.path()))
            return false;
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        // Every profile of a test run comes from 127.0.0.1, more than one address may make by default.
        _process.start(QStringLiteral(KORVA_SYNC_SERVER),
                       {"--port", "0", "--tls-cert", _dir.filePath("cert.pem"), "--tls-key", _dir.filePath("key.pem"),
                        "--database", databaseFile(), "--quiet", "--profile-limit", "0"});
        if (!_process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(
            QStringLiteral(R"(listening on (https://127\.0\.0\.1:\d+/api/sync/v1))"));
        QString seen;
        while (_process.state() == QProcess::Running && _process.waitForReadyRead(20000)) {
            seen += QString::fromUtf8(_process.readAllStandardOutput());
            const auto match = listening.match(seen);
            if (match.hasMatch()) {
                _url = QUrl(match.captured(1));
                return true;
            }
        }
        return false;
    }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate(); // SIGTERM to the one process this fixture started
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    QUrl url() const { return _url; }
    QString caFile() const { return _dir.filePath("cert.pem"); }
    QString databaseFile() const { return _dir.filePath("sync.db"); }

    sync::KorvaSyncClientSettings settings() const
    {
        sync::KorvaSyncClientSettings s;
        s.baseUrl = _url;
        s.caCertificates = QSslCertificate::fromPath(caFile());
        return s;
    }

private:
    QTemporaryDir _dir;
    QProcess _process;
    QUrl _url;
};

// One simulated device: its own base folder (so its own data directory and sealed secret files),
// its own messenger with the host's secret channels, and the workflow the settings page would drive.
class Device {
public:
    explicit Device(const SyncServer &server)
        : _host(std::make_shared<secrets::SecretStoreHost>(
              [path = _base.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); }))
    {
        _host->registerOn(_messenger);
        QDir().mkpath(dataDirectory());
        _workflow = std::make_unique<sync::KorvaSyncWorkflow>(server.settings(), dataDirectory(), &_messenger);
    }

    QString dataDirectory() const { return _base.filePath("Korva"); }
    bridge::Messenger *messenger() { return &_messenger; }
    sync::KorvaSyncWorkflow &workflow() { return *_workflow; }
    sync::KorvaSyncCoordinator coordinator() { return {dataDirectory(), dataDirectory(), &_messenger}; }
    // The settings screen that owned the workflow goes, as on an area switch.
    void closeWorkflow() { _workflow.reset(); }
    // A fresh workflow over the same device, as after a restart of the program.
    void restart(const SyncServer &server)
    {
        _workflow = std::make_unique<sync::KorvaSyncWorkflow>(server.settings(), dataDirectory(), &_messenger);
        testing::wait(_workflow->loadDevice());
    }

private:
    QTemporaryDir _base;
    bridge::Messenger _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _host;
    std::unique_ptr<sync::KorvaSyncWorkflow> _workflow;
};

} // namespace korva::synctest
