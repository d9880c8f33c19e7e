#pragma once

// Note pages and their typed blocks, with the JSON form that the encrypted notebook stores and
// the two conversions between blocks and markdown-like plain text.

#include "app/core/iso_time.h"
#include "app/core/json.h"

#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace korva::notes {

// A member of the wrong JSON type; the vault turns it into its own message.
class NoteTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An unparsable date; the vault turns it into its own message.
class NoteFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The order is the stored index of each kind.
enum class NoteBlockType {
    paragraph,
    heading1,
    heading2,
    heading3,
    todo,
    bullet,
    numbered,
    quote,
    callout,
    code,
    divider
};

inline constexpr int kNoteBlockTypeCount = 11;

// The short text written to JSON ("p", "h1", ...).
QString noteBlockTypeKey(NoteBlockType type);
// The kind's short display name, the hint of an empty block.
QString noteBlockTypeLabel(NoteBlockType type);
// The kind whose key equals the text; paragraph for anything else.
NoteBlockType parseNoteBlockType(const QString &key);
// The same for a JSON value: paragraph when it is missing (nullptr) or not a text.
NoteBlockType parseNoteBlockType(const json::Json *value);

// Time in microseconds, a process-wide counter and a secure random number below 0x100000, in base 36.
QString newBlockId();

struct NoteBlock {
    QString id;
    NoteBlockType type = NoteBlockType::paragraph;
    QString text;
    bool checked = false; // todo only

    // An empty paragraph with a fresh id.
    NoteBlock();
    // A fresh id unless one is given.
    explicit NoteBlock(NoteBlockType type, QString text = {}, bool checked = false, std::optional<QString> id = {});

    // The block as one line of plain text.
    QString plain() const;

    json::Json toJson() const;
    // Throws NoteTypeError for an "id" or "x" that is neither a text nor null.
    static NoteBlock fromJson(const json::Json &object);

    bool operator==(const NoteBlock &) const = default;
};

using NoteBlocks = QList<NoteBlock>;

// The named values of a new page. Without blocks they are made from the body.
struct KorvaNoteInit {
    QString id;
    QString title;
    isotime::Micros createdAt = 0;
    isotime::Micros updatedAt = 0;
    std::optional<QString> parentId;
    std::optional<NoteBlocks> blocks;
    QString body;
    QString icon;
    bool favorite = false;
};

// What copyWith may change; the rest is kept.
struct KorvaNoteChanges {
    std::optional<QString> title = std::nullopt;
    std::optional<isotime::Micros> updatedAt = std::nullopt;
    std::optional<NoteBlocks> blocks = std::nullopt;
    std::optional<QString> icon = std::nullopt;
    std::optional<bool> favorite = std::nullopt;
};

// One page, treated as a value: changes make a new page through copyWith.
class KorvaNote {
public:
    explicit KorvaNote(KorvaNoteInit init);
    // An empty placeholder (no id, no blocks), for containers and results that need one.
    KorvaNote() = default;

    const QString &id() const { return _id; }
    const QString &title() const { return _title; }
    isotime::Micros createdAt() const { return _createdAt; }
    isotime::Micros updatedAt() const { return _updatedAt; }
    const NoteBlocks &blocks() const { return _blocks; }
    const std::optional<QString> &parentId() const { return _parentId; }
    const QString &icon() const { return _icon; }
    bool favorite() const { return _favorite; }

    // The plain rendering of the blocks, as kept beside them in JSON.
    QString body() const;

    // id, createdAt and parentId are always kept.
    KorvaNote copyWith(KorvaNoteChanges changes) const;

    json::Json toJson() const;
    // Throws NoteTypeError or NoteFormatError.
    static KorvaNote fromJson(const json::Json &object);

    bool operator==(const KorvaNote &) const = default;

    // Overwrites the texts this page holds alone (a lock forgets them for good); texts still shared
    // with another copy are dropped and stay that copy's to wipe.
    void wipe();

private:
    QString _id;
    QString _title;
    isotime::Micros _createdAt = 0;
    isotime::Micros _updatedAt = 0;
    NoteBlocks _blocks;
    std::optional<QString> _parentId;
    QString _icon;
    bool _favorite = false;
};

// The blocks' plain texts joined with line breaks, trimmed at both ends.
QString textFromBlocks(const NoteBlocks &blocks);

// One block per line by the prefixes "# ", "## ", "### ", "[ ] ", "[x] ", "- ", "• ", "* ", "> ",
// "---" and "———"; trailing empty paragraphs dropped; never an empty list.
NoteBlocks blocksFromText(const QString &text);

} // namespace korva::notes
