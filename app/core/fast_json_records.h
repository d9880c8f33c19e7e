#pragma once

// The records of a large store document read on several cores. A document laid out as its store
// writes it, {"schemaVersion":N,"<list>":[record,...,record]}, is cut at its records by a cheap
// scan, and each record is then parsed as a document of its own: a cut in a wrong place can only
// fail that parse, and the caller then reads the whole document as before. So whatever is read
// this way is exactly what the whole-document reader reads.

#include "app/core/fast_json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Where the list's records start in {"schemaVersion":1 or 2,"<list>":[record,...]}, or 0 for any
// other layout.
inline qsizetype recordsStart(QByteArrayView text, QByteArrayView list)
{
    qsizetype at = 0;
    for (const char *version : {"1", "2"}) {
        QByteArray head = QByteArray(R"({"schemaVersion":)") + version + R"(,")";
        head += list;
        head += R"(":[)";
        if (text.startsWith(head))
            at = head.size();
    }
    return at != 0 && text.endsWith("]}") ? at : 0;
}

// The records from `p`, a record's opening brace, while they start before `stop`; the last may end
// past it. Returns where the scan stopped: at `end`, or at the comma before the first record from
// `stop` on; nothing when the text breaks the layout.
inline const char *scanRecords(const char *begin, const char *p, const char *stop, const char *end,
                               std::vector<Extent> &records)
{
    while (p < end) {
        if (*p != '{')
            return nullptr;
        const char *const from = p;
        int depth = 0;
        for (; p < end; ++p) {
            const char c = *p;
            if (c == '"') {
                p = stringEnd(p + 1, end);
                if (p >= end)
                    return nullptr;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                break;
            }
        }
        if (p >= end)
            return nullptr;
        ++p;
        records.push_back({from - begin, p - from});
        if (p == end)
            return p;
        if (*p != ',' || p + 1 == end)
            return nullptr;
        if (p + 1 >= stop)
            return p;
        ++p;
    }
    return p;
}

// A guess at where a record starts at or after `from`: a "},{" followed by the first record's
// first member name and text value and its second member name, so that the objects nested in a
// record (a page's blocks also start with an id) are passed over. Only a guess: a text can hold
// the same bytes, which is why every guess is checked against the scan before it.
// Looks no further than `limit`, so a text laid out otherwise costs no more than one scan.
inline const char *guessRecordStart(const char *from, const char *limit, const char *end, QByteArrayView firstName,
                                    QByteArrayView secondName)
{
    const QByteArray opening = "},{" + firstName.toByteArray() + ":\"";
    const QByteArray second = "," + secondName.toByteArray() + ":";
    const QByteArrayView hay(from, limit - from);
    for (qsizetype at = hay.indexOf(opening); at >= 0; at = hay.indexOf(opening, at + 1)) {
        const char *value = from + at + opening.size();
        const char *close = stringEnd(value, end);
        if (close < end && QByteArrayView(close + 1, end - close - 1).startsWith(second))
            return from + at + 2;
    }
    return nullptr;
}

// The first two member names of the record at `record`, with their quotes, when the first holds
// a text: {"id":"…","title":…
inline std::optional<std::pair<QByteArrayView, QByteArrayView>> leadingNames(const char *record, const char *end)
{
    auto name = [end](const char *p) -> std::optional<QByteArrayView> {
        if (p >= end || *p != '"')
            return std::nullopt;
        const char *close = stringEnd(p + 1, end);
        if (close >= end || close + 1 >= end || close[1] != ':')
            return std::nullopt;
        return QByteArrayView(p, close + 1 - p);
    };
    const auto first = name(record + 1);
    if (!first)
        return std::nullopt;
    const char *value = record + 1 + first->size() + 1;
    if (value >= end || *value != '"')
        return std::nullopt;
    const char *valueEnd = stringEnd(value + 1, end);
    if (valueEnd + 1 >= end || valueEnd[1] != ',')
        return std::nullopt;
    const auto second = name(valueEnd + 2);
    if (!second)
        return std::nullopt;
    return std::pair{*first, *second};
}

// The records of a large store document read on several cores: the caller's thread and helpers
// from the pool, each taking the next piece of work when it gets a core. Under load a helper may
// come late or never, and the others then do its share instead of waiting for it.
//
// First the text is cut at its records: split into pieces at guessed record starts, each piece
// scanned on its own, and a piece kept only where the scan before it ended exactly at its start
// (from there on the text is scanned in one piece). So the records found are the ones one scan
// from the start finds. Then each record is parsed as a document of its own.
template <typename Record, typename ReadOne, typename Records = std::vector<Record>> class RecordReading {
public:
    RecordReading(const char *text, qsizetype textSize, const char *roomEnd, qsizetype at, int threads, ReadOne readOne)
        : _text(text), _end(text + textSize - 2), _roomEnd(roomEnd), _readOne(std::move(readOne))
    {
        const char *first = text + at;
        _pieceStarts.push_back(first);
        if (const auto names = leadingNames(first, _end); names && threads > 1) {
            const int pieces = threads * 2;
            const qsizetype span = _end - first;
            for (int k = 1; k < pieces; ++k) {
                const char *guess = guessRecordStart(first + span * k / pieces, first + span * (k + 1) / pieces, _end,
                                                     names->first, names->second);
                if (guess && guess > _pieceStarts.back())
                    _pieceStarts.push_back(guess);
            }
        }
        _pieces.resize(_pieceStarts.size());
    }

    // The caller's share: every piece and chunk that no helper took. False when the text is not
    // laid out as the store writes it, or a record needs the whole-document reader.
    bool read()
    {
        scanPieces();
        waitFor(_piecesDone, _pieceStarts.size());
        if (!joinPieces())
            return false;
        _scanned.store(true);
        _scanned.notify_all();
        parseChunks();
        waitFor(_done, _extents.size());
        return !_failed;
    }

    // A helper's share; it may start after the caller has finished and then finds nothing to do.
    void help()
    {
        scanPieces();
        for (bool scanned = _scanned.load(); !scanned && !_failed.load(); scanned = _scanned.load())
            _scanned.wait(false);
        if (!_failed)
            parseChunks();
    }

    // Lets a helper waiting for the scan go when the caller gives up.
    void abandon()
    {
        _failed = true;
        _scanned.store(true);
        _scanned.notify_all();
    }

    Records &records() { return _records; }

private:
    struct Piece {
        std::vector<Extent> extents;
        const char *stop = nullptr; // where the scan stopped; null when it broke
    };

    void scanPieces()
    {
        for (;;) {
            const std::size_t k = _nextPiece.fetch_add(1);
            if (k >= _pieceStarts.size())
                return;
            const char *stop = k + 1 < _pieceStarts.size() ? _pieceStarts[k + 1] : _end;
            Piece &piece = _pieces[k];
            try {
                piece.extents.reserve(std::size_t((stop - _pieceStarts[k]) / 256 + 16));
                piece.stop = scanRecords(_text, _pieceStarts[k], stop, _end, piece.extents);
            } catch (...) { // no memory: the piece counts as broken
                piece.stop = nullptr;
            }
            _piecesDone.fetch_add(1);
            _piecesDone.notify_all();
        }
    }

    bool joinPieces()
    {
        const char *at = _pieceStarts[0];
        for (std::size_t k = 0; k < _pieces.size(); ++k) {
            Piece &piece = _pieces[k];
            if (_pieceStarts[k] != at) {
                // The guess was wrong: the rest is scanned from where the last good piece ended.
                if (!scanRecords(_text, at, _end, _end, _extents))
                    return false;
                break;
            }
            if (!piece.stop)
                return false;
            _extents.insert(_extents.end(), piece.extents.begin(), piece.extents.end());
            if (piece.stop == _end)
                break;
            at = piece.stop + 1;
        }
        if (_extents.size() < 2)
            return false;
        _records.resize(_extents.size());
        _slots = _records.data();
        _chunk = std::max<std::size_t>(1, _extents.size() / 64);
        return true;
    }

    void parseChunks()
    {
        std::string scratch;
        std::optional<od::parser> parser;
        for (;;) {
            const std::size_t first = _next.fetch_add(_chunk);
            if (first >= _extents.size())
                break;
            const std::size_t last = std::min(first + _chunk, _extents.size());
            if (!_failed.load(std::memory_order_relaxed) && !parse(parser, scratch, first, last))
                _failed = true;
            _done.fetch_add(last - first);
            _done.notify_all();
        }
        wipe(scratch);
    }

    static void waitFor(std::atomic<std::size_t> &counter, std::size_t target)
    {
        for (std::size_t done = counter.load(); done < target; done = counter.load())
            counter.wait(done);
    }

    // A parser sized for one record, reused from record to record: one sized for the whole
    // document faults in megabytes of fresh memory for its index, which costs more than the reading.
    bool parse(std::optional<od::parser> &parser, std::string &scratch, std::size_t first, std::size_t last)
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
                    take(parser->iterate(at, std::size_t(_extents[i].size), std::size_t(_roomEnd - at)));
                _readOne(take(document.get_object()), _slots[i], scratch);
                expectEnd(document);
            }
            return true;
        } catch (...) { // HandOver, or no memory: the whole-document reader decides
            return false;
        }
    }

    const char *_text;
    const char *_end; // before the closing "]}"
    const char *_roomEnd;
    ReadOne _readOne;
    std::vector<const char *> _pieceStarts;
    std::vector<Piece> _pieces;
    std::atomic<std::size_t> _nextPiece{0};
    std::atomic<std::size_t> _piecesDone{0};
    std::atomic<bool> _scanned{false};
    std::vector<Extent> _extents;
    Records _records; // in the container the store keeps them in: a copy of thousands is fresh memory
    Record *_slots = nullptr;
    std::size_t _chunk = 1;
    std::atomic<std::size_t> _next{0};
    std::atomic<std::size_t> _done{0};
    std::atomic<bool> _failed{false};
};

// How many threads read a large document. Past four, a document of a few megabytes (a vault of
// 10,000 entries, ~5 MB) reads no sooner, as starting and joining them costs what they save; a
// 12 MB notebook is read ~2.4 ms sooner by six (median of 35 unlocks), and by eight no sooner.
inline int readingThreads(qsizetype bytes)
{
    return std::clamp(QThread::idealThreadCount(), 1, bytes >= (qsizetype(8) << 20) ? 6 : 4);
}

// The records of the document's list in the file's order, or nothing when the document is laid out
// otherwise or a record needs the whole-document reader. `readOne(od::object, Record &, scratch)`
// reads one record and throws HandOver for anything it does not read; `wipe(Record &)` wipes one.
template <typename Record, typename Records = std::vector<Record>, typename ReadOne, typename Wipe>
std::optional<Records> readRecordsInParallel(const QByteArray &plaintext, QByteArrayView list, ReadOne readOne,
                                             Wipe wipeRecord)
{
    const qsizetype at = recordsStart(plaintext, list);
    if (at == 0 || plaintext.size() - at < 4)
        return std::nullopt;
    // The parser reads up to SIMDJSON_PADDING bytes beyond a record.
    const PaddedInput input(plaintext);
    const int threads = readingThreads(plaintext.size());
    // A helper holds the reading until it ends, even when it starts after the caller is done.
    auto reading = std::make_shared<RecordReading<Record, ReadOne, Records>>(
        input.data(), plaintext.size(), input.roomEnd(), at, threads, std::move(readOne));
    for (int i = 1; i < threads; ++i)
        QThreadPool::globalInstance()->start([reading] { reading->help(); });
    bool read = false;
    try {
        read = reading->read();
    } catch (...) {
        reading->abandon();
        throw;
    }
    if (!read)
        reading->abandon();
    Records records = std::move(reading->records());
    if (!read) {
        for (Record &record : records)
            wipeRecord(record);
        return std::nullopt;
    }
    return records;
}

} // namespace korva::fastjson
