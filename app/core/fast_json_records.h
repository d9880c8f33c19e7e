#pragma once

// The records of a large store document read on two cores. A document laid out as its store
// writes it, {"schemaVersion":N,"<list>":[record,...,record]}, is cut at its records by one cheap
// pass, and each record is then parsed as a document of its own: a cut in a wrong place can only
// fail that parse, and the caller then reads the whole document as before. So whatever is read
// this way is exactly what the whole-document reader reads.

#include "app/core/fast_json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korva::fastjson {

// A record's text: from its opening brace to its closing one.
struct Extent {
    qsizetype from = 0;
    qsizetype size = 0;
};

// The end of the string whose opening quote is just before `p`: the position of its closing quote,
// or `end`. Eight bytes at a time to the next quote or backslash: records are mostly strings.
inline const char *stringEnd(const char *p, const char *end)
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

// Where each record of {"schemaVersion":1 or 2,"<list>":[record,...]} stands, with nothing before
// or after; nothing for any other layout.
inline std::optional<std::vector<Extent>> recordExtents(QByteArrayView text, QByteArrayView list)
{
    qsizetype at = 0;
    for (const char *version : {"1", "2"}) {
        QByteArray head = QByteArray(R"({"schemaVersion":)") + version + R"(,")";
        head += list;
        head += R"(":[)";
        if (text.startsWith(head))
            at = head.size();
    }
    if (at == 0 || !text.endsWith("]}"))
        return std::nullopt;
    const char *const begin = text.data();
    const char *const end = begin + text.size() - 2; // before the closing "]}"
    const char *p = begin + at;
    std::vector<Extent> records;
    records.reserve(std::size_t(text.size() / 256 + 16));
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
        records.push_back({from - begin, p - from});
        if (p == end)
            break;
        if (*p != ',' || ++p == end)
            return std::nullopt;
    }
    return records;
}

// The records, read in chunks by whichever of two threads comes for the next: the caller's, and
// one from the pool when it gets a core. Under load the second may come late or never, and the
// caller's then reads what is left instead of waiting for it.
template <typename Record, typename ReadOne> class RecordReading {
public:
    RecordReading(const char *text, const char *textEnd, std::vector<Extent> extents, ReadOne readOne)
        : _text(text), _textEnd(textEnd), _extents(std::move(extents)), _records(_extents.size()),
          _chunk(std::max<std::size_t>(1, _extents.size() / 64)), _readOne(std::move(readOne))
    {
    }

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
        wipe(scratch);
    }

    // After the caller's own work: until every chunk the other thread took is read.
    void waitForAll()
    {
        for (std::size_t done = _done.load(); done < _extents.size(); done = _done.load())
            _done.wait(done);
    }

    bool failed() const { return _failed; }
    std::vector<Record> &records() { return _records; }

private:
    // A parser sized for one record, reused from record to record: one sized for the whole
    // document faults in megabytes of fresh memory for its index, which costs more than the reading.
    bool read(std::optional<od::parser> &parser, std::string &scratch, std::size_t first, std::size_t last)
    {
        try {
            if (!parser) {
                parser.emplace();
                // As deep as the whole document's parser lets a record within the list nest.
                if (parser->allocate(64 * 1024, simdjson::DEFAULT_MAX_DEPTH - 2) != simdjson::SUCCESS)
                    return false;
            }
            for (std::size_t i = first; i < last; ++i) {
                const char *at = _text + _extents[i].from;
                od::document document =
                    take(parser->iterate(at, std::size_t(_extents[i].size), std::size_t(_textEnd - at)));
                _readOne(take(document.get_object()), _records[i], scratch);
                expectEnd(document);
            }
            return true;
        } catch (...) { // HandOver, or no memory: the whole-document reader decides
            return false;
        }
    }

    const char *_text;
    const char *_textEnd;
    std::vector<Extent> _extents;
    std::vector<Record> _records;
    std::size_t _chunk;
    ReadOne _readOne;
    std::atomic<std::size_t> _next{0};
    std::atomic<std::size_t> _done{0};
    std::atomic<bool> _failed{false};
};

// The records of the document's list in the file's order, or nothing when the document is laid out
// otherwise or a record needs the whole-document reader. `readOne(od::object, Record &, scratch)`
// reads one record and throws HandOver for anything it does not read; `wipe(Record &)` wipes one.
template <typename Record, typename ReadOne, typename Wipe>
std::optional<std::vector<Record>> readRecordsOnTwoCores(const QByteArray &plaintext, QByteArrayView list,
                                                         ReadOne readOne, Wipe wipeRecord)
{
    std::optional<std::vector<Extent>> extents = recordExtents(plaintext, list);
    if (!extents || extents->size() < 2)
        return std::nullopt;
    // The parser reads up to SIMDJSON_PADDING bytes beyond a record.
    const PaddedInput input(plaintext);
    const char *text = input.data();
    // The helper may start after the caller has read everything: it then finds no chunk left and
    // touches neither the text nor the records, but holds the reading until it ends.
    auto reading = std::make_shared<RecordReading<Record, ReadOne>>(text, input.roomEnd(), std::move(*extents),
                                                                    std::move(readOne));
    QThreadPool::globalInstance()->start([reading] { reading->work(); });
    reading->work();
    reading->waitForAll();
    std::vector<Record> records = std::move(reading->records());
    if (reading->failed()) {
        for (Record &record : records)
            wipeRecord(record);
        return std::nullopt;
    }
    return records;
}

} // namespace korva::fastjson
