#pragma once

#include <QString>

namespace korva {

// Folds text for matching as a Turkish reader expects: lower case, then the dotless and dotted i
// and the letters with cedilla, breve and diaeresis become their plain Latin letters. "İŞ", "iş"
// and "is" all fold to "is".
QString foldText(const QString &text);

} // namespace korva
