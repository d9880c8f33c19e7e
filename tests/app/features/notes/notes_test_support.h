#pragma once

// Small helpers shared by the KorvaNot tests.

#include "app/core/crypto.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <functional>
#include <optional>

namespace notes_test {

inline const QString kFixtureDir = QStringLiteral(KORVA_SOURCE_DIR "/tests/app/features/notes/fixtures");
inline const QString kFixturePassword = QStringLiteral("doğru parola 2024 ✓");

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

using korva::testing::wait;

// What a vault operation raised: the vault's message, "wrong" for WrongMasterPassword, "cancelled"
// for CancelledByLock, or nullopt.
template <typename T> std::optional<QString> outcomeOf(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
        return std::nullopt;
    } catch (const korva::notes::NotesVaultException &error) {
        return error.message();
    } catch (const korva::notes::WrongMasterPassword &) {
        return QStringLiteral("wrong");
    } catch (const korva::CancelledByLock &) {
        return QStringLiteral("cancelled");
    }
}

inline QString debianPython()
{
    for (const QString &candidate : {QStringLiteral("/usr/bin/python3"), QStringLiteral("/bin/python3")})
        if (QFileInfo::exists(candidate))
            return candidate;
    return {};
}

// Debian's own python3 with argon2-cffi and cryptography, the independent implementation.
inline bool independentImplementationAvailable()
{
    const QString python = debianPython();
    return !python.isEmpty() &&
           QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import argon2, cryptography")}) == 0;
}

// The plaintext of a notebook file as the independent implementation decrypts it; empty on failure.
inline QByteArray independentOpen(const QString &password, const QString &file)
{
    QProcess process;
    process.start(debianPython(), {QStringLiteral(KORVA_SOURCE_DIR "/tests/app/core/fixtures/sealed_envelope.py"),
                                   QStringLiteral("open"), password, file});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning() << process.readAllStandardError();
        return {};
    }
    return process.readAllStandardOutput();
}

} // namespace notes_test
