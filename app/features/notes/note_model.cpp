/*
 * Turns notebook pages and their blocks into JSON and back, and into plain text and back. The
 * typed block list is the page's real content; plain text is derived from it on demand and is
 * parsed into blocks only when a page arrives without a list. Reading is strict about a page's id,
 * title and dates, but lenient about block types and flags, which fall back to defaults. Strings
 * holding page text are wiped at several points once they have been used, so new temporaries need
 * the same care.
 */
#include "app/features/notes/note_model.h"

#include "app/core/crypto.h"
#include "app/core/secret_json.h"

#include <atomic>

namespace korva::notes {

using json::Json;

namespace {

struct TypeTexts {
    const char *key;
    const char *label;
};

// Indexed by the numeric value of NoteBlockType, and the parsers cast an index back, so the rows
// must keep the enum's order. The keys are stored in saved pages; after renaming one, older blocks
// of that type would load as paragraphs.
constexpr TypeTexts kTypeTexts[kNoteBlockTypeCount] = {
    {"p", "Metin"},           {"h1", "Başlık 1"},       {"h2", "Başlık 2"},
    {"h3", "Başlık 3"},       {"todo", "Yapılacaklar"}, {"ul", "Madde listesi"},
    {"ol", "Numaralı liste"}, {"quote", "Alıntı"},      {"callout", "Bilgi kutusu"},
    {"code", "Kod"},          {"hr", "Ayırıcı"},
};

// Shared by NoteBlock::plain and blocksFromText, so a divider survives the trip through plain
// text.
const QString kDividerText = QStringLiteral("———");

// Atomic, so blocks made at the same moment on different threads still get different counts. It
// starts again at 0 with each run, which is why an id also carries time and random bits.
std::atomic<quint64> blockCounter{0};

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The pointer leads into the object itself and is usable only while that object lives unchanged.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A text member, nullopt for a missing or null one; anything else is a type error.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw NoteTypeError(std::string("\"") + key + "\" is not a text");
    return fromUtf8(value->get_ref<const std::string &>());
}

// Unlike optionalText, a missing or null member is an error here too.
QString requiredText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        throw NoteTypeError(std::string("\"") + key + "\" is not a text");
    return fromUtf8(value->get_ref<const std::string &>());
}

// Only a literal JSON true counts; 1, "true", null or a missing member all read as false without
// an error.
bool isJsonTrue(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A missing or non-text member throws NoteTypeError, while text that does not parse as a date
// throws NoteFormatError.
isotime::Micros requiredTime(const Json &object, const char *key)
{
    const QString text = requiredText(object, key);
    const auto micros = isotime::parse(text);
    if (!micros)
        throw NoteFormatError(std::string("\"") + key + "\" is not a date");
    return *micros;
}

// QChar::isSpace does not cover U+FEFF, the byte order mark, so it is tested separately.
bool isTrimSpace(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF);
}

QString trimmedRight(const QString &line)
{
    qsizetype end = line.size();
    while (end > 0 && isTrimSpace(line.at(end - 1)))
        --end;
    return line.left(end);
}

} // namespace

QString noteBlockTypeKey(NoteBlockType type)
{
    return QString::fromLatin1(kTypeTexts[static_cast<int>(type)].key);
}

QString noteBlockTypeLabel(NoteBlockType type)
{
    return QString::fromUtf8(kTypeTexts[static_cast<int>(type)].label);
}

NoteBlockType parseNoteBlockType(const QString &key)
{
    for (int i = 0; i < kNoteBlockTypeCount; ++i)
        if (key == QLatin1String(kTypeTexts[i].key))
            return static_cast<NoteBlockType>(i);
    return NoteBlockType::paragraph;
}

// An unknown, missing or non-text type becomes a paragraph instead of failing the page. The text
// is kept, but the next save writes "p" in place of the unknown key.
NoteBlockType parseNoteBlockType(const Json *value)
{
    if (!value || !value->is_string())
        return NoteBlockType::paragraph;
    const auto &key = value->get_ref<const std::string &>();
    for (int i = 0; i < kNoteBlockTypeCount; ++i)
        if (key == kTypeTexts[i].key)
            return static_cast<NoteBlockType>(i);
    return NoteBlockType::paragraph;
}

QString newBlockId()
{
    const QByteArray random = crypto::randomBytes(3);
    // Three bytes give 24 bits, of which the low 20 are kept: AB CD EF becomes 0xBCDEF, or 773615.
    // The casts through quint8 stop a negative char from spreading its sign bits.
    const quint32 draw =
        (quint32(quint8(random[0])) << 16 | quint32(quint8(random[1])) << 8 | quint8(random[2])) & 0xFFFFFu;
    const quint64 count = blockCounter.fetch_add(1, std::memory_order_relaxed);
    return QString::number(isotime::nowMicros(), 36) + QString::number(count, 36) + QString::number(draw, 36);
}

NoteBlock::NoteBlock() : id(newBlockId())
{
}

// A new id is drawn only when none is passed; an empty string counts as passed and is kept.
NoteBlock::NoteBlock(NoteBlockType type, QString text, bool checked, std::optional<QString> id)
    : id(id ? std::move(*id) : newBlockId()), type(type), text(std::move(text)), checked(checked)
{
}

// Types in the default branch, such as headings and code, give bare text, so their type lives only
// in the JSON block list.
QString NoteBlock::plain() const
{
    switch (type) {
    case NoteBlockType::todo:
        return (checked ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + text;
    case NoteBlockType::bullet:
        return QStringLiteral("• ") + text;
    case NoteBlockType::quote:
        return QStringLiteral("> ") + text;
    case NoteBlockType::divider:
        return kDividerText;
    default:
        return text;
    }
}

Json NoteBlock::toJson() const
{
    Json object = Json::object();
    object["id"] = json::utf8(id);
    object["t"] = kTypeTexts[static_cast<int>(type)].key;
    object["x"] = json::secretUtf8(text);
    if (checked)
        object["c"] = true;
    return object;
}

NoteBlock NoteBlock::fromJson(const Json &object)
{
    if (!object.is_object())
        throw NoteTypeError("block is not an object");
    auto id = optionalText(object, "id");
    const NoteBlockType type = parseNoteBlockType(member(object, "t"));
    QString text = optionalText(object, "x").value_or(QString());
    return NoteBlock(type, std::move(text), isJsonTrue(object, "c"), std::move(id));
}

KorvaNote::KorvaNote(KorvaNoteInit init)
    : _id(std::move(init.id)), _title(std::move(init.title)), _createdAt(init.createdAt), _updatedAt(init.updatedAt),
      _blocks(init.blocks ? std::move(*init.blocks) : blocksFromText(init.body)), _parentId(std::move(init.parentId)),
      _icon(std::move(init.icon)), _favorite(init.favorite)
{
    // The plain text is only a source for the blocks; pages read from a vault must not leave it behind.
    crypto::cleanse(init.body);
}

// The id, parent, dates and favourite flag stay; body() is empty afterwards.
void KorvaNote::wipe()
{
    crypto::cleanse(_title);
    crypto::cleanse(_icon);
    for (NoteBlock &block : _blocks)
        crypto::cleanse(block.text);
    _blocks.clear();
}

QString KorvaNote::body() const
{
    return textFromBlocks(_blocks);
}

// Fields left unset keep their value, so an icon is removed by passing an empty string. The update
// time does not move by itself; the caller has to supply it.
KorvaNote KorvaNote::copyWith(KorvaNoteChanges changes) const
{
    KorvaNote copy = *this;
    if (changes.title)
        copy._title = std::move(*changes.title);
    if (changes.updatedAt)
        copy._updatedAt = *changes.updatedAt;
    if (changes.blocks)
        copy._blocks = std::move(*changes.blocks);
    if (changes.icon)
        copy._icon = std::move(*changes.icon);
    if (changes.favorite)
        copy._favorite = *changes.favorite;
    return copy;
}

Json KorvaNote::toJson() const
{
    Json object = Json::object();
    object["id"] = json::utf8(_id);
    object["title"] = json::secretUtf8(_title);
    // Held in a named variable so that it can be wiped once the JSON has its copy.
    QString plain = body();
    object["body"] = json::secretUtf8(plain);
    crypto::cleanse(plain);
    Json blocks = Json::array();
    for (const NoteBlock &block : _blocks)
        blocks.push_back(block.toJson());
    object["blocks"] = std::move(blocks);
    if (_parentId)
        object["parentId"] = json::utf8(*_parentId);
    if (!_icon.isEmpty())
        object["icon"] = json::secretUtf8(_icon);
    if (_favorite)
        object["favorite"] = true;
    object["createdAt"] = json::utf8(isotime::format(_createdAt));
    object["updatedAt"] = json::utf8(isotime::format(_updatedAt));
    return object;
}

KorvaNote KorvaNote::fromJson(const Json &object)
{
    if (!object.is_object())
        throw NoteTypeError("page is not an object");
    KorvaNoteInit init;
    init.id = requiredText(object, "id");
    init.title = requiredText(object, "title");
    init.body = optionalText(object, "body").value_or(QString());
    init.parentId = optionalText(object, "parentId");
    init.icon = optionalText(object, "icon").value_or(QString());
    // Any array wins over the body, even an empty one, which gives a page without blocks. Elements
    // that are not objects are skipped, but an object whose id or text has the wrong type throws
    // and fails the whole page.
    if (const Json *blocks = member(object, "blocks"); blocks && blocks->is_array()) {
        NoteBlocks list;
        list.reserve(static_cast<qsizetype>(blocks->size()));
        for (const Json &element : *blocks)
            if (element.is_object())
                list.append(NoteBlock::fromJson(element));
        init.blocks = std::move(list);
    }
    init.favorite = isJsonTrue(object, "favorite");
    init.createdAt = requiredTime(object, "createdAt");
    init.updatedAt = requiredTime(object, "updatedAt");
    return KorvaNote(std::move(init));
}

QString textFromBlocks(const NoteBlocks &blocks)
{
    // Sized once, so that no grown-out copy of the page's text is left behind; the parts are wiped.
    QList<QString> parts;
    parts.reserve(blocks.size());
    // Starts with one unit per block for the line breaks, one more than needed. "[x] milk" and "•
    // tea" reserve 2 + 8 + 5 = 15 and use 14.
    qsizetype length = blocks.size();
    for (const NoteBlock &block : blocks) {
        parts.append(block.plain());
        length += parts.last().size();
    }
    QString text;
    text.reserve(length);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += parts[i];
        crypto::cleanse(parts[i]);
    }
    // Same white space as the right trim of blocksFromText, at both ends.
    qsizetype start = 0, end = text.size();
    while (start < end && isTrimSpace(text.at(start)))
        ++start;
    while (end > start && isTrimSpace(text.at(end - 1)))
        --end;
    if (start == 0 && end == text.size())
        return text;
    // The trimmed text is a separate copy, so the untrimmed one is wiped before it goes.
    QString trimmed = text.mid(start, end - start);
    crypto::cleanse(text);
    return trimmed;
}

NoteBlocks blocksFromText(const QString &text)
{
    QString normalised = text;
    // Lines are split at "\n" only; a lone "\r" inside a line does not break it.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    NoteBlocks blocks;
    for (const QStringView rawLine : QStringView(normalised).split(QLatin1Char('\n'))) {
        // Trimming comes before the marker tests, so a bare "# " shrinks to "#" and stays a
        // paragraph. Leading space is kept, so an indented "- tea" is a paragraph as well.
        const QString line = trimmedRight(rawLine.toString());
        auto rest = [&line](qsizetype from) { return line.mid(from); };
        if (line.startsWith(QLatin1String("### "))) {
            blocks.append(NoteBlock(NoteBlockType::heading3, rest(4)));
        } else if (line.startsWith(QLatin1String("## "))) {
            blocks.append(NoteBlock(NoteBlockType::heading2, rest(3)));
        } else if (line.startsWith(QLatin1String("# "))) {
            blocks.append(NoteBlock(NoteBlockType::heading1, rest(2)));
        } else if (line.size() >= 4 && line[0] == QLatin1Char('[') && line[2] == QLatin1Char(']') &&
                   line[3] == QLatin1Char(' ') &&
                   (line[1] == QLatin1Char(' ') || line[1] == QLatin1Char('x') || line[1] == QLatin1Char('X'))) {
            // "[X] rent" gives a checked block with the text "rent"; anything but a space between
            // the brackets means checked here.
            blocks.append(NoteBlock(NoteBlockType::todo, rest(4), line[1] != QLatin1Char(' ')));
        } else if (line.startsWith(QLatin1String("- ")) || line.startsWith(QStringLiteral("• ")) ||
                   line.startsWith(QLatin1String("* "))) {
            // Each of the three markers is two UTF-16 units long, so one offset serves all.
            blocks.append(NoteBlock(NoteBlockType::bullet, rest(2)));
        } else if (line.startsWith(QLatin1String("> "))) {
            blocks.append(NoteBlock(NoteBlockType::quote, rest(2)));
        } else if (line == QLatin1String("---") || line == kDividerText) {
            blocks.append(NoteBlock(NoteBlockType::divider));
        } else {
            blocks.append(NoteBlock(NoteBlockType::paragraph, line));
        }
    }
    // Trailing empty paragraphs go, but the first block always stays: "a\n\n" yields one block,
    // and empty text yields one empty paragraph.
    while (blocks.size() >= 2 && blocks.last().type == NoteBlockType::paragraph && blocks.last().text.isEmpty())
        blocks.removeLast();
    if (blocks.isEmpty())
        blocks.append(NoteBlock());
    return blocks;
}

} // namespace korva::notes
