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

qsizetype foldUtf8Into(char16_t *to, std::string_view utf8)
{
    char16_t *const first = to;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *const end = p + utf8.size();
    bool afterI = false; // a combining dot after an i folds away, as foldText drops it
    while (p < end) {
        char32_t c = *p;
        if (c < 0x80) {
            ++p;
        } else {
            // Well-formed UTF-8 only; anything else is decoded the way QString::fromUtf8 does it.
            int length = 0;
            char32_t least = 0;
            if (c >= 0xC2 && c <= 0xDF) {
                length = 2;
                c &= 0x1F;
                least = 0x80;
            } else if (c >= 0xE0 && c <= 0xEF) {
                length = 3;
                c &= 0x0F;
                least = 0x800;
            } else if (c >= 0xF0 && c <= 0xF4) {
                length = 4;
                c &= 0x07;
                least = 0x10000;
            } else {
                return -1;
            }
            if (end - p < length)
                return -1;
            for (int k = 1; k < length; ++k) {
                if ((p[k] & 0xC0) != 0x80)
                    return -1;
                c = (c << 6) | (p[k] & 0x3F);
            }
            if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                return -1;
            p += length;
        }
        if (c == 0x0307 && afterI) {
            afterI = false;
            continue;
        }
        afterI = false;
        if (c == 0x0130) { // İ lower-cases to an i with its own combining dot, which folds away
            *to++ = u'i';
            continue;
        }
        const char32_t lower = c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : QChar::toLower(c);
        switch (lower) {
        case U'ı':
        case U'i':
            *to++ = u'i';
            afterI = true;
            break;
        case U'ş':
            *to++ = u's';
            break;
        case U'ğ':
            *to++ = u'g';
            break;
        case U'ü':
            *to++ = u'u';
            break;
        case U'ö':
            *to++ = u'o';
            break;
        case U'ç':
            *to++ = u'c';
            break;
        default:
            if (lower >= 0x10000) {
                *to++ = QChar::highSurrogate(lower);
                *to++ = QChar::lowSurrogate(lower);
            } else {
                *to++ = char16_t(lower);
            }
            break;
        }
    }
    return to - first;
}

void appendFolded(QString &out, std::string_view utf8)
{
    const qsizetype start = out.size();
    out.resize(start + static_cast<qsizetype>(utf8.size())); // never fewer UTF-8 bytes than UTF-16 units
    const qsizetype folded = foldUtf8Into(reinterpret_cast<char16_t *>(out.data()) + start, utf8);
    if (folded >= 0) {
        out.resize(start + folded);
        return;
    }
    out.resize(start);
    out += foldText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

} // namespace korva
