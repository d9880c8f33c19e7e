#include "app/features/mail/mail_attachments.h"

#include "app/core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace korva::mail {

QString attachmentFileName(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1F\\x7F]"));
    QString safe = name;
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
    if (!downloads.isEmpty() && downloads != QDir::homePath())
        return downloads;
#endif
    return QDir(dataDirectory).filePath(QStringLiteral("KorvaPost/Ekler"));
}

QString saveAttachment(const QString &folder, const QString &name, const QByteArray &bytes)
{
    files::makeFolder(folder);
    const QString path = freeAttachmentPath(folder, attachmentFileName(name));
    // Created new: a file that appeared since the name was chosen is never overwritten.
    files::writeNew(path, bytes);
    return path;
}

} // namespace korva::mail
