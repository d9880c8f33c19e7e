#pragma once

// The mail tests' Dovecot and SMTP servers (tests/integration/mail/mail_servers.py), started on
// loopback for a benchmark and stopped when it ends.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace korva::bench {

class MailServers {
public:
    // False when the servers did not start.
    bool start()
    {
        // The server's own users must reach the folder below.
        QFile::setPermissions(_state.path(), QFile::permissions(_state.path()) | QFile::ExeGroup | QFile::ExeOther |
                                                 QFile::ReadGroup | QFile::ReadOther);
        _dir = QDir(_state.path()).filePath(QStringLiteral("servers"));
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {script(), QStringLiteral("start"), _dir}) != 0)
            return false;
        _started = true;
        QFile info(QDir(_dir).filePath(QStringLiteral("servers.json")));
        info.open(QIODevice::ReadOnly);
        const QByteArray servers = info.readAll();
        _imapPort = QByteArray(servers.mid(servers.indexOf("\"imap\": ") + 8)).split(',').first().toInt();
        return true;
    }

    ~MailServers()
    {
        if (_started)
            QProcess::execute(QStringLiteral("/usr/bin/python3"), {script(), QStringLiteral("stop"), _dir});
    }

    int imapPort() const { return _imapPort; }

private:
    static QString script() { return QStringLiteral(KORVA_SOURCE_DIR "/tests/integration/mail/mail_servers.py"); }

    QTemporaryDir _state;
    QString _dir;
    int _imapPort = 0;
    bool _started = false;
};

} // namespace korva::bench
