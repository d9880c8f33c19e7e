/*
 * Turns edits made in a page's block list into changes of a working copy and writes that copy back
 * to the encrypted vault. Loading copies a page out of the vault; the view then reports text, keys
 * and clicks by block index, and each handler changes the copy, republishes the affected rows and
 * starts the autosave. Rows are derived data: numbers, placeholders and the menu flag are
 * recomputed from the copy and from the focused index whenever a row is published. Saving lays
 * title, blocks and icon over the vault's present page, and the dirty and saving flags track what
 * is still unwritten. The "/" menu is tied to a block by id, while focus is tracked by index and
 * has to be adjusted when rows move.
 */
#include "app/features/notes/note_page_editor_state.h"

#include "app/features/notes/notes_index.h"

#include <array>

namespace korva::notes {

namespace {

// The glyph is zero-terminated UTF-16, the other texts are UTF-8. The search words are never
// shown; they only give the query more to match than the label.
struct SlashOption {
    NoteBlockType type;
    const char16_t *glyph;
    const char *description;
    const char *searchWords;
};

// In menu order; the glyphs are the icon font's code points.
const std::array<SlashOption, kNoteBlockTypeCount> kSlashOptions{{
    {NoteBlockType::paragraph, u"\ue262", "Düz metin", "metin yazi paragraf text"},
    {NoteBlockType::heading1, u"\ue400", "Büyük başlık", "baslik h1 heading"},
    {NoteBlockType::heading2, u"\ue401", "Orta başlık", "baslik h2 heading"},
    {NoteBlockType::heading3, u"\ue3fb", "Küçük başlık", "baslik h3 heading"},
    {NoteBlockType::todo, u"\ue834", "İşaretlenebilir görev", "yapilacak gorev todo check"},
    {NoteBlockType::bullet, u"\ue241", "Madde işaretli liste", "madde liste bullet"},
    {NoteBlockType::numbered, u"\ue242", "Numaralı liste", "numara liste sirali"},
    {NoteBlockType::quote, u"\ue244", "Alıntı", "alinti quote"},
    {NoteBlockType::callout, u"\ue90f", "Dikkat çeken kutu", "bilgi kutu not callout"},
    {NoteBlockType::code, u"\ue86f", "Kod bloğu", "kod code"},
    {NoteBlockType::divider, u"\uf108", "Yatay çizgi", "ayirici cizgi divider"},
}};

// The marker is removed from the text when it matches, so it includes the blank that triggers the
// conversion; the code marker has none and reacts at its third backtick.
struct Prefix {
    const char *text;
    NoteBlockType type;
};

// Tried in this order on a paragraph.
const std::array<Prefix, 10> kPrefixes{{
    {"# ", NoteBlockType::heading1},
    {"## ", NoteBlockType::heading2},
    {"### ", NoteBlockType::heading3},
    {"[] ", NoteBlockType::todo},
    {"[ ] ", NoteBlockType::todo},
    {"- ", NoteBlockType::bullet},
    {"* ", NoteBlockType::bullet},
    {"1. ", NoteBlockType::numbered},
    {"> ", NoteBlockType::quote},
    {"```", NoteBlockType::code},
}};

// The enum value is used directly as the array index, so the table must keep the order of
// NoteBlockType. A new kind has to be inserted at the same place in both.
const SlashOption &optionOf(NoteBlockType type)
{
    return kSlashOptions[size_t(type)];
}

// These kinds continue on Enter: a new item of the same kind follows, and Enter in an empty one
// ends the list.
bool isListType(NoteBlockType type)
{
    return type == NoteBlockType::todo || type == NoteBlockType::bullet || type == NoteBlockType::numbered;
}

const QString kFirstBlockHint = QStringLiteral("Yazmaya başla veya bir blok için “/” yaz…");
const QString kParagraphHint = QStringLiteral("“/” ile blok seç");

} // namespace

// --- models ----------------------------------------------------------------------------------------

QHash<int, QByteArray> NoteBlocksModel::roleNames() const
{
    return {{BlockIdRole, "blockId"},  {TypeRole, "type"},     {TextRole, "text"},
            {CheckedRole, "checked"},  {NumberRole, "number"}, {PlaceholderRole, "placeholder"},
            {MenuOpenRole, "menuOpen"}};
}

// The type goes out as a plain int, the same number that applyType() takes back. The number is 0
// for blocks that are not numbered.
QVariant NoteBlocksModel::roleData(const EditorBlockRow &row, int role) const
{
    switch (role) {
    case BlockIdRole:
        return row.block.id;
    case TypeRole:
        return int(row.block.type);
    case TextRole:
        return row.block.text;
    case CheckedRole:
        return row.block.checked;
    case NumberRole:
        return row.number;
    case PlaceholderRole:
        return row.placeholder;
    case MenuOpenRole:
        return row.menuOpen;
    default:
        return {};
    }
}

// Delegates must ask for "current": the name given to QML differs from the enum name
// HighlightedRole.
QHash<int, QByteArray> SlashMenuModel::roleNames() const
{
    return {{TypeRole, "type"},
            {GlyphRole, "glyph"},
            {LabelRole, "label"},
            {DescriptionRole, "description"},
            {HighlightedRole, "current"}};
}

// An entry stores only its type and highlight; glyph, label and description are looked up from the
// type at each request.
QVariant SlashMenuModel::roleData(const SlashEntry &entry, int role) const
{
    switch (role) {
    case TypeRole:
        return int(entry.type);
    case GlyphRole:
        return NotePageEditorState::slashGlyph(entry.type);
    case LabelRole:
        return noteBlockTypeLabel(entry.type);
    case DescriptionRole:
        return NotePageEditorState::slashDescription(entry.type);
    case HighlightedRole:
        return entry.highlighted;
    default:
        return {};
    }
}

QHash<int, QByteArray> PageLinksModel::roleNames() const
{
    return {{PageIdRole, "pageId"}, {IconRole, "icon"}, {TitleRole, "title"}};
}

QVariant PageLinksModel::roleData(const PageLink &link, int role) const
{
    switch (role) {
    case PageIdRole:
        return link.id;
    case IconRole:
        return link.icon;
    case TitleRole:
        return link.title;
    default:
        return {};
    }
}

// --- editor ----------------------------------------------------------------------------------------

NotePageEditorState::NotePageEditorState(QObject *parent) : KorvaScreenState(parent)
{
}

// The timer goes first so that it cannot fire into a half-destroyed editor. _pageToSave() yields
// nothing when there are no unsaved changes, the vault is locked or the page was deleted. The
// detached save owns its page and a share of the vault, so it needs nothing from this object.
NotePageEditorState::~NotePageEditorState()
{
    _autosave.reset();
    if (auto page = _pageToSave())
        saveDetached(_vault, std::move(*page)); // runs to its end on its own
}

// QML assigns the properties one by one before this call. Until _complete is set the setters only
// store their values, so the page is loaded once with both vault and id in place.
void NotePageEditorState::componentComplete()
{
    _complete = true;
    load();
}

void NotePageEditorState::setVaultRef(NotesVaultRef *ref)
{
    if (_vaultRef == ref)
        return;
    _vaultRef = ref;
    // The editor keeps its own share of the vault, so the vault stays alive even if the ref object
    // goes away first. A null ref leaves no vault, and load() then shows no page.
    _vault = ref ? ref->vault() : nullptr;
    emit vaultChanged();
    if (_complete)
        load();
}

void NotePageEditorState::setNoteId(const QString &id)
{
    if (_noteId == id)
        return;
    _noteId = id;
    emit noteIdChanged();
    if (_complete)
        load();
}

QStringList NotePageEditorState::pageIcons()
{
    return {QStringLiteral("📝"),    QStringLiteral("📌"),       QStringLiteral("💡"),      QStringLiteral("✅"),
            QStringLiteral("📅"),    QStringLiteral("📚"),       QStringLiteral("💼"),      QStringLiteral("🏠"),
            QStringLiteral("💰"),    QStringLiteral("🛒"),    QStringLiteral("✈️"), QStringLiteral("🎯"),
            QStringLiteral("🧠"), QStringLiteral("❤️"),  QStringLiteral("⭐"),      QStringLiteral("🔥"),
            QStringLiteral("🚀"),    QStringLiteral("🛠️"), QStringLiteral("📊"),      QStringLiteral("🔒"),
            QStringLiteral("🌱"),    QStringLiteral("🎵"),       QStringLiteral("🍳"),      QStringLiteral("📷")};
}

QString NotePageEditorState::slashDescription(NoteBlockType type)
{
    return QString::fromUtf8(optionOf(type).description);
}

QString NotePageEditorState::slashGlyph(NoteBlockType type)
{
    return QString::fromUtf16(optionOf(type).glyph);
}

QList<NoteBlockType> NotePageEditorState::matches(const QString &query)
{
    // A blank query matches all entries. Query and searched text go through the same folding, so
    // both sides are compared in the same form.
    const QString q = foldText(query.trimmed());
    QList<NoteBlockType> out;
    for (const SlashOption &option : kSlashOptions) {
        if (q.isEmpty() ||
            foldText(noteBlockTypeLabel(option.type) + QLatin1Char(' ') + QString::fromUtf8(option.searchWords))
                .contains(q))
            out.append(option.type);
    }
    return out;
}

// The debounce was built on the clock known at that time; dropping it lets the next _changed()
// build one on the new hub's clock. _dirty is left as it is, so the next edit or the destructor
// still saves.
void NotePageEditorState::hubAttached()
{
    _autosave.reset();
}

// All state is replaced before the first of the signals at the end, so a handler that reads
// several properties sees one consistent page. An unknown id or a missing vault leaves an empty
// editor whose exists() is false.
void NotePageEditorState::load()
{
    _autosave.reset();
    _note.reset();
    _blocks.clear();
    _menuBlock.reset();
    if (_vault && !_noteId.isEmpty()) {
        // One pass over the pages: no index is needed for a single lookup.
        for (const KorvaNote &note : _vault->notes())
            if (note.id() == _noteId) {
                _note = note;
                break;
            }
    }
    if (_note) {
        _title = _note->title();
        _icon = _note->icon();
        // The id is passed along because the constructor would otherwise make a fresh one, and the
        // next save would then change the id of every block.
        for (const NoteBlock &block : _note->blocks())
            _blocks.append(NoteBlock(block.type, block.text, block.checked, block.id));
        // A page without blocks gets one empty paragraph so that there is a field to type in. This
        // does not mark the page dirty, so merely opening it writes nothing.
        if (_blocks.isEmpty())
            _blocks.append(NoteBlock());
    } else {
        _title.clear();
        _icon.clear();
    }
    _focused = -1;
    _setSaveFlags(false, false);
    _publish();
    refreshLinks();
    emit pageChanged();
    emit titleChanged();
    emit iconChanged();
    emit menuChanged();
    emit focusedIndexChanged();
    if (_note && _title.trimmed().isEmpty())
        emit titleFocusRequested();
}

void NotePageEditorState::refreshLinks()
{
    if (!_vault || !_note) {
        _ancestors.setRecords({});
        _children.setRecords({});
        return;
    }
    const NotesIndex index(_vault->notes());
    // The vault's version of the page is preferred, since its place in the tree may be newer than
    // _note; _note serves only when the index does not know the id.
    const KorvaNote *current = index.note(_note->id());
    QList<PageLink> trail;
    for (const KorvaNote &page : index.breadcrumb(current ? *current : *_note))
        trail.append({page.id(), page.icon(), pageTitle(page)});
    _ancestors.setRecords(trail);
    QList<PageLink> kids;
    for (const KorvaNote *page : index.children(_note->id()))
        kids.append({page->id(), page->icon(), pageTitle(*page)});
    _children.setRecords(kids);
}

void NotePageEditorState::setTitle(const QString &title)
{
    if (_title == title)
        return;
    _title = title;
    emit titleChanged();
    _changed();
}

void NotePageEditorState::pickIcon(const QString &icon)
{
    _icon = icon;
    emit iconChanged();
    _changed();
}

// Looked up by id each time, so the answer stays right after blocks above were inserted, removed
// or moved. It is -1 when no menu is open or its block is gone.
int NotePageEditorState::menuIndex() const
{
    if (!_menuBlock)
        return -1;
    for (int i = 0; i < _blocks.size(); ++i)
        if (_blocks[i].id == *_menuBlock)
            return i;
    return -1;
}

void NotePageEditorState::setFocusedIndex(int index)
{
    if (_focused == index)
        return;
    // Both rows are republished because the hint of an empty block leaves the old row and appears
    // in the new one. _focused must be set before that, as _row() reads it; an index of -1 is
    // ignored by _publishRow().
    const int previous = _focused;
    _focused = index;
    emit focusedIndexChanged();
    // Placeholders follow the focus.
    _publishRow(previous);
    _publishRow(index);
}

// Saving is tested first, so an edit made during a running save still shows the saving text. A
// page that was just loaded counts as saved.
QString NotePageEditorState::saveStatus() const
{
    if (_saving)
        return QStringLiteral("Kaydediliyor…");
    if (_dirty)
        return QString();
    return QStringLiteral("Kaydedildi");
}

// Any other kind in between restarts the count: for numbered, numbered, paragraph, numbered the
// results are 1, 2 and, for the last, 1. Nothing is stored, so inserting or moving blocks
// renumbers them at the next _publish().
int NotePageEditorState::numberOf(int index) const
{
    int n = 1;
    for (int i = index - 1; i >= 0 && _blocks[i].type == NoteBlockType::numbered; --i)
        ++n;
    return n;
}

EditorBlockRow NotePageEditorState::_row(int index) const
{
    const NoteBlock &block = _blocks[index];
    EditorBlockRow row{block, 0, QString(), _menuBlock && *_menuBlock == block.id};
    if (block.type == NoteBlockType::numbered)
        row.number = numberOf(index);
    // A sole block shows the long hint whatever its kind and focus. With several blocks only the
    // focused empty one shows a hint, so a page with many empty lines is not filled with them.
    if (block.text.isEmpty() && block.type != NoteBlockType::divider) {
        if (_blocks.size() == 1 && index == 0)
            row.placeholder = kFirstBlockHint;
        else if (index == _focused)
            row.placeholder = block.type == NoteBlockType::paragraph ? kParagraphHint : noteBlockTypeLabel(block.type);
    }
    return row;
}

// Needed whenever blocks are added, removed, moved or change their type, because the numbers of
// later rows and the sole-block hint can change with them.
void NotePageEditorState::_publish()
{
    QList<EditorBlockRow> rows;
    rows.reserve(_blocks.size());
    for (int i = 0; i < _blocks.size(); ++i)
        rows.append(_row(i));
    _blocksModel.setRecords(std::move(rows));
}

// Enough only for changes that leave the other rows' derived values alone, such as text, check
// mark, focus or menu. Indexes outside the list are ignored, so callers may pass -1.
void NotePageEditorState::_publishRow(int index)
{
    if (index >= 0 && index < _blocks.size())
        _blocksModel.updateRecord(_row(index));
}

void NotePageEditorState::_changed()
{
    // The saving flag is passed through unchanged because an edit can arrive while an earlier save
    // is still running.
    _setSaveFlags(true, _saving);
    if (!_autosave)
        _autosave.emplace(clock(), kAutosaveDelay); // the hub's clock, known by the first edit
    _autosave->start([this] { save(); });
}

void NotePageEditorState::_setSaveFlags(bool dirty, bool saving)
{
    if (_dirty == dirty && _saving == saving)
        return;
    _dirty = dirty;
    _saving = saving;
    emit saveStatusChanged();
}

// Only asks the view to move the cursor; _focused changes when the view reports back through
// setFocusedIndex(). A position of -1 means the end of the text.
void NotePageEditorState::_focusBlock(int index, int position)
{
    if (index < 0 || index >= _blocks.size())
        return;
    emit focusRequested(index, position);
}

void NotePageEditorState::_insertAfter(int index, NoteBlock block, int focusPosition)
{
    _blocks.insert(index + 1, std::move(block));
    _publish();
    _focusBlock(index + 1, focusPosition);
}

void NotePageEditorState::_openMenu(const QString &blockId, const QString &query)
{
    const bool changed = !_menuBlock || *_menuBlock != blockId;
    // The old row has to be found before _menuBlock is overwritten. Further typing in the same
    // block changes only the entries, so neither row nor menuChanged is needed then.
    const int previous = menuIndex();
    _menuBlock = blockId;
    _setMenuQuery(query);
    if (changed) {
        _publishRow(previous);
        _publishRow(menuIndex());
        emit menuChanged();
    }
}

void NotePageEditorState::_setMenuQuery(const QString &query)
{
    QList<SlashEntry> entries;
    // The highlight is decided before the append, so only the first entry gets it; that is also
    // the entry Enter takes in onText(). No match leaves an open menu with no entries.
    for (NoteBlockType type : matches(query))
        entries.append({type, entries.isEmpty()});
    _menu.setRecords(entries);
}

void NotePageEditorState::closeMenu()
{
    if (!_menuBlock)
        return;
    // Read before the reset, since menuIndex() returns -1 once _menuBlock is empty and the row
    // would keep its menu flag.
    const int index = menuIndex();
    _menuBlock.reset();
    _publishRow(index);
    emit menuChanged();
}

// The steps run in order, and each conversion returns at once, so one call makes at most one
// structural change. Opening or closing the menu alone does not end the call: the text still has
// to be stored below.
void NotePageEditorState::onText(int index, const QString &text)
{
    if (index < 0 || index >= _blocks.size())
        return;
    NoteBlock &block = _blocks[index];
    const bool hasBreak = text.contains(QLatin1Char('\n'));
    const bool menuHere = _menuBlock && *_menuBlock == block.id;

    // 1. The "/" menu.
    if (text.startsWith(QLatin1Char('/')) && !hasBreak && !text.contains(QLatin1Char(' '))) {
        _openMenu(block.id, text.mid(1));
    } else if (menuHere) {
        if (text.startsWith(QLatin1Char('/')) && hasBreak) {
            // Enter in the menu takes its first entry.
            const QList<NoteBlockType> found = matches(text.section(QLatin1Char('\n'), 0, 0).mid(1));
            block.text.clear();
            if (!found.isEmpty()) {
                applyType(index, int(found.first())); // closes the menu and marks the change
                return;
            }
            // With no match the typed query is discarded and the block stays, empty and with its
            // former type.
            closeMenu();
            _publishRow(index);
            _focusBlock(index, 0);
            _changed();
            return;
        }
        closeMenu();
    }

    // 2. Markdown prefixes and the divider rule, on paragraphs only.
    if (block.type == NoteBlockType::paragraph) {
        for (const Prefix &prefix : kPrefixes) {
            const QString marker = QString::fromUtf8(prefix.text);
            // "## Plan" becomes a heading2 holding "Plan". Since only paragraphs are tested, "- #
            // x" becomes a bullet with the text "# x" and is not converted again.
            if (text.startsWith(marker)) {
                block.type = prefix.type;
                block.text = text.mid(marker.size());
                // Only code blocks keep line breaks; pasting "# A", a break and "B" gives one
                // heading "A B".
                if (block.type != NoteBlockType::code)
                    block.text.replace(QLatin1Char('\n'), QLatin1Char(' '));
                _publish();
                _focusBlock(index, -1);
                _changed();
                return;
            }
        }
        // The whole text must equal the rule. The bullet marker needs a blank after its dash, so
        // it does not catch this text first. The new paragraph below gives the cursor a place to
        // go.
        if (text == QLatin1String("---")) {
            block.type = NoteBlockType::divider;
            block.text.clear();
            _insertAfter(index, NoteBlock());
            _changed();
            return;
        }
    }

    // 3. Plain typing, or any text in a code block.
    if (!hasBreak || block.type == NoteBlockType::code) {
        const bool wasEmpty = block.text.isEmpty();
        block.text = text;
        if (wasEmpty != text.isEmpty())
            _publishRow(index);
        else
            _blocksModel.updateRecord(_row(index));
        _changed();
        return;
    }

    // 4. Enter in any other block: split at the first line break.
    const qsizetype at = text.indexOf(QLatin1Char('\n'));
    const QString before = text.left(at);
    QString after = text.mid(at + 1);
    // Only the first break splits. Pasting the lines "ab", "cd" and "ef" leaves "ab" here and puts
    // "cd ef" into one new block.
    after.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (before.isEmpty() && after.isEmpty() && isListType(block.type)) {
        // Enter in an empty list item ends the list.
        block.type = NoteBlockType::paragraph;
        block.text.clear();
        block.checked = false;
        _publish();
        _focusBlock(index, 0);
        _changed();
        return;
    }
    block.text = before;
    const NoteBlockType nextType = isListType(block.type) ? block.type : NoteBlockType::paragraph;
    _insertAfter(index, NoteBlock(nextType, after, false), 0);
    _changed();
}

// Returning false leaves the key to the field, so ordinary cursor movement and deletion inside the
// text stay there. Backspace and the arrows are taken over only at the edge of the text and
// without a selection.
bool NotePageEditorState::onKey(int index, int key, int cursorPosition, int selectionLength)
{
    if (index < 0 || index >= _blocks.size())
        return false;
    const NoteBlock &block = _blocks[index];
    if (key == Qt::Key_Escape && _menuBlock && *_menuBlock == block.id) {
        closeMenu();
        return true;
    }
    const bool atStart = cursorPosition == 0 && selectionLength == 0;
    if (key == Qt::Key_Backspace && atStart) {
        // The first Backspace at the start only removes the formatting and keeps the text; a
        // second one then joins the paragraph with the block above.
        if (block.type != NoteBlockType::paragraph) {
            _blocks[index].type = NoteBlockType::paragraph;
            _publish();
            _focusBlock(index, 0);
            _changed();
            return true;
        }
        if (index == 0)
            return false;
        // A divider has no text to join with, so it is deleted instead. The current block moves up
        // one place: with the divider at 2 and the focus at 3, _focused becomes 2.
        if (_blocks[index - 1].type == NoteBlockType::divider) {
            _blocks.removeAt(index - 1);
            if (_focused > index - 1)
                --_focused;
            _publish();
            _focusBlock(index - 1, 0);
        } else {
            // The old length of the upper text is where the cursor belongs: joining "ab" and "cd"
            // gives "abcd" with the cursor at 2. It must be taken before the append, and the
            // append must come before removeAt() destroys the lower block.
            const int join = int(_blocks[index - 1].text.size());
            _blocks[index - 1].text += block.text;
            if (_menuBlock && *_menuBlock == block.id)
                _menuBlock.reset();
            _blocks.removeAt(index);
            _focused = -1;
            _publish();
            _focusBlock(index - 1, join);
        }
        _changed();
        return true;
    }
    // Dividers are skipped because they hold no text. If only dividers lie above, the cursor stays
    // where it is, yet the key still counts as handled.
    if (key == Qt::Key_Up && atStart && index > 0) {
        int target = index - 1;
        while (target > 0 && _blocks[target].type == NoteBlockType::divider)
            --target;
        if (_blocks[target].type != NoteBlockType::divider)
            _focusBlock(target, -1);
        return true;
    }
    // The mirror case, at the end of the text: the cursor enters the next block that is not a
    // divider at its start, and stays put when only dividers follow.
    if (key == Qt::Key_Down && selectionLength == 0 && cursorPosition == block.text.size() &&
        index < _blocks.size() - 1) {
        int target = index + 1;
        while (target < _blocks.size() - 1 && _blocks[target].type == NoteBlockType::divider)
            ++target;
        if (_blocks[target].type != NoteBlockType::divider)
            _focusBlock(target, 0);
        return true;
    }
    return false;
}

void NotePageEditorState::applyType(int index, int type)
{
    // Both numbers come in from QML, and the type is cast to the enum and later used as a table
    // index, so values outside the range must stop here.
    if (index < 0 || index >= _blocks.size() || type < 0 || type >= kNoteBlockTypeCount)
        return;
    NoteBlock &block = _blocks[index];
    block.type = NoteBlockType(type);
    // With the menu open on this block its text is the typed "/" query and is cleared. Otherwise
    // the type changes and the text is kept.
    if (_menuBlock && *_menuBlock == block.id) {
        block.text.clear();
        _menuBlock.reset();
        emit menuChanged();
    }
    if (block.type == NoteBlockType::divider) {
        _insertAfter(index, NoteBlock());
    } else {
        _publish();
        _focusBlock(index, -1);
    }
    _changed();
}

void NotePageEditorState::setChecked(int index, bool checked)
{
    // An unchanged value is ignored, so a check box that reports back the state it was just given
    // does not make the page dirty.
    if (index < 0 || index >= _blocks.size() || _blocks[index].checked == checked)
        return;
    _blocks[index].checked = checked;
    _publishRow(index);
    _changed();
}

void NotePageEditorState::moveBlock(int from, int to)
{
    if (from < 0 || from >= _blocks.size() || to < 0 || to >= _blocks.size() || from == to)
        return;
    // `to` is the final index: moving 0 to 2 turns A, B, C into B, C, A. The old focus index may
    // now name another block, so it is cleared until the view reports a new one.
    _blocks.move(from, to);
    _focused = -1;
    _publish();
    _changed();
}

void NotePageEditorState::titleAccepted()
{
    _focusBlock(0, 0);
}

void NotePageEditorState::save()
{
    // A direct call may come while the timer is still pending; cancelling it avoids a second save
    // for the same changes.
    if (_autosave)
        _autosave->cancel();
    _saveNow();
}

std::optional<KorvaNote> NotePageEditorState::_pageToSave() const
{
    if (!_dirty || !_note || !_vault || !_vault->isUnlocked())
        return std::nullopt;
    // The stored page is the base, so a favourite or anything else changed meanwhile by the
    // workbench is kept; a page deleted meanwhile is not brought back by a late save.
    for (const KorvaNote &note : _vault->notes())
        if (note.id() == _note->id())
            return note.copyWith({.title = _title, .blocks = NoteBlocks(_blocks), .icon = _icon});
    return std::nullopt;
}

// Static and with parameters by value, so the coroutine keeps its own vault share and page while
// suspended and never touches an editor that is already destroyed.
QCoro::Task<> NotePageEditorState::saveDetached(std::shared_ptr<EncryptedNotesVault> vault, KorvaNote page)
{
    try {
        auto saving = vault->savePage(std::move(page));
        co_await saving;
    } catch (...) {
        // Nobody is left to show it; the vault keeps its previous state.
    }
}

QCoro::Task<> NotePageEditorState::_saveNow()
{
    // The local share keeps the vault alive while the save is suspended, even if this editor is
    // destroyed or given another vault meanwhile.
    auto vault = _vault;
    std::optional<KorvaNote> toSave = _pageToSave();
    if (!toSave) {
        // With these conditions met, the only cause left for an empty result is that the vault no
        // longer has the page. With a locked vault the flag stays set and the changes remain
        // unsaved.
        if (_dirty && _note && vault && vault->isUnlocked())
            _setSaveFlags(false, false); // the page is gone: nothing left to save
        co_return;
    }
    KorvaNote page = std::move(*toSave);
    // Dirty is cleared before the wait, not after it, so an edit that arrives during the save sets
    // it again and is not mistaken for saved.
    _setSaveFlags(false, true);
    QPointer<NotePageEditorState> self(this);
    bool ok = false;
    try {
        auto saving = vault->savePage(std::move(page));
        KorvaNote stored = co_await saving;
        ok = true;
        if (self)
            self->_note = std::move(stored);
    } catch (...) {
    }
    // The editor may have been destroyed during the wait, so no member may be touched before this
    // test.
    if (!self)
        co_return;
    // A failed save keeps the changes unsaved; the next edit or the close retries.
    _setSaveFlags(_dirty || !ok, false);
    if (ok)
        emit saved();
}

} // namespace korva::notes
