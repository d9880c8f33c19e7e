/*
 * Drives a NotePageEditorState as its text fields would and checks the blocks, focus, menu and
 * saves that come out. Block lists are written as short strings: parseBlocks() turns them into a
 * stored page, describe() turns the result back for comparison, and a Typist plays the keys in
 * between, feeding onKey() and onText() and following focusRequested. One encrypted vault in a
 * temporary directory lives through the whole run, while init() gives each test and data row its
 * own hub and manual clock. Saves are timed by that clock, so tests advance it by hand and then
 * wait for the result.
 */
#include "notes_test_support.h"

#include "app/core/files.h"
#include "app/features/notes/note_page_editor_state.h"
#include "tests/support/manual_clock.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace korva::notes;
using namespace notes_test;
using namespace std::chrono_literals;

namespace {

// One password creates the vault, unlocks it in init() and opens the second reader in
// closingSavesPendingChanges().
const QString kPassword = QStringLiteral("editör parolası 2024");

// "h2:word|p:" – each block as its key, "[x]" when ticked, ":" and its text.
QString describe(const QList<NoteBlock> &blocks)
{
    QStringList parts;
    for (const NoteBlock &block : blocks)
        parts.append(noteBlockTypeKey(block.type) + (block.checked ? QStringLiteral("[x]") : QString()) +
                     QLatin1Char(':') + block.text);
    return parts.join(QLatin1Char('|'));
}

NoteBlocks parseBlocks(const QString &text)
{
    NoteBlocks blocks;
    for (const QString &part : text.split(QLatin1Char('|'))) {
        // The first colon ends the key, so later ones stay in the text.
        const qsizetype colon = part.indexOf(QLatin1Char(':'));
        QString key = part.left(colon);
        const bool checked = key.endsWith(QStringLiteral("[x]"));
        if (checked)
            key.chop(3);
        blocks.append(NoteBlock(parseNoteBlockType(key), part.mid(colon + 1), checked));
    }
    return blocks;
}

// Types into the editor the way its text fields do: every key gives the whole new text of the
// focused block; the cursor follows focusRequested. "⏎" Enter, "⌫" Backspace, "↑"/"↓" arrows,
// "⎋" Escape.
class Typist {
public:
    // A negative startPosition stands for the end of the block; type() resolves it once it has the
    // text.
    Typist(NotePageEditorState &state, int startIndex, int startPosition)
        : _state(state), index(startIndex), position(startPosition)
    {
        // A focus request made inside onKey() or onText() arrives before that call returns, so
        // type() can tell from _moved whether the key itself placed the cursor.
        QObject::connect(&state, &NotePageEditorState::focusRequested, &state, [this](int i, int p) {
            index = i;
            position = p;
            _moved = true;
        });
    }

    // Offers each key to onKey() first. A true result means the editor dealt with it; on false the
    // Typist does what a text field would do by itself: delete, insert or move within the block.
    void type(const QString &keys)
    {
        for (QChar key : keys) {
            // A copy taken afresh for each key: the key before may have moved to another block,
            // and the edits below need the text as it was before onKey().
            const QString text = _state.workingBlocks().at(index).text;
            // A negative position, or one past the text, is taken as the end.
            if (position < 0 || position > text.size())
                position = int(text.size());
            _moved = false;
            if (key == QChar(0x232B)) { // ⌫
                // With "ab" and the cursor at 2, an unhandled Backspace gives left(1) + mid(2) =
                // "a". The cursor steps back before onText(), so a focus request made during that
                // call has the last word. At position 0 there is nothing to delete.
                if (!_state.onKey(index, Qt::Key_Backspace, position, 0) && position > 0) {
                    --position;
                    _state.onText(index, text.left(position) + text.mid(position + 1));
                }
            } else if (key == QChar(0x2191)) { // ↑
                // An arrow the editor does not take moves within the block, Up to its start and
                // Down to its end: "↑x" in a first block "ab" gives "xab".
                if (!_state.onKey(index, Qt::Key_Up, position, 0))
                    position = 0;
            } else if (key == QChar(0x2193)) { // ↓
                if (!_state.onKey(index, Qt::Key_Down, position, 0))
                    position = int(text.size());
            } else if (key == QChar(0x238B)) { // ⎋
                // The result is ignored, as Escape leaves a field's text and cursor alone either
                // way.
                _state.onKey(index, Qt::Key_Escape, position, 0);
            } else {
                // Enter is offered as Key_Return but inserted as a line break when onKey() returns
                // false. Other characters pass their UTF-16 value as the key, "a" as 97.
                const QChar c = key == QChar(0x23CE) ? QLatin1Char('\n') : key;
                if (!_state.onKey(index, c == QLatin1Char('\n') ? int(Qt::Key_Return) : int(c.unicode()), position,
                                  0)) {
                    // onText() can rewrite what it is given, as when "- " turns a paragraph into
                    // an empty bullet. The cursor advances just when no focus request placed it
                    // during the call.
                    _state.onText(index, text.left(position) + c + text.mid(position));
                    if (!_moved)
                        ++position;
                }
            }
            // A rewrite may shorten the text without a focus request; a cursor at 2 in a text that
            // is now empty goes back to 0.
            if (!_moved)
                position = qMin(position, int(_state.workingBlocks().at(index).text.size()));
        }
        // The last key may leave a negative position. Tests compare the cursor as a real offset,
        // so it is resolved before they read it.
        if (position < 0)
            position = int(_state.workingBlocks().at(index).text.size());
    }

private:
    NotePageEditorState &_state;
    // Cleared before each key and set by the focusRequested slot.
    bool _moved = false;

public:
    // Open to the tests, which read the focused block and the cursor in it after type().
    int index;
    int position;
};

} // namespace

// The vault keeps the pages that earlier tests left behind, so a test finds its page by id and
// cannot count on how many there are. Editors get raw pointers to the hub and the vault reference;
// being locals of a test, they are gone before cleanup() drops the hub.
class TestNotePageEditorState : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::shared_ptr<EncryptedNotesVault> _vault;
    // Shared because the vault's writer holds its own copy of the pointer: changing the value in a
    // test changes what the next write does.
    std::shared_ptr<bool> _writesFail = std::make_shared<bool>(false);
    std::shared_ptr<korva::testing::ManualClock> _clock;
    std::unique_ptr<korva::hub::KorvaHub> _hub;
    std::unique_ptr<NotesVaultRef> _ref;

    // A stored page with these blocks, and an editor on it.
    std::unique_ptr<NotePageEditorState> editorFor(const QString &blocks, const QString &title = QStringLiteral("T"))
    {
        // createPage() is given just a parent and a title, with nullopt for a page at the root, so
        // the blocks go in with a second save.
        KorvaNote page = wait(_vault->createPage(std::nullopt, title));
        page = wait(_vault->savePage(page.copyWith({.blocks = parseBlocks(blocks)})));
        auto state = std::make_unique<NotePageEditorState>();
        // load() takes no arguments, so hub, vault and note id have to be set before it.
        state->setHub(_hub.get());
        state->setVaultRef(_ref.get());
        state->setNoteId(page.id());
        state->load();
        return state;
    }

    // Looks in the vault's memory, not in its file. A missing page gives a default KorvaNote,
    // whose empty id is how closingSavesPendingChanges() recognises a deleted page.
    KorvaNote stored(const QString &id) const
    {
        for (const KorvaNote &note : _vault->notes())
            if (note.id() == id)
                return note;
        return {};
    }

private slots:
    void initTestCase()
    {
        // Set before the vault is made, so that a lookup through LOCALAPPDATA ends in the
        // temporary directory.
        qputenv("LOCALAPPDATA", _dir.path().toLocal8Bit());
        _vault = std::make_shared<EncryptedNotesVault>(
            _dir.filePath(QStringLiteral("KorvaNot")),
            [failing = _writesFail](const QString &path, const QByteArray &bytes) {
                // Thrown before anything is written, so the file keeps its former content.
                if (*failing)
                    throw korva::files::FileError("disk full");
                korva::files::writeAtomic(path, bytes);
            });
        wait(_vault->create(kPassword));
        _ref = std::make_unique<NotesVaultRef>(_vault);
    }

    // aFailedSaveStaysUnsavedAndRetries() makes writes fail and aLockedVaultIsNotWritten() leaves
    // the vault locked. Both are undone here, so a test that stops halfway does not spoil the
    // next.
    void init()
    {
        *_writesFail = false;
        if (!_vault->isUnlocked())
            wait(_vault->unlock(kPassword));
        // Time stands still until a test calls advance(), which makes the 700 ms wait exact and
        // free of real waiting.
        _clock = std::make_shared<korva::testing::ManualClock>();
        korva::hub::KorvaHub::Options options;
        options.clock = _clock;
        options.observeApplication = false;
        _hub = std::make_unique<korva::hub::KorvaHub>(options);
    }

    void cleanup() { _hub.reset(); }

    // Each row gives the start blocks, the focused block and cursor, the keys, and then the blocks
    // and the focused block expected after the last key.
    void typing_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("position"); // -1: at the end
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("blocks");
        QTest::addColumn<int>("focus");

        // Markdown prefixes on a paragraph.
        QTest::newRow("## heading") << "p:" << 0 << -1 << "## Kelime"
                                    << "h2:Kelime" << 0;
        QTest::newRow("# heading") << "p:" << 0 << -1 << "# A"
                                   << "h1:A" << 0;
        QTest::newRow("### heading") << "p:" << 0 << -1 << "### x"
                                     << "h3:x" << 0;
        QTest::newRow("[] todo") << "p:" << 0 << -1 << "[] a"
                                 << "todo:a" << 0;
        QTest::newRow("[ ] todo") << "p:" << 0 << -1 << "[ ] a"
                                  << "todo:a" << 0;
        QTest::newRow("- bullet") << "p:" << 0 << -1 << "- a"
                                  << "ul:a" << 0;
        QTest::newRow("* bullet") << "p:" << 0 << -1 << "* a"
                                  << "ul:a" << 0;
        QTest::newRow("1. numbered") << "p:" << 0 << -1 << "1. a"
                                     << "ol:a" << 0;
        QTest::newRow("> quote") << "p:" << 0 << -1 << "> a"
                                 << "quote:a" << 0;
        // Code needs no space: the third backtick already converts the block, and "x" is its first
        // character.
        QTest::newRow("``` code") << "p:" << 0 << -1 << "```x"
                                  << "code:x" << 0;
        QTest::newRow("no space after #") << "p:" << 0 << -1 << "#x"
                                          << "p:#x" << 0;
        // One to three hashes make a heading; a fourth leaves the text as typed.
        QTest::newRow("four hashes") << "p:" << 0 << -1 << "#### a"
                                     << "p:#### a" << 0;
        QTest::newRow("prefix only on paragraphs") << "ul:" << 0 << -1 << "# a"
                                                   << "ul:# a" << 0;
        // A divider holds no text, so a paragraph is added below it and takes the focus.
        QTest::newRow("--- divider") << "p:" << 0 << -1 << "---"
                                     << "hr:|p:" << 1;
        QTest::newRow("--- then typing") << "p:" << 0 << -1 << "---yaz"
                                         << "hr:|p:yaz" << 1;

        // Enter.
        QTest::newRow("enter after bullet") << "p:" << 0 << -1 << "- madde⏎"
                                            << "ul:madde|ul:" << 1;
        // The first Enter adds a second bullet; the next one, pressed in that empty bullet, turns
        // it into a paragraph instead of adding a third block.
        QTest::newRow("enter in empty bullet") << "p:" << 0 << -1 << "- madde⏎⏎"
                                               << "ul:madde|p:" << 1;
        QTest::newRow("enter in empty numbered") << "ol:" << 0 << -1 << "⏎"
                                                 << "p:" << 0;
        QTest::newRow("enter in empty todo") << "todo[x]:" << 0 << -1 << "⏎"
                                             << "p:" << 0;
        QTest::newRow("enter splits paragraph") << "p:abcd" << 0 << 2 << "⏎"
                                                << "p:ab|p:cd" << 1;
        // A heading's kind does not carry over to the next block, whereas a list's does.
        QTest::newRow("enter after heading gives paragraph") << "h1:Başlık" << 0 << -1 << "⏎x"
                                                             << "h1:Başlık|p:x" << 1;
        QTest::newRow("enter keeps list kind, not tick") << "todo[x]:a" << 0 << -1 << "⏎b"
                                                         << "todo[x]:a|todo:b" << 1;
        // The break goes into the text at position 1 and no block is added, so the focus stays at
        // 0.
        QTest::newRow("enter in code is a line break") << "code:ab" << 0 << 1 << "⏎"
                                                       << "code:a\nb" << 0;
        QTest::newRow("enter in an empty paragraph") << "p:" << 0 << -1 << "⏎"
                                                     << "p:|p:" << 1;

        // The "/" menu.
        QTest::newRow("/kod enter makes code") << "p:" << 0 << -1 << "/kod⏎"
                                               << "code:" << 0;
        // The first entry is the paragraph, so the block keeps its kind, but the typed "/" is
        // gone.
        QTest::newRow("/ enter takes the first entry") << "p:" << 0 << -1 << "/⏎"
                                                       << "p:" << 0;
        // The chosen divider takes the place of block 1, and the focus goes to the new paragraph
        // at 2.
        QTest::newRow("/ayırıcı enter makes a divider") << "p:x|p:" << 1 << -1 << "/ayırıcı⏎"
                                                        << "p:x|hr:|p:" << 2;
        // With no entry to pick, Enter clears the query rather than splitting the block.
        QTest::newRow("/zzz enter empties the block") << "p:" << 0 << -1 << "/zzz⏎"
                                                      << "p:" << 0;
        QTest::newRow("space closes and keeps") << "p:" << 0 << -1 << "/ a"
                                                << "p:/ a" << 0;
        QTest::newRow("escape closes and keeps") << "p:" << 0 << -1 << "/k⎋"
                                                 << "p:/k" << 0;
        // The menu also opens outside paragraphs, unlike the Markdown prefixes above, and changes
        // the heading's kind.
        QTest::newRow("/ in a heading") << "h2:" << 0 << -1 << "/madde⏎"
                                        << "ul:" << 0;

        // Backspace at the start.
        QTest::newRow("backspace unformats heading") << "h1:Başlık" << 0 << 0 << "⌫"
                                                     << "p:Başlık" << 0;
        // Just the kind changes: the tick stays on the block, which describe() shows as "p[x]".
        QTest::newRow("backspace unformats todo") << "p:a|todo[x]:b" << 1 << 0 << "⌫"
                                                  << "p:a|p[x]:b" << 1;
        QTest::newRow("backspace merges paragraphs") << "p:ab|p:cd" << 1 << 0 << "⌫"
                                                     << "p:abcd" << 0;
        // The divider goes, not the paragraph: "y" keeps the cursor and moves from index 2 to 1.
        QTest::newRow("backspace removes divider above") << "p:x|hr:|p:y" << 2 << 0 << "⌫"
                                                         << "p:x|p:y" << 1;
        // There is nothing above to merge with and no kind to remove, so the text stays as it is.
        QTest::newRow("backspace in first paragraph") << "p:ab" << 0 << 0 << "⌫"
                                                      << "p:ab" << 0;
        QTest::newRow("backspace inside text") << "p:ab" << 0 << -1 << "⌫"
                                               << "p:a" << 0;
        // The upper block's kind wins when two blocks are joined.
        QTest::newRow("merge into a heading") << "h2:ab|p:cd" << 1 << 0 << "⌫"
                                              << "h2:abcd" << 0;

        // Arrows between blocks.
        QTest::newRow("up from the start") << "p:ab|p:cd" << 1 << 0 << "↑x"
                                           << "p:abx|p:cd" << 0;
        QTest::newRow("down from the end") << "p:ab|p:cd" << 0 << -1 << "↓x"
                                           << "p:ab|p:xcd" << 1;
        // Down leaves the block just from the end of its text; from the middle it goes to the end,
        // where "x" lands.
        QTest::newRow("down from the middle stays") << "p:ab|p:cd" << 0 << 1 << "↓x"
                                                    << "p:abx|p:cd" << 0;
        // A divider cannot hold the cursor, so Up from block 2 goes to the end of block 0.
        QTest::newRow("up skips a divider") << "p:ab|hr:|p:cd" << 2 << 0 << "↑x"
                                            << "p:abx|hr:|p:cd" << 0;
        QTest::newRow("up in the first block") << "p:ab" << 0 << 0 << "↑x"
                                               << "p:xab" << 0;
    }

    void typing()
    {
        QFETCH(QString, start);
        QFETCH(int, index);
        QFETCH(int, position);
        QFETCH(QString, keys);
        QFETCH(QString, blocks);
        QFETCH(int, focus);
        // Divider blocks written in the start text have no text of their own.
        auto state = editorFor(start);
        Typist typist(*state, index, position);
        typist.type(keys);
        QCOMPARE(describe(state->workingBlocks()), blocks);
        QCOMPARE(typist.index, focus);
        // -1 means that the menu is closed, which holds at the end of every row, whether an entry
        // was taken or the menu left.
        QCOMPARE(state->menuIndex(), -1);
        // A row that ends with the blocks it began with, such as "/⏎" in an empty paragraph, may
        // leave the page clean.
        QVERIFY(state->dirty() || keys == QStringLiteral("↑x") || blocks == start);
    }

    // typing() compares just the focused block; this checks where in that block the cursor ends
    // up.
    void cursorLandsWhereTheRulesSay()
    {
        auto merged = editorFor(QStringLiteral("p:ab|p:cd"));
        Typist a(*merged, 1, 0);
        a.type(QStringLiteral("⌫"));
        QCOMPARE(a.index, 0);
        QCOMPARE(a.position, 2); // at the join

        auto split = editorFor(QStringLiteral("p:abcd"));
        Typist b(*split, 0, 2);
        b.type(QStringLiteral("⏎"));
        QCOMPARE(b.position, 0); // at the start of the new block

        auto prefixed = editorFor(QStringLiteral("p:"));
        Typist c(*prefixed, 0, -1);
        c.type(QStringLiteral("- "));
        QCOMPARE(c.position, 0); // at the end of the (now empty) bullet
    }

    // The query is written without its slash. The types are NoteBlockType values in menu order, so
    // a row checks the order of the entries as well as the choice.
    void slashMenuLists_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<int>>("types");
        const QList<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        QTest::newRow("empty") << "" << all;
        QTest::newRow("kod") << "kod" << QList<int>{9};
        // All three spellings find the three headings: case and Turkish letters make no difference
        // to a query.
        QTest::newRow("başlık") << "başlık" << QList<int>{1, 2, 3};
        QTest::newRow("baslik") << "baslik" << QList<int>{1, 2, 3};
        QTest::newRow("BAŞLIK") << "BAŞLIK" << QList<int>{1, 2, 3};
        QTest::newRow("liste") << "liste" << QList<int>{5, 6};
        QTest::newRow("label words") << "bilgi" << QList<int>{8};
        QTest::newRow("nothing") << "zzz" << QList<int>{};
    }

    void slashMenuLists()
    {
        QFETCH(QString, query);
        QFETCH(QList<int>, types);
        auto state = editorFor(QStringLiteral("p:"));
        Typist typist(*state, 0, -1);
        typist.type(QLatin1Char('/') + query);
        // Holds for "zzz" too: the menu stays open with an empty list, the state in which the
        // "/zzz" row of typing_data() presses Enter.
        QCOMPARE(state->menuIndex(), 0);
        QList<int> shown;
        for (const SlashEntry &entry : state->slashMenu()->records())
            shown.append(int(entry.type));
        QCOMPARE(shown, types);
        // With no match there is no first entry to look at.
        if (!types.isEmpty())
            QVERIFY(state->slashMenu()->at(0).highlighted);
        QCOMPARE(state->blocks()->at(0).menuOpen, true);
    }

    void numbering()
    {
        // Every run of numbered blocks counts from 1 again after another kind of block; blocks
        // outside a list carry 0.
        auto state = editorFor(QStringLiteral("ol:a|ol:b|p:x|ol:c|ol:d|ol:e|h1:y|ol:f"));
        QList<int> numbers;
        for (const EditorBlockRow &row : state->blocks()->records())
            numbers.append(row.number);
        QCOMPARE(numbers, (QList<int>{1, 2, 0, 1, 2, 3, 0, 1}));
        // Turning the paragraph into a numbered block joins the two lists.
        state->applyType(2, int(NoteBlockType::numbered));
        // a, b, x, c, d and e are now one run, so "e" at index 5 goes from 3 to 6.
        QCOMPARE(state->blocks()->at(5).number, 6);
    }

    void placeholdersFollowTheFocus()
    {
        // A page that is one empty paragraph shows the long hint before setFocusedIndex() is
        // called. With several blocks, the focused one shows a hint, and just while it is empty.
        auto single = editorFor(QStringLiteral("p:"));
        QCOMPARE(single->blocks()->at(0).placeholder, QStringLiteral("Yazmaya başla veya bir blok için “/” yaz…"));

        auto state = editorFor(QStringLiteral("p:|h2:|p:dolu"));
        QCOMPARE(state->blocks()->at(0).placeholder, QString());
        state->setFocusedIndex(0);
        QCOMPARE(state->blocks()->at(0).placeholder, QStringLiteral("“/” ile blok seç"));
        // Moving the focus also has to clear the hint of the block it left.
        state->setFocusedIndex(1);
        QCOMPARE(state->blocks()->at(0).placeholder, QString());
        QCOMPARE(state->blocks()->at(1).placeholder, QStringLiteral("Başlık 2"));
        state->setFocusedIndex(2);
        QCOMPARE(state->blocks()->at(2).placeholder, QString()); // not empty
    }

    void reorderAndTicks()
    {
        auto state = editorFor(QStringLiteral("p:a|todo:b|p:c"));
        // The target is the index the block has afterwards: "a" moved from 0 to 2 ends up last.
        state->moveBlock(0, 2);
        QCOMPARE(describe(state->workingBlocks()), QStringLiteral("todo:b|p:c|p:a"));
        state->moveBlock(2, 0);
        state->setChecked(1, true);
        QCOMPARE(describe(state->workingBlocks()), QStringLiteral("p:a|todo[x]:b|p:c"));
        state->moveBlock(0, 7); // outside: ignored
        QCOMPARE(describe(state->workingBlocks()), QStringLiteral("p:a|todo[x]:b|p:c"));
    }

    // 700 ms after the last edit the page is saved with its title, icon and blocks; the status
    // follows.
    void autosave()
    {
        auto state = editorFor(QStringLiteral("p:"), QString());
        const QString id = state->noteId();
        QCOMPARE(state->saveStatus(), QStringLiteral("Kaydedildi"));
        QSignalSpy saved(state.get(), &NotePageEditorState::saved);
        // The spaces around the title are trimmed in the stored page, as checked below.
        state->setTitle(QStringLiteral("  Yeni başlık "));
        state->pickIcon(QStringLiteral("📌"));
        // The "- " works as a prefix here because Enter after a heading opens a paragraph.
        Typist(*state, 0, -1).type(QStringLiteral("# Başlık⏎- madde"));
        // An empty status means that edits are waiting to be saved.
        QCOMPARE(state->saveStatus(), QString());
        _clock->advance(699ms);
        QCOMPARE(saved.count(), 0);
        Typist(*state, 1, -1).type(QStringLiteral("!"));
        // 1398 ms have passed since the first typing, but 699 since the "!", so nothing is saved
        // yet.
        _clock->advance(699ms);
        QCOMPARE(saved.count(), 0); // every edit starts the wait again
        _clock->advance(1ms);
        // The wait has run out and the save has begun, but it finishes later, so the next check
        // has to poll.
        QCOMPARE(state->saveStatus(), QStringLiteral("Kaydediliyor…"));
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(state->saveStatus(), QStringLiteral("Kaydedildi"));
        const KorvaNote page = stored(id);
        QCOMPARE(page.title(), QStringLiteral("Yeni başlık"));
        QCOMPARE(page.icon(), QStringLiteral("📌"));
        QCOMPARE(describe(page.blocks()), QStringLiteral("h1:Başlık|ul:madde!"));
        // No timer may be left on the clock once everything is saved.
        QCOMPARE(_clock->running(), 0);
    }

    // Closing within 700 ms of an edit still saves it; a page deleted meanwhile stays deleted; a
    // favourite set elsewhere survives the editor's save.
    void closingSavesPendingChanges()
    {
        auto state = editorFor(QStringLiteral("p:a"));
        const QString id = state->noteId();
        // Changes the page behind the editor, which loaded it before it was a favourite. Writing
        // back that loaded copy whole would lose the mark.
        wait(_vault->savePage(stored(id).copyWith({.favorite = true})));
        Typist(*state, 0, -1).type(QStringLiteral("bc"));
        // Well short of 700 ms, so the save below can come just from closing the editor.
        _clock->advance(100ms);
        state.reset();
        QTRY_COMPARE(describe(stored(id).blocks()), QStringLiteral("p:abc"));
        QVERIFY(stored(id).favorite());

        auto doomed = editorFor(QStringLiteral("p:a"));
        const QString doomedId = doomed->noteId();
        Typist(*doomed, 0, -1).type(QStringLiteral("b"));
        // The deletion is finished before the editor closes with its unsaved "b", so a careless
        // save would bring the page back.
        wait(_vault->deletePage(doomedId));
        doomed.reset();
        QTest::qWait(0);
        QVERIFY(stored(doomedId).id().isEmpty());
        // And the file agrees once the writes are done.
        EncryptedNotesVault reader(_vault->directory());
        // Each try unlocks the file again, so the reader sees the latest write; it is done when
        // the file holds as many pages as the vault in memory.
        QTRY_VERIFY((wait(reader.unlock(kPassword)), reader.notes().size() == _vault->notes().size()));
    }

    void aFailedSaveStaysUnsavedAndRetries()
    {
        auto state = editorFor(QStringLiteral("p:a"));
        const QString id = state->noteId();
        *_writesFail = true;
        Typist(*state, 0, -1).type(QStringLiteral("b"));
        _clock->advance(700ms);
        QTRY_VERIFY(!state->saving());
        QVERIFY(state->dirty());
        QCOMPARE(state->saveStatus(), QString());
        // The vault's own copy must not take on a page that could not be written.
        QCOMPARE(describe(stored(id).blocks()), QStringLiteral("p:a"));
        *_writesFail = false;
        // The next edit starts a new wait, and its save carries the "b" that failed before along
        // with the "c".
        Typist(*state, 0, -1).type(QStringLiteral("c"));
        _clock->advance(700ms);
        QTRY_COMPARE(state->saveStatus(), QStringLiteral("Kaydedildi"));
        QCOMPARE(describe(stored(id).blocks()), QStringLiteral("p:abc"));
    }

    void aLockedVaultIsNotWritten()
    {
        auto state = editorFor(QStringLiteral("p:a"));
        Typist(*state, 0, -1).type(QStringLiteral("b"));
        // Locked after the edit but before the wait ends, so the timer meets a vault it cannot
        // write to.
        _vault->lock();
        QSignalSpy saved(state.get(), &NotePageEditorState::saved);
        _clock->advance(700ms);
        QTest::qWait(0);
        QCOMPARE(saved.count(), 0);
        // The edit stays marked as unsaved instead of being dropped.
        QVERIFY(state->dirty());
    }

    void breadcrumbAndChildren()
    {
        KorvaNote root = wait(_vault->createPage(std::nullopt, QStringLiteral("Kök")));
        root = wait(_vault->savePage(root.copyWith({.icon = QStringLiteral("📚")})));
        // The page under test is untitled, which the focus check at the end needs; its parent and
        // two children fill the breadcrumb and the child list.
        const KorvaNote middle = wait(_vault->createPage(root.id(), QString()));
        const KorvaNote leaf = wait(_vault->createPage(middle.id(), QStringLiteral("Yaprak")));
        const KorvaNote sibling = wait(_vault->createPage(middle.id(), QStringLiteral("Kardeş")));
        NotePageEditorState state;
        state.setHub(_hub.get());
        state.setVaultRef(_ref.get());
        state.setNoteId(middle.id());
        state.load();
        QCOMPARE(state.ancestors()->size(), 1);
        // The breadcrumb leaves out the page itself. A PageLink is compared whole: id, icon,
        // title.
        QCOMPARE(state.ancestors()->at(0), (PageLink{root.id(), QStringLiteral("📚"), QStringLiteral("Kök")}));
        QCOMPARE(state.children()->size(), 2);
        QCOMPARE(state.children()->at(0), (PageLink{leaf.id(), QString(), QStringLiteral("Yaprak")}));
        QCOMPARE(state.children()->at(1).id, sibling.id());
        // The spy starts after the first load(), so the count of 1 belongs to the second one.
        QSignalSpy focusTitle(&state, &NotePageEditorState::titleFocusRequested);
        state.load();
        QCOMPARE(focusTitle.count(), 1); // an untitled page starts in its title
    }
};

QTEST_MAIN(TestNotePageEditorState)
#include "tst_note_page_editor_state.moc"
