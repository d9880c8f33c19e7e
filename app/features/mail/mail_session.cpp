/*
 * Runs a mail account over IMAP and SMTP with libetpan: it connects, lists folders, brings a
 * FolderCache up to date, reads bodies and attachments, changes and moves messages, and sends
 * mail. KorvaMailSession methods are coroutines on the caller's side; they check _connected, copy
 * what they need into a job and post it through onWorker to the engine's single thread, then await
 * the outcome. The engine owns the connection, whose selected folder is shared by successive jobs,
 * so a job that addresses messages by UID starts with select(). connect() has to succeed first,
 * since it fills the folder list and the server abilities that later calls consult. FETCH answers
 * for lists and flags go through the project's own parser, the remaining commands through the
 * library.
 */
#include "app/features/mail/mail_session.h"

#include "app/core/crypto.h"
#include "app/core/primitives.h"
#include "app/core/worker.h"
#include "app/features/mail/imap_fetch_reader.h"
#include "app/features/mail/mail_attachments.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>

#include "app/features/mail/etpan_calls.h"
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace korva::mail {

namespace {

const QString kNotConnected = QStringLiteral("Posta sunucusuna bağlı değil.");
const QString kMessageMissing = QStringLiteral("İleti sunucuda bulunamadı.");
const QString kAttachmentUnreadable = QStringLiteral("Ek okunamadı.");
const QString kNoArchive = QStringLiteral("Bu hesapta Arşiv klasörü yok.");
const QString kNoRecipient = QStringLiteral("Alıcı adresi gerekli.");

// A queue of jobs on one thread of its own. The thread holds the queue alive and ends by itself
// once the queue is finished and empty, so nobody ever waits for it.
class SerialWorker {
public:
    // The thread's lambda holds a shared_ptr of its own, so the queue stays valid after the last
    // outside owner lets go. That also allows an engine to be destroyed by a job on this very
    // thread, where joining would deadlock.
    static std::shared_ptr<SerialWorker> start()
    {
        auto worker = std::make_shared<SerialWorker>();
        std::thread([worker]() { worker->_loop(); }).detach();
        return worker;
    }

    // Jobs run one after another in the order they were posted. The lock is released before the
    // notify, so the woken thread does not have to wait for it at once.
    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
    }

    // Does not cut anything short: jobs already queued still run, because _loop returns only when
    // the queue is empty. Without this call the detached thread would sleep on the condition
    // variable for the rest of the process.
    void finish()
    {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _wake.notify_one();
    }

private:
    // Takes one job per turn. The local `job` is destroyed at the end of the turn, before the next
    // wait, so whatever the job captured, such as a reference to the engine, is released promptly
    // on this thread.
    void _loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                // The predicate lets the wait end in two cases. If the queue is still empty
                // afterwards, the reason must have been _finished, which is why the next test
                // alone is enough to end the thread.
                _wake.wait(lock, [this] { return _finished || !_jobs.empty(); });
                if (_jobs.empty())
                    return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Run without the lock, so others can post while a slow network command is under way.
            // An exception leaving a job posted directly would leave the thread function and
            // terminate the process, so such a job has to catch its own.
            job();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _finished = false;
};

// Gives a flag in the spelling IMAP uses on the wire. The library's extension flags get their
// backslash put in front here, while keywords stay bare; so an extension "SEEN" becomes "\SEEN"
// and can match the system flag in readMessage, but a keyword "Seen" cannot.
QString imapFlagText(mailimap_flag *flag)
{
    switch (flag->fl_type) {
    case MAILIMAP_FLAG_ANSWERED:
        return QStringLiteral("\\Answered");
    case MAILIMAP_FLAG_FLAGGED:
        return QStringLiteral("\\Flagged");
    case MAILIMAP_FLAG_DELETED:
        return QStringLiteral("\\Deleted");
    case MAILIMAP_FLAG_SEEN:
        return QStringLiteral("\\Seen");
    case MAILIMAP_FLAG_DRAFT:
        return QStringLiteral("\\Draft");
    case MAILIMAP_FLAG_KEYWORD:
        return QString::fromUtf8(flag->fl_data.fl_keyword);
    case MAILIMAP_FLAG_EXTENSION:
        return QStringLiteral("\\") + QString::fromUtf8(flag->fl_data.fl_extension);
    default:
        return {};
    }
}

struct Flags {
    bool seen = false, flagged = false, answered = false, deleted = false;
};

// Compares without case and accepts a missing disposition, which counts as not attached. "inline"
// also gives false, so an inline text part can still be chosen as the message text.
bool dispositionIsAttachment(const mailimap_body_fld_dsp *dsp)
{
    return dsp && dsp->dsp_type && !qstricmp(dsp->dsp_type, "attachment");
}

// A text part the reader may show: where it is and how its body is written.
struct TextPart {
    // IMAP part numbers from the outermost level inwards, such as {1, 2} for section 1.2.
    // `encoding` stays identity for anything other than base64 or quoted-printable, and an empty
    // `charset` means the structure named none.
    QList<uint32_t> section;
    mime::TransferEncoding encoding = mime::TransferEncoding::identity;
    QByteArray charset;
};

// What the reader needs of a message, read from its structure alone: the text parts to fetch and
// the attachments, chosen as ParsedMessage::body() chooses them in a whole message.
struct BodyPlan {
    // `html` and `plain` hold the first part of each type in document order. `own` is set only
    // when the whole message is one text part, whatever its subtype, and serves as a fallback when
    // the other two show nothing.
    std::optional<TextPart> html, plain, own;
    QList<CachedAttachment> attachments;
};

// Copies the name and value pairs out of the library's list in their order, duplicates included. A
// null list gives an empty result and a pair lacking either half is skipped, so callers need no
// checks of their own.
mime::MimeParameters parametersOf(const mailimap_body_fld_param *parameters)
{
    mime::MimeParameters list;
    if (parameters && parameters->pa_list)
        for (clistiter *it = clist_begin(parameters->pa_list); it; it = clist_next(it)) {
            const auto *param = static_cast<mailimap_single_body_fld_param *>(clist_content(it));
            if (param->pa_name && param->pa_value)
                list.append({QByteArray(param->pa_name), QByteArray(param->pa_value)});
        }
    return list;
}

// The fields sit in a union, so bd_type decides which member may be read; reading another one
// would interpret foreign memory. Null is a normal result here and callers test for it.
const mailimap_body_fields *fieldsOf(const mailimap_body_type_1part *part)
{
    switch (part->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC:
        return part->bd_data.bd_type_basic ? part->bd_data.bd_type_basic->bd_fields : nullptr;
    case MAILIMAP_BODY_TYPE_1PART_MSG:
        return part->bd_data.bd_type_msg ? part->bd_data.bd_type_msg->bd_fields : nullptr;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
        return part->bd_data.bd_type_text ? part->bd_data.bd_type_text->bd_fields : nullptr;
    default:
        return nullptr;
    }
}

// Builds a lower-case "type/subtype", so the comparisons in planBody can be exact: a subtype
// "HTML" of a text part gives "text/html". If the data for the part is missing, the result is an
// empty string that matches none of them.
QString mediaTypeOf(const mailimap_body_type_1part *part)
{
    const auto text = [](const char *value) { return QString::fromUtf8(value ? value : ""); };
    QString type;
    if (part->bd_type == MAILIMAP_BODY_TYPE_1PART_TEXT && part->bd_data.bd_type_text) {
        type = QStringLiteral("text/") + text(part->bd_data.bd_type_text->bd_media_text);
    } else if (part->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG) {
        type = QStringLiteral("message/rfc822");
    } else if (part->bd_type == MAILIMAP_BODY_TYPE_1PART_BASIC && part->bd_data.bd_type_basic &&
               part->bd_data.bd_type_basic->bd_media_basic) {
        const mailimap_media_basic *media = part->bd_data.bd_type_basic->bd_media_basic;
        // Indexed by distance from MAILIMAP_MEDIA_BASIC_APPLICATION, so the order must follow the
        // library's enumerators: application is 0 and image is 2. A type outside that range uses
        // the name the server sent instead.
        static const char *const names[] = {"application", "audio", "image", "message", "video"};
        const QString major =
            media->med_type >= MAILIMAP_MEDIA_BASIC_APPLICATION && media->med_type <= MAILIMAP_MEDIA_BASIC_VIDEO
                ? QString::fromLatin1(names[media->med_type - MAILIMAP_MEDIA_BASIC_APPLICATION])
                : text(media->med_basic_type);
        type = major + QLatin1Char('/') + text(media->med_subtype);
    }
    return type.toLower();
}

// Returns the first "size" value that is a number of zero or more. A value such as "abc" or "-5"
// is passed over and the search goes on, so a bad parameter ends as an unknown size rather than a
// wrong one.
std::optional<qint64> sizeParameter(const mime::MimeParameters &disposition)
{
    for (const auto &[name, value] : disposition)
        if (!qstricmp(name.constData(), "size")) {
            bool ok = false;
            const qint64 size = value.trimmed().toLongLong(&ok);
            if (ok && size >= 0)
                return size;
        }
    return std::nullopt;
}

// Joins the numbers into the id kept in CachedAttachment: {1, 3} becomes "1.3". partNumbers()
// reads the same form back when the attachment is requested, so the two must change together.
QString sectionText(const QList<uint32_t> &section)
{
    QStringList numbers;
    for (const uint32_t number : section)
        numbers.append(QString::number(number));
    return numbers.join(QLatin1Char('.'));
}

// `prefix` is the part's own section, or for the whole body of a message (the top level, an
// attached message) that message's section: IMAP numbers a message's single body "1" below it.
void planBody(const mailimap_body *body, const QList<uint32_t> &prefix, bool messageBody, bool top, BodyPlan &plan)
{
    if (!body)
        return;
    // A multipart has no section of its own to show; its children are numbered from 1 below the
    // prefix. With prefix {2} they become {2, 1} and {2, 2}, and with the empty prefix of the top
    // level {1} and {2}.
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        const mailimap_body_type_mpart *multi = body->bd_data.bd_body_mpart;
        if (!multi)
            return;
        const mailimap_body_ext_mpart *ext = multi->bd_ext_mpart;
        // A nested multipart marked as an attachment is offered as one item and its children are
        // not visited, so its texts cannot end up as the message text. The body of a message is
        // exempt from this, since it is the content being read.
        if (!top && !messageBody && ext && dispositionIsAttachment(ext->bd_disposition)) {
            CachedAttachment attachment;
            attachment.id = sectionText(prefix);
            const mime::MimeParameters disposition = parametersOf(ext->bd_disposition->dsp_attributes);
            attachment.name = mime::partName(disposition, parametersOf(ext->bd_parameter), nullptr, false, {});
            attachment.size = sizeParameter(disposition);
            attachment.mimeType = (QStringLiteral("multipart/") + QString::fromUtf8(multi->bd_media_subtype)).toLower();
            plan.attachments.append(attachment);
            return;
        }
        // Counts every list entry, because the server numbers parts by position. Skipping the
        // increment for a part that is not wanted would shift the sections of the parts after it
        // and fetch the wrong data.
        uint32_t number = 0;
        if (multi->bd_list)
            for (clistiter *it = clist_begin(multi->bd_list); it; it = clist_next(it))
                planBody(static_cast<mailimap_body *>(clist_content(it)), prefix + QList<uint32_t>{++number}, false,
                         false, plan);
        return;
    }
    const mailimap_body_type_1part *part = body->bd_data.bd_body_1part;
    if (!part)
        return;
    // A message with a single body has that body at number 1 below itself. The top level has
    // prefix {} and gives {1}; an attached message at {2} with one text gives {2, 1}. A part
    // inside a multipart already carries its full number in the prefix.
    const QList<uint32_t> section = messageBody ? prefix + QList<uint32_t>{1} : prefix;
    const mailimap_body_fields *fields = fieldsOf(part);
    const mime::MimeParameters content = parametersOf(fields ? fields->bd_parameter : nullptr);
    // With a repeated charset parameter the last value stays, as the loop does not stop at the
    // first match.
    QByteArray charset;
    for (const auto &[name, value] : content)
        if (!qstricmp(name.constData(), "charset"))
            charset = value;
    const QString type = mediaTypeOf(part);
    const mailimap_body_fld_dsp *dsp = part->bd_ext_1part ? part->bd_ext_1part->bd_disposition : nullptr;
    // Tested before the message and text cases below, so a text file or a forwarded message marked
    // as an attachment is listed and not opened. For an attached message the subject from its
    // envelope is handed to partName along with the parameters.
    if (dispositionIsAttachment(dsp)) {
        const bool message = part->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG;
        QString subject;
        if (message && part->bd_data.bd_type_msg && part->bd_data.bd_type_msg->bd_envelope)
            subject = mime::decodeHeader(part->bd_data.bd_type_msg->bd_envelope->env_subject).simplified();
        CachedAttachment attachment;
        attachment.id = sectionText(section);
        const mime::MimeParameters disposition = parametersOf(dsp->dsp_attributes);
        attachment.name =
            mime::partName(disposition, content, charset.isEmpty() ? nullptr : charset.constData(), message, subject);
        attachment.size = sizeParameter(disposition);
        attachment.mimeType = type;
        plan.attachments.append(attachment);
        return;
    }
    // A message without the attachment mark is read through: its parts join the same plan under
    // its section. It is passed as a message body but not as the top, so it cannot set `own`, and
    // its html or plain part counts only if none came earlier.
    if (part->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG) {
        if (part->bd_data.bd_type_msg)
            planBody(part->bd_data.bd_type_msg->bd_body, section, true, false, plan);
        return;
    }
    // Below the top level, a part that is neither text nor marked as an attachment, for example an
    // inline image, is left out of the plan altogether.
    if (part->bd_type != MAILIMAP_BODY_TYPE_1PART_TEXT) {
        // A message that is one file and nothing else: offered as the file it is.
        if (top) {
            CachedAttachment attachment;
            attachment.id = sectionText(section);
            attachment.name = mime::partName({}, content, charset.isEmpty() ? nullptr : charset.constData(), false, {});
            attachment.mimeType = type;
            plan.attachments.append(attachment);
        }
        return;
    }
    // Encodings other than the two named here stay identity, which covers 7bit, 8bit and binary,
    // where the bytes on the wire are already the content.
    TextPart text{section, mime::TransferEncoding::identity, charset};
    if (fields && fields->bd_encoding) {
        if (fields->bd_encoding->enc_type == MAILIMAP_BODY_FLD_ENC_BASE64)
            text.encoding = mime::TransferEncoding::base64;
        else if (fields->bd_encoding->enc_type == MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE)
            text.encoding = mime::TransferEncoding::quotedPrintable;
    }
    // The first part of each type wins; a second text/html part changes nothing. Other text types
    // are not recorded unless they are the whole message, in which case `own` below takes them.
    if (type == QLatin1String("text/html") && !plan.html)
        plan.html = text;
    else if (type == QLatin1String("text/plain") && !plan.plain)
        plan.plain = text;
    if (top)
        plan.own = text;
}

// The pointers refer into the library's answer tree and do not own anything. They are valid only
// until mailimap_fetch_list_free, which is why fetchOne passes this to its callback while the list
// still exists and callers copy what they keep.
struct FetchedMessage {
    std::optional<qint64> uid;
    Flags flags;
    const mailimap_envelope *envelope = nullptr;
    const mailimap_body *structure = nullptr;
    const char *body = nullptr;
    std::size_t bodyLength = 0;
    std::optional<qint64> size;
};

// Gathers the items of one FETCH answer, whatever their order. Items that were not sent leave
// their field empty, so a caller can tell "not in this answer" from a value; an unsolicited flag
// update, for instance, has no body and no size.
FetchedMessage readMessage(mailimap_msg_att *att)
{
    FetchedMessage message;
    for (clistiter *it = clist_begin(att->att_list); it; it = clist_next(it)) {
        auto *item = static_cast<mailimap_msg_att_item *>(clist_content(it));
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
            if (!item->att_data.att_dyn || !item->att_data.att_dyn->att_list)
                continue;
            for (clistiter *f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
                auto *fetchFlag = static_cast<mailimap_flag_fetch *>(clist_content(f));
                // Only ordinary flags are looked at; the library reports \Recent as a different
                // kind of entry, without a flag object to read.
                if (fetchFlag->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !fetchFlag->fl_flag)
                    continue;
                switch (fetchFlag->fl_flag->fl_type) {
                case MAILIMAP_FLAG_SEEN:
                    message.flags.seen = true;
                    break;
                case MAILIMAP_FLAG_FLAGGED:
                    message.flags.flagged = true;
                    break;
                case MAILIMAP_FLAG_ANSWERED:
                    message.flags.answered = true;
                    break;
                case MAILIMAP_FLAG_DELETED:
                    message.flags.deleted = true;
                    break;
                case MAILIMAP_FLAG_DRAFT:
                    break;
                default: {
                    // A system flag the library did not recognise, in another spelling.
                    const QString text = imapFlagText(fetchFlag->fl_flag);
                    // Combined with |= because this branch runs for each unknown flag of the
                    // message: plain assignment would let a later keyword clear a state that an
                    // earlier flag had set.
                    message.flags.seen |= !text.compare(QLatin1String("\\Seen"), Qt::CaseInsensitive);
                    message.flags.flagged |= !text.compare(QLatin1String("\\Flagged"), Qt::CaseInsensitive);
                    message.flags.answered |= !text.compare(QLatin1String("\\Answered"), Qt::CaseInsensitive);
                    message.flags.deleted |= !text.compare(QLatin1String("\\Deleted"), Qt::CaseInsensitive);
                    break;
                }
                }
            }
        } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
            mailimap_msg_att_static *value = item->att_data.att_static;
            switch (value->att_type) {
            case MAILIMAP_MSG_ATT_UID:
                message.uid = value->att_data.att_uid;
                break;
            case MAILIMAP_MSG_ATT_ENVELOPE:
                message.envelope = value->att_data.att_env;
                break;
            case MAILIMAP_MSG_ATT_BODYSTRUCTURE:
                message.structure = value->att_data.att_bodystructure;
                break;
            case MAILIMAP_MSG_ATT_RFC822_SIZE:
                message.size = value->att_data.att_rfc822_size;
                break;
            case MAILIMAP_MSG_ATT_BODY_SECTION:
                if (value->att_data.att_body_section) {
                    message.body = value->att_data.att_body_section->sec_body_part;
                    message.bodyLength = value->att_data.att_body_section->sec_length;
                }
                break;
            default:
                break;
            }
        }
    }
    return message;
}

// The peer's chain checked against the trusted roots (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR apply) and against the host name the user gave.
void verifyPeer(mailstream *stream, const std::string &host)
{
    // The chain is a copy in DER form that has to be freed here on both paths, also when it exists
    // but is empty. Everything allocated further down is freed before the final throw, so a
    // rejected certificate leaks nothing.
    carray *chain = mailstream_get_certificate_chain(stream);
    if (!chain || carray_count(chain) == 0) {
        if (chain)
            mailstream_certificate_chain_free(chain);
        throw MailConnectionError("TLS handshake failed: no server certificate");
    }
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    X509 *leaf = nullptr;
    for (unsigned i = 0; i < carray_count(chain); ++i) {
        auto *der = static_cast<MMAPString *>(carray_get(chain, i));
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local
        // copy and der->str stays as it was.
        const auto *bytes = reinterpret_cast<const unsigned char *>(der->str);
        X509 *cert = d2i_X509(nullptr, &bytes, static_cast<long>(der->len));
        if (!cert)
            continue;
        // The first certificate is the one to check; those after it go into `untrusted`, where
        // OpenSSL may use them to build a path to a root but does not accept them as roots.
        if (!leaf)
            leaf = cert;
        else
            sk_X509_push(untrusted, cert);
    }
    mailstream_certificate_chain_free(chain);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    bool ok = false;
    std::string reason = "no usable certificate";
    if (leaf && X509_STORE_CTX_init(context, store, leaf, untrusted) == 1) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context);
        // The IP call succeeds only when the host text parses as an address; then the certificate
        // must carry that address. Otherwise the text is set as a host name. One of the two must
        // be set before X509_verify_cert, because without it a valid certificate issued for a
        // different host would pass.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        ok = X509_verify_cert(context) == 1;
        if (!ok)
            reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
    // The context refers to the store, the leaf and the stack, so it goes first. The leaf was not
    // pushed on the stack and needs its own free. The error text has already been copied into
    // `reason` by now.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    if (leaf)
        X509_free(leaf);
    sk_X509_pop_free(untrusted, X509_free);
    if (!ok)
        throw MailConnectionError("TLS handshake failed: certificate rejected: " + reason);
}

// Called by the library during the handshake to name the wanted host (SNI), so that a server with
// several names can pick the right certificate. `data` is the c_str() of a local string in the
// caller, which must live until the connect or STARTTLS call returns.
void setServerName(mailstream_ssl_context *context, void *data)
{
    mailstream_ssl_set_server_name(context, static_cast<char *>(data));
}

// A `last` of 0 stands for "*", the highest number in the folder. The same helper serves UIDs and
// sequence numbers, as both are 32-bit values in IMAP; the caller frees the set or passes it on.
mailimap_set *uidSet(qint64 first, qint64 last)
{
    return mailimap_set_new_interval(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
}

// A server's answer text made fit to show: one line, printable, not overly long.
QString serverReason(const std::string &response)
{
    // Control characters become blanks first and simplified() then folds the runs, so "a\r\n\tb"
    // ends as "a b". The length is measured after that; a longer text is cut to 200 characters
    // plus the ellipsis.
    QString text = QString::fromUtf8(response.data(), static_cast<qsizetype>(response.size()));
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    text = text.simplified();
    if (text.size() > 200)
        text = text.left(200) + QStringLiteral("…");
    return text;
}

// Folder roles by name, for servers that send no special-use attributes at all. The first name
// of a role that a folder has wins; names compare without case, on the last level of the path.
void recogniseFolderNames(QList<MailFolderInfo> &folders)
{
    // A single folder with one of these attributes is enough to switch the guessing off for the
    // whole account. Otherwise a folder that merely happens to be called "Sent" could compete with
    // the one the server has marked.
    static const QStringList uses{"\\Sent", "\\Trash", "\\Drafts", "\\Junk", "\\Archive", "\\All", "\\Flagged"};
    for (const auto &folder : std::as_const(folders))
        for (const QString &use : uses)
            if (folder.hasFlag(use))
                return; // the server speaks special-use: read it exactly
    static const std::pair<const char *, QStringList> roles[] = {
        {"\\Sent",
         {"Sent", "Sent Items", "Sent Messages", "Sent Mail", QStringLiteral("Gönderilmiş"),
          QStringLiteral("Gönderilmiş Öğeler"), QStringLiteral("Gönderilenler")}},
        {"\\Trash",
         {"Trash", "Deleted Items", "Deleted Messages", QStringLiteral("Çöp"), QStringLiteral("Çöp Kutusu")}},
        {"\\Drafts", {"Drafts", "Draft", "Taslaklar"}},
        {"\\Junk",
         {"Junk", "Spam", "Junk E-mail", "Junk Email", QStringLiteral("İstenmeyen"),
          QStringLiteral("İstenmeyen E-posta")}},
        {"\\Archive", {"Archive", "Archives", QStringLiteral("Arşiv")}},
    };
    // The names are tried in the order listed, not in the order of the folders: if both "Deleted
    // Items" and "Trash" exist, "Trash" gets the role. After a match both inner loops end, so a
    // role is given to one folder at most.
    for (const auto &[use, names] : roles) {
        bool taken = false;
        for (const QString &name : names) {
            for (auto &folder : folders) {
                if (folder.hasFlag(QStringLiteral("\\Noselect")) || folder.name.compare(name, Qt::CaseInsensitive) ||
                    !folder.name.toLower().compare(QLatin1String("inbox")))
                    continue;
                // Adding the attribute to the folder itself means that hasFlag, folderKindOf and
                // folderByFlag work the same for servers with and without special-use support.
                folder.flags << QString::fromLatin1(use);
                taken = true;
                break;
            }
            if (taken)
                break;
        }
    }
}

// New messages fetched in one round of an incremental sync, at most.
constexpr int kNewMailPerRound = 300;

// Reads what a stream has buffered in place, keeping its own place in the buffer: the library's line
// reader looks at a byte at a time and moves the rest of its buffer to the front after every line,
// which for a long answer cost more than parsing it. What is left unread is moved to the front
// once, at the end, where the library expects it.
class BufferedStreamReader {
public:
    // While this object lives, the start of the stream's buffer may hold bytes already consumed,
    // so the library must not read from the stream. Keep it in a scope that ends before the next
    // library call.
    explicit BufferedStreamReader(mailstream *stream) : _stream(stream) {}
    ~BufferedStreamReader()
    {
        // Puts the stream back into the state the library expects: unread bytes at the front and
        // the length reduced to match. With 100 bytes buffered and 60 consumed, 40 are moved to
        // the front. The regions can overlap, hence memmove.
        const std::size_t left = _stream->read_buffer_len - _at;
        if (_at > 0 && left > 0)
            std::memmove(_stream->read_buffer, _stream->read_buffer + _at, left);
        _stream->read_buffer_len = left;
    }
    BufferedStreamReader(const BufferedStreamReader &) = delete;
    BufferedStreamReader &operator=(const BufferedStreamReader &) = delete;

    // Appends one line including its LF, refilling as often as needed when the line spans several
    // reads. On false the connection gave no more data and `out` may already hold the beginning of
    // a line, so the caller must not treat it as complete.
    bool appendLine(QByteArray &out)
    {
        for (;;) {
            if (!buffered())
                return false;
            const char *from = _stream->read_buffer + _at;
            const std::size_t left = _stream->read_buffer_len - _at;
            if (const auto *lf = static_cast<const char *>(std::memchr(from, '\n', left))) {
                const std::size_t n = static_cast<std::size_t>(lf - from) + 1;
                out.append(from, static_cast<qsizetype>(n));
                _at += n;
                return true;
            }
            out.append(from, static_cast<qsizetype>(left));
            _at += left;
        }
    }

    // Appends exactly n bytes, regardless of line ends, as needed for IMAP literals whose length
    // is announced beforehand. Zero or less succeeds without reading; false can leave a part of
    // the bytes in `out`.
    bool appendBytes(QByteArray &out, qsizetype n)
    {
        while (n > 0) {
            if (!buffered())
                return false;
            const std::size_t take = std::min(static_cast<std::size_t>(n), _stream->read_buffer_len - _at);
            out.append(_stream->read_buffer + _at, static_cast<qsizetype>(take));
            _at += take;
            n -= static_cast<qsizetype>(take);
        }
        return true;
    }

private:
    // Something unread in the buffer, reading from the connection when it is used up.
    bool buffered()
    {
        // The buffer is reset only when its whole content has been consumed; doing so earlier
        // would lose unread bytes. A closed connection and a read error or timeout both come out
        // as false.
        if (_at < _stream->read_buffer_len)
            return true;
        _stream->read_buffer_len = 0;
        _at = 0;
        return mailstream_feed_read_buffer(_stream) > 0;
    }

    mailstream *_stream;
    std::size_t _at = 0;
};

// State of a folder at the moment of SELECT. select() turns a UIDVALIDITY or UIDNEXT of 0 into an
// empty optional, so syncFolder can tell a server that gave no value from one that did.
struct Selection {
    qint64 exists = 0;
    std::optional<qint64> uidValidity;
    std::optional<qint64> uidNext;
};

} // namespace

// Everything that touches the network; used only on the session's worker thread.
class MailSessionEngine {
public:
    // _email is read from _account, not from the parameter that has been moved from, so _account
    // must stay declared before it. The password is wiped only in the body, after the UTF-8 copy
    // in _password has been made.
    MailSessionEngine(KorvaMailAccount account, QString password)
        : _account(std::move(account)), _password(password.toStdString()), _email(_account.email)
    {
        crypto::cleanse(password);
    }

    // Logging out talks to the server and can block, so the last reference has to be dropped on
    // the worker thread; the destructor of KorvaMailSession arranges that.
    ~MailSessionEngine()
    {
        disconnect();
        primitives::cleanse(_password);
    }

    // Public so that onWorker and the session's destructor can reach the queue. The running thread
    // holds its own reference, so the queue outlives the engine when the engine is destroyed
    // inside a job.
    std::shared_ptr<SerialWorker> worker = SerialWorker::start();

    // Opens the connection, secures it, logs in and returns the folder list, in that order. An
    // earlier connection is closed first, so it can be called again. If a step throws, _imap stays
    // set until the next connect() or the destructor clears it through disconnect().
    QList<MailFolderInfo> connect()
    {
        disconnect();
        _imap = mailimap_new(0, nullptr);
        mailimap_set_timeout(_imap, kConnectTimeoutSeconds);
        const std::string host = _account.host.toStdString();
        const auto port = static_cast<uint16_t>(_account.imapPort);
        const auto type = KorvaMailSession::_socketType(_account.imapSecurity);
        int r = type == KorvaMailSession::SocketType::ssl
                    ? mailimap_ssl_connect_with_callback(_imap, host.c_str(), port, setServerName,
                                                         const_cast<char *>(host.c_str()))
                    : mailimap_socket_connect(_imap, host.c_str(), port);
        // Three codes mean success here: the library reports through them whether the server's
        // greeting already counted the client as authenticated. Testing for MAILIMAP_NO_ERROR
        // alone would reject ordinary servers.
        if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR)
            fail(r, "connect");
        if (type == KorvaMailSession::SocketType::starttls) {
            r = mailimap_socket_starttls_with_callback(_imap, setServerName, const_cast<char *>(host.c_str()));
            // A broken connection keeps its own code. Other failures are reported as a TLS problem
            // and end the attempt, so an account set to STARTTLS does not go on to log in
            // unencrypted when the server declines.
            if (r != MAILIMAP_NO_ERROR)
                fail(r == MAILIMAP_ERROR_STREAM ? r : MAILIMAP_ERROR_SSL, "STARTTLS");
        }
        // Has to come before the login: the encrypted channel alone does not say who is at the
        // other end, and the next command sends the password. With "none" there is no certificate
        // to check.
        if (type != KorvaMailSession::SocketType::plain)
            verifyPeer(_imap->imap_stream, host);
        // Apart from a lost connection, a failure here becomes MAILIMAP_ERROR_LOGIN, which fail()
        // throws as MailLoginRefused, so callers can tell a refused login from a network problem.
        r = mailimap_login(_imap, _email.toUtf8().constData(), _password.c_str());
        if (r != MAILIMAP_NO_ERROR)
            fail(r == MAILIMAP_ERROR_STREAM ? r : MAILIMAP_ERROR_LOGIN, "LOGIN");
        // Asked again after the login, because servers may announce more to a user who is logged
        // in. A failure is not fatal: hasMove() and hasUidPlus() then follow what
        // mailimap_has_extension answers, and archive() and remove() have a way without either.
        mailimap_capability_data *caps = nullptr;
        if (mailimap_capability(_imap, &caps) == MAILIMAP_NO_ERROR && caps)
            mailimap_capability_data_free(caps);
        _hasMove = mailimap_has_extension(_imap, const_cast<char *>("MOVE"));
        _hasUidPlus = mailimap_has_extension(_imap, const_cast<char *>("UIDPLUS"));

        clist *list = nullptr;
        r = mailimap_list(_imap, "", "*", &list);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "LIST");
        QList<MailFolderInfo> folders;
        for (clistiter *it = clist_begin(list); it; it = clist_next(it)) {
            auto *entry = static_cast<mailimap_mailbox_list *>(clist_content(it));
            MailFolderInfo folder;
            // The name is kept twice: the raw bytes go back to the server in SELECT, COPY or
            // APPEND, while the decoded path is used for showing and finding the folder. Sending
            // the decoded form would miss folders with non-ASCII names.
            folder.rawName = QByteArray(entry->mb_name);
            folder.delimiter = entry->mb_delimiter ? QString(QChar::fromLatin1(entry->mb_delimiter)) : QString();
            folder.path = mime::decodeMailboxName(folder.rawName);
            // The last level of the path, for example "Sent" from "INBOX/Sent". A server without a
            // hierarchy sends no delimiter, and then the whole path is the name.
            folder.name = folder.delimiter.isEmpty() ? folder.path : folder.path.section(folder.delimiter, -1);
            if (entry->mb_flag) {
                if (entry->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
                    switch (entry->mb_flag->mbf_sflag) {
                    case MAILIMAP_MBX_LIST_SFLAG_NOSELECT:
                        folder.flags << QStringLiteral("\\Noselect");
                        break;
                    case MAILIMAP_MBX_LIST_SFLAG_MARKED:
                        folder.flags << QStringLiteral("\\Marked");
                        break;
                    case MAILIMAP_MBX_LIST_SFLAG_UNMARKED:
                        folder.flags << QStringLiteral("\\Unmarked");
                        break;
                    default:
                        break;
                    }
                }
                // Attributes the library has no constant for, special-use ones such as "\Sent"
                // among them, arrive here without their backslash. It is added so they match the
                // spelling passed to hasFlag.
                if (entry->mb_flag->mbf_oflags)
                    for (clistiter *f = clist_begin(entry->mb_flag->mbf_oflags); f; f = clist_next(f)) {
                        auto *flag = static_cast<mailimap_mbx_list_oflag *>(clist_content(f));
                        if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS)
                            folder.flags << QStringLiteral("\\Noinferiors");
                        else if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && flag->of_flag_ext)
                            folder.flags << QStringLiteral("\\") + QString::fromUtf8(flag->of_flag_ext);
                    }
            }
            folders.append(folder);
        }
        mailimap_list_result_free(list);
        recogniseFolderNames(folders);
        return folders;
    }

    // Does nothing without a connection, so it may be called repeatedly. LOGOUT is sent only if a
    // stream was opened, and its result is ignored because the connection is given up either way.
    void disconnect()
    {
        if (!_imap)
            return;
        if (_imap->imap_stream)
            mailimap_logout(_imap);
        mailimap_free(_imap);
        _imap = nullptr;
        _selected.clear();
    }

    // An IMAP connection has one selected folder at a time, and UIDs mean something only within
    // it. SELECT is sent even for the folder already open, which also brings the current counts
    // that syncFolder works with.
    Selection select(const MailFolderInfo &folder)
    {
        requireImap();
        const int r = mailimap_select(_imap, folder.rawName.constData());
        if (r != MAILIMAP_NO_ERROR) {
            _selected.clear();
            fail(r, "SELECT");
        }
        _selected = folder.rawName;
        Selection selection;
        if (mailimap_selection_info *info = _imap->imap_selection_info) {
            selection.exists = info->sel_exists;
            if (info->sel_uidvalidity)
                selection.uidValidity = info->sel_uidvalidity;
            if (info->sel_uidnext)
                selection.uidNext = info->sel_uidnext;
        }
        return selection;
    }

    // Header fetch: by UID or by sequence number, read straight into records.
    QList<CachedMail> fetchHeaders(mailimap_set *set, bool byUid, const QString &path, qint64 aboveUid = -1)
    {
        // Takes over the set: its text is made first and the set freed at once, before
        // fetchRecords, which may throw. A set of 101 to 0 with byUid gives "UID FETCH 101:* (UID
        // FLAGS ENVELOPE BODYSTRUCTURE)".
        const QByteArray items = setText(set);
        mailimap_set_free(set);
        QList<imap::FetchRecord> records =
            fetchRecords((byUid ? "UID FETCH " : "FETCH ") + items + " (UID FLAGS ENVELOPE BODYSTRUCTURE)", "FETCH");
        QList<CachedMail> mails;
        mails.reserve(records.size());
        for (imap::FetchRecord &record : records) {
            if (!record.uid)
                continue; // an unsolicited flag update in the middle of the answer, not a message
            // Needed for ranges ending in "*": the range covers the highest existing UID even if
            // that lies below its start. With 100 as the highest UID, "101:*" answers with message
            // 100, which the cache already has. The default of -1 switches the test off.
            if (aboveUid >= 0 && *record.uid <= aboveUid)
                continue;
            if (record.deleted)
                continue; // on its way out: never listed
            CachedMail &mail = record.mail;
            mail.uid = *record.uid;
            mail.account = _email;
            mail.path = path;
            mail.seen = record.seen;
            mail.flagged = record.flagged;
            mail.answered = record.answered;
            mails.append(std::move(mail));
        }
        return mails;
    }

    // Asks for a whole range in one command and keys the result by UID. A UID missing from the
    // result is either gone or marked \Deleted; syncFolder removes both from the list in the same
    // way.
    QHash<qint64, Flags> fetchFlags(qint64 lo, qint64 hi)
    {
        const QList<imap::FetchRecord> records = fetchRecords(
            "UID FETCH " + QByteArray::number(lo) + ':' + QByteArray::number(hi) + " (UID FLAGS)", "UID FETCH");
        QHash<qint64, Flags> flags;
        flags.reserve(records.size());
        for (const imap::FetchRecord &record : records)
            if (record.uid && !record.deleted)
                flags.insert(*record.uid, Flags{record.seen, record.flagged, record.answered, record.deleted});
        return flags;
    }

    // `below` must be greater than 1. With 51 it searches 1:50, but with 1 the upper end becomes
    // 0, which means "to the end" and would return the whole folder. loadOlder tests for this
    // before calling.
    QList<qint64> searchUids(qint64 below) { return searchUids(1, below - 1); }

    // UIDs in first:last (last 0: to the end), ascending.
    QList<qint64> searchUids(qint64 first, qint64 last)
    {
        requireImap();
        // The key takes the set over, so freeing the key frees both.
        mailimap_search_key *key = mailimap_search_key_new_uid(uidSet(first, last));
        clist *result = nullptr;
        const int r = mailimap_uid_search(_imap, nullptr, key, &result);
        mailimap_search_key_free(key);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID SEARCH");
        QList<qint64> uids;
        for (clistiter *it = clist_begin(result); it; it = clist_next(it))
            uids.append(*static_cast<uint32_t *>(clist_content(it)));
        mailimap_search_result_free(result);
        // A server may list search results in any order. Callers cut the newest messages from the
        // end of this list, which is right only when it ascends.
        std::sort(uids.begin(), uids.end());
        return uids;
    }

    // One UID FETCH of `attribute` for a single message; `pick` reads the message's answer and says
    // whether it had what was asked (further answers are then ignored).
    template <typename Pick> void fetchOne(qint64 uid, mailimap_fetch_att *attribute, Pick pick)
    {
        // The attribute is owned by this function from the call on. It becomes part of `type`
        // further down and is freed with it, but requireImap() throws before that when there is no
        // connection, so it is freed separately here.
        if (!_imap)
            mailimap_fetch_att_free(attribute);
        requireImap();
        mailimap_fetch_type *type = mailimap_fetch_type_new_fetch_att_list_empty();
        mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
        mailimap_fetch_type_new_fetch_att_list_add(type, attribute);
        mailimap_set *set = mailimap_set_new_single(static_cast<uint32_t>(uid));
        clist *result = nullptr;
        const int r = mailimap_uid_fetch(_imap, set, type, &result);
        mailimap_fetch_type_free(type);
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID FETCH");
        // Frees the answer list on every way out, including the early return and an exception from
        // `pick`.
        struct Answers {
            clist *list;
            ~Answers() { mailimap_fetch_list_free(list); }
        } answers{result};
        for (clistiter *it = clist_begin(result); it; it = clist_next(it)) {
            const FetchedMessage message = readMessage(static_cast<mailimap_msg_att *>(clist_content(it)));
            // The server may slip answers about other messages in between; those carry a different
            // UID and are skipped. If the message no longer exists, `pick` is not called with a
            // match and the caller's result stays empty.
            if ((!message.uid || *message.uid == uid) && pick(message))
                return;
        }
    }

    // Makes a real copy, since the answer is freed when fetchOne returns. An empty section gives
    // empty bytes, whereas an answer without a body gives nothing; streamPart depends on that
    // difference.
    std::optional<QByteArray> fetchBytes(qint64 uid, mailimap_fetch_att *attribute)
    {
        std::optional<QByteArray> bytes;
        fetchOne(uid, attribute, [&bytes](const FetchedMessage &message) {
            if (message.body)
                bytes = QByteArray(message.body, static_cast<qsizetype>(message.bodyLength));
            return bytes.has_value();
        });
        return bytes;
    }

    // The whole message, read for the reader where the library received it: a long message is
    // parsed without first being copied out.
    std::optional<CachedBody> fetchWholeBody(qint64 uid)
    {
        std::optional<CachedBody> body;
        fetchOne(uid, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)),
                 [&body](const FetchedMessage &message) {
                     if (!message.body)
                         return false;
                     // fromRawData does not copy: `raw` points into the library's answer. The
                     // parsing therefore has to finish inside this callback and `raw` must not be
                     // kept. The fetch uses BODY.PEEK, so reading does not set \Seen by itself.
                     const QByteArray raw =
                         QByteArray::fromRawData(message.body, static_cast<qsizetype>(message.bodyLength));
                     body = mime::ParsedMessage(raw).body();
                     return true;
                 });
        return body;
    }

    // RFC822.SIZE, or nothing when the message is gone.
    std::optional<qint64> fetchSize(qint64 uid)
    {
        std::optional<qint64> size;
        fetchOne(uid, mailimap_fetch_att_new_rfc822_size(), [&size](const FetchedMessage &message) {
            size = message.size;
            return size.has_value();
        });
        return size;
    }

    // The message's parts as BODYSTRUCTURE describes them, read into what the reader fetches.
    std::optional<BodyPlan> fetchPlan(qint64 uid)
    {
        std::optional<BodyPlan> plan;
        fetchOne(uid, mailimap_fetch_att_new_bodystructure(), [&plan](const FetchedMessage &message) {
            if (!message.structure)
                return false;
            plan.emplace();
            // An empty prefix with both switches on marks the outermost message: a single body
            // gets section 1, and the children of a multipart get 1, 2 and so on.
            planBody(message.structure, {}, true, true, *plan);
            return true;
        });
        return plan;
    }

    // Adds or removes one flag on one message, leaving its other flags alone. The silent form asks
    // the server not to send the new flags back. The flag joins the list, and freeing `att` frees
    // them together.
    void store(qint64 uid, bool add, mailimap_flag *flag)
    {
        requireImap();
        mailimap_flag_list *list = mailimap_flag_list_new_empty();
        mailimap_flag_list_add(list, flag);
        mailimap_store_att_flags *att = add ? mailimap_store_att_flags_new_add_flags_silent(list)
                                            : mailimap_store_att_flags_new_remove_flags_silent(list);
        mailimap_set *set = mailimap_set_new_single(static_cast<uint32_t>(uid));
        const int r = mailimap_uid_store(_imap, set, att);
        mailimap_store_att_flags_free(att);
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID STORE");
    }

    // Moves in a single command and is an extension (MOVE), so callers ask hasMove() first and
    // otherwise go through copy(), store() and expungeOne(). The UID refers to the folder selected
    // last.
    void move(qint64 uid, const MailFolderInfo &target)
    {
        requireImap();
        mailimap_set *set = mailimap_set_new_single(static_cast<uint32_t>(uid));
        const int r = mailimap_uid_move(_imap, set, target.rawName.constData());
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID MOVE");
    }

    void copy(qint64 uid, const MailFolderInfo &target)
    {
        requireImap();
        mailimap_set *set = mailimap_set_new_single(static_cast<uint32_t>(uid));
        const int r = mailimap_uid_copy(_imap, set, target.rawName.constData());
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID COPY");
    }

    bool hasMove() const { return _hasMove; }
    bool hasUidPlus() const { return _hasUidPlus; }

    // Removes exactly this message (marked \\Deleted before), leaving others marked elsewhere alone.
    void expungeOne(qint64 uid)
    {
        // UID EXPUNGE comes from UIDPLUS, so hasUidPlus() must have been asked. It removes the
        // message only if it carries \Deleted, which is why the store() has to come before it.
        requireImap();
        mailimap_set *set = mailimap_set_new_single(static_cast<uint32_t>(uid));
        const int r = mailimap_uid_expunge(_imap, set);
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "UID EXPUNGE");
    }

    // One section of a message: BODY.PEEK[<numbers>] or its MIME header block, or `size` bytes of
    // it from `offset` (BODY.PEEK[<numbers>]<offset.size>). Nothing when absent.
    std::optional<QByteArray> fetchSection(qint64 uid, const QList<uint32_t> &numbers, bool mimeHeaders,
                                           std::optional<std::pair<uint32_t, uint32_t>> range = std::nullopt)
    {
        // Checked before anything is allocated, so the early throw leaves nothing behind. After
        // that, ownership passes from the list to the part, the section and the attribute, and
        // fetchOne frees the whole chain.
        requireImap();
        clist *ids = clist_new();
        for (const uint32_t number : numbers) {
            // The library releases these numbers with free(), so they must come from malloc and
            // not from new.
            auto *value = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
            *value = number;
            clist_append(ids, value);
        }
        mailimap_section_part *part = mailimap_section_part_new(ids);
        mailimap_section *section =
            mimeHeaders ? mailimap_section_new_part_mime(part) : mailimap_section_new_part(part);
        return fetchBytes(uid,
                          range ? mailimap_fetch_att_new_body_peek_section_partial(section, range->first, range->second)
                                : mailimap_fetch_att_new_body_peek_section(section));
    }

    // Stored with \Seen, so the user's own sent mail does not show up as unread. No date is
    // passed, and the server then uses the time of arrival as its internal date.
    void append(const MailFolderInfo &folder, const QByteArray &message)
    {
        requireImap();
        mailimap_flag_list *flags = mailimap_flag_list_new_empty();
        mailimap_flag_list_add(flags, mailimap_flag_new_seen());
        const int r = mailimap_append(_imap, folder.rawName.constData(), flags, nullptr, message.constData(),
                                      static_cast<std::size_t>(message.size()));
        mailimap_flag_list_free(flags);
        if (r != MAILIMAP_NO_ERROR)
            fail(r, "APPEND");
    }

    // Opens a fresh SMTP connection for one message, separate from _imap. The guard frees it on
    // each throw below. An account without an SMTP host uses its IMAP host.
    void sendSmtp(const QString &from, const QStringList &recipients, const QByteArray &message)
    {
        mailsmtp *smtp = mailsmtp_new(0, nullptr);
        mailsmtp_set_timeout(smtp, 30);
        struct Guard {
            mailsmtp *smtp;
            ~Guard() { mailsmtp_free(smtp); }
        } guard{smtp};
        const std::string host = (_account.smtpHost.isEmpty() ? _account.host : _account.smtpHost).toStdString();
        const auto port = static_cast<uint16_t>(_account.smtpPort);
        const auto type = KorvaMailSession::_socketType(_account.smtpSecurity);
        int r = type == KorvaMailSession::SocketType::ssl
                    ? mailsmtp_ssl_connect_with_callback(smtp, host.c_str(), port, setServerName,
                                                         const_cast<char *>(host.c_str()))
                    : mailsmtp_socket_connect(smtp, host.c_str(), port);
        if (r != MAILSMTP_NO_ERROR)
            smtpFail(smtp, r, "connect");
        if (type == KorvaMailSession::SocketType::ssl)
            verifyPeer(smtp->stream, host);
        ehlo(smtp);
        if (type == KorvaMailSession::SocketType::starttls) {
            r = mailsmtp_socket_starttls_with_callback(smtp, setServerName, const_cast<char *>(host.c_str()));
            if (r != MAILSMTP_NO_ERROR)
                throw MailConnectionError("TLS handshake failed: SMTP STARTTLS refused");
            // The same check as for direct TLS, again ahead of the password. The second EHLO is
            // required because the abilities announced before encryption no longer count; many
            // servers offer AUTH only in the second answer.
            verifyPeer(smtp->stream, host);
            ehlo(smtp);
        }
        // Reads the bits that ehlo() has set and takes the first mechanism offered in the order
        // PLAIN, LOGIN, CRAM-MD5. If the server offers none of them, the message is submitted
        // without a login and the server decides whether it takes it.
        if (smtp->auth & (MAILSMTP_AUTH_PLAIN | MAILSMTP_AUTH_LOGIN | MAILSMTP_AUTH_CRAM_MD5)) {
            const char *mechanism = (smtp->auth & MAILSMTP_AUTH_PLAIN)   ? "PLAIN"
                                    : (smtp->auth & MAILSMTP_AUTH_LOGIN) ? "LOGIN"
                                                                         : "CRAM-MD5";
            const QByteArray user = _email.toUtf8();
            r = mailesmtp_auth_sasl(smtp, mechanism, host.c_str(), nullptr, nullptr, user.constData(), user.constData(),
                                    _password.c_str(), nullptr);
            if (r != MAILSMTP_NO_ERROR)
                smtpFail(smtp, r == MAILSMTP_ERROR_STREAM ? r : MAILSMTP_ERROR_AUTH_LOGIN, "AUTH");
        }
        if ((r = mailsmtp_mail(smtp, from.toUtf8().constData())) != MAILSMTP_NO_ERROR)
            smtpFail(smtp, r, "MAIL FROM");
        // One refused recipient ends the attempt before DATA, so the message goes to none of them
        // rather than to some. The user can correct the address and send again without duplicates.
        for (const QString &recipient : recipients)
            if ((r = mailsmtp_rcpt(smtp, recipient.toUtf8().constData())) != MAILSMTP_NO_ERROR)
                smtpFail(smtp, r, "RCPT TO");
        if ((r = mailsmtp_data(smtp)) != MAILSMTP_NO_ERROR)
            smtpFail(smtp, r, "DATA");
        if ((r = mailsmtp_data_message(smtp, message.constData(), static_cast<std::size_t>(message.size()))) !=
            MAILSMTP_NO_ERROR)
            smtpFail(smtp, r, "DATA");
        // By now the server has accepted the message, so the result of QUIT is not looked at; an
        // error here must not make a delivered mail look failed.
        mailsmtp_quit(smtp);
    }

private:
    void requireImap()
    {
        if (!_imap)
            throw MailStateException(kNotConnected);
    }

    // A FETCH sent on the session's own connection and its answer read by our reader, not the
    // library's: building and freeing the library's tree for every message cost more than the
    // exchange itself. Untagged counts are kept as the library keeps them.
    QList<imap::FetchRecord> fetchRecords(const QByteArray &command, const char *what)
    {
        // Writes a command, reads its answer up to the tagged line and returns the parsed records.
        // It bypasses the library's command functions but shares its stream, so both must agree on
        // what has been read; the steps below keep that true.
        requireImap();
        // The counter makes each command's tag new (k1, k2, ...), so the completion line of this
        // command cannot be confused with that of an earlier one.
        const QByteArray tag = "k" + QByteArray::number(++_ownTag);
        const QByteArray line = tag + ' ' + command + "\r\n";
        mailstream *stream = _imap->imap_stream;
        if (!stream || mailstream_write(stream, line.constData(), static_cast<std::size_t>(line.size())) < 0 ||
            mailstream_flush(stream) < 0) {
            // Once the connection is dropped, later IMAP jobs fail in requireImap() with "not
            // connected" until connect() runs again. fail() copes with the missing _imap and then
            // has no server text to add.
            dropConnection();
            fail(MAILIMAP_ERROR_STREAM, what);
        }
        imap::FetchAnswerParser parser(tag);
        imap::FrameResult framed;
        {
            // The inner scope matters: the reader's destructor writes to the stream's buffer, so
            // it must run before dropConnection() frees the stream and before the library reads
            // from it again.
            BufferedStreamReader reader(stream);
            const imap::AnswerSource source{
                [&reader](QByteArray &out) { return reader.appendLine(out); },
                [&reader](QByteArray &out, qsizetype n) { return reader.appendBytes(out, n); }};
            framed = imap::readAnswer(source, tag, _answer, &parser);
        }
        if (framed != imap::FrameResult::complete) {
            // Out of step with the server: nothing after this could be read right.
            dropConnection();
            fail(MAILIMAP_ERROR_STREAM, what);
        }
        imap::FetchAnswer answer = parser.finish();
        if (_answer.bytes.capacity() > 1024 * 1024) // one big response does not stay held
            _answer.bytes = QByteArray();
        if (mailimap_selection_info *info = _imap->imap_selection_info) {
            if (answer.exists) {
                info->sel_exists = static_cast<uint32_t>(*answer.exists);
                info->sel_has_exists = 1;
            }
            // Both numbers are unsigned, so the subtraction is limited to what is there: 3 known
            // messages and 5 removals give 0 instead of wrapping round to a huge count.
            info->sel_exists -= std::min<uint32_t>(info->sel_exists, static_cast<uint32_t>(answer.expunged));
        }
        // The answer was read to its end at this point, so even a malformed one leaves the
        // connection in step and usable. A refusal by the server goes through fail() with the text
        // of this answer, not with the library's last response.
        switch (answer.status) {
        case imap::FetchAnswer::Status::ok:
            return std::move(answer.records);
        case imap::FetchAnswer::Status::malformed:
            throw MailServerError(std::string(what) + " failed: the server's answer could not be read", QString());
        default:
            fail(MAILIMAP_ERROR_FETCH, what, answer.text);
        }
    }

    // Closed without a word to the server: used when the connection cannot be trusted any more.
    void dropConnection()
    {
        if (_imap)
            mailimap_free(_imap);
        _imap = nullptr;
        _selected.clear();
    }

    // Writes a set the way IMAP spells it, with 0 as "*": the items 5 to 5 and 7 to 9 give
    // "5,7:9", and 101 to 0 gives "101:*". An empty set gives an empty text, which would not make
    // a valid command.
    static QByteArray setText(const mailimap_set *set)
    {
        QByteArray text;
        const auto number = [](uint32_t n) { return n ? QByteArray::number(n) : QByteArray("*"); };
        if (set && set->set_list)
            for (clistiter *it = clist_begin(set->set_list); it; it = clist_next(it)) {
                const auto *item = static_cast<mailimap_set_item *>(clist_content(it));
                if (!text.isEmpty())
                    text += ',';
                text += number(item->set_first);
                if (item->set_last != item->set_first)
                    text += ':' + number(item->set_last);
            }
        return text;
    }

    // Uses the last response text the library has stored, so call it before another command
    // replaces that text. It does not return, so callers need no code after it.
    [[noreturn]] void fail(int code, const char *what)
    {
        fail(code, what, _imap && _imap->imap_response ? _imap->imap_response : "");
    }

    // Turns a library code into one of the session's exception types. The raw response goes into
    // the technical message and the shortened one from serverReason() is passed separately for
    // showing.
    [[noreturn]] void fail(int code, const char *what, const std::string &response)
    {
        switch (code) {
        case MAILIMAP_ERROR_STREAM:
            throw MailConnectionError(std::string("connection error: the server closed the connection or did not "
                                                  "answer in time (") +
                                      what + ")");
        case MAILIMAP_ERROR_CONNECTION_REFUSED:
            throw MailConnectionError(std::string("connection error: cannot connect to the server (") + what + ")");
        case MAILIMAP_ERROR_SSL:
            throw MailConnectionError(std::string("TLS handshake failed (") + what + ")");
        case MAILIMAP_ERROR_LOGIN:
            throw MailLoginRefused("login failed: authentication rejected by the server: " + response,
                                   serverReason(response));
        default:
            // No tagged answer at all: the connection went away in the middle of the reply.
            if (response.empty())
                throw MailConnectionError(std::string("connection error: the server stopped answering (") + what + ")");
            throw MailServerError(std::string(what) + " failed: " + response, serverReason(response));
        }
    }

    // Counterpart of fail() for SMTP. The reply text belongs to `smtp`, so it is copied before the
    // throw lets the caller's guard free the connection. The three authentication codes all become
    // MailLoginRefused.
    [[noreturn]] static void smtpFail(mailsmtp *smtp, int code, const char *what)
    {
        std::string response = smtp->response ? smtp->response : "";
        if (smtp->response_code > 0 && !response.empty())
            response = std::to_string(smtp->response_code) + ' ' + response; // "550 No such user here"
        switch (code) {
        case MAILSMTP_ERROR_STREAM:
            throw MailConnectionError(std::string("connection error: the SMTP server closed the connection (") + what +
                                      ")");
        case MAILSMTP_ERROR_CONNECTION_REFUSED:
            throw MailConnectionError(std::string("connection error: cannot connect to the SMTP server (") + what +
                                      ")");
        case MAILSMTP_ERROR_SSL:
            throw MailConnectionError(std::string("TLS handshake failed (SMTP ") + what + ")");
        case MAILSMTP_ERROR_AUTH_LOGIN:
        case MAILSMTP_ERROR_AUTH_NOT_SUPPORTED:
        case MAILSMTP_ERROR_AUTH_AUTHENTICATION_FAILED:
            throw MailLoginRefused("SMTP login failed: authentication rejected by the server: " + response,
                                   serverReason(response));
        default:
            throw MailServerError(std::string("SMTP ") + what + " failed: " + response, serverReason(response));
        }
    }

    // EHLO with the fixed client name; the answer's extensions are recorded the way the library
    // records them, so its STARTTLS and AUTH steps work on them.
    static void ehlo(mailsmtp *smtp)
    {
        const std::string command = std::string("EHLO ") + kSmtpClientName + "\r\n";
        if (mailstream_write(smtp->stream, command.data(), command.size()) < 0 || mailstream_flush(smtp->stream) < 0)
            throw MailConnectionError("connection error: the SMTP server closed the connection (EHLO)");
        // Collected in local variables and written to `smtp` only after the last line, so a reply
        // that breaks off leaves the earlier values untouched. Starting from scratch also means
        // the second EHLO after STARTTLS does not inherit bits of the first.
        int esmtp = MAILSMTP_ESMTP;
        int auth = MAILSMTP_AUTH_CHECKED;
        for (;;) {
            const char *line = mailstream_read_line_remove_eol(smtp->stream, smtp->line_buffer);
            if (!line)
                throw MailConnectionError("connection error: the SMTP server closed the connection (EHLO)");
            // Copied because the returned line lives in smtp->line_buffer, which the next read
            // overwrites.
            const std::string text(line);
            if (text.size() < 3)
                throw MailServerError("SMTP EHLO failed: " + text);
            if (text.compare(0, 3, "250") != 0)
                throw MailServerError("SMTP EHLO failed: " + text);
            // Skips the three digits and the separator: "250-AUTH PLAIN LOGIN" gives "AUTH PLAIN
            // LOGIN", and mid(5) below leaves "PLAIN LOGIN". Upper case makes the comparisons
            // independent of the server's spelling. The form "AUTH=" is understood as well.
            QString keyword = QString::fromStdString(text.size() > 4 ? text.substr(4) : std::string()).toUpper();
            if (keyword.startsWith(QLatin1String("STARTTLS")))
                esmtp |= MAILSMTP_ESMTP_STARTTLS;
            else if (keyword.startsWith(QLatin1String("8BITMIME")))
                esmtp |= MAILSMTP_ESMTP_8BITMIME;
            else if (keyword.startsWith(QLatin1String("PIPELINING")))
                esmtp |= MAILSMTP_ESMTP_PIPELINING;
            else if (keyword.startsWith(QLatin1String("SIZE")))
                esmtp |= MAILSMTP_ESMTP_SIZE;
            else if (keyword.startsWith(QLatin1String("AUTH ")) || keyword.startsWith(QLatin1String("AUTH="))) {
                const QStringList mechanisms = keyword.mid(5).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                if (mechanisms.contains(QLatin1String("PLAIN")))
                    auth |= MAILSMTP_AUTH_PLAIN;
                if (mechanisms.contains(QLatin1String("LOGIN")))
                    auth |= MAILSMTP_AUTH_LOGIN;
                if (mechanisms.contains(QLatin1String("CRAM-MD5")))
                    auth |= MAILSMTP_AUTH_CRAM_MD5;
            }
            // SMTP marks continued lines with "250-" and the last one with "250 ". Stopping too
            // early would leave lines in the stream to be taken for the reply to the next command;
            // reading on would wait until the timeout.
            if (text.size() == 3 || text[3] == ' ')
                break;
        }
        smtp->esmtp = esmtp;
        smtp->auth = auth;
    }

    KorvaMailAccount _account;
    // Kept as UTF-8 for the engine's lifetime, because each sendSmtp() logs in anew and connect()
    // may be called again.
    std::string _password;
    QString _email;
    // Owned here; null means not connected, and requireImap() tests for that. It is touched on the
    // worker thread alone, so it needs no lock.
    mailimap *_imap = nullptr;
    QByteArray _selected;
    int _ownTag = 0;
    // A buffer reused from one fetch to the next to save allocations; fetchRecords lets it go when
    // it has grown beyond 1 MiB.
    imap::RawAnswer _answer;
    bool _hasMove = false;
    bool _hasUidPlus = false;
};

namespace {

// "2", "1.3": the part's numbers; anything else names no part.
QList<uint32_t> partNumbers(const QString &partId)
{
    // "1.3" gives {1, 3}. "0", "1..2", "a" and "+1" throw, the last one by an explicit test
    // because toUInt would accept the sign. No more than 64 levels are taken. Callers run this
    // before posting a job, so a bad id costs no round trip.
    QList<uint32_t> numbers;
    for (const QString &piece : partId.split(QLatin1Char('.'))) {
        bool ok = false;
        const uint value = piece.toUInt(&ok);
        if (!ok || value == 0 || piece.startsWith(QLatin1Char('+')) || numbers.size() >= 64)
            throw MailStateException(kAttachmentUnreadable);
        numbers.append(value);
    }
    return numbers;
}

// Encoded bytes of one text part fetched for display: more than the reader shows of any text in
// any encoding, far less than a message can hold.
constexpr uint32_t kShownTextBytes = 12 * 1024 * 1024;

// What one round trip of an attachment carries: a large part arrives and is decoded in pieces of
// this size, never whole.
constexpr uint32_t kAttachmentPiece = 1024 * 1024;

// The part's decoded bytes, handed on piece by piece. Only the part travels, not the whole message
// again for every attachment. Throws MailStateException when the part is missing or gives nothing.
void streamPart(MailSessionEngine &engine, qint64 uid, const QList<uint32_t> &numbers,
                const std::function<void(const QByteArray &)> &take)
{
    // The MIME headers come first, because they tell the decoder how the part is encoded. No
    // answer means the message is gone; an answer with blank headers means the part does not exist
    // or cannot be decoded.
    const auto headers = engine.fetchSection(uid, numbers, true);
    if (!headers)
        throw MailStateException(kMessageMissing);
    auto decoder = headers->trimmed().isEmpty() ? std::nullopt : mime::PartDecoder::forHeaders(*headers);
    if (!decoder)
        throw MailStateException(kAttachmentUnreadable);
    qint64 total = 0;
    // An empty optional from the decoder means the data could not be decoded. Empty pieces are
    // normal and are not handed on, so `take` sees non-empty data only; saveAttachment relies on
    // this when it creates its file at the first call.
    auto pass = [&](const std::optional<QByteArray> &bytes) {
        if (!bytes)
            throw MailStateException(kAttachmentUnreadable);
        if (bytes->isEmpty())
            return;
        total += bytes->size();
        take(*bytes);
    };
    // Asks for 1 MiB at a time until a short piece arrives. A part of 2.5 MiB takes three
    // requests, at 0, 1 and 2 MiB; one of exactly 2 MiB needs a third that brings nothing and ends
    // the loop. A missing piece is an error only at offset 0.
    for (uint32_t offset = 0;; offset += kAttachmentPiece) {
        const auto piece = engine.fetchSection(uid, numbers, false, std::pair{offset, kAttachmentPiece});
        if (!piece && offset == 0)
            throw MailStateException(kAttachmentUnreadable);
        if (!piece)
            break;
        pass(decoder->feed(*piece));
        // The second condition keeps the 32-bit arithmetic in range: if the offset passes it, the
        // next offset plus one more piece still fits into uint32_t.
        if (piece->size() < static_cast<qsizetype>(kAttachmentPiece) ||
            offset > std::numeric_limits<uint32_t>::max() - 2 * kAttachmentPiece)
            break;
    }
    // A piece may end in the middle of an encoded group, so the decoder can hold back bytes until
    // it is told that no more will come. Without this call the end of the part could be lost.
    pass(decoder->finish());
    if (total == 0)
        throw MailStateException(kAttachmentUnreadable);
}

// Runs `function` on the engine's thread and returns what the caller awaits. The posting lambda
// holds the queue and not the engine; a job that uses the engine must capture its own shared_ptr,
// so that it stays alive until the job has run.
template <typename F> auto onWorker(const std::shared_ptr<MailSessionEngine> &engine, F function)
{
    auto post = [queue = engine->worker](std::function<void()> job) { queue->post(std::move(job)); };
    return worker::runVia(std::move(post), std::move(function));
}

} // namespace

// Compares the whole flag without case, since servers differ in spelling; the argument needs its
// leading backslash.
bool MailFolderInfo::hasFlag(const QString &flag) const
{
    for (const QString &own : flags)
        if (!own.compare(flag, Qt::CaseInsensitive))
            return true;
    return false;
}

// The first match decides, so a folder carrying both \Sent and \Archive counts as sent. Attributes
// without a kind of their own, such as \All or \Flagged, end as other. For servers without
// special-use the flags come from recogniseFolderNames.
FolderKind folderKindOf(const MailFolderInfo &folder)
{
    if (folder.hasFlag(QStringLiteral("\\Inbox")) || folder.name.toLower() == QLatin1String("inbox"))
        return FolderKind::inbox;
    if (folder.hasFlag(QStringLiteral("\\Sent")))
        return FolderKind::sent;
    if (folder.hasFlag(QStringLiteral("\\Drafts")))
        return FolderKind::drafts;
    if (folder.hasFlag(QStringLiteral("\\Archive")))
        return FolderKind::archive;
    if (folder.hasFlag(QStringLiteral("\\Junk")))
        return FolderKind::junk;
    if (folder.hasFlag(QStringLiteral("\\Trash")))
        return FolderKind::trash;
    return FolderKind::other;
}

// Anything other than "starttls" and "none", an empty or misspelt setting included, means TLS from
// the first byte. An unknown word therefore cannot lead to an unencrypted connection.
KorvaMailSession::SocketType KorvaMailSession::_socketType(const QString &security)
{
    const QString word = security.toLower();
    if (word == QLatin1String("starttls"))
        return SocketType::starttls;
    if (word == QLatin1String("none"))
        return SocketType::plain;
    return SocketType::ssl;
}

// Starts the worker thread through the engine but does not touch the network. `account` is moved
// into the engine last, so _engine has to stay declared after the two members that copy from it.
KorvaMailSession::KorvaMailSession(KorvaMailAccount account, QString password)
    : _account(account), _email(account.email),
      _engine(std::make_shared<MailSessionEngine>(std::move(account), std::move(password)))
{
}

KorvaMailSession::~KorvaMailSession()
{
    // The engine's last owner is the job below, so LOGOUT and freeing run on the worker.
    auto engine = std::move(_engine);
    // The worker pointer is taken out before the engine moves into the job, as it is needed once
    // more for finish(). Jobs queued earlier run first and hold their own references. The
    // destructor returns at once and does not wait for the logout.
    auto worker = engine->worker;
    worker->post([engine = std::move(engine)]() mutable { engine.reset(); });
    worker->finish();
}

// Looks at the session's own flag without asking the engine. The connection may have been lost
// since; then the job itself fails in requireImap() with the same message.
void KorvaMailSession::_checkConnected() const
{
    if (!_connected)
        throw MailStateException(kNotConnected);
}

QCoro::Task<QList<MailFolderInfo>> KorvaMailSession::connect()
{
    auto engine = _engine;
    auto job = [engine]() { return engine->connect(); };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    QList<MailFolderInfo> folders = worker::take(outcome);
    // Reached only if taking the outcome did not throw, so a failed attempt leaves the flag and
    // the folder list as they were. These lines run after the suspension and write to members: the
    // session must still exist when the coroutine resumes.
    _connected = true;
    _mailboxes = folders;
    co_return folders;
}

QCoro::Task<> KorvaMailSession::close()
{
    if (!_connected)
        co_return;
    // Cleared before the wait, so calls made while LOGOUT is under way are refused and a second
    // close() returns at once. Errors of the logout are swallowed in the job, as the connection is
    // ending anyway.
    _connected = false;
    auto engine = _engine;
    auto job = [engine]() {
        try {
            engine->disconnect();
        } catch (...) {
        }
    };
    auto future = onWorker(engine, std::move(job));
    co_await future;
}

// Works on the list from the last successful connect() without asking the server. Folders that
// cannot be opened are left out. The order is that of the FolderKind enumerators first, then the
// lower-case name, so moving an enumerator changes what the user sees.
QList<CachedFolder> KorvaMailSession::cachedFolders() const
{
    QList<CachedFolder> folders;
    for (const auto &folder : _mailboxes)
        if (!folder.hasFlag(QStringLiteral("\\Noselect")) && !folder.hasFlag(QStringLiteral("\\NonExistent")))
            folders.append({folder.path, folder.name, folderKindOf(folder)});
    std::stable_sort(folders.begin(), folders.end(), [](const CachedFolder &a, const CachedFolder &b) {
        if (a.kind != b.kind)
            return a.kind < b.kind;
        return a.name.toLower() < b.name.toLower();
    });
    return folders;
}

// Returns the first folder in the server's order that carries the flag. The roles guessed by
// recogniseFolderNames are found in the same way as the ones a server has sent.
std::optional<MailFolderInfo> KorvaMailSession::folderByFlag(const QString &flag) const
{
    for (const auto &folder : _mailboxes)
        if (folder.hasFlag(flag))
            return folder;
    return std::nullopt;
}

std::optional<MailFolderInfo> KorvaMailSession::folderByPath(const QString &path) const
{
    for (const auto &folder : _mailboxes)
        if (folder.path == path)
            return folder;
    return std::nullopt;
}

QCoro::Task<FolderCache> KorvaMailSession::syncFolder(MailFolderInfo folder, std::optional<FolderCache> cache)
{
    _checkConnected();
    auto engine = _engine;
    const QString email = _email;
    auto job = [engine, email, folder, cache = std::move(cache)]() mutable -> FolderCache {
        const Selection selection = engine->select(folder);
        // UIDs stay comparable only while UIDVALIDITY is the same. If it changed, or either side
        // does not know it, a cached UID could now belong to a different message, so the cache is
        // dropped and the folder is read anew further down.
        if (cache && cache->uidValidity && selection.uidValidity && *cache->uidValidity == *selection.uidValidity &&
            !cache->messages.isEmpty()) {
            QList<CachedMail> incoming;
            const qint64 top = cache->maxUid();
            // The distance to UIDNEXT is an upper limit for the new messages: a top of 1000 and a
            // UIDNEXT of 1500 allow up to 499. Numbers of deleted messages are in there too, so
            // the real count is searched before the cache is given up.
            if (selection.uidNext && *selection.uidNext - top - 1 > kNewMailPerRound) {
                // Maybe a flood since the last round: count it first. Beyond one round's worth, the
                // folder starts over from its newest messages, as on a first sync; older ones come
                // with "load older".
                QList<qint64> uids = engine->searchUids(top + 1, 0);
                // The open range can return the highest existing message even when it is not new,
                // as in fetchHeaders; it must not be counted.
                uids.removeIf([top](qint64 uid) { return uid <= top; });
                if (uids.size() > kNewMailPerRound) {
                    mailimap_set *set = mailimap_set_new_empty();
                    for (const qint64 uid : uids.mid(uids.size() - kNewMailPerRound))
                        mailimap_set_add_single(set, static_cast<uint32_t>(uid));
                    // `complete` is not set on this cache, so loadOlder can go on below the newest
                    // 300 messages.
                    FolderCache fresh(email, folder.path, {}, selection.uidValidity);
                    fresh.merge(engine->fetchHeaders(set, true, folder.path));
                    fresh.syncedAt = QDateTime::currentDateTime();
                    return fresh;
                }
            }
            // With a top of 1000 and a UIDNEXT of 1001 nothing has arrived and the request is
            // saved. A server that gave no UIDNEXT has to be asked each time.
            if (!selection.uidNext || top + 1 < *selection.uidNext)
                incoming = engine->fetchHeaders(mailimap_set_new_interval(static_cast<uint32_t>(top + 1), 0), true,
                                                folder.path, top);
            QSet<qint64> deleted;
            // Flag changes and deletions are looked for in the first 500 entries of the cache
            // only, which bounds the cost of a round. Entries after those keep their cached state.
            const qsizetype windowSize = std::min<qsizetype>(500, cache->messages.size());
            if (windowSize > 0) {
                qint64 lo = cache->messages.first().uid, hi = lo;
                for (qsizetype i = 0; i < windowSize; ++i) {
                    lo = std::min(lo, cache->messages[i].uid);
                    hi = std::max(hi, cache->messages[i].uid);
                }
                const QHash<qint64, Flags> flags = engine->fetchFlags(lo, hi);
                for (qsizetype i = 0; i < windowSize; ++i) {
                    const CachedMail &cached = cache->messages[i];
                    const auto it = flags.constFind(cached.uid);
                    // The server did not list this UID, or it came back marked \Deleted, so it
                    // leaves the cache. Changed messages are added to `incoming` as updated copies
                    // and pass through the same merge as new mail.
                    if (it == flags.constEnd()) {
                        deleted.insert(cached.uid);
                    } else if (it->seen != cached.seen || it->flagged != cached.flagged ||
                               it->answered != cached.answered) {
                        incoming.append(cached.copyWith(it->seen, it->flagged, it->answered));
                    }
                }
            }
            cache->merge(std::move(incoming), deleted);
            cache->syncedAt = QDateTime::currentDateTime();
            return std::move(*cache);
        }
        FolderCache fresh(email, folder.path, {}, selection.uidValidity);
        if (selection.exists < 1) {
            fresh.complete = true;
        } else {
            // By sequence number, since no UID is known yet. With 1000 messages this asks for
            // 701:1000, which is 300 of them. With 120 the start is raised to 1, so the whole
            // folder has been read and is marked complete.
            const qint64 from = std::max<qint64>(1, selection.exists - 299);
            fresh.merge(engine->fetchHeaders(uidSet(from, selection.exists), false, folder.path));
            fresh.complete = from == 1;
        }
        fresh.syncedAt = QDateTime::currentDateTime();
        return fresh;
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<FolderCache> KorvaMailSession::loadOlder(MailFolderInfo folder, FolderCache cache)
{
    _checkConnected();
    // Nothing to do for a complete cache, and an empty one has no lowest UID to search below; both
    // come back unchanged without a round trip.
    if (cache.complete || cache.messages.isEmpty())
        co_return cache;
    auto engine = _engine;
    auto job = [engine, folder, cache = std::move(cache)]() mutable -> FolderCache {
        engine->select(folder);
        const qint64 m = cache.minUid();
        if (m > 1) {
            const QList<qint64> uids = engine->searchUids(m);
            if (!uids.isEmpty()) {
                // The list ascends, so its end holds the newest of the older messages. Of 750 hits
                // the last 300 are fetched and the cache returns incomplete; with 300 or fewer the
                // code falls through and marks it complete.
                const QList<qint64> last = uids.mid(std::max<qsizetype>(0, uids.size() - 300));
                mailimap_set *set = mailimap_set_new_empty();
                for (const qint64 uid : last)
                    mailimap_set_add_single(set, static_cast<uint32_t>(uid));
                cache.merge(engine->fetchHeaders(set, true, folder.path));
                if (uids.size() > last.size())
                    return std::move(cache);
            }
        }
        cache.complete = true;
        return std::move(cache);
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<FetchedBody> KorvaMailSession::fetchBody(CachedMail message, MailFolderInfo folder)
{
    _checkConnected();
    auto engine = _engine;
    // The limit is copied into the job because the job runs on another thread and must not reach
    // into the session object.
    auto job = [engine, message, folder, wholeLimit = _wholeMessageLimit]() -> FetchedBody {
        engine->select(folder);
        const std::optional<qint64> size = engine->fetchSize(message.uid);
        if (!size)
            throw MailStateException(kMessageMissing);
        CachedBody body;
        // A small message is cheapest in one piece. Above the limit the structure is read first
        // and then the chosen text parts, at the price of more round trips. Both ways are meant to
        // choose the same parts, so a change to one belongs in the other.
        if (*size <= wholeLimit) {
            auto whole = engine->fetchWholeBody(message.uid);
            if (!whole)
                throw MailStateException(kMessageMissing);
            body = std::move(*whole);
        } else {
            // Attachments stay on the server until saved: only the text parts travel, and of a
            // huge one only what the reader can show.
            const std::optional<BodyPlan> plan = engine->fetchPlan(message.uid);
            if (!plan)
                throw MailStateException(kMessageMissing);
            // An empty optional means the message has no such part; an empty string means the part
            // exists but the server sent nothing for it. The range ends at kShownTextBytes,
            // counted before decoding, so a longer text arrives cut off.
            const auto read = [&](const std::optional<TextPart> &part) -> std::optional<QString> {
                if (!part)
                    return std::nullopt;
                const auto bytes = engine->fetchSection(message.uid, part->section, false,
                                                        std::pair<uint32_t, uint32_t>{0, kShownTextBytes});
                if (!bytes)
                    return QString();
                return mime::decodeBodyText(*bytes, part->encoding,
                                            part->charset.isEmpty() ? nullptr : part->charset.constData());
            };
            const std::optional<QString> html = read(plan->html), plain = read(plan->plain);
            // Scanned, not trimmed: trimming a long body copies it whole.
            const auto blank = [](const std::optional<QString> &text) {
                return !text || std::all_of(text->cbegin(), text->cend(), [](QChar c) { return c.isSpace(); });
            };
            std::optional<QString> own;
            // Fetched only when neither text shows anything, which saves a round trip in the usual
            // case. It lets a message whose single part is some other text type still be
            // displayed.
            if (blank(html) && blank(plain) && plan->own)
                own = read(plan->own);
            body = mime::readerBody(html, plain, own, plan->attachments);
        }
        // Done last and with errors ignored: the body has already arrived, and failing to mark it
        // read should not keep the user from seeing it. The explicit store is needed because the
        // fetches above peek.
        if (!message.seen) {
            try {
                engine->store(message.uid, true, mailimap_flag_new_seen());
            } catch (...) {
            }
        }
        return FetchedBody{std::move(body)};
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<QByteArray> KorvaMailSession::fetchAttachment(CachedMail message, MailFolderInfo folder, QString partId)
{
    _checkConnected();
    const QList<uint32_t> numbers = partNumbers(partId);
    auto engine = _engine;
    auto job = [engine, message, folder, numbers]() -> QByteArray {
        engine->select(folder);
        QByteArray bytes;
        // Collects the decoded part in memory as a whole; saveAttachment writes the pieces out
        // instead and suits large files better.
        streamPart(*engine, message.uid, numbers, [&bytes](const QByteArray &piece) { bytes += piece; });
        return bytes;
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<QString> KorvaMailSession::saveAttachment(CachedMail message, MailFolderInfo folder, QString partId,
                                                      QString targetFolder, QString name)
{
    _checkConnected();
    const QList<uint32_t> numbers = partNumbers(partId);
    auto engine = _engine;
    auto job = [engine, message, folder, numbers, targetFolder, name]() -> QString {
        engine->select(folder);
        // Made with the first bytes: a part that gives none leaves no folder and no file.
        std::unique_ptr<AttachmentFile> file;
        streamPart(*engine, message.uid, numbers, [&](const QByteArray &piece) {
            if (!file)
                file = std::make_unique<AttachmentFile>(targetFolder);
            file->write(piece);
        });
        // `file` cannot be null here: streamPart throws when the part gave no bytes, and otherwise
        // the callback has run at least once. If a later piece fails, the unique_ptr destroys the
        // unfinished AttachmentFile.
        return file->finish(name);
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<> KorvaMailSession::setFlags(CachedMail message, MailFolderInfo folder, std::optional<bool> seen,
                                         std::optional<bool> flagged)
{
    _checkConnected();
    auto engine = _engine;
    auto job = [engine, message, folder, seen, flagged]() {
        engine->select(folder);
        // An empty optional leaves that flag as it is. The two changes are separate commands, so
        // if the second fails the first has already taken effect on the server.
        if (seen)
            engine->store(message.uid, *seen, mailimap_flag_new_seen());
        if (flagged)
            engine->store(message.uid, *flagged, mailimap_flag_new_flagged());
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<> KorvaMailSession::archive(CachedMail message, MailFolderInfo folder)
{
    _checkConnected();
    // Looked up before the job is posted, as _mailboxes belongs to the caller's side. An account
    // without such a folder fails here without any traffic.
    const auto target = folderByFlag(QStringLiteral("\\Archive"));
    if (!target)
        throw MailStateException(kNoArchive);
    auto engine = _engine;
    auto job = [engine, message, folder, target = *target]() {
        engine->select(folder);
        if (engine->hasMove()) {
            engine->move(message.uid, target);
            return;
        }
        // What a server without MOVE offers instead: a copy, the original marked and, with
        // UIDPLUS, removed.
        engine->copy(message.uid, target);
        engine->store(message.uid, true, mailimap_flag_new_deleted());
        if (engine->hasUidPlus())
            engine->expungeOne(message.uid);
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<> KorvaMailSession::remove(CachedMail message, MailFolderInfo folder)
{
    _checkConnected();
    std::optional<MailFolderInfo> trash = folderByFlag(QStringLiteral("\\Trash"));
    // Removing a message that already lies in the trash means deleting it for good, so no target
    // is kept. The same happens for an account that has no trash folder.
    if (trash && trash->path == folder.path)
        trash.reset();
    auto engine = _engine;
    auto job = [engine, message, folder, trash]() {
        engine->select(folder);
        if (trash && engine->hasMove()) {
            engine->move(message.uid, *trash);
        } else {
            if (trash)
                engine->copy(message.uid, *trash);
            engine->store(message.uid, true, mailimap_flag_new_deleted());
            // Without UIDPLUS it stays marked (and is never listed): a plain EXPUNGE would also
            // remove what the user marked in another program.
            if (engine->hasUidPlus())
                engine->expungeOne(message.uid);
        }
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<bool> KorvaMailSession::send(MailSendRequest request)
{
    _checkConnected();
    mime::OutgoingMessage message;
    message.from = _email;
    message.to = mime::splitAddresses(request.to);
    // At least one address in To is required, even if Cc or Bcc are filled; this is checked before
    // any connection is opened.
    if (message.to.isEmpty())
        throw MailFormatException(kNoRecipient);
    message.cc = mime::splitAddresses(request.cc);
    message.bcc = mime::splitAddresses(request.bcc);
    message.subject = request.subject;
    message.body = request.body;
    message.inReplyTo = request.inReplyTo.trimmed();
    message.references = request.references.trimmed();
    // One id and one date for the copy that travels and the copy in Sent, so threads stay whole.
    message.messageId = mime::newMessageId(message.from);
    message.date = QDateTime::currentDateTime();
    const auto sent = folderByFlag(QStringLiteral("\\Sent"));
    auto engine = _engine;
    auto job = [engine, message, sent]() -> bool {
        // The travelling text is built without the Bcc variant, while the Bcc addresses are still
        // passed to sendSmtp as recipients. So they receive the mail without the others seeing
        // them. The Sent copy is built separately only if there are Bcc addresses.
        const QByteArray wire = mime::buildMessage(message, false);
        engine->sendSmtp(message.from, message.to + message.cc + message.bcc, wire);
        if (!sent)
            return false;
        // The mail has already gone out, so a failed copy is reported as false and not as an
        // exception, which would invite sending it twice. True means sent and stored in Sent; a
        // failure of the sending itself still throws.
        try {
            engine->append(*sent, message.bcc.isEmpty() ? wire : mime::buildMessage(message, true));
            return true;
        } catch (...) {
            return false;
        }
    };
    auto future = onWorker(engine, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

} // namespace korva::mail
