#include "app/features/mail/mail_insights.h"

namespace korva::mail {

namespace regex {

namespace {

// White space as a script engine sees it: more than the ASCII set that "\s" means here.
const QString kScriptSpace = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

QString otherCase(QChar c)
{
    const QChar upper = c.toUpper(), lower = c.toLower();
    QString result;
    const auto take = [&](QChar other) {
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
                out += inClass ? kScriptSpace : QStringLiteral("[") + kScriptSpace + QStringLiteral("]");
                continue;
            }
            if (next == QLatin1Char('S') && !inClass) {
                out += QStringLiteral("[^") + kScriptSpace + QStringLiteral("]");
                continue;
            }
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
                out += inClass ? QString(c) + others : QStringLiteral("[") + c + others + QStringLiteral("]");
                continue;
            }
        }
        out += c;
    }
    return out;
}

QRegularExpression script(const QString &pattern, bool caseless)
{
    QRegularExpression expression(scriptPattern(pattern, caseless));
    expression.optimize();
    return expression;
}

} // namespace regex

QString htmlToPlainText(const QString &html)
{
    // The closing tag's backreference folds case too, so "<STYLE>…</style>" goes as a whole.
    static const QRegularExpression hidden(
        regex::scriptPattern(QStringLiteral("<(style|script|head|title)[^>]*>[\\s\\S]*?</"), true) +
        QStringLiteral("(?i:\\1)>"));
    static const QRegularExpression comment = regex::script(QStringLiteral("<!--[\\s\\S]*?-->"));
    static const QRegularExpression breaks =
        regex::script(QStringLiteral("<(br|/p|/div|/tr|/li|/h\\d|/table)[^>]*>"), true);
    static const QRegularExpression item = regex::script(QStringLiteral("<li[^>]*>"), true);
    static const QRegularExpression tag = regex::script(QStringLiteral("<[^>]+>"));
    static const QRegularExpression spaceBefore = regex::script(QStringLiteral("[ \\t]+\\n"));
    static const QRegularExpression spaceAfter = regex::script(QStringLiteral("\\n[ \\t]+"));
    static const QRegularExpression manyBreaks = regex::script(QStringLiteral("\\n{3,}"));

    QString text = html;
    text.replace(hidden, QString());
    text.replace(comment, QString());
    text.replace(breaks, QStringLiteral("\n"));
    text.replace(item, QStringLiteral("\n- "));
    text.replace(tag, QString());
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    text.replace(QLatin1String("&#160;"), QLatin1String(" "));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(spaceBefore, QStringLiteral("\n"));
    text.replace(spaceAfter, QStringLiteral("\n"));
    text.replace(manyBreaks, QStringLiteral("\n\n"));
    return text.trimmed();
}

QString mailPlainText(const CachedBody &body)
{
    const QString text = body.text.trimmed();
    if (!text.isEmpty())
        return text;
    return htmlToPlainText(body.html.value_or(QString()));
}

std::optional<QString> findVerificationCode(const QString &subject, const QString &text)
{
    static const QRegularExpression codeWord = regex::script(
        QStringLiteral("(doğrulama|dogrulama|onay|güvenlik|guvenlik|giriş|giris|tek kullanımlık|şifre|sifre|kod|kodu|"
                       "kodunuz|code|verification|verify|one[- ]time|otp|passcode|pin|2fa|security|login|sign[- ]in)"),
        true);
    static const QRegularExpression token = regex::script(
        QStringLiteral("(?<![\\w.,/:+-])(\\d{3,4}[ -]\\d{3,4}|\\d{4,8})(?![\\w/:%]|[.,]\\d|\\s?(tl|₺|usd|eur|\\$))"),
        true);
    static const QRegularExpression year = regex::script(QStringLiteral("^(19|20)\\d\\d$"));
    static const QRegularExpression digitBefore = regex::script(QStringLiteral("\\d[ -]?$"));
    static const QRegularExpression digitAfter = regex::script(QStringLiteral("^[ -]?\\d"));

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
        if (code.size() == 4 && year.match(code).hasMatch())
            continue;
        const qsizetype start = match.capturedStart(0), end = match.capturedEnd(0);
        const qsizetype windowStart = std::max<qsizetype>(0, start - 80);
        const qsizetype windowEnd = std::min<qsizetype>(s.size(), end + 40);
        if (!codeWord.match(s.mid(windowStart, windowEnd - windowStart)).hasMatch())
            continue;
        if (digitBefore.match(s.mid(windowStart, start - windowStart)).hasMatch() ||
            digitAfter.match(s.mid(end, windowEnd - end)).hasMatch())
            continue;
        return code;
    }
    return std::nullopt;
}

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
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
        if (line.trimmed().isEmpty())
            continue;
        if (++count == 501) {
            blocks.append(NoteBlock(NoteBlockType::paragraph, QStringLiteral("… (ileti kısaltıldı)")));
            break;
        }
        if (line.startsWith(QLatin1Char('>'))) {
            blocks.append(NoteBlock(NoteBlockType::quote, line.remove(quotePrefix)));
        } else if (const auto bullet = bulletPrefix.match(line); bullet.hasMatch()) {
            blocks.append(NoteBlock(NoteBlockType::bullet, line.mid(bullet.capturedLength(0))));
        } else {
            blocks.append(NoteBlock(NoteBlockType::paragraph, line.trimmed()));
        }
    }
    return blocks;
}

} // namespace korva::mail
