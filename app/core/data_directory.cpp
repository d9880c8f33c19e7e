/*
 * Converts the base folder to Qt text and joins the store folder's name to it, passing an absent
 * base on as nullopt.
 */
#include "app/core/data_directory.h"

#include "app/core/base_folder.h"

#include <QDir>

namespace korva {

std::optional<QString> baseFolderPath()
{
    const auto base = baseFolder();
    if (!base)
        return std::nullopt;
#ifdef Q_OS_WIN
    // Wide text keeps profile names that the ANSI code page cannot hold.
    return QString::fromStdWString(base->wstring());
#else
    return QString::fromStdString(base->string());
#endif
}

std::optional<QString> dataDirectory()
{
    const auto base = baseFolderPath();
    if (!base)
        return std::nullopt;
    return QDir(*base).filePath(QStringLiteral("Korva"));
}

QString missingDataDirectoryMessage()
{
    return QStringLiteral("Windows uygulama klasörü bulunamadı.");
}

} // namespace korva
