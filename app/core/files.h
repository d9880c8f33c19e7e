#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace korva::files {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every file below holds user data: on Linux it is created 0600 and every folder these helpers
// create is 0700, whatever the process umask. Folders that already exist are left as they are.

// Creates the folder and its missing parents. Throws FileError.
void makeFolder(const QString &path);

// Creates `path` for writing, failing when it exists; 0600 on Linux. Throws FileError.
void writeNew(const QString &path, const QByteArray &bytes);

// Writes `target + tmpSuffix`, flushes it to disk and renames it over the target in one step.
// Creates missing parent folders. Throws FileError; the target keeps its old bytes on failure.
void writeAtomic(const QString &target, const QByteArray &bytes, const QString &tmpSuffix = QStringLiteral(".tmp"));

// Small settings files: written over the target directly and flushed. Creates parent folders.
void writeInPlace(const QString &target, const QByteArray &bytes);

// Whole file, or nullopt when it cannot be opened or read.
std::optional<QByteArray> readAll(const QString &path);

bool exists(const QString &path);

} // namespace korva::files
