#pragma once

// Message text in and out: the header decoding, MIME walking and message building the session
// needs, on libetpan's parser and builder.

#include "app/features/mail/mail_cache.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct mailmime;

namespace korva::mail::mime {

// IMAP folder names (RFC 3501 modified UTF-7) to text; bytes that break the form stay as Latin-1.
QString decodeMailboxName(const QByteArray &name);
QByteArray encodeMailboxName(const QString &name);

// A header value with RFC 2047 encoded words resolved. Raw 8-bit text is read as UTF-8 when it is
// UTF-8, else in `charset` (the message's declared one), else as windows-1252.
QString decodeHeader(const char *value, const char *charset = nullptr);
// RFC 5322 date (lenient) to milliseconds since the epoch, UTC.
std::optional<qint64> parseDate(const char *value);

bool looksLikeHtml(const QString &text);

// One fetched message, parsed. The parse tree points into `raw`, so both live together.
class ParsedMessage {
public:
    explicit ParsedMessage(QByteArray raw); // throws std::runtime_error when it does not parse
    ~ParsedMessage();
    ParsedMessage(const ParsedMessage &) = delete;
    ParsedMessage &operator=(const ParsedMessage &) = delete;

    const QByteArray &raw() const { return _raw; }
    mailmime *root() const { return _root; }

    // The body to show, by the reader's rules (html part first, then plain, then the content).
    CachedBody body() const;
    // Parts with disposition "attachment", in order, with their fetch identifiers ("2", "1.2").
    QList<CachedAttachment> attachments() const;
    // The decoded bytes of the part with that identifier, or nothing.
    std::optional<QByteArray> partBytes(const QString &id) const;

private:
    QByteArray _raw;
    mailmime *_root = nullptr;
};

struct OutgoingMessage {
    QString from;
    QStringList to, cc, bcc;
    QString subject;
    QString body;
    QString inReplyTo;
    QString references;
    // Fixed by the sender so the copy that travels and the stored copy are one message.
    QByteArray messageId; // without angle brackets; empty: a new one
    QDateTime date;       // invalid: now
};

// A new Message-ID (without angle brackets) in the sender's domain.
QByteArray newMessageId(const QString &from);

// Splits at commas and semicolons (outside quotes); a piece of the form `Name <address>` gives
// its address, any other piece is split further at white space and each part must be one address.
// Throws MailFormatException for a piece that is not an address.
QStringList splitAddresses(const QString &text);

// Quoted-printable (RFC 2045) of text with CRLF line ends: lines of at most 76 characters, only
// what must be encoded is encoded (a trailing blank becomes "=20", nothing is added).
QByteArray quotedPrintable(const QByteArray &text);

// The decoded bytes of one fetched part from its MIME header block and its body as the server
// sent them; an attached message comes back whole, as a message file. Nothing when it does not decode.
std::optional<QByteArray> decodePart(const QByteArray &mimeHeaders, const QByteArray &body);

// Undoes one part's transfer encoding piece by piece, so a large attachment is never held whole:
// the pieces join to the bytes decodePart gives for the same part.
class PartDecoder {
public:
    // From the part's MIME header block; nothing for a part without one body of its own (a multipart).
    static std::optional<PartDecoder> forHeaders(const QByteArray &mimeHeaders);

    // The decoded bytes that the encoded text so far settles (the rest waits for more); nothing
    // when it does not decode.
    std::optional<QByteArray> feed(QByteArrayView encoded);
    std::optional<QByteArray> finish();

private:
    explicit PartDecoder(int encoding) : _encoding(encoding) {}
    std::optional<QByteArray> decode(QByteArrayView encoded) const;

    int _encoding;
    QByteArray _pending;
    int _letters = 0; // base64 letters in _pending
};

// The body to show by the reader's rules from the first html part, the first plain part and the
// content of a message that is not multipart (html first, then plain, then the content).
CachedBody readerBody(const std::optional<QString> &html, const std::optional<QString> &plain,
                      const std::optional<QString> &own, QList<CachedAttachment> attachments);

// A part's transfer encoding, as far as reading its text is concerned.
enum class TransferEncoding { identity, base64, quotedPrintable };

// The text of one part's body (as the server sent it) by its transfer encoding and charset, the
// way the reader decodes a text part. A body cut short decodes as far as it goes.
QString decodeBodyText(const QByteArray &encoded, TransferEncoding encoding, const char *charset);

using MimeParameters = QList<std::pair<QByteArray, QByteArray>>;

// The name an attachment is shown and saved under, from its Content-Disposition and Content-Type
// parameters as they stand in the header (RFC 2231 and RFC 2047 forms, raw 8-bit text in
// `charset`). An attached message is named by its subject without a name of its own, and ends in ".eml".
QString partName(const MimeParameters &disposition, const MimeParameters &content, const char *charset,
                 bool attachedMessage, const QString &messageSubject);

// RFC 5322 text with CRLF line ends. `withBcc` writes the Bcc header (the stored copy only: the
// copy that travels must not show blind recipients to the others).
QByteArray buildMessage(const OutgoingMessage &message, bool withBcc);

// Subject text as RFC 2047 Q-encoded words where it is not plain ASCII.
QByteArray encodeSubject(const QString &subject);

} // namespace korva::mail::mime
