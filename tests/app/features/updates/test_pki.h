/*
 * Builds a throwaway certificate chain in a temporary folder by running the openssl command: a
 * self-signed CA first, then one server certificate per host name, signed by that CA. make() has
 * to succeed before path() leads to usable files, which are named after the host, such as
 * releases.korva.test.pem and releases.korva.test.key. The folder and its keys are deleted with
 * the struct, so it must outlive whatever reads them.
 */
#pragma once

// Test certificates for the release host, made with the openssl tool for each run.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace korva::updates::test {

// A CA and two server certificates made with the openssl tool for this run.
struct TestPki {
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

    static bool openssl(const QStringList &args, const QString &folder)
    {
        QProcess p;
        p.setWorkingDirectory(folder);
        p.start(QStringLiteral("openssl"), args);
        // A program that cannot be started, a run longer than 60 seconds, a crash and a non-zero
        // exit code all come back as false.
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    bool make()
    {
        const QString f = dir.path();
        // -nodes leaves the private keys without a passphrase, so no openssl run stops to ask for
        // one.
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                         QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korva Test CA",
                                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign"},
                     f))
            return false;
        for (const QString &name : {QStringLiteral("releases.korva.test"), QStringLiteral("other.korva.test")}) {
            QFile ext(path(name + ".ext"));
            if (!ext.open(QIODevice::WriteOnly))
                return false;
            ext.write(("subjectAltName=DNS:" + name +
                       "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                       "extendedKeyUsage=serverAuth\n")
                          .toUtf8());
            // Closing flushes the extensions to disk before the second openssl run below reads
            // them through -extfile.
            ext.close();
            if (!openssl(QStringList{QStringLiteral("req")} + ec +
                             QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
                         f) ||
                !openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                          "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext"},
                         f))
                return false;
        }
        return true;
    }
};

} // namespace korva::updates::test
