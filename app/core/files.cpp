#include "app/core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korva::files {

namespace {

void ensureParent(const QString &target)
{
    const QString dir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(dir))
        throw FileError("cannot create folder " + dir.toStdString());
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

void writeAtomic(const QString &target, const QByteArray &bytes, const QString &tmpSuffix)
{
    ensureParent(target);
    const QString tmp = target + tmpSuffix;
    {
        QFile file(tmp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileError("cannot open " + tmp.toStdString());
        writeAndSync(file, bytes);
        file.close();
    }
    replace(tmp, target);
}

void writeInPlace(const QString &target, const QByteArray &bytes)
{
    ensureParent(target);
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileError("cannot open " + target.toStdString());
    writeAndSync(file, bytes);
}

std::optional<QByteArray> readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool exists(const QString &path)
{
    return QFileInfo::exists(path);
}

} // namespace korva::files
