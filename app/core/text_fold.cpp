#include "app/core/text_fold.h"

namespace korva {

namespace {

QString foldGeneral(const QString &text)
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

} // namespace

// Text made of ASCII and the Turkish letters folds one character to one, without lower-casing the
// whole text first; anything else (other scripts, combining marks) goes the general way.
QString foldText(const QString &text)
{
    const qsizetype size = text.size();
    QString out(size, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const char16_t *>(text.constData());
    auto *to = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = in[i];
        if (c < 0x80) {
            to[i] = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
            continue;
        }
        switch (c) {
        case u'ı':
        case u'İ':
            to[i] = u'i';
            break;
        case u'ş':
        case u'Ş':
            to[i] = u's';
            break;
        case u'ğ':
        case u'Ğ':
            to[i] = u'g';
            break;
        case u'ü':
        case u'Ü':
            to[i] = u'u';
            break;
        case u'ö':
        case u'Ö':
            to[i] = u'o';
            break;
        case u'ç':
        case u'Ç':
            to[i] = u'c';
            break;
        default:
            return foldGeneral(text);
        }
    }
    return out;
}

} // namespace korva
