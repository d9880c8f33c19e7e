#include "app/features/notes/notes_json_reader.h"

#include "app/core/crypto.h"
#include "app/core/fast_json.h"

#include <QScopeGuard>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace korva::notes {

namespace {

using namespace korva::fastjson;

// Marks a member as read; a repeated one is left to the general reader (its last one wins).
void once(unsigned &seen, unsigned bit)
{
    if (seen & bit)
        throw HandOver{};
    seen |= bit;
}

NoteBlockType blockType(std::string_view key)
{
    static const auto keys = [] {
        std::array<std::string, kNoteBlockTypeCount> list;
        for (int i = 0; i < kNoteBlockTypeCount; ++i)
            list[i] = noteBlockTypeKey(static_cast<NoteBlockType>(i)).toStdString();
        return list;
    }();
    for (int i = 0; i < kNoteBlockTypeCount; ++i)
        if (key == keys[i])
            return static_cast<NoteBlockType>(i);
    return NoteBlockType::paragraph;
}

std::optional<QString> optionalText(od::value value)
{
    if (isNull(value))
        return std::nullopt;
    return text(value);
}

isotime::Micros time(od::value value)
{
    const auto micros = isotime::parse(text(value));
    if (!micros)
        throw HandOver{};
    return *micros;
}

NoteBlock readBlock(od::object object, std::string &scratch)
{
    std::optional<QString> id;
    NoteBlockType type = NoteBlockType::paragraph;
    QString text;
    bool checked = false;
    unsigned seen = 0;
    struct WipeText {
        QString &text;
        bool done = false;
        ~WipeText()
        {
            if (!done)
                crypto::cleanse(text);
        }
    } guard{text};
    for (auto member : object) {
        od::field field = take(std::move(member));
        const std::string_view key = keyOf(field, scratch);
        od::value value = field.value();
        if (key == "id") {
            once(seen, 1);
            id = optionalText(value);
        } else if (key == "t") {
            once(seen, 2);
            if (take(value.type()) == od::json_type::string)
                type = blockType(textView(value, scratch));
            else
                skip(value);
        } else if (key == "x") {
            once(seen, 4);
            text = optionalText(value).value_or(QString());
        } else if (key == "c") {
            once(seen, 8);
            if (take(value.type()) == od::json_type::boolean)
                checked = take(value.get_bool());
            else
                skip(value);
        } else {
            skip(value);
        }
    }
    guard.done = true;
    return NoteBlock(type, std::move(text), checked, std::move(id));
}

void wipe(KorvaNoteInit &init)
{
    crypto::cleanse(init.id);
    crypto::cleanse(init.title);
    crypto::cleanse(init.body);
    crypto::cleanse(init.icon);
    if (init.parentId)
        crypto::cleanse(*init.parentId);
    if (init.blocks)
        for (NoteBlock &block : *init.blocks)
            crypto::cleanse(block.text);
}

// Into `init`, which the caller wipes when this throws.
void readPage(od::object object, KorvaNoteInit &init, std::string &scratch)
{
    // The body is only used by a page without blocks: it is checked where it stands and turned
    // into a text only when no blocks came.
    std::optional<RawText> body;
    unsigned seen = 0;
    for (auto entry : object) {
        od::field field = take(std::move(entry));
        const std::string_view key = keyOf(field, scratch);
        od::value value = field.value();
        if (key == "id") {
            once(seen, 1);
            init.id = text(value);
        } else if (key == "title") {
            once(seen, 2);
            init.title = text(value);
        } else if (key == "body") {
            once(seen, 4);
            if (!isNull(value))
                body = rawText(value);
        } else if (key == "parentId") {
            once(seen, 8);
            init.parentId = optionalText(value);
        } else if (key == "icon") {
            once(seen, 16);
            init.icon = optionalText(value).value_or(QString());
        } else if (key == "blocks") {
            once(seen, 32);
            if (take(value.type()) != od::json_type::array) {
                skip(value);
                continue;
            }
            NoteBlocks &blocks = init.blocks.emplace();
            for (auto element : take(value.get_array())) {
                od::value block = take(std::move(element));
                if (take(block.type()) == od::json_type::object)
                    blocks.append(readBlock(take(block.get_object()), scratch));
                else
                    skip(block);
            }
        } else if (key == "favorite") {
            once(seen, 64);
            if (take(value.type()) == od::json_type::boolean)
                init.favorite = take(value.get_bool());
            else
                skip(value);
        } else if (key == "createdAt") {
            once(seen, 128);
            init.createdAt = time(value);
        } else if (key == "updatedAt") {
            once(seen, 256);
            init.updatedAt = time(value);
        } else {
            skip(value);
        }
    }
    constexpr unsigned required = 1 | 2 | 128 | 256;
    if ((seen & required) != required)
        throw HandOver{};
    if (!init.blocks && body)
        init.body = text(*body);
}

// A page's text: from its opening brace to its closing one.
struct Extent {
    qsizetype from = 0;
    qsizetype size = 0;
};

// The end of the string whose opening quote is just before `p`: the position of its closing quote,
// or `end`. Eight bytes at a time to the next quote or backslash: page texts are mostly strings.
const char *stringEnd(const char *p, const char *end)
{
    constexpr quint64 ones = ~quint64(0) / 255, highs = ones * 128;
    while (p < end) {
        for (; end - p >= 8; p += 8) {
            quint64 w;
            std::memcpy(&w, p, 8);
            const quint64 quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
            if (((quote - ones) & ~quote & highs) | ((slash - ones) & ~slash & highs))
                break;
        }
        for (; p < end && *p != '"' && *p != '\\'; ++p) {
        }
        if (p >= end || *p == '"')
            return p;
        p += 2; // an escape: whatever it escapes is not the end
    }
    return end;
}

// Where each page of a notebook laid out as the store writes it stands:
// {"schemaVersion":N,"notes":[page,...,page]} and nothing more. This only cuts the text; each page
// is then parsed on its own and must be exactly one JSON value, so a cut in a wrong place can only
// make the caller fall back to reading the whole document. Nothing for any other layout.
std::optional<std::vector<Extent>> pageExtents(QByteArrayView text)
{
    qsizetype at = 0;
    for (QByteArrayView head :
         {QByteArrayView(R"({"schemaVersion":1,"notes":[)"), QByteArrayView(R"({"schemaVersion":2,"notes":[)")})
        if (text.startsWith(head))
            at = head.size();
    if (at == 0 || !text.endsWith("]}"))
        return std::nullopt;
    const char *const begin = text.data();
    const char *const end = begin + text.size() - 2; // before the closing "]}"
    const char *p = begin + at;
    std::vector<Extent> pages;
    pages.reserve(std::size_t(text.size() / 4096 + 16));
    while (p < end) {
        if (*p != '{')
            return std::nullopt;
        const char *const from = p;
        int depth = 0;
        for (; p < end; ++p) {
            const char c = *p;
            if (c == '"') {
                p = stringEnd(p + 1, end);
                if (p >= end)
                    return std::nullopt;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                break;
            }
        }
        if (p >= end)
            return std::nullopt;
        ++p;
        pages.push_back({from - begin, p - from});
        if (p == end)
            break;
        if (*p != ',' || ++p == end)
            return std::nullopt;
    }
    return pages;
}

// The pages of a large notebook, read by whichever of two threads comes for the next few: this
// one, and one from the pool when it gets a core. Under load the second may come late or never,
// and this one then reads what is left instead of waiting for it.
class PageReading {
public:
    PageReading(const char *text, const char *textEnd, std::vector<Extent> extents)
        : _text(text), _textEnd(textEnd), _extents(std::move(extents)), _pages(_extents.size()),
          _chunk(std::max<std::size_t>(1, _extents.size() / 64))
    {
    }

    // Reads chunks until none is left; false when a page needed the general reader.
    void work()
    {
        std::string scratch;
        std::optional<od::parser> parser;
        for (;;) {
            const std::size_t first = _next.fetch_add(_chunk);
            if (first >= _extents.size())
                break;
            const std::size_t last = std::min(first + _chunk, _extents.size());
            if (!_failed.load(std::memory_order_relaxed) && !read(parser, scratch, first, last))
                _failed = true;
            _done.fetch_add(last - first);
            _done.notify_all();
        }
        fastjson::wipe(scratch);
    }

    // After this thread's own work: until every chunk another thread took is read.
    void waitForAll()
    {
        for (std::size_t done = _done.load(); done < _extents.size(); done = _done.load())
            _done.wait(done);
    }

    bool failed() const { return _failed; }
    std::vector<KorvaNoteInit> &pages() { return _pages; }

private:
    // Each page as a document of its own, with a parser sized for one page: a parser sized for the
    // whole notebook faults in megabytes of fresh memory for its index, which costs more here than
    // reading the pages does.
    bool read(std::optional<od::parser> &parser, std::string &scratch, std::size_t first, std::size_t last)
    {
        try {
            if (!parser) {
                parser.emplace();
                // As deep as the whole document's parser lets a page within the list nest.
                if (parser->allocate(64 * 1024, simdjson::DEFAULT_MAX_DEPTH - 2) != simdjson::SUCCESS)
                    return false;
            }
            for (std::size_t i = first; i < last; ++i) {
                const char *at = _text + _extents[i].from;
                od::document document =
                    take(parser->iterate(at, std::size_t(_extents[i].size), std::size_t(_textEnd - at)));
                readPage(take(document.get_object()), _pages[i], scratch);
                expectEnd(document);
            }
            return true;
        } catch (...) { // HandOver, or no memory: the general path decides
            return false;
        }
    }

    const char *_text;
    const char *_textEnd;
    std::vector<Extent> _extents;
    std::vector<KorvaNoteInit> _pages;
    std::size_t _chunk;
    std::atomic<std::size_t> _next{0};
    std::atomic<std::size_t> _done{0};
    std::atomic<bool> _failed{false};
};

// A large notebook as written, its pages read on two cores. Nothing when it is laid out otherwise
// or any page needs the general reader.
std::optional<std::vector<KorvaNoteInit>> readPagesInTwo(const QByteArray &plaintext)
{
    std::optional<std::vector<Extent>> extents = pageExtents(plaintext);
    if (!extents || extents->size() < 2)
        return std::nullopt;
    // The parser reads up to SIMDJSON_PADDING bytes beyond a page; a buffer without that much spare
    // room is copied once, and the copy wiped.
    QByteArray copy;
    const char *text = plaintext.constData();
    // The room behind the text: a buffer cut at the front counts its capacity from the cut.
    qsizetype room = plaintext.capacity() - const_cast<QByteArray &>(plaintext).data_ptr().freeSpaceAtBegin();
    if (room < plaintext.size() + qsizetype(simdjson::SIMDJSON_PADDING)) {
        copy = QByteArray(plaintext.size() + qsizetype(simdjson::SIMDJSON_PADDING), ' ');
        std::memcpy(copy.data(), plaintext.constData(), std::size_t(plaintext.size()));
        text = copy.constData();
        room = copy.size();
    }
    const auto wipeCopy = qScopeGuard([&copy] {
        if (!copy.isEmpty())
            OPENSSL_cleanse(copy.data(), std::size_t(copy.size()));
    });
    // The helper may start after this thread has read everything: it then finds no chunk left and
    // touches neither the text nor the pages, but it still holds the reading until it ends.
    auto reading = std::make_shared<PageReading>(text, text + room, std::move(*extents));
    QThreadPool::globalInstance()->start([reading] { reading->work(); });
    reading->work();
    reading->waitForAll();
    std::vector<KorvaNoteInit> pages = std::move(reading->pages());
    if (reading->failed()) {
        for (KorvaNoteInit &page : pages)
            wipe(page);
        return std::nullopt;
    }
    return pages;
}

} // namespace

std::optional<QList<KorvaNote>> readNotebookFast(const QByteArray &plaintext)
{
    // Below this the second thread costs more than it saves.
    constexpr qsizetype kTwoCoresFrom = 64 * 1024;
    std::vector<KorvaNoteInit> pages;
    std::string scratch;
    bool read = false;
    if (plaintext.size() >= kTwoCoresFrom) {
        if (auto inTwo = readPagesInTwo(plaintext)) {
            pages = std::move(*inTwo);
            read = true;
        }
    }
    if (!read)
        try {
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
                    if (version != 1 && version != 2)
                        throw HandOver{};
                } else if (key == "notes") {
                    once(seen, 2);
                    for (auto element : take(field.value().get_array()))
                        readPage(take(take(std::move(element)).get_object()), pages.emplace_back(), scratch);
                } else {
                    skip(field.value());
                }
            }
            if (seen != 3)
                throw HandOver{};
            expectEnd(document);
            read = true;
        } catch (const HandOver &) {
            for (KorvaNoteInit &page : pages)
                wipe(page);
        }
    fastjson::wipe(scratch);
    if (!read)
        return std::nullopt;
    QList<KorvaNote> notes;
    notes.reserve(static_cast<qsizetype>(pages.size()));
    for (KorvaNoteInit &page : pages)
        notes.append(KorvaNote(std::move(page)));
    return notes;
}

} // namespace korva::notes
