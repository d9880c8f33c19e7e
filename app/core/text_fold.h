#pragma once

#include <QString>

#include <string_view>

namespace korva {

// Folds text for matching as a Turkish reader expects: lower case, then the dotless and dotted i
// and the letters with cedilla, breve and diaeresis become their plain Latin letters. "İŞ", "iş"
// and "is" all fold to "is".
QString foldText(const QString &text);
// Appends what foldText(QString::fromUtf8(utf8)) gives to `out`, without the two texts in between.
void appendFolded(QString &out, std::string_view utf8);
// Folds well-formed UTF-8 into `to` (room for utf8.size() units) and says how many units it wrote;
// -1 for malformed UTF-8, which only appendFolded's decoding spells the way QString does.
qsizetype foldUtf8Into(char16_t *to, std::string_view utf8);

} // namespace korva
