#include "app/core/text_fold.h"

namespace korva {

QString foldText(const QString &text)
{
    QString folded = text.toLower();
    QString out;
    out.reserve(folded.size());
    for (qsizetype i = 0; i < folded.size(); ++i) {
        const char16_t c = folded.at(i).unicode();
        switch (c) {
        case u'ı':
        case u'i':
            out.append(QLatin1Char('i'));
            // What lower-casing makes of "İ": an i with a combining dot above (the dotless i first
            // becomes an i, so it loses a following dot too).
            if (i + 1 < folded.size() && folded.at(i + 1).unicode() == 0x0307)
                ++i;
            break;
        case u'ş':
            out.append(QLatin1Char('s'));
            break;
        case u'ğ':
            out.append(QLatin1Char('g'));
            break;
        case u'ü':
            out.append(QLatin1Char('u'));
            break;
        case u'ö':
            out.append(QLatin1Char('o'));
            break;
        case u'ç':
            out.append(QLatin1Char('c'));
            break;
        default:
            out.append(QChar(c));
            break;
        }
    }
    return out;
}

} // namespace korva
