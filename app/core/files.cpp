#include "app/core/files.h"

#include "app/core/large_buffer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korva::files {

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void ensureParent(const QString &target)
{
    makeFolder(QFileInfo(target).absolutePath());
}

// The mode given at creation is narrowed by the umask but never widened; setting it on the open
// handle also covers a file left behind by an earlier run with other rights.
void openPrivate(QFile &file, QIODevice::OpenMode mode)
{
    if (!file.open(mode, kOwnerOnly))
        throw FileError("cannot open " + file.fileName().toStdString());
#ifndef Q_OS_WIN
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0)
        throw FileError("cannot protect " + file.fileName().toStdString());
#endif
}

void writeAndSync(QFile &file, const QByteArray &bytes)
{
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileError("cannot write " + file.fileName().toStdString());
#ifdef Q_OS_WIN
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))))
        throw FileError("cannot flush " + file.fileName().toStdString());
#else
    if (::fsync(file.handle()) != 0)
        throw FileError("cannot flush " + file.fileName().toStdString());
#endif
}

void replace(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw FileError("cannot replace " + to.toStdString());
#else
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (std::rename(a.constData(), b.constData()) != 0)
        throw FileError("cannot replace " + to.toStdString());
    // The rename itself must reach the disk too.
    const QByteArray dir = QFile::encodeName(QFileInfo(to).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

} // namespace

void makeFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#ifdef Q_OS_WIN
    if (!QDir().mkpath(absolute))
        throw FileError("cannot create folder " + absolute.toStdString());
#else
    if (QFileInfo(absolute).isDir())
        return;
    const QString parent = QFileInfo(absolute).absolutePath();
    if (parent != absolute)
        makeFolder(parent);
    const QByteArray name = QFile::encodeName(absolute);
    if (::mkdir(name.constData(), S_IRWXU) != 0) {
        if (errno == EEXIST && QFileInfo(absolute).isDir())
            return; // made meanwhile by someone else: theirs to decide
        throw FileError("cannot create folder " + absolute.toStdString());
    }
    // A umask may narrow 0700 further; the owner needs all three.
    ::chmod(name.constData(), S_IRWXU);
#endif
}

void writeNew(const QString &path, const QByteArray &bytes)
{
    ensureParent(path);
    QFile file(path);
    openPrivate(file, QIODevice::WriteOnly | QIODevice::NewOnly);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileError("cannot write " + path.toStdString());
}

void writeAtomic(const QString &target, const QByteArray &bytes, const QString &tmpSuffix)
{
    ensureParent(target);
    const QString tmp = target + tmpSuffix;
    {
        QFile file(tmp);
        openPrivate(file, QIODevice::WriteOnly | QIODevice::Truncate);
        writeAndSync(file, bytes);
        file.close();
    }
    replace(tmp, target);
}

void writeInPlace(const QString &target, const QByteArray &bytes)
{
    ensureParent(target);
    QFile file(target);
    openPrivate(file, QIODevice::WriteOnly | QIODevice::Truncate);
    writeAndSync(file, bytes);
}

std::optional<QByteArray> readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Read into a buffer of the file's size: the big stores are read whole, and a buffer grown
    // piece by piece is copied and faulted in again at every step.
    const qint64 expected = file.size();
    // Room behind the bytes for a JSON parser's padding, so the fast readers parse them in place.
    constexpr qsizetype parserPadding = 64;
    QByteArray bytes = largeBuffer(expected > 0 ? expected : 0, parserPadding);
    qint64 filled = 0;
    while (filled < expected) {
        const qint64 got = file.read(bytes.data() + filled, expected - filled);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += got;
    }
    bytes.resize(filled);
    // A file that grew meanwhile is still read to its end.
    bytes += file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool exists(const QString &path)
{
    return QFileInfo::exists(path);
}

} // namespace korva::files
