/*
 * Turns a received mail body into plain text and works on such text, finding a verification code
 * or building note blocks. mailPlainText takes the body's text part and falls back to
 * htmlToPlainText, which runs the markup through a fixed row of passes whose order matters; the
 * sanitizer calls the same conversion for bodies too long to parse. The code finder and the note
 * builder take their text as an argument, and their patterns pass through regex::script, which
 * rewrites them so that they match as in a script engine. No state outlives a call except those
 * compiled patterns, held in function-local statics.
 */
#include "app/features/mail/mail_insights.h"

#include <string_view>

namespace korva::mail {

namespace regex {

namespace {

// White space as a script engine sees it: more than the ASCII set that "\s" means here.
const QString kScriptSpace = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

// Returns the other case forms of one character, or an empty string if it has none. A title-case
// letter such as "ǅ" yields two, its upper and its lower form.
QString otherCase(QChar c)
{
    const QChar upper = c.toUpper(), lower = c.toLower();
    QString result;
    const auto take = [&](QChar other) {
        // The boundary rule keeps "ş" paired with "Ş", but "ı" gets no partner, as its upper case
        // is the ASCII "I".
        if (other == c)
            return;
        // Never across the ASCII boundary, as the engine's canonicalisation rule says.
        if ((c.unicode() < 128) != (other.unicode() < 128))
            return;
        result += other;
    };
    take(upper);
    take(lower);
    return result;
}

} // namespace

// Rewrites the pattern in one pass, tracking only whether it stands inside a character class. Case
// is spelled out letter by letter instead of set as an option, since the option would follow the
// engine's own folding rules and not those of otherCase.
QString scriptPattern(const QString &pattern, bool caseless)
{
    QString out;
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('\\') && i + 1 < pattern.size()) {
            const QChar next = pattern.at(i + 1);
            ++i;
            if (next == QLatin1Char('s')) {
                // Inside a class the set is spliced in bare, since a bracket there would be read
                // as a member of the class.
                out += inClass ? kScriptSpace : QStringLiteral("[") + kScriptSpace + QStringLiteral("]");
                continue;
            }
            if (next == QLatin1Char('S') && !inClass) {
                out += QStringLiteral("[^") + kScriptSpace + QStringLiteral("]");
                continue;
            }
            // Any other escape is copied as a pair, so "\$" stays a literal dollar sign and the
            // letter in "\d" is not given a second case.
            out += c;
            out += next;
            continue;
        }
        if (c == QLatin1Char('(') && i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('?')) {
            // Group syntax such as "(?:", "(?<!": copy it without treating letters as text.
            qsizetype j = i + 2;
            while (j < pattern.size() && QStringLiteral(":=!<").contains(pattern.at(j)))
                ++j;
            out += pattern.mid(i, j - i);
            i = j - 1;
            continue;
        }
        if (c == QLatin1Char('$') && !inClass) {
            out += QLatin1String("\\z"); // the engine's "$" also matches before a final line break
            continue;
        }
        if (c == QLatin1Char('[') && !inClass) {
            inClass = true;
            out += c;
            if (i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('^')) {
                out += QLatin1Char('^');
                ++i;
            }
            continue;
        }
        if (c == QLatin1Char(']') && inClass) {
            inClass = false;
            out += c;
            continue;
        }
        if (caseless && c.isLetter()) {
            const QString others = otherCase(c);
            if (!others.isEmpty()) {
                // With caseless set, "kod" becomes "[kK][oO][dD]"; within a class the extra forms
                // simply join the members already there.
                out += inClass ? QString(c) + others : QStringLiteral("[") + c + others + QStringLiteral("]");
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Compiles right away instead of after some uses, which pays because the callers keep the result
// in statics. No Unicode option is set, so "\d" and "\w" cover ASCII only.
QRegularExpression script(const QString &pattern, bool caseless)
{
    QRegularExpression expression(scriptPattern(pattern, caseless));
    expression.optimize();
    return expression;
}

} // namespace regex

namespace {

// The plain-text conversion is a row of pattern replacements. Each one is done here as a single
// forward pass: the same patterns through a backtracking engine take quadratic time on text with
// many unclosed tags, which is exactly what hostile mail sends.

bool asciiLetterEqual(QChar a, char lowerB)
{
    // Setting bit 0x20 folds upper case to lower, but it also maps other characters onto each
    // other: a carriage return (0x0D) would become "-" (0x2D). For anything but a letter the exact
    // character is therefore required.
    const char16_t u = a.unicode();
    return u < 128 && (u | 0x20) == static_cast<char16_t>(lowerB) &&
           ((lowerB >= 'a' && lowerB <= 'z') || u == static_cast<char16_t>(lowerB));
}

// `word` (lower case ASCII) at `at`, letters compared without case.
bool hasWordAt(const QString &text, qsizetype at, std::string_view word)
{
    // This check lets callers pass a position just past a "<" that ends the text. Nothing is asked
    // of the character after the word, so "head" matches at "header" too, as it does in the
    // patterns these passes replace.
    if (at + static_cast<qsizetype>(word.size()) > text.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (!asciiLetterEqual(text.at(at + static_cast<qsizetype>(i)), word[i]))
            return false;
    return true;
}

// Finds the next occurrence of a character at or after a position; remembers the answer, so a
// row of searches from positions that only move forward costs one pass over the text.
class NextChar {
public:
    // Keeps a reference, so the text must outlive this object and stay unchanged.
    NextChar(const QString &text, QChar c) : _text(text), _c(c) {}
    qsizetype from(qsizetype at)
    {
        // A remembered hit is the nearest one only while positions do not go backwards; a smaller
        // position could skip over an earlier occurrence.
        if (_searched && _found >= at)
            return _found;
        // A failed search from _from covers every later position as well, so text without the
        // character is scanned to its end just once.
        if (_searched && _found < 0 && at >= _from)
            return -1;
        _searched = true;
        _from = at;
        _found = _text.indexOf(_c, at);
        return _found;
    }

private:
    const QString &_text;
    QChar _c;
    bool _searched = false;
    qsizetype _from = 0;
    qsizetype _found = -1;
};

// <(style|script|head|title)[^>]*>[\s\S]*?</\1> removed, letters without case.
QString removeHidden(const QString &text)
{
    static constexpr std::string_view names[] = {"style", "script", "head", "title"};
    struct Close {
        qsizetype found = -1; // start of the next "</name>" known, or -1
        bool none = false;    // no "</name>" at or after `after`
        qsizetype after = 0;
    } closes[4];
    // Finds the next end tag for one name, with a memory for each of the four names. The positions
    // asked for only grow, so each name costs at most about one pass, even with thousands of start
    // tags that are never closed.
    const auto closeFrom = [&](int n, qsizetype at) -> qsizetype {
        Close &close = closes[n];
        if (close.found >= at)
            return close.found;
        if (close.none && at >= close.after)
            return -1;
        const std::string_view name = names[n];
        for (qsizetype i = text.indexOf(QLatin1String("</"), at); i >= 0;
             i = text.indexOf(QLatin1String("</"), i + 1)) {
            const qsizetype end = i + 2 + static_cast<qsizetype>(name.size());
            if (hasWordAt(text, i + 2, name) && end < text.size() && text.at(end) == QLatin1Char('>')) {
                close.found = i;
                return i;
            }
        }
        close.none = true;
        close.after = at;
        return -1;
    };
    NextChar gt(text, QLatin1Char('>'));
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(QLatin1Char('<')); i >= 0; i = text.indexOf(QLatin1Char('<'), i + 1)) {
        int n = 0;
        while (n < 4 && !hasWordAt(text, i + 1, names[n]))
            ++n;
        if (n == 4)
            continue;
        const qsizetype open = gt.from(i + 1 + static_cast<qsizetype>(names[n].size()));
        if (open < 0)
            break; // no '>' left: nothing further can match
        const qsizetype close = closeFrom(n, open + 1);
        // An unclosed element is left in place, but another name further on may still have its end
        // tag, so the search goes on.
        if (close < 0)
            continue;
        out += QStringView(text).mid(copied, i - copied);
        // The 3 stands for "</" and ">". In "a<style>x</style>b" the end tag starts at 9, so
        // copied becomes 9 + 3 + 5 = 17, the index of "b"; i goes one lower because the loop
        // resumes at i + 1.
        copied = close + 3 + static_cast<qsizetype>(names[n].size());
        i = copied - 1;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// <!--[\s\S]*?--> removed.
QString removeComments(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(QLatin1String("<!--")); i >= 0; i = text.indexOf(QLatin1String("<!--"), copied)) {
        // The search starts after the four opening characters, so the dashes of "<!-->" do not
        // serve as its end as well. Without an end nothing later can match either, and the rest
        // stays as text.
        const qsizetype end = text.indexOf(QLatin1String("-->"), i + 4);
        if (end < 0)
            break;
        out += QStringView(text).mid(copied, i - copied);
        copied = end + 3;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// Every "<" + a name that `opens` accepts + [^>]* + ">" (or "<" [^>]+ ">" when `opens` is empty)
// replaced by `replacement`.
template <typename Opens> QString replaceTags(const QString &text, Opens opens, QLatin1String replacement)
{
    // `opens` gets the position after "<", which may equal the text's length, and returns where
    // the search for ">" starts, or -1 to reject. That result must lie at or past the position
    // given, or NextChar would be asked to go backwards.
    NextChar gt(text, QLatin1Char('>'));
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(QLatin1Char('<')); i >= 0; i = text.indexOf(QLatin1Char('<'), i + 1)) {
        const qsizetype nameEnd = opens(text, i + 1);
        if (nameEnd < 0)
            continue;
        const qsizetype end = gt.from(nameEnd);
        // With no ">" left, no later "<" can be completed either, so the remainder is kept
        // unchanged.
        if (end < 0)
            break;
        out += QStringView(text).mid(copied, i - copied);
        out += replacement;
        copied = end + 1;
        i = end;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// Runs of blanks and tabs next to a line break removed, then runs of three or more breaks cut to two.
QString tidyBreaks(const QString &text)
{
    QString out;
    out.reserve(text.size());
    int breaks = 0;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            qsizetype j = i;
            while (j < text.size() && (text.at(j) == QLatin1Char(' ') || text.at(j) == QLatin1Char('\t')))
                ++j;
            // Both neighbours are read from the input, not from the output. A dropped run leaves
            // `breaks` alone, so blank-only lines do not interrupt a row of breaks: "a\n \n \nb"
            // counts three and comes out as "a\n\nb".
            const bool afterBreak = i > 0 && text.at(i - 1) == QLatin1Char('\n');
            const bool beforeBreak = j < text.size() && text.at(j) == QLatin1Char('\n');
            if (!afterBreak && !beforeBreak) {
                out += QStringView(text).mid(i, j - i);
                breaks = 0;
            }
            i = j;
            continue;
        }
        if (c == QLatin1Char('\n')) {
            if (++breaks <= 2)
                out += c;
        } else {
            breaks = 0;
            out += c;
        }
        ++i;
    }
    return out;
}

} // namespace

QString htmlToPlainText(const QString &html)
{
    // Hidden elements go first because a script may hold a "<!--" of its own. With comments
    // removed first, that marker could pair with the "-->" of a later comment and take the visible
    // text between them along.
    QString text = removeComments(removeHidden(html));
    // <(br|/p|/div|/tr|/li|/h\d|/table)[^>]*>
    text = replaceTags(
        text,
        [](const QString &t, qsizetype at) -> qsizetype {
            if (hasWordAt(t, at, "br"))
                return at + 2;
            if (at >= t.size() || t.at(at) != QLatin1Char('/'))
                return -1;
            for (const std::string_view name : {"p", "div", "tr", "li", "table"})
                if (hasWordAt(t, at + 1, name))
                    return at + 1 + static_cast<qsizetype>(name.size());
            if (hasWordAt(t, at + 1, "h") && at + 2 < t.size() && t.at(at + 2).unicode() >= '0' &&
                t.at(at + 2).unicode() <= '9')
                return at + 3;
            return -1;
        },
        QLatin1String("\n"));
    // List items and line-ending tags must be replaced before the next pass, which deletes every
    // remaining tag.
    text = replaceTags(
        text, [](const QString &t, qsizetype at) -> qsizetype { return hasWordAt(t, at, "li") ? at + 2 : -1; },
        QLatin1String("\n- "));
    text = replaceTags(
        text,
        [](const QString &t, qsizetype at) -> qsizetype {
            // At least one character is needed between the brackets, so "<>" stays as text.
            return at < t.size() && t.at(at) != QLatin1Char('>') ? at + 1 : -1;
        },
        QLatin1String(""));
    // Entities are decoded after the tags are gone; otherwise "&lt;b&gt;" would turn into a tag
    // and vanish. "&amp;" comes last so that "&amp;lt;" ends as the text "&lt;" and is not decoded
    // twice. Spaces from "&nbsp;" still pass through tidyBreaks.
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    text.replace(QLatin1String("&#160;"), QLatin1String(" "));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return tidyBreaks(text).trimmed();
}

QString mailPlainText(const CachedBody &body)
{
    const QString text = body.text.trimmed();
    // A text part of nothing but white space counts as missing. With no HTML either, the result is
    // an empty string.
    if (!text.isEmpty())
        return text;
    return htmlToPlainText(body.html.value_or(QString()));
}

// Returns the first number that passes all the filters below, without its separator: "123-456"
// gives "123456". Code words match anywhere in a longer word, as the pattern sets no word
// boundaries.
std::optional<QString> findVerificationCode(const QString &subject, const QString &text)
{
    static const QRegularExpression codeWord = regex::script(
        QStringLiteral("(doğrulama|dogrulama|onay|güvenlik|guvenlik|giriş|giris|tek kullanımlık|şifre|sifre|kod|kodu|"
                       "kodunuz|code|verification|verify|one[- ]time|otp|passcode|pin|2fa|security|login|sign[- ]in)"),
        true);
    // Takes 4 to 8 digits, or two groups of 3 or 4 split by a blank or hyphen. The look-arounds
    // reject parts of words, paths, times, decimals and percentages, and amounts such as "1500
    // TL".
    static const QRegularExpression token = regex::script(
        QStringLiteral("(?<![\\w.,/:+-])(\\d{3,4}[ -]\\d{3,4}|\\d{4,8})(?![\\w/:%]|[.,]\\d|\\s?(tl|₺|usd|eur|\\$))"),
        true);
    static const QRegularExpression year = regex::script(QStringLiteral("^(19|20)\\d\\d$"));
    // The "$" becomes "\z" here, which matters: the text before a number often ends in a line
    // break, and a digit at the end of the previous line must not count as touching it.
    static const QRegularExpression digitBefore = regex::script(QStringLiteral("\\d[ -]?$"));
    static const QRegularExpression digitAfter = regex::script(QStringLiteral("^[ -]?\\d"));

    // Limiting the body to 4000 characters bounds the work; the line break keeps digits at the end
    // of the subject apart from those that open the body.
    const QString s = subject + QLatin1Char('\n') + text.left(4000);
    if (!codeWord.match(s).hasMatch())
        return std::nullopt;
    auto matches = token.globalMatch(s);
    while (matches.hasNext()) {
        const auto match = matches.next();
        QString code = match.captured(1);
        code.remove(QLatin1Char(' '));
        code.remove(QLatin1Char('-'));
        if (code.size() < 4 || code.size() > 8)
            continue;
        // Four digits from 1900 to 2099 are taken for a year, so a real code in that range is
        // passed over as well.
        if (code.size() == 4 && year.match(code).hasMatch())
            continue;
        const qsizetype start = match.capturedStart(0), end = match.capturedEnd(0);
        // A code word somewhere in the mail is not enough; one must lie whole within 80 characters
        // before the number to 40 after it.
        const qsizetype windowStart = std::max<qsizetype>(0, start - 80);
        const qsizetype windowEnd = std::min<qsizetype>(s.size(), end + 40);
        if (!codeWord.match(s.mid(windowStart, windowEnd - windowStart)).hasMatch())
            continue;
        // Drops pieces of longer numbers. In "0532 123 4567" the token "0532 123" is followed by "
        // 4567"; the scan then finds "4567", which has "3 " in front of it, so both are skipped.
        if (digitBefore.match(s.mid(windowStart, start - windowStart)).hasMatch() ||
            digitAfter.match(s.mid(end, windowEnd - end)).hasMatch())
            continue;
        return code;
    }
    return std::nullopt;
}

// Builds a callout with sender, date and account, then one block for each non-blank line. The date
// is left out when the mail yields none, and the address stands alone when there is no name.
QList<notes::NoteBlock> mailToNoteBlocks(const CachedMail &mail, const QString &text)
{
    using notes::NoteBlock;
    using notes::NoteBlockType;
    static const QRegularExpression quotePrefix = regex::script(QStringLiteral("^>+\\s?"));
    static const QRegularExpression bulletPrefix = regex::script(QStringLiteral("^\\s*[-•*]\\s+"));

    QString dateSuffix;
    if (const auto date = mail.dateTime())
        dateSuffix = QStringLiteral(" · ") + date->toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    const QString sender = mail.fromName.isEmpty() ? mail.fromEmail
                                                   : mail.fromName + QLatin1Char(' ') + QLatin1Char('<') +
                                                         mail.fromEmail + QLatin1Char('>');
    QList<NoteBlock> blocks;
    blocks.append(NoteBlock(NoteBlockType::callout, QStringLiteral("Kimden: ") + sender + dateSuffix +
                                                        QStringLiteral("\nHesap: ") + mail.account));
    int count = 0;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // Only the end is cut here, which also removes the carriage return of a CRLF line; the
        // start must stay as it is for the quote test below.
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
        if (line.trimmed().isEmpty())
            continue;
        // Blank lines are not counted. The 501st line with content is replaced by the notice, so
        // the result holds at most 502 blocks: the callout, 500 lines and the notice.
        if (++count == 501) {
            blocks.append(NoteBlock(NoteBlockType::paragraph, QStringLiteral("… (ileti kısaltıldı)")));
            break;
        }
        if (line.startsWith(QLatin1Char('>'))) {
            // All leading marks go at once, so ">> text" becomes "text" and the quoting depth is
            // not kept.
            blocks.append(NoteBlock(NoteBlockType::quote, line.remove(quotePrefix)));
        } else if (const auto bullet = bulletPrefix.match(line); bullet.hasMatch()) {
            // White space is required after the mark, so "-5" stays a paragraph, while the "- "
            // that htmlToPlainText writes for list items turns into a bullet.
            blocks.append(NoteBlock(NoteBlockType::bullet, line.mid(bullet.capturedLength(0))));
        } else {
            blocks.append(NoteBlock(NoteBlockType::paragraph, line.trimmed()));
        }
    }
    return blocks;
}

} // namespace korva::mail
