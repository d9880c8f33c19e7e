/*
 * Stores attachment bytes under a cleaned name that no other file in the folder has. The bytes
 * first go to a randomly named temporary file; finish flushes it, picks a free name and renames
 * without replacing, and the destructor deletes the file if that did not succeed. The order is
 * construction, any number of writes, then finish; after a successful finish both write and finish
 * throw. saveAttachment runs the whole sequence for bytes already in memory.
 */
#include "app/features/mail/mail_attachments.h"

#include "app/core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korva::mail {

QString attachmentFileName(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1F\\x7F]"));
    QString safe = name;
    // One character is swapped for one underscore, so "a/b:c.pdf" becomes "a_b_c.pdf" and "../x"
    // becomes ".._x", which can't leave the folder.
    safe.replace(unsafe, QStringLiteral("_"));
    if (safe.trimmed().isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QStringLiteral("ek");
    return safe;
}

QString freeAttachmentPath(const QString &folder, const QString &fileName)
{
    const QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(fileName)))
        return dir.filePath(fileName);
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // A leading dot is not an extension: ".profile" becomes ".profile (1)", while "a.tar.gz"
    // becomes "a.tar (1).gz".
    const bool split = dot > 0;
    for (int n = 1;; ++n) {
        const QString candidate = split ? fileName.left(dot) + QStringLiteral(" (%1)").arg(n) + fileName.mid(dot)
                                        : fileName + QStringLiteral(" (%1)").arg(n);
        if (!QFileInfo::exists(dir.filePath(candidate)))
            return dir.filePath(candidate);
    }
}

QString downloadsDirectory(const QString &dataDirectory)
{
#ifdef Q_OS_WIN
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return QDir(profile).filePath(QStringLiteral("Downloads"));
#else
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The home folder itself does not count as a downloads folder, so files don't land loose in
    // it.
    if (!downloads.isEmpty() && downloads != QDir::homePath())
        return downloads;
#endif
    return QDir(dataDirectory).filePath(QStringLiteral("KorvaPost/Ekler"));
}

QString saveAttachment(const QString &folder, const QString &name, const QByteArray &bytes)
{
    // If write or finish throws, this object's destructor removes the partial file.
    AttachmentFile file(folder);
    file.write(bytes);
    return file.finish(name);
}

namespace {

// Moves `from` to `to` unless `to` exists; errno tells why not.
bool renameWithoutReplacing(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    // QFile::rename refuses an existing target by itself.
    return QFile::rename(from, to);
#else
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These three codes mean that the flag or the call isn't supported. Any other error, such as a
    // taken name, is final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // A file system without that rename: a hard link is refused on a taken name as well.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
#endif
}

} // namespace

AttachmentFile::AttachmentFile(const QString &folder) : _folder(folder)
{
    files::makeFolder(folder);
    // NewOnly fails on a taken name, and then another random one is tried. If the open failed and
    // no such file exists, the cause lies elsewhere, such as a folder without write permission,
    // and more names won't help.
    for (int attempt = 0; attempt < 100 && !_file; ++attempt) {
        const QString name =
            QStringLiteral(".korva-ek-%1.part").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        auto file = std::make_unique<QFile>(QDir(folder).filePath(name));
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            _file = std::move(file);
        else if (!QFileInfo::exists(file->fileName()))
            break;
    }
    if (!_file)
        throw files::FileError("cannot create a file in " + folder.toStdString());
#ifndef Q_OS_WIN
    if (::fchmod(_file->handle(), S_IRUSR | S_IWUSR) != 0) {
        // A constructor that throws never gets its destructor run, so the file is removed here.
        _file->remove();
        throw files::FileError("cannot protect " + _file->fileName().toStdString());
    }
#endif
}

AttachmentFile::~AttachmentFile()
{
    // A finish that threw leaves _named false, so its temporary file goes too.
    if (!_named) {
        _file->close();
        _file->remove();
    }
}

void AttachmentFile::write(QByteArrayView bytes)
{
    if (_named || _file->write(bytes.data(), bytes.size()) != bytes.size())
        throw files::FileError("cannot write " + _file->fileName().toStdString());
    _size += bytes.size();
}

QString AttachmentFile::finish(const QString &name)
{
    // flush hands Qt's buffer to the system and fsync then sends it to the disk; the other way
    // round, buffered bytes would miss the fsync.
    if (_named || !_file->flush())
        throw files::FileError("cannot write " + _file->fileName().toStdString());
#ifndef Q_OS_WIN
    if (::fsync(_file->handle()) != 0)
        throw files::FileError("cannot flush " + _file->fileName().toStdString());
#endif
    _file->close();
    const QString fileName = attachmentFileName(name);
    // A file that appeared since the name was chosen is never replaced: the next free name is.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = freeAttachmentPath(_folder, fileName);
        if (renameWithoutReplacing(_file->fileName(), path)) {
            _named = true;
            return path;
        }
        // The rename failed though the name is still free, so the cause is not a clash and another
        // name won't help.
        if (!QFileInfo::exists(path))
            break;
    }
    throw files::FileError("cannot save " + QDir(_folder).filePath(fileName).toStdString());
}

} // namespace korva::mail
