#pragma once

#include "app/features/notes/note_model.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace korva::notes {

// The pages of a decrypted notebook in the file's order, read straight into the records. Nothing
// when the document is anything but a well-formed notebook: the general reader then reads it and
// says what is wrong, so the messages stay exactly its own.
std::optional<QList<KorvaNote>> readNotebookFast(const QByteArray &plaintext);

} // namespace korva::notes
