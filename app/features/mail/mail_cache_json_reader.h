#pragma once

#include "app/features/mail/mail_cache.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace korva::mail {

// A folder file as the cache store writes it, read straight into the records. Nothing when the
// file is anything else (damaged, repeated members, other types): the general reader then decides
// what it holds, so both always agree.
std::optional<FolderCache> readFolderCacheFast(const QByteArray &bytes, const QString &account, const QString &path);

} // namespace korva::mail
