#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

class QFile;

namespace korva::mail {

// The attachment's name made safe as a file name: \ / : * ? " < > | become "_"; control
// characters too, and a name that would mean the folder itself becomes "ek".
QString attachmentFileName(const QString &name);

// A path in `folder` that does not exist yet: "name", then "stem (1).ext", "stem (2).ext", ...
QString freeAttachmentPath(const QString &folder, const QString &fileName);

// The user's downloads folder; without one, "<data>/KorvaPost/Ekler".
QString downloadsDirectory(const QString &dataDirectory);

// Writes the bytes to a new file in the folder (created with its parents), through AttachmentFile;
// returns its path. Throws files::FileError.
QString saveAttachment(const QString &folder, const QString &name, const QByteArray &bytes);

// A new attachment file written piece by piece. The pieces go to a hidden temporary file in the
// folder (0600); only `finish` gives it its name, and an unfinished one leaves nothing behind.
class AttachmentFile {
public:
    // Creates the folder with its parents. Throws files::FileError.
    explicit AttachmentFile(const QString &folder);
    ~AttachmentFile();
    AttachmentFile(const AttachmentFile &) = delete;
    AttachmentFile &operator=(const AttachmentFile &) = delete;

    // Throws files::FileError.
    void write(QByteArrayView bytes);
    qint64 size() const { return _size; }
    // Names it as saveAttachment would, never over a file that exists; returns its path. Throws
    // files::FileError.
    QString finish(const QString &name);

private:
    QString _folder;
    std::unique_ptr<QFile> _file;
    bool _named = false;
    qint64 _size = 0;
};

} // namespace korva::mail
