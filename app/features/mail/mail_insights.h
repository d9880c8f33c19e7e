#pragma once

#include "app/features/mail/mail_cache.h"
#include "app/features/notes/note_model.h"

#include <QRegularExpression>
#include <QString>

#include <optional>

namespace korva::mail {

QString htmlToPlainText(const QString &html);
QString mailPlainText(const CachedBody &body);
// A one-time code of 4 to 8 digits near a code word, or nothing.
std::optional<QString> findVerificationCode(const QString &subject, const QString &text);

// A message as note blocks: a callout with sender and account, then one block per non-empty
// line (quotes, bullets, paragraphs), at most 500 of them.
QList<notes::NoteBlock> mailToNoteBlocks(const CachedMail &mail, const QString &text);

namespace regex {

// A pattern written in script-engine syntax, turned into one that matches the same without
// Unicode mode: "\s" is the engine's wider white space, and with `caseless` letters fold only
// within ASCII and only between two non-ASCII letters (so "İ" never matches "i").
QString scriptPattern(const QString &pattern, bool caseless);
QRegularExpression script(const QString &pattern, bool caseless = false);

} // namespace regex

} // namespace korva::mail
