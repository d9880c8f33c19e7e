#include "app/features/mail/mail_cache_json_reader.h"

#include "app/core/fast_json.h"
#include "app/core/json.h"
#include "app/core/large_buffer.h"
#include "app/core/text_fold.h"
#include "app/features/mail/mail_search_index.h"

#include <QHash>

#include <cstring>
#include <iterator>
#include <unordered_map>

namespace korva::mail {

namespace {

using namespace korva::fastjson;

// Files are read on the cache's worker and on the search's pool; each thread keeps its parser,
// so its buffers are allocated once rather than for every file.
od::parser &threadParser()
{
    thread_local od::parser parser;
    return parser;
}

void once(unsigned &seen, unsigned bit)
{
    if (seen & bit)
        throw HandOver{};
    seen |= bit;
}

// One value of a message as the general reader sees it.
struct Field {
    enum class Kind { Absent, Null, Bool, Integer, Real, String };
    Kind kind = Kind::Absent;
    std::int64_t integer = 0;
    double real = 0;
    QString text;
    std::string_view view; // when read as a view: into the document, or into `scratch` if escaped
    std::string scratch;

    bool textOk() const { return kind == Kind::String || kind == Kind::Null || kind == Kind::Absent; }
    bool one() const { return (kind == Kind::Integer && integer == 1) || (kind == Kind::Real && real == 1.0); }
    std::optional<qint64> integerIfAny() const
    {
        return kind == Kind::Integer ? std::optional<qint64>(integer) : std::nullopt;
    }
};

enum class Read { Text, Shared, View, Kind };

// Senders and recipients repeat through a folder (the user's own address in nearly every "t"):
// one text each, shared by every message that names it, instead of an allocation per message.
class Interner {
public:
    QString text(const RawText &raw)
    {
        if (raw.escaped)
            return fastjson::text(raw);
        const std::string_view bytes(raw.start, static_cast<std::size_t>(raw.end - raw.start));
        if (const auto found = _texts.find(bytes); found != _texts.end())
            return found->second;
        QString made = qstring(bytes);
        // Bounded, so a folder of all-different names costs a lookup per text and no more memory.
        if (_texts.size() < 4096)
            _texts.emplace(bytes, made);
        return made;
    }

private:
    std::unordered_map<std::string_view, QString> _texts; // views into the file being read
};

// A scalar into `field`; arrays and objects are left to the general reader. A string is kept as
// a text (shared through `interner` when asked), as a view, or only known to be one.
void readField(od::value value, Field &field, Read read = Read::Text, Interner *interner = nullptr)
{
    switch (take(value.type())) {
    case od::json_type::string:
        field.kind = Field::Kind::String;
        if (read == Read::Text)
            field.text = text(value);
        else if (read == Read::Shared)
            field.text = interner->text(rawText(value));
        else if (read == Read::View)
            field.view = textView(value, field.scratch);
        else
            skip(value);
        break;
    case od::json_type::number: {
        const Number n = number(value);
        field.kind = n.isInteger ? Field::Kind::Integer : Field::Kind::Real;
        field.integer = n.integer;
        field.real = n.real;
        break;
    }
    case od::json_type::boolean:
        field.kind = Field::Kind::Bool;
        field.integer = take(value.get_bool());
        break;
    case od::json_type::null:
        if (!take(value.is_null()))
            throw HandOver{};
        field.kind = Field::Kind::Null;
        break;
    default:
        throw HandOver{};
    }
}

enum Member { U, S, FN, FE, T, C, D, M, R, F, A, X, kMembers };

int memberOf(std::string_view key)
{
    static constexpr std::string_view names[kMembers] = {"u", "s", "fn", "fe", "t", "c", "d", "m", "r", "f", "a", "x"};
    for (int i = 0; i < kMembers; ++i)
        if (key == names[i])
            return i;
    return -1;
}

struct Message {
    Field fields[kMembers];
};

bool searched(int member)
{
    return member == S || member == FN || member == FE || member == T;
}

bool repeating(int member)
{
    return member == FN || member == FE || member == T || member == C;
}

// For the search's index only the searched texts are needed, as views; the rest only as kinds.
void readMessage(od::object object, Message &message, std::string &scratch, bool forIndex = false,
                 Interner *interner = nullptr)
{
    unsigned seen = 0;
    for (auto entry : object) {
        od::field field = take(std::move(entry));
        const int index = memberOf(keyOf(field, scratch));
        if (index < 0) {
            skip(field.value());
            continue;
        }
        once(seen, 1u << index);
        readField(field.value(), message.fields[index],
                  forIndex                       ? (searched(index) ? Read::View : Read::Kind)
                  : interner && repeating(index) ? Read::Shared
                                                 : Read::Text,
                  interner);
    }
}

// Other scalars where a searched text belongs are rare: the general reader spells them.
void checkSearchedTexts(const Message &m)
{
    for (int text : {S, FN, FE, T}) {
        const Field &f = m.fields[text];
        if (f.kind == Field::Kind::Real || f.kind == Field::Kind::Bool)
            throw HandOver{};
    }
}

bool readable(const Message &m)
{
    if (m.fields[U].kind != Field::Kind::Integer)
        return false;
    for (int text : {S, FN, FE, T, C, M})
        if (!m.fields[text].textOk())
            return false;
    return true;
}

// The message's "s fn fe t", folded, as searchHaystack makes it: in one go for well-formed texts,
// text by text for the rest.
void appendHaystack(QString &out, const Message &m)
{
    constexpr int searchedTexts[] = {S, FN, FE, T};
    const qsizetype start = out.size();
    qsizetype room = 3;
    bool integers = false;
    for (int text : searchedTexts) {
        room += static_cast<qsizetype>(m.fields[text].view.size());
        integers = integers || m.fields[text].kind == Field::Kind::Integer;
    }
    if (!integers) {
        out.resize(start + room);
        char16_t *const first = reinterpret_cast<char16_t *>(out.data()) + start;
        char16_t *to = first;
        bool quick = true;
        for (std::size_t i = 0; quick && i < std::size(searchedTexts); ++i) {
            if (i > 0)
                *to++ = u' ';
            const qsizetype folded = foldUtf8Into(to, m.fields[searchedTexts[i]].view);
            quick = folded >= 0;
            if (quick)
                to += folded;
        }
        if (quick) {
            out.resize(start + (to - first));
            return;
        }
        out.resize(start);
    }
    for (std::size_t i = 0; i < std::size(searchedTexts); ++i) {
        if (i > 0)
            out += QLatin1Char(' ');
        const Field &f = m.fields[searchedTexts[i]];
        if (f.kind == Field::Kind::String)
            appendFolded(out, f.view);
        else if (f.kind == Field::Kind::Integer)
            out += QString::number(f.integer);
    }
}

CachedMail mailOf(Message &m, const QString &account, const QString &path)
{
    CachedMail mail;
    mail.uid = m.fields[U].integer;
    mail.account = account;
    mail.path = path;
    mail.subject = std::move(m.fields[S].text);
    mail.fromName = std::move(m.fields[FN].text);
    mail.fromEmail = std::move(m.fields[FE].text);
    mail.to = std::move(m.fields[T].text);
    mail.cc = std::move(m.fields[C].text);
    mail.date = m.fields[D].integerIfAny();
    mail.seen = m.fields[R].one();
    mail.flagged = m.fields[F].one();
    mail.answered = m.fields[A].one();
    mail.hasAttachments = m.fields[X].one();
    mail.messageId = std::move(m.fields[M].text);
    return mail;
}

// The general reader's verdict on bytes the fast reader did not take: nothing to find in a file
// that is not JSON, the general reader for any other.
std::optional<IndexedFile> handOver(const QByteArray &bytes)
{
    if (!json::Json::accept(bytes.constBegin(), bytes.constEnd()))
        return IndexedFile{};
    return std::nullopt;
}

} // namespace

std::optional<FolderCache> readFolderCacheFast(const QByteArray &bytes, const QString &account, const QString &path)
{
    try {
        const PaddedInput input(bytes);
        od::document document = input.iterate(threadParser());
        std::string scratch;
        unsigned seen = 0;
        std::optional<qint64> uidValidity;
        bool complete = false;
        std::optional<QDateTime> syncedAt;
        QList<CachedMail> messages;
        for (auto entry : take(document.get_object())) {
            od::field field = take(std::move(entry));
            const std::string_view key = keyOf(field, scratch);
            od::value value = field.value();
            if (key == "v") {
                once(seen, 1);
                if (integer(value) != 1)
                    throw HandOver{};
            } else if (key == "uv") {
                once(seen, 2);
                if (!isNull(value))
                    uidValidity = integer(value);
            } else if (key == "c") {
                once(seen, 4);
                if (take(value.type()) == od::json_type::boolean)
                    complete = take(value.get_bool());
                else
                    skip(value);
            } else if (key == "at") {
                once(seen, 8);
                if (take(value.type()) == od::json_type::number) {
                    if (const Number n = number(value); n.isInteger)
                        syncedAt = QDateTime::fromMSecsSinceEpoch(n.integer);
                } else {
                    skip(value);
                }
            } else if (key == "m") {
                once(seen, 16);
                if (isNull(value))
                    continue;
                od::array list = take(value.get_array());
                // Counted first (a pass over the parsed structure, no values read), so the list is
                // allocated once instead of growing by moving every message again.
                const std::size_t count = take(list.count_elements());
                messages.reserve(static_cast<qsizetype>(count));
                QHash<qint64, qsizetype> at; // a UID listed twice keeps its later entry
                at.reserve(static_cast<qsizetype>(count));
                Interner interner;
                for (auto element : list) {
                    od::value item = take(std::move(element));
                    if (take(item.type()) != od::json_type::object) {
                        skip(item);
                        continue;
                    }
                    Message message;
                    readMessage(take(item.get_object()), message, scratch, false, &interner);
                    if (message.fields[U].kind != Field::Kind::Integer)
                        throw HandOver{};
                    for (int text : {S, FN, FE, T, C, M})
                        if (!message.fields[text].textOk())
                            throw HandOver{};
                    CachedMail mail = mailOf(message, account, path);
                    if (const auto it = at.constFind(mail.uid); it != at.constEnd()) {
                        messages[*it] = std::move(mail);
                    } else {
                        at.insert(mail.uid, messages.size());
                        messages.append(std::move(mail));
                    }
                }
            } else {
                skip(value);
            }
        }
        if (!(seen & 1))
            throw HandOver{};
        expectEnd(document);
        return FolderCache(account, path, std::move(messages), uidValidity, complete, syncedAt);
    } catch (const HandOver &) {
        return std::nullopt;
    }
}

std::optional<IndexedFile> readFolderFileFast(const QByteArray &bytes)
{
    IndexedFile indexed;
    // Offsets into the file are kept for the hits, so the document is read where it lies.
    QByteArray padded;
    const QByteArray *input = &bytes;
    if (bytes.capacity() < bytes.size() + static_cast<qsizetype>(simdjson::SIMDJSON_PADDING)) {
        padded = largeBuffer(bytes.size(), static_cast<qsizetype>(simdjson::SIMDJSON_PADDING));
        std::memcpy(padded.data(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
        input = &padded;
    }
    const char *const base = input->constData();
    try {
        const PaddedInput in(*input);
        od::document document = in.iterate(threadParser());
        std::string scratch;
        unsigned seen = 0;
        for (auto entry : take(document.get_object())) {
            od::field field = take(std::move(entry));
            const std::string_view key = keyOf(field, scratch);
            od::value value = field.value();
            if (key == "p") {
                once(seen, 1);
                if (!isNull(value))
                    indexed.path = text(value);
            } else if (key == "m") {
                once(seen, 2);
                if (isNull(value))
                    continue;
                // Messages as the store writes them take a few hundred bytes each.
                indexed.haystacks.reserve(input->size() / 2);
                indexed.messages.reserve(static_cast<std::size_t>(input->size() / 128));
                indexed.ends.reserve(static_cast<std::size_t>(input->size() / 128));
                for (auto element : take(value.get_array())) {
                    od::value item = take(std::move(element));
                    if (take(item.type()) != od::json_type::object) {
                        skip(item);
                        continue;
                    }
                    // The message's bytes run from its brace to where the parser stands after
                    // it: read once, not skipped through first to find its end.
                    const char *const begin = item.raw_json_token().data();
                    od::object object = take(item.get_object());
                    Message message;
                    readMessage(object, message, scratch, true);
                    const char *end = take(document.current_location());
                    while (end > begin && (end[-1] == ' ' || end[-1] == '\n' || end[-1] == '\r' || end[-1] == '\t'))
                        --end;
                    if (end - begin < 2 || end[-1] != '}')
                        throw HandOver{};
                    const std::string_view raw(begin, static_cast<std::size_t>(end - begin));
                    checkSearchedTexts(message);
                    IndexedMail mail;
                    mail.readable = readable(message);
                    mail.uid = message.fields[U].integer;
                    mail.date = message.fields[D].integerIfAny();
                    mail.begin = raw.data() - base;
                    mail.size = static_cast<qsizetype>(raw.size());
                    appendHaystack(indexed.haystacks, message);
                    indexed.endMessage(mail);
                }
            } else {
                skip(value);
            }
        }
        expectEnd(document);
    } catch (const HandOver &) {
        return handOver(bytes);
    }
    return indexed;
}

std::optional<CachedMail> IndexedFile::mailAt(std::size_t index, QByteArrayView json) const
{
    CachedMail mail;
    if (index < mails.size()) {
        mail = mails[index];
    } else {
        try {
            QByteArray padded = largeBuffer(json.size(), static_cast<qsizetype>(simdjson::SIMDJSON_PADDING));
            std::memcpy(padded.data(), json.data(), static_cast<std::size_t>(json.size()));
            const PaddedInput input(padded);
            od::document document = input.iterate(threadParser());
            Message message;
            std::string scratch;
            readMessage(take(document.get_object()), message, scratch);
            expectEnd(document);
            if (message.fields[U].kind != Field::Kind::Integer || message.fields[U].integer != messages[index].uid)
                return std::nullopt;
            mail = mailOf(message, QString(), QString());
        } catch (const HandOver &) {
            return std::nullopt;
        }
    }
    // The path of a file with messages of another era is still the path the messages carry.
    mail.path = path;
    return mail;
}

} // namespace korva::mail
