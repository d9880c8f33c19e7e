#pragma once

// The answer to a header FETCH (UID, FLAGS, ENVELOPE, BODYSTRUCTURE) read straight into cache
// records: a strict reader of the few IMAP forms such an answer uses, bounded in every size and
// depth, so a server's bytes can neither crash it nor make it hold more than a bounded answer.

#include "app/features/mail/mail_cache.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <string>

namespace korva::mail::imap {

// Far above any header answer a folder page gives, far below what would hurt.
inline constexpr qsizetype kMaxLiteralBytes = 64 * 1024 * 1024;
inline constexpr qsizetype kMaxAnswerBytes = 256 * 1024 * 1024;
// Lists inside lists: a body structure of attached messages in attached messages, and so on.
inline constexpr int kMaxNesting = 64;

// Where an answer's bytes come from. `appendLine` appends one line through its LF; `appendBytes`
// appends exactly n bytes. Either returns false when the connection failed or timed out.
struct AnswerSource {
    std::function<bool(QByteArray &)> appendLine;
    std::function<bool(QByteArray &, qsizetype)> appendBytes;
};

// One command's answer as received, through its tagged line; `ends` marks where each response
// (a line with its literals) ends, after its line break.
struct RawAnswer {
    QByteArray bytes;
    QList<qsizetype> ends;
};

// One FETCH response. `mail` carries the envelope's fields and the attachment mark when the answer
// had them; flags are kept apart, \Deleted among them.
struct FetchRecord {
    std::optional<qint64> uid;
    bool seen = false, flagged = false, answered = false, deleted = false;
    CachedMail mail;
};

struct FetchAnswer {
    enum class Status { ok, no, bad, malformed };
    Status status = Status::malformed;
    std::string text; // the tagged answer's words, without its [CODE]
    QList<FetchRecord> records;
    std::optional<qint64> exists; // the last EXISTS count among the responses
    int expunged = 0;
};

// Reads an answer response by response. Anything in it that breaks the forms makes the whole
// answer `malformed` (nothing of it is used), while untagged responses other than FETCH, EXISTS and
// EXPUNGE pass.
class FetchAnswerParser {
public:
    explicit FetchAnswerParser(QByteArray tag) : _tag(std::move(tag)) {}
    // One response, through its line break.
    void add(const char *begin, const char *end);
    // The answer, `malformed` unless the tagged line came last.
    FetchAnswer finish();

private:
    QByteArray _tag;
    FetchAnswer _answer;
    bool _tagged = false, _broken = false;
};

enum class FrameResult { complete, streamFailed, tooLarge };

// Reads responses until the one tagged `tag`. On anything but `complete` the connection is out of
// step with the answer and must not be used again. Given a parser, each response goes to it as
// soon as it is whole, so reading a long answer and parsing it overlap; `out` then holds only the
// response being read.
FrameResult readAnswer(const AnswerSource &source, const QByteArray &tag, RawAnswer &out,
                       FetchAnswerParser *parser = nullptr);

// Reads a framed answer.
FetchAnswer parseFetchAnswer(const RawAnswer &raw, const QByteArray &tag);

} // namespace korva::mail::imap
