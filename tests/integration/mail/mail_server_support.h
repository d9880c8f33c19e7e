/*
 * Gives the mail tests their server addresses and a second way into the mailboxes. The fixture
 * writes a JSON file whose path is in an environment variable; load() turns it into MailServers,
 * from which the tests build account settings and read back what the SMTP side stored. ImapAdmin
 * then logs in on a plain port with blocking calls and changes mailboxes while the session under
 * test is unaware. It ends the process on a failure, so test code needs no checks after its calls.
 */
#pragma once

// The fixture's servers as the tests see them, and a small raw IMAP client that puts messages
// into place behind the session's back.

#include "app/core/json.h"
#include "app/features/mail/mail_account.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QtTest>

namespace korva::testing {

struct MailServers {
    QString host;
    int imap = 0, imaps = 0, smtp = 0, smtps = 0;
    int imap4d = 0; // GNU Mailutils: plain IMAP without special-use attributes, MOVE or UIDPLUS
    QString smtpDir;
    QString ca;

    // Gives nullopt when the variable is unset, the file cannot be opened or the JSON does not
    // parse. Of the keys, imap4d alone may be absent: it then stays 0, which the tests read as no
    // second server.
    static std::optional<MailServers> load()
    {
        QFile file(qEnvironmentVariable("KORVA_MAIL_SERVERS"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const auto root = json::parse(file.readAll());
        if (!root)
            return std::nullopt;
        MailServers s;
        s.host = json::qstr((*root)["host"].get<std::string>());
        s.imap = (*root)["imap"].get<int>();
        s.imaps = (*root)["imaps"].get<int>();
        s.smtp = (*root)["smtp"].get<int>();
        s.smtps = (*root)["smtps"].get<int>();
        s.imap4d = root->value("imap4d", 0);
        s.smtpDir = json::qstr((*root)["smtpDir"].get<std::string>());
        s.ca = json::qstr((*root)["ca"].get<std::string>());
        return s;
    }

    // With "ssl" the IMAP side uses the name localhost and the imaps port; "starttls" and "none"
    // share the plain port and the fixture's host. The SMTP side keeps that host whatever its
    // security is, and the port alone changes.
    mail::KorvaMailAccount account(const QString &email, const QString &imapSecurity = QStringLiteral("ssl"),
                                   const QString &smtpSecurity = QStringLiteral("starttls")) const
    {
        mail::KorvaMailAccount a;
        a.email = email;
        a.host = imapSecurity == QLatin1String("ssl") ? QStringLiteral("localhost") : host;
        a.imapPort = imapSecurity == QLatin1String("ssl") ? imaps : imap;
        a.imapSecurity = imapSecurity;
        a.smtpHost = host;
        a.smtpPort = smtpSecurity == QLatin1String("ssl") ? smtps : smtp;
        a.smtpSecurity = smtpSecurity;
        return a;
    }

    // The same user on the second IMAP server (plain, no TLS there), sending through the same SMTP.
    mail::KorvaMailAccount otherServerAccount(const QString &email) const
    {
        mail::KorvaMailAccount a = account(email, QStringLiteral("none"));
        a.imapPort = imap4d;
        return a;
    }

    // What the SMTP server received, oldest first.
    QList<json::Json> received() const
    {
        QList<json::Json> list;
        const QDir dir(smtpDir);
        // Arrival order comes from sorting by file name, so the names must sort that way: 10.json
        // would come before 9.json. A file that cannot be opened or parsed is left out, which
        // shows up as a smaller count.
        for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                if (auto value = json::parse(file.readAll()))
                    list.append(*value);
        }
        return list;
    }
};

// Plain-text IMAP over the fixture's plain port, driven synchronously (tests only).
class ImapAdmin {
public:
    ImapAdmin(const MailServers &servers, const QString &user, const QString &password, int port = 0)
    {
        _socket.connectToHost(servers.host, static_cast<quint16>(port ? port : servers.imap));
        if (!_socket.waitForConnected(5000))
            qFatal("no IMAP connection");
        readLine(); // greeting
        // Both values go into quoted strings without escaping, so they must not contain a quote or
        // a backslash.
        command(QStringLiteral("LOGIN \"%1\" \"%2\"").arg(user, password).toUtf8());
    }

    // Sends one command; returns the untagged lines; fails the test unless the answer is OK.
    QList<QByteArray> command(const QByteArray &text)
    {
        const QByteArray tag = "t" + QByteArray::number(++_tag);
        _last = text;
        _socket.write(tag + ' ' + text + "\r\n");
        QList<QByteArray> lines;
        for (;;) {
            const QByteArray line = readLine();
            // The space after the tag matters: without it, t1 would also match the answer to t10.
            if (line.startsWith(tag + ' ')) {
                if (!line.startsWith(tag + " OK"))
                    qFatal("IMAP command failed: %s -> %s", text.constData(), line.constData());
                return lines;
            }
            lines.append(line);
        }
    }

    // Many messages in one go: APPEND with non-synchronising literals, pipelined.
    void append(const QByteArray &mailbox, const QList<QByteArray> &messages, const QByteArray &flags = {})
    {
        // In rounds: the server stops reading while too many commands wait for their answers.
        for (qsizetype start = 0; start < messages.size(); start += 50) {
            QByteArray batch;
            QList<QByteArray> tags;
            for (qsizetype i = start; i < std::min<qsizetype>(messages.size(), start + 50); ++i) {
                const QByteArray tag = "t" + QByteArray::number(++_tag);
                tags.append(tag);
                // The literal length counts bytes, not characters, and the plus sign lets the data
                // follow without waiting for the server's go-ahead. The server has to support such
                // literals.
                batch += tag + " APPEND \"" + mailbox + "\" (" + flags + ") {" +
                         QByteArray::number(messages[i].size()) + "+}\r\n" + messages[i] + "\r\n";
            }
            _last = "APPEND";
            _socket.write(batch);
            for (const QByteArray &tag : tags) {
                for (;;) {
                    const QByteArray line = readLine();
                    if (line.startsWith(tag + ' ')) {
                        if (!line.startsWith(tag + " OK"))
                            qFatal("APPEND failed: %s", line.constData());
                        break;
                    }
                }
            }
        }
    }

private:
    QByteArray readLine()
    {
        // The ten seconds apply to each wait for more data, not to the whole answer.
        while (!_socket.canReadLine())
            if (!_socket.waitForReadyRead(10000))
                qFatal("IMAP server did not answer after: %s", _last.constData());
        return _socket.readLine().trimmed();
    }

    QTcpSocket _socket;
    int _tag = 0;
    QByteArray _last;
};

inline QByteArray simpleMessage(int n, const QByteArray &subject = {}, const QByteArray &date = {})
{
    // Without a given date, message n is dated n minutes after a fixed moment, so a higher number
    // is newer and date order follows the numbers.
    const QByteArray when =
        date.isEmpty()
            ? QDateTime::fromSecsSinceEpoch(1700000000 + n * 60, Qt::UTC).toString(Qt::RFC2822Date).toLatin1()
            : date;
    return "From: Gönderen <sender@korva.test>\r\nTo: ali@korva.test\r\nSubject: " +
           (subject.isEmpty() ? "Ileti " + QByteArray::number(n) : subject) + "\r\nDate: " + when +
           "\r\nMessage-ID: <m" + QByteArray::number(n) + "@korva.test>\r\n\r\nGovde " + QByteArray::number(n) + "\r\n";
}

} // namespace korva::testing
