/*
 * Reads and writes mail on top of libetpan and Qt: it turns raw messages into body text,
 * attachment lists, names and dates, and composes outgoing messages. ParsedMessage holds the raw
 * bytes together with the tree parsed from them, and its methods walk that tree; the section
 * number attachments() gives as an id is the one partBytes() looks up. Text has its transfer
 * encoding undone first and its charset converted second, with UTF-8 and then Latin-1 as
 * fallbacks. decodePart() handles a single part held apart from its message, and PartDecoder does
 * so in chunks: forHeaders(), then feed() for each chunk, then finish(). buildMessage() goes the
 * other way and relies on encodeSubject() and quotedPrintable() for text outside ASCII.
 */
#include "app/features/mail/mail_mime.h"

#include "app/core/crypto.h"
#include "app/core/primitives.h"
#include "app/features/mail/etpan_calls.h"
#include "app/features/mail/mail_errors.h"

#include <QDateTime>
#include <QMap>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace korva::mail::mime {

namespace {

bool isUtf8(const char *data, qsizetype size);

// A long body's text is decoded into a buffer whose pages are faulted in with one call first: a
// megabyte of mail is two of text, and taking its 512 pages one trap at a time cost more than the
// decoding itself (~5 ms on a virtual machine against 0.1 ms).
constexpr qsizetype kPrefaultedText = 256 * 1024;

// Picks the charset for the whole buffer, not per character: one malformed sequence makes all of
// it Latin-1. Latin-1 gives each byte a character, so no input can fail here.
QString fromUtf8OrLatin1(const char *data, qsizetype size)
{
    // Checked first, then decoded by Qt's vectorised path: far quicker on a long body than a
    // checking decoder, with the same result.
    const bool utf8 = isUtf8(data, size);
    if (size < kPrefaultedText)
        return utf8 ? QString::fromUtf8(data, size) : QString::fromLatin1(data, size);
    // UTF-8 never needs more UTF-16 units than bytes; Latin-1 needs as many.
    QString text(size, Qt::Uninitialized);
    primitives::prefault(text.data(), static_cast<std::size_t>(size) * sizeof(QChar));
    // Stays at this value on the Latin-1 path, where each byte fills one unit, so the truncation
    // at the end then changes nothing.
    QChar *end = text.data() + size;
    if (utf8) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // Returns the position after the last unit written. A two-byte "é" fills one unit and a
        // four-byte character fills two, so the text usually ends before the buffer does.
        end = decoder.appendToBuffer(text.data(), QByteArrayView(data, size));
    } else {
        const auto *bytes = reinterpret_cast<const uchar *>(data);
        char16_t *out = reinterpret_cast<char16_t *>(text.data());
        for (qsizetype i = 0; i < size; ++i)
            out[i] = bytes[i];
    }
    // Drops the uninitialised tail; without this a long UTF-8 body with multi-byte characters
    // would end in garbage.
    text.truncate(end - text.constData());
    return text;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing cut off at the end).
bool isUtf8(const char *data, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    for (qsizetype i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        // Progress is certain here: either a block of eight is skipped, or the byte at i is still
        // the ASCII one just seen and the single step passes it.
        if (lead < 0x80) {
            // Runs of ASCII, the bulk of most text, eight bytes at a time.
            while (i + 8 <= size) {
                quint64 word;
                // Copied rather than read through a cast pointer, because bytes + i may not be
                // aligned for a 64-bit read. The mask below tests the top bit of all eight bytes
                // at once, so byte order does not matter.
                std::memcpy(&word, bytes + i, sizeof word);
                if (word & 0x8080808080808080ULL)
                    break;
                i += 8;
            }
            if (i < size && bytes[i] < 0x80)
                ++i;
            continue;
        }
        int length = 0;
        unsigned int code = 0;
        // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
        // That is why the range check further down covers three and four bytes only.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Must come before the loop that reads the continuation bytes: a buffer ending in a lone
        // 0xE2 would otherwise be read past its end.
        if (i + length > size)
            return false;
        for (int j = 1; j < length; ++j) {
            if ((bytes[i + j] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (bytes[i + j] & 0x3F);
        }
        // The lead byte alone cannot rule these out. E0 80 80 gives code 0, overlong for three
        // bytes; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the last
        // code point.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// Raw header bytes as UTF-8: from the declared charset, else (and when that fails) windows-1252.
QByteArray toUtf8(const QByteArray &bytes, const char *charset)
{
    // UTF-8 and ASCII are skipped as source charsets because decodeHeader() comes here only after
    // the bytes have failed the UTF-8 check. A null or empty charset goes straight on to
    // windows-1252.
    for (const char *from : {charset, "windows-1252"}) {
        if (!from || !*from || !qstricmp(from, "utf-8") || !qstricmp(from, "us-ascii"))
            continue;
        char *converted = nullptr;
        std::size_t convertedLength = 0;
        const int r = charconv_buffer("utf-8", from, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                                      &converted, &convertedLength);
        // The converter's output is checked again, so what is returned can be handed on as UTF-8
        // without another test. A result that fails the check is freed below and the next charset
        // is tried.
        if (r == MAIL_CHARCONV_NO_ERROR && converted && isUtf8(converted, static_cast<qsizetype>(convertedLength))) {
            QByteArray out(converted, static_cast<qsizetype>(convertedLength));
            charconv_buffer_free(converted);
            return out;
        }
        if (converted)
            charconv_buffer_free(converted);
    }
    // Reached when both conversions fail. Latin-1 maps each byte to a character, so the result is
    // still valid UTF-8.
    return QString::fromLatin1(bytes).toUtf8();
}

// Bytes in a declared charset to text; unknown charsets fall back to UTF-8, then Latin-1.
QString decodeCharset(QByteArrayView bytes, const char *charset)
{
    // These cases skip the converter, and text wrongly labelled as UTF-8 or ASCII still gets the
    // Latin-1 fallback.
    if (!charset || !*charset || !qstricmp(charset, "utf-8") || !qstricmp(charset, "us-ascii"))
        return fromUtf8OrLatin1(bytes.constData(), bytes.size());
    char *converted = nullptr;
    std::size_t convertedLength = 0;
    if (charconv_buffer("utf-8", charset, bytes.constData(), static_cast<std::size_t>(bytes.size()), &converted,
                        &convertedLength) == MAIL_CHARCONV_NO_ERROR &&
        converted) {
        QString text = QString::fromUtf8(converted, static_cast<qsizetype>(convertedLength));
        charconv_buffer_free(converted);
        return text;
    }
    // A failed conversion may have left a buffer behind, so it is released on this path too before
    // the original bytes are read by the fallback.
    if (converted)
        charconv_buffer_free(converted);
    return fromUtf8OrLatin1(bytes.constData(), bytes.size());
}

// Looks a Content-Type parameter up by name, ignoring case, and returns the first match. The
// pointer belongs to the parsed tree and is valid only as long as that is; the value is raw, with
// no header decoding. Null means there is no such parameter.
const char *parameter(mailmime_content *content, const char *name)
{
    if (!content || !content->ct_parameters)
        return nullptr;
    for (clistiter *it = clist_begin(content->ct_parameters); it; it = clist_next(it)) {
        auto *param = static_cast<mailmime_parameter *>(clist_content(it));
        if (param->pa_name && !qstricmp(param->pa_name, name))
            return param->pa_value;
    }
    return nullptr;
}

// Builds "type/subtype" in lower case, so callers can compare it with plain equality. The library
// stores the common types as enum values and the others as text, hence the two ways of getting the
// first half.
QString mediaType(mailmime_content *content)
{
    // A part without a Content-Type counts as plain text, the default MIME gives it. attachments()
    // tests for the missing header itself, because there it wants an empty type instead.
    if (!content || !content->ct_type)
        return QStringLiteral("text/plain");
    QString type;
    mailmime_type *t = content->ct_type;
    if (t->tp_type == MAILMIME_TYPE_DISCRETE_TYPE && t->tp_data.tp_discrete_type) {
        switch (t->tp_data.tp_discrete_type->dt_type) {
        case MAILMIME_DISCRETE_TYPE_TEXT:
            type = QStringLiteral("text");
            break;
        case MAILMIME_DISCRETE_TYPE_IMAGE:
            type = QStringLiteral("image");
            break;
        case MAILMIME_DISCRETE_TYPE_AUDIO:
            type = QStringLiteral("audio");
            break;
        case MAILMIME_DISCRETE_TYPE_VIDEO:
            type = QStringLiteral("video");
            break;
        case MAILMIME_DISCRETE_TYPE_APPLICATION:
            type = QStringLiteral("application");
            break;
        default:
            type = QString::fromUtf8(t->tp_data.tp_discrete_type->dt_extension);
            break;
        }
    } else if (t->tp_type == MAILMIME_TYPE_COMPOSITE_TYPE && t->tp_data.tp_composite_type) {
        type = t->tp_data.tp_composite_type->ct_type == MAILMIME_COMPOSITE_TYPE_MESSAGE ? QStringLiteral("message")
               : t->tp_data.tp_composite_type->ct_type == MAILMIME_COMPOSITE_TYPE_MULTIPART
                   ? QStringLiteral("multipart")
                   : QString::fromUtf8(t->tp_data.tp_composite_type->ct_token);
    }
    return (type + QLatin1Char('/') + QString::fromUtf8(content->ct_subtype)).toLower();
}

// Finds the part's Content-Disposition, or null when it has none. The result points into the tree
// and must not be freed by the caller.
mailmime_disposition *disposition(mailmime *part)
{
    if (!part->mm_mime_fields || !part->mm_mime_fields->fld_list)
        return nullptr;
    for (clistiter *it = clist_begin(part->mm_mime_fields->fld_list); it; it = clist_next(it)) {
        auto *field = static_cast<mailmime_field *>(clist_content(it));
        if (field->fld_type == MAILMIME_FIELD_DISPOSITION)
            return field->fld_data.fld_disposition;
    }
    return nullptr;
}

// Only an explicit "attachment" disposition counts. A part marked inline, or not marked at all, is
// therefore not listed by attachments() and remains a candidate for the body.
bool isAttachment(mailmime *part)
{
    mailmime_disposition *d = disposition(part);
    return d && d->dsp_type && d->dsp_type->dsp_type == MAILMIME_DISPOSITION_TYPE_ATTACHMENT;
}

// The bytes of a part that needs no decoding, as they lie in the message; nothing for any other.
std::optional<QByteArrayView> plainBytes(mailmime *part)
{
    if (part->mm_type != MAILMIME_SINGLE || !part->mm_data.mm_single)
        return std::nullopt;
    const mailmime_data *data = part->mm_data.mm_single;
    if (data->dt_type != MAILMIME_DATA_TEXT)
        return std::nullopt;
    // The encoding value is meaningful only while the data is flagged as encoded; otherwise the
    // bytes are already final and are treated as 8-bit. An encoding the library knows only as a
    // token is passed through as it stands too.
    const int encoding = data->dt_encoded ? data->dt_encoding : MAILMIME_MECHANISM_8BIT;
    if (encoding == MAILMIME_MECHANISM_7BIT || encoding == MAILMIME_MECHANISM_8BIT ||
        encoding == MAILMIME_MECHANISM_BINARY || encoding == MAILMIME_MECHANISM_TOKEN)
        return QByteArrayView(data->dt_data.dt_text.dt_data, static_cast<qsizetype>(data->dt_data.dt_text.dt_length));
    return std::nullopt;
}

// The decoded content of a single part as an owned copy. Nothing is returned for a multipart, an
// attached message, data not held in memory as text, or a transfer encoding that fails to decode.
std::optional<QByteArray> decodedData(mailmime *part)
{
    if (part->mm_type != MAILMIME_SINGLE || !part->mm_data.mm_single)
        return std::nullopt;
    mailmime_data *data = part->mm_data.mm_single;
    if (data->dt_type != MAILMIME_DATA_TEXT)
        return std::nullopt;
    if (const auto bytes = plainBytes(part))
        return bytes->toByteArray();
    std::size_t index = 0;
    char *decoded = nullptr;
    std::size_t length = 0;
    if (mailmime_part_parse(data->dt_data.dt_text.dt_data, data->dt_data.dt_text.dt_length, &index, data->dt_encoding,
                            &decoded, &length) != MAILIMF_NO_ERROR)
        return std::nullopt;
    // Copied with its explicit length, since decoded attachments may contain zero bytes, and
    // copied before the library's buffer is released on the next line.
    QByteArray bytes(decoded, static_cast<qsizetype>(length));
    mailmime_decoded_part_free(decoded);
    return bytes;
}

// Text parts are decoded straight from the message: a long body is not copied on the way.
QString decodedText(mailmime *part)
{
    const char *charset = parameter(part->mm_content_type, "charset");
    if (const auto bytes = plainBytes(part))
        return decodeCharset(*bytes, charset);
    // Reached for base64 and quoted-printable. The decoded bytes live in this local, and the text
    // made from them is built before it goes away.
    const auto bytes = decodedData(part);
    if (!bytes)
        return {};
    return decodeCharset(*bytes, charset);
}

// Depth first, like a reader walks the tree; message/rfc822 parts are entered too.
void walk(mailmime *part, const std::function<bool(mailmime *)> &visit)
{
    if (!part)
        return;
    // The visitor's answer governs only the descent: false skips this part's children, while its
    // siblings are still visited. A visitor that wants to stop altogether has to keep answering
    // false, as partBytes() does once it has found its part.
    if (!visit(part))
        return;
    if (part->mm_type == MAILMIME_MULTIPLE && part->mm_data.mm_multipart.mm_mp_list) {
        for (clistiter *it = clist_begin(part->mm_data.mm_multipart.mm_mp_list); it; it = clist_next(it))
            walk(static_cast<mailmime *>(clist_content(it)), visit);
    } else if (part->mm_type == MAILMIME_MESSAGE && part->mm_data.mm_message.mm_msg_mime) {
        walk(part->mm_data.mm_message.mm_msg_mime, visit);
    }
}

// The part's position as dotted numbers, such as "2.1" for the first child of the second part. It
// depends only on the structure of the tree, so parsing the same bytes again gives the same id.
QString sectionId(mailmime *part)
{
    mailmime_section *section = nullptr;
    if (mailmime_get_section_id(part, &section) != MAILIMF_NO_ERROR || !section)
        return {};
    QStringList numbers;
    if (section->sec_list)
        for (clistiter *it = clist_begin(section->sec_list); it; it = clist_next(it))
            numbers.append(QString::number(*static_cast<uint32_t *>(clist_content(it))));
    mailmime_section_free(section);
    // An empty list would give an empty id; "1" is used instead, the number IMAP gives the sole
    // part of a message that is not multipart.
    return numbers.isEmpty() ? QStringLiteral("1") : numbers.join(QLatin1Char('.'));
}

// The part must be a MAILMIME_MESSAGE: the field read here sits in a union that holds something
// else for other kinds. attachmentName() checks the kind before calling. Folded lines and runs of
// blanks collapse to single spaces, which suits a file name.
QString messageSubject(mailmime *part)
{
    mailimf_fields *fields = part->mm_data.mm_message.mm_fields;
    if (!fields || !fields->fld_list)
        return {};
    for (clistiter *it = clist_begin(fields->fld_list); it; it = clist_next(it)) {
        auto *field = static_cast<mailimf_field *>(clist_content(it));
        if (field->fld_type == MAILIMF_FIELD_SUBJECT && field->fld_data.fld_subject)
            return decodeHeader(field->fld_data.fld_subject->sbj_value).simplified();
    }
    return {};
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes %XX escapes and keeps whatever is not a complete escape. "a%20b" becomes "a b", while
// "100%" and "%zz" come out unchanged.
QByteArray percentDecoded(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a "%" among the last two bytes is copied
        // literally.
        if (text.at(i) == '%' && i + 2 < text.size()) {
            const int high = hexValue(text.at(i + 1)), low = hexValue(text.at(i + 2));
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text.at(i);
    }
    return out;
}

// A parameter in the extended form (RFC 2231): "name*=charset'language'%XX..." or its numbered
// sections "name*0*=", "name*1=", ... joined in order. Nothing when the parameter has no such form.
std::optional<QString> extendedParameter(const QList<std::pair<QByteArray, QByteArray>> &parameters,
                                         const QByteArray &name)
{
    QByteArray single;
    bool hasSingle = false;
    QMap<int, std::pair<QByteArray, bool>> sections; // number -> (value, encoded)
    // Keys are lower-cased before the comparison but the name is not, so callers have to pass it
    // in lower case.
    const QByteArray prefix = name + '*';
    for (const auto &[key, value] : parameters) {
        const QByteArray lower = key.toLower();
        if (!lower.startsWith(prefix))
            continue;
        const QByteArray rest = lower.mid(prefix.size());
        // The key was exactly "name*", the unnumbered form. If it occurs more than once the last
        // one counts, whereas for numbered sections the first of each number is kept.
        if (rest.isEmpty()) {
            single = value;
            hasSingle = true;
            continue;
        }
        // A trailing star marks a section whose value is percent-encoded: for "filename*1*" the
        // rest is "1*", giving number 1, encoded. "filename*1" gives the same number, with its
        // value taken literally.
        const bool encoded = rest.endsWith('*');
        const QByteArray digits = encoded ? rest.chopped(1) : rest;
        bool ok = false;
        const int number = digits.toInt(&ok);
        // Limits section numbers to 0 to 999 and refuses leading zeros, so "01" cannot pass as a
        // second spelling of section 1.
        if (!ok || number < 0 || number > 999 || (digits.size() > 1 && digits.startsWith('0')))
            continue;
        if (!sections.contains(number))
            sections.insert(number, {value, encoded});
    }
    QByteArray charset;
    QByteArray bytes;
    const auto takeCharset = [&](const QByteArray &value) {
        // charset'language'text; a value without the two quotes is taken as it is.
        const qsizetype first = value.indexOf('\'');
        const qsizetype second = first < 0 ? -1 : value.indexOf('\'', first + 1);
        if (second < 0)
            return value;
        charset = value.left(first);
        return value.mid(second + 1);
    };
    // The unnumbered form wins over numbered sections when both are present. Sections count only
    // if number 0 exists, because the sequence has no beginning without it.
    if (hasSingle) {
        bytes = percentDecoded(takeCharset(single));
    } else if (!sections.isEmpty() && sections.firstKey() == 0) {
        int expected = 0;
        // Relies on the map's ascending keys and stops at the first gap: with sections 0, 1 and 3,
        // the last is left out rather than joined on in the wrong place.
        for (auto it = sections.cbegin(); it != sections.cend() && it.key() == expected; ++it, ++expected) {
            QByteArray value = it->first;
            // Only an encoded first section carries the charset. For example,
            // filename*0*=utf-8''%C3%A9 followed by filename*1=.txt sets the charset to utf-8 and
            // gives "é.txt".
            if (it.key() == 0 && it->second)
                value = takeCharset(value);
            bytes += it->second ? percentDecoded(value) : value;
        }
    } else {
        return std::nullopt;
    }
    // Conversion waits until all sections are joined, since a multi-byte character may be split
    // between two of them. With no charset named, valid UTF-8 is taken as such and anything else
    // is read as windows-1252.
    if (charset.isEmpty() && isUtf8(bytes.constData(), bytes.size()))
        return QString::fromUtf8(bytes);
    return decodeCharset(bytes, charset.isEmpty() ? "windows-1252" : charset.constData());
}

// The library keeps a plain filename in a field of its own and other parameters as name and value.
// Both are brought into one list here, so the lookups that follow need no knowledge of that
// difference.
QList<std::pair<QByteArray, QByteArray>> dispositionParameters(mailmime *part)
{
    QList<std::pair<QByteArray, QByteArray>> list;
    if (mailmime_disposition *d = disposition(part); d && d->dsp_parms)
        for (clistiter *it = clist_begin(d->dsp_parms); it; it = clist_next(it)) {
            auto *param = static_cast<mailmime_disposition_parm *>(clist_content(it));
            if (param->pa_type == MAILMIME_DISPOSITION_PARM_FILENAME && param->pa_data.pa_filename)
                list.append(std::pair<QByteArray, QByteArray>("filename", param->pa_data.pa_filename));
            else if (param->pa_type == MAILMIME_DISPOSITION_PARM_PARAMETER && param->pa_data.pa_parameter &&
                     param->pa_data.pa_parameter->pa_name && param->pa_data.pa_parameter->pa_value)
                list.append(std::pair<QByteArray, QByteArray>(param->pa_data.pa_parameter->pa_name,
                                                              param->pa_data.pa_parameter->pa_value));
        }
    return list;
}

// The Content-Type counterpart of dispositionParameters(), in the same shape, so partName() can
// search both with the same helpers. Entries lacking a name or a value are left out.
QList<std::pair<QByteArray, QByteArray>> contentParameters(mailmime_content *content)
{
    QList<std::pair<QByteArray, QByteArray>> list;
    if (content && content->ct_parameters)
        for (clistiter *it = clist_begin(content->ct_parameters); it; it = clist_next(it)) {
            auto *param = static_cast<mailmime_parameter *>(clist_content(it));
            if (param->pa_name && param->pa_value)
                list.append(std::pair<QByteArray, QByteArray>(param->pa_name, param->pa_value));
        }
    return list;
}

// The ordinary form of a parameter. Its value goes through decodeHeader() because many mailers put
// encoded words or raw 8-bit text in file names; the part's charset helps with the latter.
std::optional<QString> plainParameter(const QList<std::pair<QByteArray, QByteArray>> &parameters, const char *name,
                                      const char *charset)
{
    for (const auto &[key, value] : parameters)
        if (!qstricmp(key.constData(), name))
            return decodeHeader(value.constData(), charset);
    return std::nullopt;
}

// The subject is fetched only for an attached message, both because partName() uses it only then
// and because messageSubject() may not be called on other kinds of part.
QString attachmentName(mailmime *part)
{
    const bool message = part->mm_type == MAILMIME_MESSAGE;
    return partName(dispositionParameters(part), contentParameters(part->mm_content_type),
                    parameter(part->mm_content_type, "charset"), message, message ? messageSubject(part) : QString());
}

// The size the sender declared in Content-Disposition, not a measured one. Nothing is returned
// when the parameter is absent, so an unknown size stays distinct from zero.
std::optional<qint64> dispositionSize(mailmime *part)
{
    mailmime_disposition *d = disposition(part);
    if (!d || !d->dsp_parms)
        return std::nullopt;
    for (clistiter *it = clist_begin(d->dsp_parms); it; it = clist_next(it)) {
        auto *param = static_cast<mailmime_disposition_parm *>(clist_content(it));
        if (param->pa_type == MAILMIME_DISPOSITION_PARM_SIZE)
            return static_cast<qint64>(param->pa_data.pa_size);
    }
    return std::nullopt;
}

} // namespace

QString partName(const MimeParameters &disposition, const MimeParameters &content, const char *charset,
                 bool attachedMessage, const QString &messageSubject)
{
    // Candidates run from most to least specific: the disposition's filename before the content
    // type's name, and in each the extended form before the plain one. A name that is only blanks
    // counts as missing, so an empty filename does not hide a usable name.
    std::optional<QString> name = extendedParameter(disposition, "filename");
    if (!name || name->trimmed().isEmpty())
        name = plainParameter(disposition, "filename", charset);
    if (!name || name->trimmed().isEmpty())
        name = extendedParameter(content, "name");
    if (!name || name->trimmed().isEmpty())
        name = plainParameter(content, "name", charset);
    QString result = name.value_or(QString()).trimmed();
    if (attachedMessage) {
        // An attached message is saved as a message file; without a name of its own, its subject names it.
        if (result.isEmpty())
            result = messageSubject;
        if (result.isEmpty())
            result = QStringLiteral("ek");
        // The check ignores case, so "Report.EML" stays as it is, while a subject such as "Hello"
        // becomes "Hello.eml".
        if (!result.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive))
            result += QLatin1String(".eml");
    }
    return result.isEmpty() ? QStringLiteral("ek") : result;
}

// Body text that comes apart from its message, with encoding and charset given by the caller. The
// transfer encoding is undone before the charset is applied, as the charset describes the decoded
// bytes. A failed decode gives an empty string.
QString decodeBodyText(const QByteArray &encoded, TransferEncoding encoding, const char *charset)
{
    if (encoding == TransferEncoding::identity)
        return decodeCharset(encoded, charset);
    std::size_t index = 0;
    char *decoded = nullptr;
    std::size_t length = 0;
    const int mechanism =
        encoding == TransferEncoding::base64 ? MAILMIME_MECHANISM_BASE64 : MAILMIME_MECHANISM_QUOTED_PRINTABLE;
    if (mailmime_part_parse(encoded.constData(), static_cast<std::size_t>(encoded.size()), &index, mechanism, &decoded,
                            &length) != MAILIMF_NO_ERROR)
        return {};
    const QByteArray bytes(decoded, static_cast<qsizetype>(length));
    mailmime_decoded_part_free(decoded);
    return decodeCharset(bytes, charset);
}

// Decodes IMAP's modified UTF-7: printable ASCII stands for itself, "&-" is an ampersand, and
// "&...-" holds UTF-16 in base64. "Caf&AOk-" yields the bytes 00 E9 for the shifted run and so
// "Café". Malformed runs are kept as written, so a name is never lost altogether.
QString decodeMailboxName(const QByteArray &name)
{
    QString out;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name.at(i);
        if (c != '&') {
            out += QChar::fromLatin1(c);
            continue;
        }
        const qsizetype end = name.indexOf('-', i + 1);
        // A shift that is never closed cannot be decoded; the rest of the name is copied literally
        // and the loop ends.
        if (end < 0) {
            out += QString::fromLatin1(name.mid(i));
            break;
        }
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end;
            continue;
        }
        QByteArray b64 = name.mid(i + 1, end - i - 1);
        // This variant writes "," where base64 has "/", and omits the padding. Both are restored
        // for the standard decoder: "AOk" becomes "AOk=".
        b64.replace(',', '/');
        while (b64.size() % 4)
            b64.append('=');
        const auto bytes = crypto::base64Decode(b64);
        // An odd number of bytes cannot be whole UTF-16 units, so such a run is treated like
        // invalid base64 and shown with its "&" and "-".
        if (!bytes || bytes->size() % 2) {
            out += QString::fromLatin1(name.mid(i, end - i + 1));
        } else {
            // Units are stored high byte first. Characters beyond the basic plane arrive as two
            // surrogate units, and appending them one after the other rebuilds the pair.
            for (qsizetype j = 0; j + 1 < bytes->size(); j += 2)
                out += QChar(static_cast<char16_t>((static_cast<uchar>(bytes->at(j)) << 8) |
                                                   static_cast<uchar>(bytes->at(j + 1))));
        }
        i = end;
    }
    return out;
}

// The reverse of decodeMailboxName(). Consecutive characters outside printable ASCII gather in
// pending and leave as one shifted run, so a surrogate pair is never split between two runs.
QByteArray encodeMailboxName(const QString &name)
{
    QByteArray out;
    QByteArray pending;
    const auto flush = [&]() {
        if (pending.isEmpty())
            return;
        QByteArray b64 = crypto::base64Encode(pending);
        while (b64.endsWith('='))
            b64.chop(1);
        b64.replace('/', ',');
        out += '&' + b64 + '-';
        pending.clear();
    };
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u <= 0x7e) {
            // The pending run has to be written before the next plain character, or the name's
            // order would change. The call after the loop does the same for a run that ends the
            // name.
            flush();
            out += u == '&' ? QByteArray("&-") : QByteArray(1, static_cast<char>(u));
        } else {
            pending.append(static_cast<char>(u >> 8));
            pending.append(static_cast<char>(u & 0xff));
        }
    }
    flush();
    return out;
}

namespace {

// A header of UTF-8 text with no encoded word and no line break, as the phrase parser would give
// it back (leading blanks dropped, each run of blanks one space) without a charset conversion per
// word; nothing for any other header.
std::optional<QByteArray> plainPhrase(const char *value, std::size_t length)
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(length));
    bool blank = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = value[i];
        // An "=?" may open an encoded word, and a line break means folding; both need the real
        // parser. A lone "=" is ordinary text.
        if (c == '\r' || c == '\n' || (c == '=' && i + 1 < length && value[i + 1] == '?'))
            return std::nullopt;
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // The space is added only when the next visible character comes, which is how a run
        // shrinks to one and leading blanks vanish. Blanks at the very end become a single space
        // after the loop.
        if (blank && !out.isEmpty())
            out += ' ';
        blank = false;
        out += c;
    }
    if (blank)
        out += ' ';
    return out;
}

} // namespace

// Decodes a header value to text in steps: make the bytes UTF-8, take the shortcut for plain text,
// otherwise let the library decode encoded words. If that fails, the undecoded value is returned.
// Null gives an empty string.
QString decodeHeader(const char *value, const char *charset)
{
    if (!value)
        return {};
    std::size_t length = std::strlen(value);
    // Raw 8-bit text that is not UTF-8 was written by a program that used the message's own
    // charset, or the old Windows one; turned into UTF-8 first, so no byte is lost to "?".
    QByteArray converted;
    if (!isUtf8(value, static_cast<qsizetype>(length))) {
        converted = toUtf8(QByteArray(value, static_cast<qsizetype>(length)), charset);
        // From here value points into converted, which is declared outside this block so that it
        // lives until the function returns.
        value = converted.constData();
        length = static_cast<std::size_t>(converted.size());
    }
    if (const auto plain = plainPhrase(value, length))
        return QString::fromUtf8(*plain);
    std::size_t index = 0;
    char *decoded = nullptr;
    if (mailmime_encoded_phrase_parse("utf-8", value, length, &index, "utf-8", &decoded) == MAILIMF_NO_ERROR &&
        decoded) {
        QString text = fromUtf8OrLatin1(decoded, static_cast<qsizetype>(std::strlen(decoded)));
        free(decoded);
        return text;
    }
    return fromUtf8OrLatin1(value, static_cast<qsizetype>(length));
}

namespace {

// Milliseconds since 1970 UTC, none for a day or time that does not exist. Counted, not built as a
// QDateTime: a first sync reads one date per message.
std::optional<qint64> msecsOf(int year, int month, int day, int hour, int minute, int second, int zone)
{
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    constexpr qint64 kEpochDay = 2440588;                          // the Julian day of 1970-01-01
    // Division and remainder truncate toward zero, so both parts carry the sign of the zone: -0330
    // arrives as -330 and gives -3 hours and -30 minutes, or -12600 seconds.
    const qint64 offset = (zone / 100) * 3600 + (zone % 100) * 60; // zone: +HHMM as a number
    // For 14 Nov 2023 22:13:20 +0000 the day is 19675 days after the epoch and the time is 80000
    // seconds, giving 1700000000000. The offset is subtracted because local time east of Greenwich
    // runs ahead of UTC.
    return (date.toJulianDay() - kEpochDay) * 86400000 + time.msecsSinceStartOfDay() - offset * 1000;
}

// The form nearly every Date header has, "Tue, 14 Nov 2023 22:13:20 +0000" (weekday and seconds
// may be missing), read directly; anything else, and any day or time out of range, is left to the
// library's parser and its comments, folding and old zone names.
std::optional<qint64> usualDate(std::string_view text)
{
    std::size_t at = 0;
    // Reads up to most digits at the cursor and returns -1 if there were fewer than least. The
    // cursor moves even on failure, which does no harm since the callers then give up on the text.
    const auto digits = [&](std::size_t least, std::size_t most) -> int {
        int value = 0;
        std::size_t n = 0;
        for (; n < most && at < text.size() && text[at] >= '0' && text[at] <= '9'; ++n, ++at)
            value = value * 10 + (text[at] - '0');
        return n >= least ? value : -1;
    };
    const auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first because the separator is read at positions 3 and 4. The weekday
    // is recognised but not compared with the date.
    if (text.size() >= 5 && std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3)) != std::end(kDays)) {
        if (text.substr(3, 2) != ", ")
            return std::nullopt;
        at = 5;
    }
    const int day = digits(1, 2);
    // Requires room for the month and the blank after it, so the three-letter substring below is
    // complete and starts within the text.
    if (day < 0 || !literal(' ') || text.size() < at + 4)
        return std::nullopt;
    const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(at, 3));
    if (month == std::end(kMonths))
        return std::nullopt;
    at += 3;
    if (!literal(' '))
        return std::nullopt;
    const int year = digits(4, 4);
    if (year < 1900 || !literal(' '))
        return std::nullopt;
    const int hour = digits(2, 2);
    if (hour < 0 || !literal(':'))
        return std::nullopt;
    const int minute = digits(2, 2);
    int second = 0;
    // Seconds are optional: without a second colon they stay 0 and the cursor stands at the blank.
    // With a colon, two digits must follow.
    if (minute < 0 || (literal(':') && (second = digits(2, 2)) < 0) || !literal(' '))
        return std::nullopt;
    const bool west = literal('-');
    if (!west && !literal('+'))
        return std::nullopt;
    const int zone = digits(4, 4);
    // The whole text must be used up, so a trailing comment such as "(UTC)" sends the date to the
    // library's parser. Zone minutes above 59 do so as well.
    if (zone < 0 || at != text.size() || zone % 100 > 59)
        return std::nullopt;
    return msecsOf(year, static_cast<int>(month - std::begin(kMonths)) + 1, day, hour, minute, second,
                   west ? -zone : zone);
}

} // namespace

// Tries three readers from quickest to most lenient: the fixed form, the library's parser, then
// Qt's RFC 2822 reader. The result is milliseconds since 1970 in UTC, or nothing if none of them
// yields a date that exists.
std::optional<qint64> parseDate(const char *value)
{
    if (!value || !*value)
        return std::nullopt;
    const std::size_t length = std::strlen(value);
    if (const std::optional<qint64> usual = usualDate({value, length}))
        return usual;
    std::size_t index = 0;
    mailimf_date_time *date = nullptr;
    if (mailimf_date_time_parse(value, length, &index, &date) == MAILIMF_NO_ERROR && date) {
        const std::optional<qint64> parsed = msecsOf(date->dt_year, date->dt_month, date->dt_day, date->dt_hour,
                                                     date->dt_min, date->dt_sec, date->dt_zone);
        mailimf_date_time_free(date);
        // A date the library accepts may still name a day or time that does not exist; msecsOf()
        // then returns nothing and Qt's reader gets its turn.
        if (parsed)
            return parsed;
    }
    const QDateTime fallback = QDateTime::fromString(QString::fromLatin1(value).trimmed(), Qt::RFC2822Date);
    if (fallback.isValid())
        return fallback.toMSecsSinceEpoch();
    return std::nullopt;
}

// Tells whether text labelled as plain is really HTML, judged by its very first tag. Only blanks,
// including Unicode ones and a byte order mark, may come before it, so a message that merely
// mentions a tag further on stays plain text.
bool looksLikeHtml(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
                       "\\x{3000}\\x{FEFF}]*(?:<!doctype[\\t\\n\\x{0B}\\f\\r ]+html|<html\\b|<body\\b|<(?:table|div|p|"
                       "section|article)\\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}

// The parsed tree refers to bytes inside _raw instead of copying them, so the buffer must stay
// unchanged for as long as the tree is used. Text that does not parse throws, so a constructed
// object has a non-null _root.
ParsedMessage::ParsedMessage(QByteArray raw) : _raw(std::move(raw))
{
    std::size_t index = 0;
    if (mailmime_parse(_raw.constData(), static_cast<std::size_t>(_raw.size()), &index, &_root) != MAILIMF_NO_ERROR ||
        !_root)
        throw std::runtime_error("message does not parse");
}

ParsedMessage::~ParsedMessage()
{
    if (_root)
        mailmime_free(_root);
}

CachedBody ParsedMessage::body() const
{
    std::optional<QString> html, plain;
    // The first HTML part and the first plain part in tree order are kept; later ones of the same
    // type are ignored. Skipping attachments also keeps the text inside a forwarded message from
    // being taken as this one's body.
    walk(_root, [&](mailmime *part) {
        if (isAttachment(part))
            return false; // neither an attached file nor an attached message is the body
        if (part->mm_type != MAILMIME_SINGLE)
            return true;
        const QString type = mediaType(part->mm_content_type);
        if (type == QLatin1String("text/html") && !html)
            html = decodedText(part);
        else if (type == QLatin1String("text/plain") && !plain)
            plain = decodedText(part);
        return true;
    });
    // The message's own content: the body of a message that is not multipart.
    std::optional<QString> own;
    // Covers a single body whose declared type is neither HTML nor plain text; readerBody() turns
    // to it only when both of those are blank.
    if (_root->mm_type == MAILMIME_MESSAGE && _root->mm_data.mm_message.mm_msg_mime &&
        _root->mm_data.mm_message.mm_msg_mime->mm_type == MAILMIME_SINGLE)
        own = decodedText(_root->mm_data.mm_message.mm_msg_mime);

    return readerBody(html, plain, own, attachments());
}

// Chooses what the reader shows: HTML first, then plain text, then the message's own content, and
// last a notice that there is no body. Text that turns out to be HTML goes into the html field, so
// it is rendered rather than shown as markup.
CachedBody readerBody(const std::optional<QString> &html, const std::optional<QString> &plain,
                      const std::optional<QString> &own, QList<CachedAttachment> attachments)
{
    // Scanned, not trimmed: trimming a long body copies it whole.
    const auto blank = [](const std::optional<QString> &text) {
        // A missing text and one of nothing but blanks count the same, so an empty HTML part does
        // not hide a usable plain one.
        return !text || std::all_of(text->cbegin(), text->cend(), [](QChar c) { return c.isSpace(); });
    };
    CachedBody body;
    if (!blank(html)) {
        body.html = html;
        // The plain version is kept next to the HTML when there is one, and is an empty string
        // otherwise.
        body.text = plain.value_or(QString());
    } else if (!blank(plain)) {
        if (looksLikeHtml(*plain))
            body.html = plain;
        else
            body.text = *plain;
    } else if (!blank(own)) {
        if (looksLikeHtml(*own))
            body.html = own;
        else
            body.text = *own;
    } else {
        body.text = QStringLiteral("Bu iletide gösterilebilir bir gövde bulunamadı.");
    }
    body.attachments = std::move(attachments);
    return body;
}

QList<CachedAttachment> ParsedMessage::attachments() const
{
    QList<CachedAttachment> list;
    walk(_root, [&](mailmime *part) {
        // The root stands for the message itself and is not offered as an attachment of it.
        if (part != _root && isAttachment(part)) {
            CachedAttachment attachment;
            attachment.id = sectionId(part);
            attachment.name = attachmentName(part);
            attachment.size = dispositionSize(part);
            attachment.mimeType = part->mm_content_type ? mediaType(part->mm_content_type) : QString();
            list.append(attachment);
            return false; // an attached message's inner parts are its own business
        }
        return true;
    });
    return list;
}

// Returns the content of the part with an id from attachments(), or nothing if no part matches,
// decoding fails or the content is empty.
std::optional<QByteArray> ParsedMessage::partBytes(const QString &id) const
{
    std::optional<QByteArray> found;
    walk(_root, [&](mailmime *part) {
        // The walk has no early exit, so once the part is found this refuses each remaining one
        // and spares the cost of working out section numbers.
        if (found)
            return false;
        if (part != _root && part->mm_type == MAILMIME_SINGLE && sectionId(part) == id) {
            found = decodedData(part);
            return false;
        }
        if (part != _root && part->mm_type == MAILMIME_MESSAGE && part->mm_body && sectionId(part) == id) {
            // An attached message is saved whole, as a message file.
            mailmime_data *data = part->mm_body;
            if (data->dt_type == MAILMIME_DATA_TEXT)
                found =
                    QByteArray(data->dt_data.dt_text.dt_data, static_cast<qsizetype>(data->dt_data.dt_text.dt_length));
            return false;
        }
        return true;
    });
    if (found && found->isEmpty())
        return std::nullopt;
    return found;
}

// Splits what was typed into a recipient field into bare addresses, dropping display names. It is
// all or nothing: the first malformed address throws MailFormatException and no partial list is
// returned. Empty or blank text gives an empty list.
QStringList splitAddresses(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression address(
        QStringLiteral("^[^@\\s<>()\\[\\]\\\\,;:\"]+@[^@\\s<>()\\[\\]\\\\,;:\"]+$"));
    static const QRegularExpression named(QStringLiteral("^(?:\"[^\"]*\"|[^<>\"])*<([^<>]*)>\\s*$"));
    const auto check = [](const QString &candidate) {
        if (!address.match(candidate).hasMatch())
            throw MailFormatException(QStringLiteral("Geçersiz e-posta adresi: %1").arg(candidate));
        return candidate;
    };
    // Pieces at commas and semicolons that stand outside a quoted display name.
    QStringList pieces;
    QString current;
    bool quoted = false;
    for (const QChar c : text) {
        // Quote marks stay in the piece, because the pattern for named addresses needs them. A
        // comma inside quotes, as in "Sales, EU", does not split; after an unclosed quote the rest
        // of the text is a single piece.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && (c == QLatin1Char(',') || c == QLatin1Char(';'))) {
            pieces.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    pieces.append(current);
    QStringList result;
    for (const QString &piece : std::as_const(pieces)) {
        const QString trimmed = piece.trimmed();
        if (trimmed.isEmpty())
            continue;
        // A display name followed by an address in angle brackets: only the bracketed part is
        // kept. A piece that opens with a bracket goes to the word loop instead, which strips
        // brackets word by word and so handles several addresses separated by blanks.
        if (const auto match = named.match(trimmed); match.hasMatch() && !trimmed.startsWith(QLatin1Char('<'))) {
            result.append(check(match.captured(1).trimmed()));
            continue;
        }
        for (QString word : trimmed.split(blanks, Qt::SkipEmptyParts)) {
            if (word.startsWith(QLatin1Char('<')) && word.endsWith(QLatin1Char('>')))
                word = word.mid(1, word.size() - 2);
            if (!word.isEmpty())
                result.append(check(word));
        }
    }
    return result;
}

// Encodes text whose line breaks are already CRLF, which pass through as real breaks. A lone CR or
// LF is written as =0D or =0A, so callers normalise line ends first, as buildMessage() does.
QByteArray quotedPrintable(const QByteArray &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size() + text.size() / 8);
    qsizetype column = 0;
    const auto put = [&](const QByteArray &piece) {
        // A soft break when the piece would pass 75 characters (the "=" of the break is the 76th).
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text.at(i));
        if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        // Blanks may stay as they are except at the end of a line or of the text, where mail
        // transport may strip them; there a space becomes "=20".
        const bool lineEnd =
            i + 1 >= text.size() || (text.at(i + 1) == '\r' && i + 2 < text.size() && text.at(i + 2) == '\n');
        const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
        if (plain)
            put(QByteArray(1, static_cast<char>(c)));
        else {
            // High half first, then low: 0xE9 gives digits 14 and 9 and so "=E9".
            const char encoded[] = {'=', hex[c >> 4], hex[c & 15]};
            put(QByteArray(encoded, 3));
        }
    }
    return out;
}

// Decodes one part whose headers and body are held separately, by joining them into a small
// message for the parser. Returns nothing for a multipart, for a failed decode and for empty
// content.
std::optional<QByteArray> decodePart(const QByteArray &mimeHeaders, const QByteArray &body)
{
    QByteArray headers = mimeHeaders;
    // The headers may come with or without their closing line breaks. All are removed and exactly
    // one blank line is added; an extra one would count as the first line of the body.
    while (headers.endsWith("\r\n") || headers.endsWith('\n'))
        headers.chop(headers.endsWith("\r\n") ? 2 : 1);
    QByteArray raw = headers + "\r\n\r\n" + body;
    std::size_t index = 0;
    mailmime *root = nullptr;
    if (mailmime_parse(raw.constData(), static_cast<std::size_t>(raw.size()), &index, &root) != MAILIMF_NO_ERROR ||
        !root)
        return std::nullopt;
    std::optional<QByteArray> bytes;
    // The parser wraps its result in a message node, and the part described by the headers is the
    // node inside it.
    mailmime *part = root->mm_type == MAILMIME_MESSAGE ? root->mm_data.mm_message.mm_msg_mime : nullptr;
    if (part && part->mm_type == MAILMIME_SINGLE) {
        bytes = decodedData(part);
    } else if (part && part->mm_type == MAILMIME_MESSAGE) {
        // An attached message: its text is the file, undone only from a transfer encoding.
        int encoding = MAILMIME_MECHANISM_8BIT;
        if (part->mm_mime_fields && part->mm_mime_fields->fld_list)
            for (clistiter *it = clist_begin(part->mm_mime_fields->fld_list); it; it = clist_next(it)) {
                auto *field = static_cast<mailmime_field *>(clist_content(it));
                if (field->fld_type == MAILMIME_FIELD_TRANSFER_ENCODING && field->fld_data.fld_encoding)
                    encoding = field->fld_data.fld_encoding->enc_type;
            }
        if (encoding == MAILMIME_MECHANISM_BASE64 || encoding == MAILMIME_MECHANISM_QUOTED_PRINTABLE) {
            std::size_t at = 0;
            char *decoded = nullptr;
            std::size_t length = 0;
            if (mailmime_part_parse(body.constData(), static_cast<std::size_t>(body.size()), &at, encoding, &decoded,
                                    &length) == MAILIMF_NO_ERROR) {
                bytes = QByteArray(decoded, static_cast<qsizetype>(length));
                mailmime_decoded_part_free(decoded);
            }
        } else {
            bytes = body;
        }
    }
    // The tree refers to raw, so it is freed while raw still exists; the decoded bytes are copies
    // and outlive both.
    mailmime_free(root);
    if (bytes && bytes->isEmpty())
        return std::nullopt;
    return bytes;
}

namespace {

// The declared transfer encoding. Without one the answer is 8-bit, which PartDecoder passes
// through unchanged.
int transferEncoding(const mailmime_fields *fields)
{
    if (fields && fields->fld_list)
        for (clistiter *it = clist_begin(fields->fld_list); it; it = clist_next(it)) {
            auto *field = static_cast<mailmime_field *>(clist_content(it));
            if (field->fld_type == MAILMIME_FIELD_TRANSFER_ENCODING && field->fld_data.fld_encoding)
                return field->fld_data.fld_encoding->enc_type;
        }
    return MAILMIME_MECHANISM_8BIT;
}

// Padding, line breaks and stray characters are not letters and do not count toward a group of
// four in feed().
bool isBase64Letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A line without a break this long is not quoted-printable anyone wrote; it is decoded in pieces.
constexpr qsizetype kLongestPendingLine = 64 * 1024;

} // namespace

// Only the encoding is needed, so the headers are parsed with an empty body and the tree is
// dropped at once. Multipart headers yield no decoder, since such a body is not one encoded
// stream.
std::optional<PartDecoder> PartDecoder::forHeaders(const QByteArray &mimeHeaders)
{
    QByteArray headers = mimeHeaders;
    while (headers.endsWith("\r\n") || headers.endsWith('\n'))
        headers.chop(headers.endsWith("\r\n") ? 2 : 1);
    const QByteArray raw = headers + "\r\n\r\n";
    std::size_t index = 0;
    mailmime *root = nullptr;
    if (mailmime_parse(raw.constData(), static_cast<std::size_t>(raw.size()), &index, &root) != MAILIMF_NO_ERROR ||
        !root)
        return std::nullopt;
    std::optional<PartDecoder> decoder;
    mailmime *part = root->mm_type == MAILMIME_MESSAGE ? root->mm_data.mm_message.mm_msg_mime : nullptr;
    if (part && (part->mm_type == MAILMIME_SINGLE || part->mm_type == MAILMIME_MESSAGE))
        decoder = PartDecoder(transferEncoding(part->mm_mime_fields));
    mailmime_free(root);
    return decoder;
}

// Decodes one self-contained stretch and keeps no state, so feed() and finish() must pass it input
// cut at a valid place. An empty result is a success; nothing means the decoder failed.
std::optional<QByteArray> PartDecoder::decode(QByteArrayView encoded) const
{
    if (encoded.isEmpty())
        return QByteArray();
    if (_encoding != MAILMIME_MECHANISM_BASE64 && _encoding != MAILMIME_MECHANISM_QUOTED_PRINTABLE)
        return encoded.toByteArray();
    std::size_t at = 0;
    char *decoded = nullptr;
    std::size_t length = 0;
    if (mailmime_part_parse(encoded.data(), static_cast<std::size_t>(encoded.size()), &at, _encoding, &decoded,
                            &length) != MAILIMF_NO_ERROR)
        return std::nullopt;
    QByteArray bytes(decoded, static_cast<qsizetype>(length));
    mailmime_decoded_part_free(decoded);
    return bytes;
}

// Takes the next chunk, cut at any byte, and returns what can be decoded so far. An empty array
// means more input is needed, not the end. Parts without base64 or quoted-printable pass straight
// through and leave nothing pending.
std::optional<QByteArray> PartDecoder::feed(QByteArrayView encoded)
{
    if (_encoding != MAILMIME_MECHANISM_BASE64 && _encoding != MAILMIME_MECHANISM_QUOTED_PRINTABLE)
        return decode(encoded);
    const qsizetype start = _pending.size();
    _pending.append(encoded);
    // Cut where decoding the two halves apart gives what decoding them together would: after a
    // whole group of four letters, or after a line break. What is left over holds neither, so only
    // the new text is searched.
    qsizetype cut = 0;
    if (_encoding == MAILMIME_MECHANISM_BASE64) {
        // Example: "SGV" has three letters, so cut stays 0 and nothing comes out. After "sbG8="
        // the fourth letter completes "SGVs", which decodes to "Hel"; "bG8=" stays pending with
        // _letters at 3, and finish() turns it into "lo".
        for (qsizetype i = start; i < _pending.size(); ++i)
            if (isBase64Letter(_pending[i]) && ++_letters % 4 == 0)
                cut = i + 1;
        // Keeps _letters equal to the number of letters left in _pending, which the next call
        // counts on from.
        _letters %= 4;
    } else {
        const qsizetype lineEnd = QByteArrayView(_pending).sliced(start).lastIndexOf('\n');
        cut = lineEnd < 0 ? 0 : start + lineEnd + 1;
        if (cut == 0 && _pending.size() > kLongestPendingLine) {
            // Keep what may be the start of an "=XX" or a soft break.
            cut = _pending.size();
            // If the buffer ends in "=4", the first step back is due to the "=" two places before
            // the end and the second to the "=" itself, so both characters wait for the next
            // chunk. A complete "=41" is not held back.
            while (cut > 0 && (_pending[cut - 1] == '=' || (cut >= 2 && _pending[cut - 2] == '=')))
                --cut;
        }
    }
    auto bytes = decode(QByteArrayView(_pending).first(cut));
    _pending.remove(0, cut);
    return bytes;
}

// Called once after the last chunk to decode what feed() held back: a final line without a break,
// or the last base64 group with its padding.
std::optional<QByteArray> PartDecoder::finish()
{
    auto bytes = decode(_pending);
    _pending.clear();
    return bytes;
}

// Makes a subject fit for a header line. Plain ASCII is returned unchanged, and anything else
// becomes Q-encoded words in UTF-8. Line breaks turn into blanks first, because one inside the
// value would end the header early.
QByteArray encodeSubject(const QString &subject)
{
    QString clean = subject;
    clean.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    bool ascii = true;
    for (const QChar c : clean)
        if (c.unicode() > 0x7e || (c.unicode() < 0x20 && c != QLatin1Char('\t')))
            ascii = false;
    // Plain text that contains "=?" is encoded as well, or a reader could take it for an encoded
    // word.
    if (ascii && !clean.contains(QLatin1String("=?")))
        return clean.toLatin1();
    // Encoded words of at most 75 characters, never splitting a UTF-8 sequence.
    QByteArrayList words;
    QByteArray current;
    const QByteArray utf8 = clean.toUtf8();
    for (qsizetype i = 0; i < utf8.size();) {
        qsizetype length = 1;
        const auto lead = static_cast<uchar>(utf8.at(i));
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        QByteArray encoded;
        // Encodes one whole character at a time: "é" is the bytes C3 A9 and becomes "=C3=A9", six
        // characters that stay in the same word. A blank becomes "_", so a real underscore has to
        // be escaped.
        for (qsizetype j = i; j < i + length && j < utf8.size(); ++j) {
            const auto byte = static_cast<uchar>(utf8.at(j));
            if (byte == ' ')
                encoded += '_';
            else if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                     byte == '!' || byte == '*' || byte == '+' || byte == '-' || byte == '/')
                encoded += static_cast<char>(byte);
            else
                encoded += '=' + QByteArray::number(byte, 16).toUpper().rightJustified(2, '0');
        }
        // The opening "=?UTF-8?Q?" takes 10 characters and the closing "?=" takes 2, leaving 63
        // for the content. One character needs at most 12, so an empty word is never added here.
        if (current.size() + encoded.size() > 75 - 12) {
            words.append(current);
            current.clear();
        }
        current += encoded;
        i += length;
    }
    if (!current.isEmpty())
        words.append(current);
    QByteArray out;
    for (const auto &word : words) {
        // Words are separated by a folded line. Readers drop the blank between neighbouring
        // encoded words, so the subject comes back without extra spaces.
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?Q?" + word + "?=";
    }
    return out;
}

namespace {

// Null for an empty list, so the header is left out instead of being written without a value. The
// list takes over each duplicated string, and the temporary UTF-8 array may go away at once.
mailimf_address_list *addressList(const QStringList &addresses)
{
    if (addresses.isEmpty())
        return nullptr;
    mailimf_address_list *list = mailimf_address_list_new_empty();
    for (const QString &address : addresses)
        mailimf_address_list_add_mb(list, nullptr, strdup(address.toUtf8().constData()));
    return list;
}

// Message ids without their angle brackets, one per token; anything else in the text is dropped,
// so no header can be smuggled in through them.
clist *messageIds(const QStringList &tokens)
{
    clist *list = clist_new();
    static const QRegularExpression id(QStringLiteral("^<?([^<>\\s]+@[^<>\\s]+|[^<>\\s@]+)>?$"));
    for (const QString &token : tokens) {
        const auto match = id.match(token);
        if (match.hasMatch())
            clist_append(list, strdup(match.captured(1).toUtf8().constData()));
    }
    // As with addressList(), null means the header is omitted, which also covers text in which no
    // token was a usable id.
    if (clist_isempty(list)) {
        clist_free(list);
        return nullptr;
    }
    return list;
}

} // namespace

// Milliseconds in base 36, 9 random bytes as 18 hex digits, and the sender's domain or
// "localhost". The random part keeps ids made in the same millisecond apart. The angle brackets
// are not included.
QByteArray newMessageId(const QString &from)
{
    const QString domain =
        from.contains(QLatin1Char('@')) ? from.section(QLatin1Char('@'), -1) : QStringLiteral("localhost");
    return QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 36) + '.' + crypto::randomBytes(9).toHex() + '@' +
           domain.toUtf8();
}

// Composes a plain-text message in UTF-8 and returns its bytes. Bcc recipients appear in the
// headers only when withBcc is set, so they can be kept out of the copy that others receive.
QByteArray buildMessage(const OutgoingMessage &message, bool withBcc)
{
    // A generated id differs on each call. A caller that builds the same message twice, say with
    // and without Bcc, has to set messageId for both copies to carry the same one.
    const QByteArray messageId = message.messageId.isEmpty() ? newMessageId(message.from) : message.messageId;
    mailimf_date_time *date = nullptr;
    if (message.date.isValid()) {
        const QDateTime local = message.date.toLocalTime();
        // In minutes, then turned into the number HHMM: 330 becomes 5 * 100 + 30 = 530, and -210
        // becomes -300 - 30 = -330. This is the same form msecsOf() reads.
        const int offset = local.offsetFromUtc() / 60;
        date = mailimf_date_time_new(local.date().day(), local.date().month(), local.date().year(), local.time().hour(),
                                     local.time().minute(), local.time().second(), (offset / 60) * 100 + offset % 60);
    } else {
        date = mailimf_get_current_date();
    }

    mailimf_mailbox_list *from = mailimf_mailbox_list_new_empty();
    mailimf_mailbox_list_add_mb(from, nullptr, strdup(message.from.toUtf8().constData()));

    clist *inReplyTo = nullptr;
    clist *references = nullptr;
    // References are written only along with an In-Reply-To; a message that has references but no
    // id it answers gets neither header.
    if (!message.inReplyTo.trimmed().isEmpty()) {
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        inReplyTo = messageIds(message.inReplyTo.split(blanks, Qt::SkipEmptyParts));
        // The id answered to ends the chain once, even when the chain already names it.
        QStringList chain;
        for (const QString &token :
             (message.references + QLatin1Char(' ') + message.inReplyTo).split(blanks, Qt::SkipEmptyParts)) {
            // Ids are compared without their brackets, so "b@x" is recognised as a repeat of an
            // earlier "<b@x>". The first spelling is the one kept.
            QString bare = token;
            if (bare.startsWith(QLatin1Char('<')) && bare.endsWith(QLatin1Char('>')))
                bare = bare.mid(1, bare.size() - 2);
            bool seen = false;
            for (const QString &earlier : std::as_const(chain))
                seen |= earlier == bare || earlier == QLatin1Char('<') + bare + QLatin1Char('>');
            if (!seen)
                chain.append(token);
        }
        references = messageIds(chain);
    }

    const QByteArray subject = encodeSubject(message.subject.trimmed());
    // The fields take over the date, the lists and the duplicated strings. Once set on the root
    // they belong to it, and freeing the root below releases them together.
    mailimf_fields *fields =
        mailimf_fields_new_with_data_all(date, from, nullptr, nullptr, addressList(message.to), addressList(message.cc),
                                         withBcc ? addressList(message.bcc) : nullptr, strdup(messageId.constData()),
                                         inReplyTo, references, strdup(subject.constData()));

    mailmime *root = mailmime_new_message_data(nullptr);
    mailmime_set_imf_fields(root, fields);

    mailmime_content *content = mailmime_content_new_with_str("text/plain");
    clist_append(content->ct_parameters, mailmime_param_new_with_data(strdup("charset"), strdup("utf-8")));
    mailmime_fields *mimeFields = mailmime_fields_new_encoding(MAILMIME_MECHANISM_QUOTED_PRINTABLE);
    mailmime *text = mailmime_new_empty(content, mimeFields);

    QString body = message.body;
    // Brings every kind of line end to a single LF and then to CRLF. Pairs must be replaced before
    // lone CRs, or each CRLF would turn into two line breaks.
    body.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    // Encoded here and handed over as encoded: the library's own encoder adds a blank before the
    // "=20" of a trailing blank, which changes the text (a signature's "-- " among others).
    const QByteArray bodyBytes = quotedPrintable(body.toUtf8());
    // The builder keeps a pointer to the text, not a copy; it lives until the write below.
    text->mm_data.mm_single =
        mailmime_data_new(MAILMIME_DATA_TEXT, MAILMIME_MECHANISM_QUOTED_PRINTABLE, 1, bodyBytes.constData(),
                          static_cast<std::size_t>(bodyBytes.size()), nullptr);
    mailmime_smart_add_part(root, text);

    MMAPString *out = mmap_string_new("");
    int col = 0;
    mailmime_write_mem(out, &col, root);
    // Copied with its length before the library's string is freed; the result does not depend on
    // the tree either.
    QByteArray bytes(out->str, static_cast<qsizetype>(out->len));
    mmap_string_free(out);
    mailmime_free(root);
    return bytes;
}

} // namespace korva::mail::mime
