/*
 * Renders one page as compact UTF-8 JSON with a fixed member order. writePageJson estimates the
 * size, then sends fixed pieces through put and texts through string, which escapes them into the
 * same buffer. Space is secured through room before bytes are appended, so the byte array does not
 * reallocate by itself and release an unwiped copy. The temporary UTF-8 copies made on the way are
 * wiped too, while the finished bytes pass to the caller.
 */
#include "app/features/notes/notes_json_writer.h"

#include "app/core/crypto.h"
#include "app/core/iso_time.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korva::notes {

namespace {

// Output that never leaves a copy of its text behind: when it must grow, the old buffer is wiped.
class Out {
public:
    explicit Out(qsizetype expected) { _bytes.reserve(expected); }

    // Call this before appending to _bytes directly. With capacity 1000, 990 bytes used and 50
    // more wanted, 1040 is needed and the new buffer reserves 2000; doubling keeps repeated growth
    // cheap.
    void room(qsizetype more)
    {
        const qsizetype needed = _bytes.size() + more;
        if (needed <= _bytes.capacity())
            return;
        QByteArray bigger;
        bigger.reserve(std::max(needed, _bytes.capacity() * 2));
        bigger.append(_bytes);
        crypto::cleanse(_bytes);
        _bytes = std::move(bigger);
    }
    void put(const char *bytes, qsizetype count)
    {
        room(count);
        _bytes.append(bytes, count);
    }
    void put(const char *text) { put(text, qsizetype(std::strlen(text))); }
    // A JSON string; escapes what the JSON library escapes and keeps all other UTF-8 as it is.
    void string(const QString &text)
    {
        QByteArray utf8 = text.toUtf8();
        utf8String(utf8);
        crypto::cleanse(utf8);
    }
    void utf8String(QByteArrayView utf8)
    {
        // Covers the text and both quotes, so the opening quote can be appended directly. Extra
        // bytes from escapes are secured by put.
        room(utf8.size() + 2);
        _bytes.append('"');
        const char *p = utf8.data();
        const char *end = p + utf8.size();
        // Alternates plain runs and single escapes: a"b is written as the run a, then \", then the
        // run b.
        while (p < end) {
            const char *run = p;
            p = plainRunEnd(p, end);
            put(run, p - run);
            if (p == end)
                break;
            escape(static_cast<unsigned char>(*p++));
        }
        put("\"", 1);
    }
    QByteArray take() { return std::move(_bytes); }

private:
    // The first byte from `p` on that needs an escape: a quote, a backslash or a control character.
    // Eight bytes at a time: page texts are megabytes with hardly any of them.
    static const char *plainRunEnd(const char *p, const char *end)
    {
        constexpr quint64 ones = ~quint64(0) / 255, highs = ones * 128;
        for (; end - p >= 8; p += 8) {
            quint64 w;
            // Copied because p need not be aligned for an eight-byte read.
            std::memcpy(&w, p, 8);
            // XOR turns each matching byte into zero. Subtracting then sets the high bit of a byte
            // that was too small: 0x1F - 0x20 gives 0xFF, while 0x41 - 0x20 gives 0x21. The ~w
            // part keeps UTF-8 bytes from 0x80 up from counting. A borrow can mark a neighbour
            // wrongly, but only beside a real hit, so the loop below finds the exact byte.
            const quint64 quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
            // Some byte below 0x20, or a zero byte where it was compared with '"' or '\\'.
            if (((w - ones * 0x20) & ~w & highs) | ((quote - ones) & ~quote & highs) |
                ((slash - ones) & ~slash & highs))
                break;
        }
        for (; p < end; ++p) {
            // Unsigned matters: as signed values, UTF-8 bytes from 0x80 up would be negative and
            // pass for control characters.
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\')
                break;
        }
        return p;
    }
    void escape(unsigned char c)
    {
        switch (c) {
        case '"':
            put("\\\"", 2);
            return;
        case '\\':
            put("\\\\", 2);
            return;
        case '\b':
            put("\\b", 2);
            return;
        case '\f':
            put("\\f", 2);
            return;
        case '\n':
            put("\\n", 2);
            return;
        case '\r':
            put("\\r", 2);
            return;
        case '\t':
            put("\\t", 2);
            return;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char code[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            put(code, 6);
        }
        }
    }

    QByteArray _bytes;
};

} // namespace

QByteArray writePageJson(const KorvaNote &page)
{
    // An estimate, not a limit. A UTF-16 unit takes at most three UTF-8 bytes; block texts count
    // four, so 100 units add 400. If it falls short, room grows the buffer.
    qsizetype expected = 256 + page.id().size() + 3 * page.title().size() + 3 * page.icon().size();
    for (const NoteBlock &block : page.blocks())
        expected += 48 + block.id.size() + 4 * block.text.size();
    Out out(expected);
    // Indexed by the enum's value, so block types must run from 0 without gaps up to
    // kNoteBlockTypeCount.
    static const auto typeKeys = [] {
        std::array<QByteArray, kNoteBlockTypeCount> keys;
        for (int i = 0; i < kNoteBlockTypeCount; ++i)
            keys[i] = noteBlockTypeKey(static_cast<NoteBlockType>(i)).toLatin1();
        return keys;
    }();
    out.put(R"({"id":)");
    out.string(page.id());
    out.put(R"(,"title":)");
    out.string(page.title());
    out.put(R"(,"body":)");
    QString body = page.body();
    out.string(body);
    crypto::cleanse(body);
    out.put(R"(,"blocks":[)");
    bool first = true;
    for (const NoteBlock &block : page.blocks()) {
        out.put(first ? R"({"id":)" : R"(,{"id":)");
        first = false;
        out.string(block.id);
        out.put(R"(,"t":)");
        out.utf8String(typeKeys[static_cast<int>(block.type)]);
        out.put(R"(,"x":)");
        out.string(block.text);
        // Written only when true; readBlock starts from false, so leaving it out loses nothing.
        out.put(block.checked ? R"(,"c":true})" : "}");
    }
    out.put("]");
    if (page.parentId()) {
        out.put(R"(,"parentId":)");
        out.string(*page.parentId());
    }
    if (!page.icon().isEmpty()) {
        out.put(R"(,"icon":)");
        out.string(page.icon());
    }
    if (page.favorite())
        out.put(R"(,"favorite":true)");
    // Both times are always written, as readPage hands over a page that lacks either.
    out.put(R"(,"createdAt":)");
    out.string(isotime::format(page.createdAt()));
    out.put(R"(,"updatedAt":)");
    out.string(isotime::format(page.updatedAt()));
    out.put("}");
    return out.take();
}

} // namespace korva::notes
