/*
 * Turns the vault's plaintext JSON into entries, or returns nullopt when the document strays from
 * the shape handled here. Large inputs are first tried in parallel, and otherwise one pass walks
 * the root object; both routes read each entry through readEntry(). The helpers signal a misfit by
 * throwing HandOver, which the single pass catches to wipe the entries read so far. One scratch
 * string is passed down for reading keys, so a key view must not be used after the next key is
 * read.
 */
#include "app/features/vault/vault_json_reader.h"

#include "app/core/crypto.h"
#include "app/core/fast_json.h"
#include "app/core/fast_json_records.h"

#include <vector>

namespace korva::vault {

namespace {

using namespace korva::fastjson;

// Each known key owns one bit of `seen`. A first "title" sets bit 1; a second finds it set and
// hands the document over.
void once(unsigned &seen, unsigned bit)
{
    if (seen & bit)
        throw HandOver{};
    seen |= bit;
}

QString optionalText(od::value value)
{
    // Null reads like an absent key: an empty text. The required id and title do not come through
    // here.
    if (isNull(value))
        return QString();
    return text(value);
}

void wipe(KorvaVaultEntry &entry)
{
    for (QString *text : {&entry.id, &entry.title, &entry.username, &entry.password, &entry.website, &entry.notes,
                          &entry.folder, &entry.totp})
        crypto::cleanse(*text);
    for (auto &[name, value] : entry.fields) {
        crypto::cleanse(name);
        crypto::cleanse(value);
    }
}

// A value that is not an object is skipped and adds no fields. Members that are not strings are
// skipped too, yet their names count as seen, so {"a":1,"a":"x"} hands over.
void readFields(od::value value, KorvaVaultFields &fields, std::string &scratch)
{
    if (take(value.type()) != od::json_type::object) {
        skip(value);
        return;
    }
    // A repeated name keeps its first place and its last value in the general reader.
    std::vector<std::string> names;
    try {
        for (auto entry : take(value.get_object())) {
            od::field field = take(std::move(entry));
            const std::string_view name = keyOf(field, scratch);
            for (const std::string &seen : names)
                if (seen == name)
                    throw HandOver{};
            // Stored as a copy because the view may point into scratch, which the next key reuses.
            names.emplace_back(name);
            od::value member = field.value();
            if (take(member.type()) == od::json_type::string)
                fields.append({qstring(name), text(member)});
            else
                skip(member);
        }
    } catch (...) {
        // The names are local, so no caller could wipe them; the fields already appended belong to
        // the entry and are wiped by its owner.
        for (std::string &name : names)
            fastjson::wipe(name);
        throw;
    }
    for (std::string &name : names)
        fastjson::wipe(name);
}

// Into `entry`, which the caller wipes when this throws.
void readEntry(od::object object, KorvaVaultEntry &entry, std::string &scratch)
{
    unsigned seen = 0;
    for (auto member : object) {
        od::field field = take(std::move(member));
        const std::string_view key = keyOf(field, scratch);
        od::value v = field.value();
        if (key == "id") {
            once(seen, 1 << 0);
            entry.id = text(v);
        } else if (key == "title") {
            once(seen, 1 << 1);
            entry.title = text(v);
        } else if (key == "updatedAt") {
            once(seen, 1 << 2);
            const auto updatedAt = parseVaultTime(text(v));
            // Unlike createdAt, where an unreadable time just leaves the value unset, this one is
            // required.
            if (!updatedAt)
                throw HandOver{};
            entry.updatedAt = *updatedAt;
        } else if (key == "username") {
            once(seen, 1 << 3);
            entry.username = optionalText(v);
        } else if (key == "password") {
            once(seen, 1 << 4);
            entry.password = optionalText(v);
        } else if (key == "website") {
            once(seen, 1 << 5);
            entry.website = optionalText(v);
        } else if (key == "notes") {
            once(seen, 1 << 6);
            entry.notes = optionalText(v);
        } else if (key == "folder") {
            once(seen, 1 << 7);
            entry.folder = optionalText(v);
        } else if (key == "totp") {
            once(seen, 1 << 8);
            entry.totp = optionalText(v);
        } else if (key == "type") {
            once(seen, 1 << 9);
            // A type that is not a string is skipped, so the entry keeps its default, but the key
            // still counts as seen.
            if (take(v.type()) == od::json_type::string)
                entry.type = KorvaVaultTypes::parse(text(v));
            else
                skip(v);
        } else if (key == "favorite") {
            once(seen, 1 << 10);
            if (take(v.type()) == od::json_type::boolean)
                entry.favorite = take(v.get_bool());
            else
                skip(v);
        } else if (key == "fields") {
            once(seen, 1 << 11);
            // This call reads keys into the same scratch, so `key` must not be used after it.
            readFields(v, entry.fields, scratch);
        } else if (key == "createdAt") {
            once(seen, 1 << 12);
            if (take(v.type()) == od::json_type::string)
                entry.createdAt = parseVaultTime(text(v));
            else
                skip(v);
        } else {
            // Unknown keys have no bit, so they may repeat.
            skip(v);
        }
    }
    // The mask is 1 + 2 + 4 = 7. An entry with only id and title reaches 3 and is handed over.
    constexpr unsigned required = 1 << 0 | 1 << 1 | 1 << 2;
    if ((seen & required) != required)
        throw HandOver{};
}

} // namespace

// The vault's own time form ("2024-05-01T10:20:30.123Z", three more digits for microseconds) read
// without a regular expression; anything else goes to the lenient reader.
std::optional<isotime::Micros> parseVaultTime(const QString &text)
{
    const qsizetype n = text.size();
    // Gives -1 at the first character that is not a digit, signs and spaces included, which the
    // range checks below then reject.
    const auto digits = [&text](qsizetype at, int width) -> qint64 {
        qint64 value = 0;
        for (int i = 0; i < width; ++i) {
            const char16_t c = text.at(at + i).unicode();
            if (c < u'0' || c > u'9')
                return -1;
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    // The length is tested first so that the fixed positions exist: 24 characters carry three
    // fraction digits, 27 carry six.
    if ((n != 24 && n != 27) || text.at(4) != u'-' || text.at(7) != u'-' || text.at(10) != u'T' ||
        text.at(13) != u':' || text.at(16) != u':' || text.at(19) != u'.' || text.at(n - 1) != u'Z')
        return isotime::parse(text);
    const qint64 year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const qint64 hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    const qint64 fraction = digits(20, n == 24 ? 3 : 6);
    // The month must be known to be 1 to 12 before it indexes monthDays.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || fraction < 0)
        return isotime::parse(text);
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The form is right but the date does not exist, so the lenient reader is not asked. The table
    // allows 29 for February; 2023-02-29 fails on the leap test, 2024-04-31 on the table.
    if (day > monthDays[month - 1] || (month == 2 && day == 29 && !leap))
        return std::nullopt;
    // Civil date to days since 1970-01-01 (proleptic Gregorian).
    const qint64 y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day last. For 2024-05-01, y is 2024, era
    // 5, yoe 24, doy 61 and doe 8827, so days is 5 * 146097 + 8827 - 719468 = 19844.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const qint64 days = era * 146097 + doe - 719468;
    // Three digits are milliseconds: 123 becomes 123000, while six digits are microseconds
    // already.
    const qint64 micros = n == 24 ? fraction * 1000 : fraction;
    return ((days * 24 + hour) * 60 + minute) * 60 * 1000000 + second * 1000000 + micros;
}

// An empty "entries" array gives an empty list, not nullopt; nullopt means this reader could not
// take the document.
std::optional<QList<KorvaVaultEntry>> readVaultEntriesFast(const QByteArray &plaintext)
{
    QList<KorvaVaultEntry> entries;
    // Below this other threads cost more than they save.
    constexpr qsizetype kParallelFrom = 64 * 1024;
    if (plaintext.size() >= kParallelFrom) {
        // Without a parallel result, the single pass below starts over on the whole input and
        // decides.
        if (auto inParallel = readRecordsInParallel<KorvaVaultEntry, QList<KorvaVaultEntry>>(
                plaintext, "entries",
                [](od::object object, KorvaVaultEntry &entry, std::string &scratch) {
                    readEntry(object, entry, scratch);
                },
                [](KorvaVaultEntry &entry) { wipe(entry); }))
            return std::move(*inParallel);
    }
    std::string scratch;
    try {
        // Declared before the document, which reads from the input and the parser as it advances,
        // so both outlive it.
        const PaddedInput input(plaintext);
        od::parser parser;
        od::document document = input.iterate(parser);
        unsigned seen = 0;
        for (auto member : take(document.get_object())) {
            od::field field = take(std::move(member));
            const std::string_view key = keyOf(field, scratch);
            if (key == "schemaVersion") {
                once(seen, 1);
                const std::int64_t version = integer(field.value());
                // The version may follow the entries, so they can already be filled when this
                // throws.
                if (version != 1 && version != 2)
                    throw HandOver{};
            } else if (key == "entries") {
                once(seen, 2);
                for (auto element : take(field.value().get_array())) {
                    // Added to the list before it is read, so a half-filled entry is also reached
                    // by the wipe in the catch block.
                    entries.emplaceBack();
                    readEntry(take(take(std::move(element)).get_object()), entries.last(), scratch);
                }
            } else {
                skip(field.value());
            }
        }
        // Both keys are required: 1 for schemaVersion plus 2 for entries.
        if (seen != 3)
            throw HandOver{};
        expectEnd(document);
    } catch (const HandOver &) {
        for (KorvaVaultEntry &entry : entries)
            wipe(entry);
        fastjson::wipe(scratch);
        return std::nullopt;
    }
    // Scratch may still hold key text after a successful read, so this path wipes it as well.
    fastjson::wipe(scratch);
    return entries;
}

} // namespace korva::vault
