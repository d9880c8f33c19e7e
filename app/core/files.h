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

// Writes `target + tmpSuffix`, flushes it to disk and renames it over the target in one step.
// Creates missing parent folders. Throws FileError; the target keeps its old bytes on failure.
void writeAtomic(const QString &target, const QByteArray &bytes, const QString &tmpSuffix = QStringLiteral(".tmp"));

// Small settings files: written over the target directly and flushed. Creates parent folders.
void writeInPlace(const QString &target, const QByteArray &bytes);

// Whole file, or nullopt when it cannot be opened or read.
std::optional<QByteArray> readAll(const QString &path);

bool exists(const QString &path);

} // namespace korva::files
