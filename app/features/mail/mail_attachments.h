#pragma once

#include <QByteArray>
#include <QString>

namespace korva::mail {

// The attachment's name made safe as a file name: \ / : * ? " < > | become "_"; control
// characters too, and a name that would mean the folder itself becomes "ek".
QString attachmentFileName(const QString &name);

// A path in `folder` that does not exist yet: "name", then "stem (1).ext", "stem (2).ext", ...
QString freeAttachmentPath(const QString &folder, const QString &fileName);

// The user's downloads folder; without one, "<data>/KorvaPost/Ekler".
QString downloadsDirectory(const QString &dataDirectory);

// Writes the bytes to a new file in the folder (created with its parents); returns its path.
// Throws files::FileError.
QString saveAttachment(const QString &folder, const QString &name, const QByteArray &bytes);

} // namespace korva::mail
