#include "app/core/fast_json.h"

#include <openssl/crypto.h>

#include <cstring>

namespace korva::fastjson {

// crypto::aesGcmDecrypt leaves 64 spare bytes behind a plaintext, so it is read in place.
static_assert(simdjson::SIMDJSON_PADDING <= 64);

namespace {

constexpr std::uint64_t kOnes = ~std::uint64_t(0) / 255;
constexpr std::uint64_t kHighs = kOnes * 128;

// Whether any of the eight bytes is a quotation mark, a backslash or below U+0020.
inline bool hasSpecial(std::uint64_t w)
{
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t zeroQuote = (quote - kOnes) & ~quote & kHighs;
    const std::uint64_t zeroSlash = (slash - kOnes) & ~slash & kHighs;
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    return (zeroQuote | zeroSlash | control) != 0;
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

unsigned readHex4(const char *p)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            throw HandOver{};
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

void appendUtf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// From just after the opening quotation mark: where the text ends (at its closing mark), and
// whether it holds escapes. Raw control characters are refused, as by every strict JSON parser.
// The parser has already checked the UTF-8 of the whole document and where each string ends.
const char *scan(const char *p, bool &escaped)
{
    escaped = false;
    for (;;) {
        std::uint64_t word;
        std::memcpy(&word, p, 8); // within the document or its padding
        if (!hasSpecial(word)) {
            p += 8;
            continue;
        }
        const char *window = p + 8;
        while (p < window) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"')
                return p;
            if (c < 0x20)
                throw HandOver{};
            if (c == '\\') {
                escaped = true;
                p += 2; // the escaped character never ends the text
                continue;
            }
            ++p;
        }
    }
}

// The escapes of JSON, read as strictly as the general reader does: a lone or misordered
// surrogate is left to it. With no output the escapes are only checked. The runs between escapes
// are copied whole: page texts carry a line break every few dozen bytes.
void unescape(const char *p, const char *end, std::string *out)
{
    if (out) {
        const auto needed = static_cast<std::size_t>(end - p);
        if (out->capacity() < needed) {
            // Growing would leave the earlier text behind in the freed buffer.
            wipe(*out);
            std::string bigger;
            bigger.reserve(needed);
            out->swap(bigger);
        }
        out->clear();
    }
    auto put = [out](char c) {
        if (out)
            *out += c;
    };
    while (p < end) {
        const auto *slash = static_cast<const char *>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (!slash) {
            if (out)
                out->append(p, static_cast<std::size_t>(end - p));
            return;
        }
        if (out)
            out->append(p, static_cast<std::size_t>(slash - p));
        p = slash + 1;
        switch (*p++) {
        case '"':
            put('"');
            break;
        case '\\':
            put('\\');
            break;
        case '/':
            put('/');
            break;
        case 'b':
            put('\b');
            break;
        case 'f':
            put('\f');
            break;
        case 'n':
            put('\n');
            break;
        case 'r':
            put('\r');
            break;
        case 't':
            put('\t');
            break;
        case 'u': {
            if (end - p < 4)
                throw HandOver{};
            unsigned cp = readHex4(p);
            p += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                throw HandOver{};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    throw HandOver{};
                const unsigned low = readHex4(p + 2);
                if (low < 0xDC00 || low > 0xDFFF)
                    throw HandOver{};
                p += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out)
                appendUtf8(*out, cp);
            break;
        }
        default:
            throw HandOver{};
        }
    }
}

} // namespace

PaddedInput::PaddedInput(const QByteArray &bytes)
{
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    // The allocated room behind the text. Not capacity(): that counts the room in front too, which a
    // buffer cut at the front (remove(0, n) moves the start) still holds.
    const std::size_t room =
        size + static_cast<std::size_t>(const_cast<QByteArray &>(bytes).data_ptr().freeSpaceAtEnd());
    if (room >= size + simdjson::SIMDJSON_PADDING) {
        _data = bytes.constData();
        _size = size;
        _capacity = room;
        return;
    }
    _copy = QByteArray(static_cast<qsizetype>(size + simdjson::SIMDJSON_PADDING), ' ');
    std::memcpy(_copy.data(), bytes.constData(), size);
    _data = _copy.constData();
    _size = size;
    _capacity = static_cast<std::size_t>(_copy.size());
}

PaddedInput::~PaddedInput()
{
    if (!_copy.isEmpty())
        OPENSSL_cleanse(_copy.data(), static_cast<std::size_t>(_copy.size()));
}

od::document PaddedInput::iterate(od::parser &parser) const
{
    return take(parser.iterate(_data, _size, _capacity));
}

std::string_view keyOf(od::field &field, std::string &scratch)
{
    const char *start = field.key().raw();
    bool escaped = false;
    const char *end = scan(start, escaped);
    if (!escaped)
        return {start, static_cast<std::size_t>(end - start)};
    unescape(start, end, &scratch);
    return scratch;
}

std::string_view textView(od::value value, std::string &scratch)
{
    const char *start = take(value.get_raw_json_string()).raw();
    bool escaped = false;
    const char *end = scan(start, escaped);
    if (!escaped)
        return {start, static_cast<std::size_t>(end - start)};
    unescape(start, end, &scratch);
    return scratch;
}

QString text(od::value value)
{
    const char *start = take(value.get_raw_json_string()).raw();
    bool escaped = false;
    const char *end = scan(start, escaped);
    if (!escaped)
        return QString::fromUtf8(start, end - start);
    std::string bytes;
    unescape(start, end, &bytes);
    QString out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    wipe(bytes);
    return out;
}

RawText rawText(od::value value)
{
    RawText raw;
    raw.start = take(value.get_raw_json_string()).raw();
    raw.end = scan(raw.start, raw.escaped);
    if (raw.escaped)
        unescape(raw.start, raw.end, nullptr);
    return raw;
}

QString text(const RawText &raw)
{
    if (!raw.escaped)
        return QString::fromUtf8(raw.start, raw.end - raw.start);
    std::string bytes;
    unescape(raw.start, raw.end, &bytes);
    QString out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    wipe(bytes);
    return out;
}

bool isNull(od::value &value)
{
    if (take(value.type()) != od::json_type::null)
        return false;
    if (!take(value.is_null()))
        throw HandOver{};
    return true;
}

std::int64_t integer(od::value value)
{
    return take(value.get_int64());
}

Number number(od::value value)
{
    od::number n = take(value.get_number());
    switch (n.get_number_type()) {
    case od::number_type::signed_integer:
        return {true, n.get_int64(), 0};
    case od::number_type::floating_point_number:
        return {false, 0, n.get_double()};
    default:
        throw HandOver{};
    }
}

namespace {

// Deeper values go to the general reader, whose parser does not recurse.
constexpr int kMaxDepth = 512;

void skipAt(od::value value, int depth)
{
    if (depth > kMaxDepth)
        throw HandOver{};
    switch (take(value.type())) {
    case od::json_type::object: {
        std::string scratch;
        for (auto member : take(value.get_object())) {
            od::field field = take(std::move(member));
            keyOf(field, scratch);
            skipAt(field.value(), depth + 1);
        }
        wipe(scratch);
        break;
    }
    case od::json_type::array:
        for (auto element : take(value.get_array()))
            skipAt(take(std::move(element)), depth + 1);
        break;
    case od::json_type::string: {
        bool escaped = false;
        const char *start = take(value.get_raw_json_string()).raw();
        const char *end = scan(start, escaped);
        if (escaped)
            unescape(start, end, nullptr);
        break;
    }
    case od::json_type::number:
        take(value.get_number());
        break;
    case od::json_type::boolean:
        take(value.get_bool());
        break;
    case od::json_type::null:
        if (!take(value.is_null()))
            throw HandOver{};
        break;
    }
}

} // namespace

void skip(od::value value)
{
    skipAt(value, 0);
}

void expectEnd(od::document &document)
{
    const char *at = nullptr;
    if (document.current_location().get(at) != simdjson::OUT_OF_BOUNDS)
        throw HandOver{};
}

void wipe(std::string &bytes)
{
    // Up to the capacity: a shorter text may have been written over a longer one.
    if (bytes.capacity() > 0)
        OPENSSL_cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
}

} // namespace korva::fastjson
