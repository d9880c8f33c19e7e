#pragma once

// Reading big JSON straight into records with simdjson's On-Demand parser. A reader built on these
// helpers reads the documents its store writes; whenever it meets anything else (another type, a
// repeated member, an escape it would have to judge, a number out of range) it throws HandOver and
// the store's general reader decides, so both always agree on what a file says and on its errors.
//
// Texts are taken from the input buffer itself, never from the parser's own string buffer, so the
// parser keeps no copy of a decrypted document once it is done.

#include <QByteArray>
#include <QString>

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korva::fastjson {

namespace od = simdjson::ondemand;

// The document is not one the fast reader reads itself: leave it to the general reader.
struct HandOver {};

template <typename T> T take(simdjson::simdjson_result<T> &&result)
{
    T value{};
    if (std::move(result).get(value) != simdjson::SUCCESS)
        throw HandOver{};
    return value;
}

// The parser needs SIMDJSON_PADDING readable bytes after the document. A buffer with that much
// spare capacity is read in place; otherwise the bytes are copied once, and the copy is wiped when
// the input goes (decrypted documents pass through here).
class PaddedInput {
public:
    explicit PaddedInput(const QByteArray &bytes);
    ~PaddedInput();
    PaddedInput(const PaddedInput &) = delete;
    PaddedInput &operator=(const PaddedInput &) = delete;

    od::document iterate(od::parser &parser) const;

    // The text, and where its readable room ends (at least SIMDJSON_PADDING bytes after the text).
    const char *data() const { return _data; }
    const char *roomEnd() const { return _data + _capacity; }

private:
    QByteArray _copy;
    const char *_data = nullptr;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
};

// A member name, unescaped. Valid until the next call with the same scratch buffer.
std::string_view keyOf(od::field &field, std::string &scratch);

// A text value as UTF-8: the input's own bytes, or the unescaped ones in scratch. HandOver for any
// other type.
std::string_view textView(od::value value, std::string &scratch);
// A text value as QString, or HandOver for any other type.
QString text(od::value value);
inline QString qstring(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
// A text value checked where it stands (its escapes too) and turned into a QString only when
// needed; valid as long as the input. HandOver for any other type.
struct RawText {
    const char *start = nullptr;
    const char *end = nullptr;
    bool escaped = false;
};
RawText rawText(od::value value);
QString text(const RawText &raw);
// True for a JSON null (consumed), false for anything else (left for the caller to read).
bool isNull(od::value &value);

std::int64_t integer(od::value value);

// A number as the general reader keeps it: an integer when written as one, else a real. Integers
// beyond 64 bits are left to the general reader.
struct Number {
    bool isInteger = false;
    std::int64_t integer = 0;
    double real = 0;
};
Number number(od::value value);

// Reads through a value of any shape, checking it as the general reader's parser would.
void skip(od::value value);

// HandOver unless nothing but white space follows the root value.
void expectEnd(od::document &document);

// Wipes a buffer of UTF-8 bytes.
void wipe(std::string &bytes);

} // namespace korva::fastjson
