/*
 * Turns the bytes of an IMAP FETCH answer into cache records in two layers. readAnswer cuts the
 * stream into whole responses, a line plus the literals it announces, and either notes where each
 * ends for parseFetchAnswer or hands it straight to a FetchAnswerParser. The parser's add walks
 * one response with a Reader, a cursor over borrowed bytes that throws Malformed at the first byte
 * that does not fit. One bad response discards the records gathered before it. Responses must be
 * added in order with the tagged line last, and finish then gives the answer.
 */
#include "app/features/mail/imap_fetch_reader.h"

#include "app/features/mail/mail_mime.h"

#include <QStringList>

#include <cstring>

namespace korva::mail::imap {

namespace {

// The literal announced at the end of a line ("{12}" or "{12+}" before the line break), if any.
std::optional<qint64> literalAtEnd(const char *begin, const char *end)
{
    // The line break is dropped first, because a literal is announced only by a brace that stands
    // directly before it; a "{12}" in the middle of a line is ordinary text.
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r'))
        --end;
    if (end == begin || end[-1] != '}')
        return std::nullopt;
    const char *p = end - 1;
    if (p > begin && p[-1] == '+')
        --p;
    const char *digitsEnd = p;
    while (p > begin && p[-1] >= '0' && p[-1] <= '9')
        --p;
    // At least one digit and the opening brace are required, so "{}" is no literal. The limit of
    // 12 digits keeps n below 10^12, which a qint64 holds easily. For "{12+}" the loop runs over
    // "12": n is 1, then 1 * 10 + 2 = 12.
    if (p == digitsEnd || p == begin || p[-1] != '{' || digitsEnd - p > 12)
        return std::nullopt;
    qint64 n = 0;
    for (; p < digitsEnd; ++p)
        n = n * 10 + (*p - '0');
    return n;
}

// Carries no detail, since add only needs to know that the form broke. It is thrown by Reader and
// by add itself, and does not leave add.
struct Malformed {};

bool isAtomChar(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20 test.
    // The cast keeps them as atom characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
        return false;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '"':
    case '\\':
    case ']':
    case '%':
    case '*':
        return false;
    default:
        return true;
    }
}

// Folds ASCII letters only, so the result does not depend on the locale, and other bytes must
// match exactly.
bool equalsNoCase(std::string_view text, std::string_view word)
{
    const std::size_t n = word.size();
    if (text.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        char w = word[i];
        if (w >= 'a' && w <= 'z')
            w = static_cast<char>(w - 'a' + 'A');
        if (c != w)
            return false;
    }
    return true;
}

// An unset field was NIL in the answer, or was read with keep false; an empty string is set but
// empty.
struct Address {
    std::optional<QByteArray> name, mailbox, host;
};

// The same text the session showed for an address: the mailbox decoded, the host as it came.
QString addressText(const Address &address)
{
    // The mailbox decides whether there is an address at all: a host alone gives an empty text,
    // while a mailbox alone is shown without the '@'.
    if (!address.mailbox)
        return {};
    const QString mailbox = mime::decodeHeader(address.mailbox->constData());
    if (!address.host)
        return mailbox;
    return mailbox + QLatin1Char('@') + QString::fromUtf8(address.host->constData());
}

// One response's bytes, read form by form; any break throws Malformed.
class Reader {
public:
    // Nothing is copied here. The bytes must stay in place as long as the reader, or a string_view
    // it returned, is in use.
    Reader(const char *begin, const char *end) : _p(begin), _end(end) {}

    bool atEnd() const { return _p == _end; }
    // The end reads as '\0', so callers can compare with a wanted character without a bounds check
    // of their own.
    char peek() const { return _p < _end ? *_p : '\0'; }
    void expect(char c)
    {
        if (_p == _end || *_p != c)
            throw Malformed{};
        ++_p;
    }
    bool accept(char c)
    {
        if (_p < _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }
    void space() { expect(' '); }
    void skipSpaces()
    {
        while (_p < _end && *_p == ' ')
            ++_p;
    }

    std::string_view atom()
    {
        const char *start = _p;
        while (_p < _end && isAtomChar(*_p))
            ++_p;
        if (_p == start)
            throw Malformed{};
        return {start, static_cast<std::size_t>(_p - start)};
    }

    // An atom that is exactly `word`, any case; nothing is consumed otherwise.
    bool acceptWord(std::string_view word)
    {
        const std::size_t n = word.size();
        if (static_cast<std::size_t>(_end - _p) < n || !equalsNoCase({_p, n}, word))
            return false;
        // The word must end where the atom ends, or "NIL" would match the start of "NILS" and
        // leave the cursor inside an atom.
        if (_p + n < _end && isAtomChar(_p[n]))
            return false;
        _p += n;
        return true;
    }

    qint64 number()
    {
        const char *start = _p;
        qint64 value = 0;
        while (_p < _end && *_p >= '0' && *_p <= '9') {
            value = value * 10 + (*_p - '0');
            // Checked after each digit, so value is at most 4294967295 before the next
            // multiplication and the qint64 cannot overflow. IMAP numbers are unsigned 32-bit.
            if (value > 0xffffffffLL)
                throw Malformed{};
            ++_p;
        }
        if (_p == start)
            throw Malformed{};
        return value;
    }

    QByteArray string()
    {
        if (peek() == '"')
            return quoted();
        if (peek() == '{')
            return literal();
        throw Malformed{};
    }

    // A string read to its end and checked like any, its text not kept: most of an answer's
    // strings are passed over, and building each cost more than the reading.
    void skipString()
    {
        if (peek() == '"')
            passQuoted();
        else if (peek() == '{')
            passLiteral();
        else
            throw Malformed{};
    }

    // NIL, or a string: kept, or only passed over when `keep` is false.
    std::optional<QByteArray> nstring(bool keep = true)
    {
        // NIL is tried first because it is a bare atom, while the quoted string "NIL" is text.
        // With keep false both give nullopt, so the caller cannot tell them apart.
        if (acceptWord("NIL"))
            return std::nullopt;
        if (!keep) {
            skipString();
            return std::nullopt;
        }
        return string();
    }

    // Any value, not kept: atoms, numbers, strings, NIL and lists of them.
    void skipValue(int depth)
    {
        if (accept('(')) {
            // Each nested list is one more call of this method, so the limit bounds the stack that
            // an answer can use. Depths 0 to 63 pass, and a list opened at depth 64 throws.
            if (depth >= kMaxNesting)
                throw Malformed{};
            skipSpaces();
            while (!accept(')')) {
                skipValue(depth + 1);
                skipSpaces();
            }
            return;
        }
        if (peek() == '"' || peek() == '{') {
            skipString();
            return;
        }
        accept('\\');
        const char *start = _p;
        // Wider than atom(), since a passed-over value may be a flag or hold wildcards.
        // Parentheses, spaces and quotes still end it, which lets the enclosing list find its own
        // end.
        while (_p < _end && (isAtomChar(*_p) || *_p == ']' || *_p == '\\' || *_p == '%' || *_p == '*'))
            ++_p;
        if (_p == start)
            throw Malformed{};
    }

    // A FETCH item's name: letters with dots, then maybe a [section] and a <partial>.
    std::string_view itemName()
    {
        const char *start = _p;
        const auto nameChar = [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        };
        while (_p < _end && nameChar(*_p))
            ++_p;
        if (_p == start)
            throw Malformed{};
        const std::string_view name{start, static_cast<std::size_t>(_p - start)};
        // For a name like BODY[HEADER] the empty view matches no item in fetchItems, so the value
        // goes to skipValue. Returned as plain BODY, it would be parsed as a body structure and
        // throw.
        if (accept('[')) {
            while (_p < _end && *_p != ']')
                ++_p;
            expect(']');
            if (accept('<')) {
                number();
                expect('>');
            }
            return {start, 0}; // a section: never one of the items read here
        }
        return name;
    }

    // Only ever sets marks, so unknown flags and keywords are read and ignored. The view starts
    // before the backslash, so "\Seen" counts but a keyword spelled "Seen" does not.
    void flags(FetchRecord &record)
    {
        expect('(');
        skipSpaces();
        while (!accept(')')) {
            const char *start = _p;
            accept('\\');
            // "\*" is a legal entry in some flag lists, but '*' is not an atom character and
            // atom() would throw on it.
            if (!accept('*'))
                atom();
            const std::string_view flag{start, static_cast<std::size_t>(_p - start)};
            record.seen |= equalsNoCase(flag, "\\Seen");
            record.flagged |= equalsNoCase(flag, "\\Flagged");
            record.answered |= equalsNoCase(flag, "\\Answered");
            record.deleted |= equalsNoCase(flag, "\\Deleted");
            // After an entry comes the closing parenthesis or exactly one space; two flags run
            // together are malformed.
            if (peek() != ')')
                space();
        }
    }

    // The four fields have no labels and are told apart by position alone: name, source route,
    // mailbox, host. The reads must stay in this order.
    Address address(bool keep)
    {
        expect('(');
        Address address;
        address.name = nstring(keep);
        space();
        nstring(false); // source route
        space();
        address.mailbox = nstring(keep);
        space();
        address.host = nstring(keep);
        expect(')');
        return address;
    }

    // An address list; `take` sees each address in turn.
    template <typename Take> void addresses(Take take)
    {
        if (acceptWord("NIL"))
            return;
        expect('(');
        skipSpaces();
        while (!accept(')')) {
            take(address(true));
            skipSpaces();
        }
    }

    // Takes the same steps as addresses, so a list nobody needs is still fully checked, but with
    // keep false none of its strings is copied.
    void skipAddresses()
    {
        if (acceptWord("NIL"))
            return;
        expect('(');
        skipSpaces();
        while (!accept(')')) {
            address(false);
            skipSpaces();
        }
    }

    // The ten envelope fields come unlabelled in a fixed order: date, subject, from, sender,
    // reply-to, to, cc, bcc, in-reply-to, message-id. Unused ones still have to be read past, or a
    // later field would be taken from the wrong place.
    void envelope(CachedMail &mail)
    {
        expect('(');
        const std::optional<QByteArray> date = nstring();
        space();
        const std::optional<QByteArray> subject = nstring();
        space();
        bool first = true;
        addresses([&](const Address &address) {
            // Only the first sender is kept, but the whole list is still walked so that the cursor
            // ends behind it.
            if (!first)
                return;
            first = false;
            mail.fromName = mime::decodeHeader(address.name ? address.name->constData() : nullptr).trimmed();
            mail.fromEmail = addressText(address);
        });
        for (int i = 0; i < 2; ++i) { // sender, reply-to
            space();
            skipAddresses();
        }
        const auto list = [this](QString &into) {
            QStringList out;
            addresses([&out](const Address &address) {
                if (address.host && address.mailbox) // group markers have no host
                    out.append(addressText(address));
            });
            into = out.join(QStringLiteral(", "));
        };
        space();
        list(mail.to);
        space();
        list(mail.cc);
        space();
        skipAddresses(); // bcc
        space();
        nstring(false); // in-reply-to
        space();
        const std::optional<QByteArray> messageId = nstring();
        expect(')');
        mail.subject = mime::decodeHeader(subject ? subject->constData() : nullptr).trimmed();
        mail.date = mime::parseDate(date ? date->constData() : nullptr);
        if (messageId)
            mail.messageId = QString::fromUtf8(messageId->constData()).trimmed();
    }

    // A disposition: true when it says "attachment".
    bool disposition(int depth)
    {
        if (acceptWord("NIL"))
            return false;
        expect('(');
        // The QByteArray from string() lives until the end of this full expression, so the view on
        // it is valid for the comparison and must not be stored. ("attachment" ("filename"
        // "a.pdf")) gives true, ("inline" NIL) gives false.
        const bool attachment = equalsNoCase(std::string_view(string().constData()), "attachment");
        skipSpaces();
        while (!accept(')')) {
            skipValue(depth + 1);
            skipSpaces();
        }
        return attachment;
    }

    // The extension fields after a part's own: the disposition is read, the rest passed over.
    void extensions(bool multipart, int depth, bool &attachment)
    {
        // All extension fields are optional and a server may stop after any of them, so each is
        // read only if a space announces it. The closing parenthesis of the part is consumed here,
        // not in body().
        if (accept(' ')) {
            if (multipart)
                skipValue(depth + 1); // parameters
            else
                nstring(false); // MD5
            if (accept(' ')) {
                // Or-ed in, because a nested part may already have set the mark and a later
                // "inline" must not clear it.
                attachment |= disposition(depth);
                while (accept(' '))
                    skipValue(depth + 1);
            }
        }
        expect(')');
    }

    // A body structure; `attachment` is set when any part in it, attached messages' parts too,
    // is marked as an attachment.
    void body(int depth, bool &attachment)
    {
        // Parts hold parts, so this method calls itself as deep as the answer nests; the limit
        // keeps that recursion, together with the one in skipValue, bounded.
        if (depth >= kMaxNesting)
            throw Malformed{};
        expect('(');
        // A multipart starts with its first child's parenthesis, a single part with its type
        // string. In ((...)(...) "mixed") both children are read by the loop, and the first byte
        // that is no '(' begins the subtype.
        if (peek() == '(') {
            while (peek() == '(') {
                body(depth + 1, attachment);
                skipSpaces();
            }
            skipString(); // subtype
            extensions(true, depth, attachment);
            return;
        }
        const QByteArray type = string();
        space();
        skipString(); // subtype
        space();
        skipValue(depth + 1); // parameters
        space();
        nstring(false); // id
        space();
        nstring(false); // description
        space();
        skipString(); // transfer encoding
        space();
        number(); // octets
        const bool message = equalsNoCase(std::string_view(type.constData()), "message");
        // Not every "message" type carries a message. The envelope, inner structure and line count
        // follow only if the next field is a list; otherwise what comes is an extension field, a
        // string or NIL. The look-ahead consumes nothing, so extensions() still finds its space.
        if (message && peek() == ' ' && _p + 1 < _end && _p[1] == '(') {
            space();
            skipValue(depth + 1); // the attached message's envelope
            space();
            body(depth + 1, attachment);
            space();
            number(); // lines
        } else if (equalsNoCase(std::string_view(type.constData()), "text")) {
            space();
            number(); // lines
        }
        extensions(false, depth, attachment);
    }

    // Items may come in any order. For (UID 7 FLAGS (\Seen)) the loop runs twice, setting uid to 7
    // and seen to true; an item with another name is skipped as a value.
    void fetchItems(FetchRecord &record)
    {
        expect('(');
        skipSpaces();
        while (!accept(')')) {
            const std::string_view name = itemName();
            space();
            if (equalsNoCase(name, "UID")) {
                record.uid = number();
            } else if (equalsNoCase(name, "FLAGS")) {
                flags(record);
            } else if (equalsNoCase(name, "ENVELOPE")) {
                envelope(record.mail);
            } else if (equalsNoCase(name, "BODYSTRUCTURE") || equalsNoCase(name, "BODY")) {
                bool attachment = false;
                body(0, attachment);
                record.mail.hasAttachments = attachment;
            } else {
                skipValue(0);
            }
            if (peek() != ')')
                space();
        }
    }

    std::string_view rest()
    {
        const std::string_view text{_p, static_cast<std::size_t>(_end - _p)};
        _p = _end;
        return text;
    }

private:
    // A quoted string passed over: what is between the quotes, escapes still in it.
    std::string_view passQuoted()
    {
        expect('"');
        const char *start = _p;
        for (;;) {
            // A line break or the end before the closing quote means the string is broken; text
            // with line breaks has to come as a literal.
            if (_p == _end || *_p == '\r' || *_p == '\n')
                throw Malformed{};
            if (*_p == '"')
                break;
            // The character after a backslash is stepped over unseen, so an escaped quote does not
            // end the string.
            if (*_p == '\\') {
                ++_p;
                if (_p == _end || *_p == '\r' || *_p == '\n')
                    throw Malformed{};
            }
            ++_p;
        }
        const std::string_view inside{start, static_cast<std::size_t>(_p - start)};
        ++_p;
        return inside;
    }

    QByteArray quoted()
    {
        const std::string_view inside = passQuoted();
        // Without escapes the bytes are copied in one go. Otherwise each backslash is dropped and
        // its follower kept, so a\"b becomes a"b.
        if (inside.find('\\') == std::string_view::npos)
            return QByteArray(inside.data(), static_cast<qsizetype>(inside.size()));
        QByteArray text;
        text.reserve(static_cast<qsizetype>(inside.size()));
        for (std::size_t i = 0; i < inside.size(); ++i) {
            if (inside[i] == '\\')
                ++i; // never the last: an escape always has its character
            text.append(inside[i]);
        }
        return text;
    }

    std::string_view passLiteral()
    {
        expect('{');
        const qint64 n = number();
        accept('+');
        expect('}');
        expect('\r');
        expect('\n');
        // The announced length is compared with what is left before the cursor moves. The content
        // is not inspected, so quotes, parentheses and line breaks in it have no meaning.
        if (n > _end - _p)
            throw Malformed{};
        const std::string_view text{_p, static_cast<std::size_t>(n)};
        _p += n;
        return text;
    }

    QByteArray literal()
    {
        const std::string_view text = passLiteral();
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }

    // Never passes _end: each step forward is preceded by a check against it.
    const char *_p;
    const char *_end;
};

} // namespace

// Once broken, further responses are ignored, so a caller may go on adding to the end and learn
// the result from finish.
void FetchAnswerParser::add(const char *begin, const char *end)
{
    if (_broken)
        return;
    try {
        if (_tagged || end <= begin || end[-1] != '\n')
            throw Malformed{}; // nothing may follow the tagged line
        --end;
        if (end > begin && end[-1] == '\r')
            --end;
        Reader reader(begin, end);
        if (reader.accept('*')) {
            reader.space();
            // A number after "* " marks a message response or a count, such as "* 23 EXISTS"; only
            // those are looked at further.
            if (reader.peek() < '0' || reader.peek() > '9')
                return; // OK, NO, BAD, FLAGS, BYE and the like: nothing for this answer
            const qint64 number = reader.number();
            reader.space();
            if (reader.acceptWord("FETCH")) {
                reader.space();
                FetchRecord record;
                reader.fetchItems(record);
                // Bytes after the item list mean that the response was misread or cut wrongly, so
                // the record is not kept.
                if (!reader.atEnd())
                    throw Malformed{};
                _answer.records.append(std::move(record));
            } else if (reader.acceptWord("EXISTS")) {
                _answer.exists = number;
            } else if (reader.acceptWord("EXPUNGE")) {
                ++_answer.expunged;
            }
            return;
        }
        const qsizetype length = end - begin;
        // The length test comes first, so that neither memcmp nor the look at the byte after the
        // tag reads beyond the line. That byte must be a space, or tag "A1" would match a line
        // tagged "A12".
        if (length > _tag.size() && !std::memcmp(begin, _tag.constData(), _tag.size()) && begin[_tag.size()] == ' ') {
            Reader words(begin + _tag.size() + 1, end);
            if (words.acceptWord("OK"))
                _answer.status = FetchAnswer::Status::ok;
            else if (words.acceptWord("NO"))
                _answer.status = FetchAnswer::Status::no;
            else if (words.acceptWord("BAD"))
                _answer.status = FetchAnswer::Status::bad;
            else
                throw Malformed{};
            words.skipSpaces();
            std::string_view text = words.rest();
            if (!text.empty() && text.front() == '[') {
                const std::size_t close = text.find(']');
                // "[READ-ONLY] Done" becomes "Done"; a bracket that never closes leaves no text at
                // all.
                text = close == std::string_view::npos ? std::string_view() : text.substr(close + 1);
                while (!text.empty() && text.front() == ' ')
                    text.remove_prefix(1);
            }
            _answer.text = std::string(text);
            _tagged = true;
        }
        // Otherwise a continuation request or another command's answer: not part of this one.
    } catch (const Malformed &) {
        _broken = true;
        // Drops the records collected so far and puts the status back to malformed.
        _answer = {};
    }
}

FetchAnswer FetchAnswerParser::finish()
{
    // An answer whose tagged line never came is incomplete, so its records are withheld. Otherwise
    // the answer is moved out, which makes this a call for the end, once per parser.
    if (_broken || !_tagged)
        return {};
    return std::move(_answer);
}

FrameResult readAnswer(const AnswerSource &source, const QByteArray &tag, RawAnswer &out, FetchAnswerParser *parser)
{
    out.bytes.resize(0);
    out.ends.clear();
    qsizetype responseStart = 0;
    qsizetype handedOn = 0; // bytes of whole responses given to the parser and let go
    // Closes the current response. With a parser the bytes are consumed at once and the buffer
    // starts again at 0; without one they stay. Responses of 300 and 200 bytes leave ends at 300
    // and 500, or handedOn at 500 and an empty buffer.
    const auto whole = [&] {
        if (parser) {
            parser->add(out.bytes.constData() + responseStart, out.bytes.constData() + out.bytes.size());
            handedOn += out.bytes.size();
            out.bytes.resize(0);
        } else {
            out.ends.append(out.bytes.size());
        }
        responseStart = out.bytes.size();
    };
    for (;;) {
        const qsizetype from = out.bytes.size();
        // A source that reports success but adds nothing, or a line without its LF, counts as a
        // failure too; otherwise the loop could spin or cut a response in the middle.
        if (!source.appendLine(out.bytes) || out.bytes.size() == from || out.bytes.back() != '\n')
            return FrameResult::streamFailed;
        // handedOn keeps the limit on the whole answer, even though a parser lets the buffer be
        // emptied after each response.
        if (handedOn + out.bytes.size() > kMaxAnswerBytes)
            return FrameResult::tooLarge;
        const char *line = out.bytes.constData() + from;
        const qsizetype length = out.bytes.size() - from;
        // The tag counts only at the start of a response. After a literal the line is a
        // continuation, and text there that looks like the tag must not end the answer.
        if (from == responseStart && length > tag.size() && !std::memcmp(line, tag.constData(), tag.size()) &&
            line[tag.size()] == ' ') {
            whole();
            return FrameResult::complete;
        }
        if (const std::optional<qint64> literal = literalAtEnd(line, line + length)) {
            // Checked before reading, so an announced size alone cannot make the buffer grow past
            // the limits.
            if (*literal > kMaxLiteralBytes || handedOn + out.bytes.size() + *literal > kMaxAnswerBytes)
                return FrameResult::tooLarge;
            if (*literal > 0 && !source.appendBytes(out.bytes, static_cast<qsizetype>(*literal)))
                return FrameResult::streamFailed;
            continue; // the response goes on after the literal
        }
        whole();
    }
}

FetchAnswer parseFetchAnswer(const RawAnswer &raw, const QByteArray &tag)
{
    FetchAnswerParser parser(tag);
    qsizetype start = 0;
    for (const qsizetype stop : raw.ends) {
        // Ends must rise strictly and stay inside the bytes; otherwise the pointers handed to add
        // would be reversed, empty or out of range. The default answer returned here has status
        // malformed.
        if (stop <= start || stop > raw.bytes.size())
            return {};
        parser.add(raw.bytes.constData() + start, raw.bytes.constData() + stop);
        start = stop;
    }
    return parser.finish();
}

} // namespace korva::mail::imap
