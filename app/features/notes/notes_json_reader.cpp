/*
 * Turns the decrypted notebook JSON into page records in a single forward pass, without a tree in
 * between. Large input is first tried on several threads; if that yields nothing, or the input is
 * small, the pages are read one after another. Each page goes through readPage and each of its
 * blocks through readBlock, sharing a scratch string for keys and short texts. In the sequential
 * pass a HandOver from any depth ends the read: the pages gathered so far are wiped and the caller
 * gets nullopt. Only complete records become KorvaNote objects, at the very end.
 */
#include "app/features/notes/notes_json_reader.h"

#include "app/core/crypto.h"
#include "app/core/fast_json.h"
#include "app/core/fast_json_records.h"

#include <array>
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
    // Built on the first call; the language makes this initialisation safe when several threads
    // read pages at once.
    static const auto keys = [] {
        std::array<std::string, kNoteBlockTypeCount> list;
        for (int i = 0; i < kNoteBlockTypeCount; ++i)
            list[i] = noteBlockTypeKey(static_cast<NoteBlockType>(i)).toStdString();
        return list;
    }();
    for (int i = 0; i < kNoteBlockTypeCount; ++i)
        if (key == keys[i])
            return static_cast<NoteBlockType>(i);
    // An unknown key is not an error: the block keeps its text and becomes a paragraph.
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
    // A time that does not parse gives up the whole fast read instead of putting in a default.
    const auto micros = isotime::parse(text(value));
    if (!micros)
        throw HandOver{};
    return *micros;
}

NoteBlock readBlock(od::object object, std::string &scratch)
{
    std::optional<QString> id;
    NoteBlockType type = NoteBlockType::paragraph;
    // This local hides the function text() in the rest of the body, so strings here are read
    // through optionalText.
    QString text;
    bool checked = false;
    unsigned seen = 0;
    // Wipes the block's text if a later member throws, when the block is not yet part of the page
    // and the caller's wipe could not reach it. It is declared after the text, so it is destroyed
    // first and the reference is still valid.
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
            // A type or check mark of the wrong JSON kind is skipped and the default stays, while
            // a repeated member hands over.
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
    // Set before the move, so the guard leaves the text alone once the block owns it.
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
            // A null body counts as read but leaves nothing to fall back on.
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
            // Blocks that are not an array leave init.blocks unset, so the body is used as if the
            // member were absent.
            if (take(value.type()) != od::json_type::array) {
                skip(value);
                continue;
            }
            // Set even for an empty array, so "blocks": [] also keeps the body from being used.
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
    // The bits of id, title, createdAt and updatedAt, 387 together. A page without updatedAt
    // reaches at most 131 of them and is handed over.
    constexpr unsigned required = 1 | 2 | 128 | 256;
    if ((seen & required) != required)
        throw HandOver{};
    if (!init.blocks && body)
        init.body = text(*body);
}

} // namespace

std::optional<QList<KorvaNote>> readNotebookFast(const QByteArray &plaintext)
{
    // Below this other threads cost more than they save.
    constexpr qsizetype kParallelFrom = 64 * 1024;
    std::vector<KorvaNoteInit> pages;
    std::string scratch;
    bool read = false;
    // From 65536 bytes on. Pages are filled only when the parallel read succeeds, so the
    // sequential read below starts with an empty list.
    if (plaintext.size() >= kParallelFrom) {
        if (auto inParallel = readRecordsInParallel<KorvaNoteInit>(
                plaintext, "notes",
                [](od::object page, KorvaNoteInit &init, std::string &scratch) { readPage(page, init, scratch); },
                [](KorvaNoteInit &init) { wipe(init); })) {
            pages = std::move(*inParallel);
            read = true;
        }
    }
    if (!read)
        try {
            // Input and parser are declared before the document and so outlive it; the document is
            // read from them step by step.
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
                    // The record joins the list before it is filled, so a page that throws halfway
                    // is among those the handler wipes.
                    for (auto element : take(field.value().get_array()))
                        readPage(take(take(std::move(element)).get_object()), pages.emplace_back(), scratch);
                } else {
                    skip(field.value());
                }
            }
            // 3 is both bits, 1 for schemaVersion and 2 for notes: a notebook missing either is
            // handed over. They may come in either order.
            if (seen != 3)
                throw HandOver{};
            expectEnd(document);
            read = true;
        } catch (const HandOver &) {
            for (KorvaNoteInit &page : pages)
                wipe(page);
        }
    // Runs on success and on hand-over alike, before the early return. The qualified name is
    // needed because this file's own wipe hides the one in fastjson.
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
