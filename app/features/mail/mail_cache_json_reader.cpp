#include "app/features/mail/mail_cache_json_reader.h"

#include "app/core/fast_json.h"
#include "app/core/json.h"
#include "app/features/mail/mail_search_index.h"

#include <QHash>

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

    bool textOk() const { return kind == Kind::String || kind == Kind::Null || kind == Kind::Absent; }
    bool one() const { return (kind == Kind::Integer && integer == 1) || (kind == Kind::Real && real == 1.0); }
    std::optional<qint64> integerIfAny() const
    {
        return kind == Kind::Integer ? std::optional<qint64>(integer) : std::nullopt;
    }
};

// A scalar into `field`; arrays and objects are left to the general reader.
void readField(od::value value, Field &field, bool wantText = true)
{
    switch (take(value.type())) {
    case od::json_type::string:
        field.kind = Field::Kind::String;
        if (wantText)
            field.text = text(value);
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

void readMessage(od::object object, Message &message, std::string &scratch)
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
        readField(field.value(), message.fields[index]);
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
                QHash<qint64, qsizetype> at; // a UID listed twice keeps its later entry
                for (auto element : take(value.get_array())) {
                    od::value item = take(std::move(element));
                    if (take(item.type()) != od::json_type::object) {
                        skip(item);
                        continue;
                    }
                    Message message;
                    readMessage(take(item.get_object()), message, scratch);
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
    try {
        const PaddedInput input(bytes);
        od::document document = input.iterate(threadParser());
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
                for (auto element : take(value.get_array())) {
                    od::value item = take(std::move(element));
                    if (take(item.type()) != od::json_type::object) {
                        skip(item);
                        continue;
                    }
                    Message message;
                    readMessage(take(item.get_object()), message, scratch);
                    Message &m = message;
                    // Other scalars where a text belongs are rare: the general reader spells them.
                    for (int text : {S, FN, FE, T}) {
                        Field &f = m.fields[text];
                        if (f.kind == Field::Kind::Real || f.kind == Field::Kind::Bool)
                            throw HandOver{};
                        if (f.kind == Field::Kind::Integer)
                            f.text = QString::number(f.integer);
                    }
                    IndexedMail mail;
                    mail.readable = m.fields[U].kind == Field::Kind::Integer;
                    for (int text : {S, FN, FE, T, C, M})
                        mail.readable = mail.readable && m.fields[text].textOk();
                    const QString haystack =
                        searchHaystack(m.fields[S].text, m.fields[FN].text, m.fields[FE].text, m.fields[T].text);
                    if (mail.readable)
                        mail.mail = mailOf(m, QString(), QString());
                    indexed.add(std::move(mail), haystack);
                }
            } else {
                skip(value);
            }
        }
        expectEnd(document);
    } catch (const HandOver &) {
        return handOver(bytes);
    }
    // The path of a file with messages of another era is still the path the messages carry.
    for (auto &entry : indexed.messages)
        entry.mail.path = indexed.path;
    return indexed;
}

} // namespace korva::mail
