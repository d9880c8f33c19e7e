/*
 * Pins down how note blocks and pages are built, turned into plain text, written as JSON and read
 * back, so a change in stored bytes or in parsing shows up as a failed comparison. Tests with many
 * cases take their rows from a slot of the same name ending in _data, and the others build their
 * input in place. Parsed blocks are mostly compared through a compact string form, which leaves
 * the ids out. The test class has no fields, so no test depends on what another one left behind.
 */
#include "app/core/secret_json.h"
#include "app/features/notes/note_model.h"
#include "app/features/notes/notes_json_writer.h"

#include <QSet>
#include <QTest>

using namespace korva::notes;
using korva::json::Json;

namespace {

// "type:text" per block, with "+" after a checked todo, for compact expectations.
QStringList describe(const NoteBlocks &blocks)
{
    QStringList out;
    // The mark follows the checked flag whatever the block type, and a block without text ends at
    // the colon, as in "hr:".
    for (const NoteBlock &b : blocks)
        out << noteBlockTypeKey(b.type) + QLatin1Char(':') + b.text + (b.checked ? QStringLiteral("+") : QString());
    return out;
}

// Names come in the object's iteration order, so comparing the list checks the order of the
// members as well as their presence.
QStringList memberNames(const Json &object)
{
    QStringList names;
    for (auto it = object.begin(); it != object.end(); ++it)
        names << QString::fromStdString(it.key());
    return names;
}

Json parse(const char *text)
{
    return Json::parse(text);
}

} // namespace

// Qt Test runs the private slots as tests and pairs foo_data() with foo() by name alone, so both
// must be renamed together.
class TestNoteModel : public QObject {
    Q_OBJECT

private slots:
    // The page JSON written directly must be the bytes the tree gave, or stored files would change.
    void writtenPageJsonIsTheTreesDump_data()
    {
        QTest::addColumn<QString>("text");
        // Starts at code 0, so the row holds NUL, all control characters, the quote, the backslash
        // and 0x7F in one string.
        QString ascii;
        for (char16_t c = 0; c < 0x80; ++c)
            ascii += QChar(c);
        QTest::newRow("empty") << QString();
        QTest::newRow("every ASCII character") << ascii;
        // The plain runs between the escaped characters are 1, 2, 3, 4, 5, 6 and 5 long, so a
        // writer that copies plain text in chunks meets an escape at different positions.
        QTest::newRow("escapes at every offset") << QStringLiteral("a\"bc\\def\nghij\u0001klmno\u001fpqrstu\tvwxyz\"");
        QTest::newRow("Turkish and emoji") << QStringLiteral("Başlık ğüşiöç İı 😀 — “tırnak”");
        // Neither surrogate has a partner: 0xD800 is followed by "b", and 0xDC00 has no high
        // surrogate before it.
        QTest::newRow("lone surrogates") << (QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00));
        // In the title the high surrogate ends the string, while in the numbered blocks a digit
        // follows it, so both positions are covered.
        QTest::newRow("lone high surrogate last") << (QStringLiteral("a") + QChar(0xDBFF));
        // 0x7F is the last character that takes one byte in UTF-8 and 0x80 the first that takes
        // two. The quote at the end needs an escape after the long run.
        QTest::newRow("long plain run") << QString(1000, QLatin1Char('x')) + QStringLiteral("\u007f\u0080\"");
    }
    void writtenPageJsonIsTheTreesDump()
    {
        QFETCH(QString, text);
        NoteBlocks blocks;
        for (int i = 0; i < kNoteBlockTypeCount; ++i)
            blocks.append(NoteBlock(static_cast<NoteBlockType>(i), text + QString::number(i), i % 2 == 0));
        // The last argument is the block id, so here the row's text goes through the id as well,
        // and the block text is the row's text with nothing added.
        blocks.append(NoteBlock(NoteBlockType::todo, text, true, text));
        // Variant 0 leaves the optional members unset and gives only a body. Variant 1 sets
        // parent, icon, favourite and ready-made blocks.
        for (int variant = 0; variant < 2; ++variant) {
            KorvaNoteInit init;
            init.id = QStringLiteral("p1") + text;
            init.title = text;
            init.createdAt = 1'700'000'000'123'456;
            // Variant 0 is a whole number of milliseconds, unlike createdAt with its extra 456 µs,
            // so both lengths of the fraction are written. Variant 1 is one microsecond before
            // 1970, which checks negative times.
            init.updatedAt = variant ? -1 : 1'700'000'000'123'000;
            if (variant) {
                init.parentId = text;
                // An empty icon is left out of the page JSON, so the "empty" row needs a real one
                // for this variant to write the member.
                init.icon = text.isEmpty() ? QStringLiteral("📄") : text;
                init.favorite = true;
                init.blocks = blocks;
            } else {
                init.body = QStringLiteral("  ") + text + QStringLiteral("\n- madde\n");
            }
            const KorvaNote page(init);
            // The tree's dump is the reference. The comparison is on bytes, so member order,
            // spacing and the form of each escape count too.
            const QByteArray expected = korva::json::dumpSecret(page.toJson());
            QCOMPARE(writePageJson(page), expected);
        }
    }

    void blockTypesKeepTheirKeysLabelsAndOrder()
    {
        // Both lists are indexed by the enum's numeric value. Adding, removing or moving a type
        // needs the same change at the same position here, and a type without an entry would index
        // past the end.
        const QStringList keys{"p", "h1", "h2", "h3", "todo", "ul", "ol", "quote", "callout", "code", "hr"};
        const QStringList labels{"Metin",        "Başlık 1",      "Başlık 2",       "Başlık 3",
                                 "Yapılacaklar", "Madde listesi", "Numaralı liste", "Alıntı",
                                 "Bilgi kutusu", "Kod",           "Ayırıcı"};
        for (int i = 0; i < kNoteBlockTypeCount; ++i) {
            const auto type = static_cast<NoteBlockType>(i);
            QCOMPARE(noteBlockTypeKey(type), keys[i]);
            QCOMPARE(noteBlockTypeLabel(type), labels[i]);
            QCOMPARE(parseNoteBlockType(keys[i]), type);
        }
        // An unknown key reads as a paragraph, and keys are case-sensitive, so "H1" counts as
        // unknown.
        QCOMPARE(parseNoteBlockType(QStringLiteral("zz")), NoteBlockType::paragraph);
        QCOMPARE(parseNoteBlockType(QStringLiteral("H1")), NoteBlockType::paragraph);
        // The overload for a Json pointer is just as lenient: a value that is not a string and a
        // null pointer both give a paragraph.
        const Json number = 3;
        QCOMPARE(parseNoteBlockType(&number), NoteBlockType::paragraph);
        QCOMPARE(parseNoteBlockType(static_cast<const Json *>(nullptr)), NoteBlockType::paragraph);
    }

    void blocksFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("blocks");
        // Even empty text yields one block.
        QTest::newRow("empty") << "" << QStringList{"p:"};
        // Empty lines are dropped from the end only, and one always remains. The next rows show
        // that empty lines at the start or in the middle stay as paragraphs.
        QTest::newRow("only line breaks") << "\n\n\r\n" << QStringList{"p:"};
        QTest::newRow("trailing CR LF dropped") << "a\r\n\r\n\r\n" << QStringList{"p:a"};
        QTest::newRow("empty lines inside kept") << "a\n\nb" << QStringList{"p:a", "p:", "p:b"};
        QTest::newRow("leading empty line kept") << "\na" << QStringList{"p:", "p:a"};
        QTest::newRow("headings") << "# A\n## B\n### C" << QStringList{"h1:A", "h2:B", "h3:C"};
        // A heading needs one to three hashes followed by a blank; anything else stays a paragraph
        // with its hashes.
        QTest::newRow("hash without blank") << "#word" << QStringList{"p:#word"};
        QTest::newRow("four hashes") << "#### word" << QStringList{"p:#### word"};
        QTest::newRow("todos") << "[ ] a\n[x] b\n[X] c" << QStringList{"todo:a", "todo:b+", "todo:c+"};
        QTest::newRow("todo without blank") << "[X]word" << QStringList{"p:[X]word"};
        QTest::newRow("todo with other mark") << "[y] a" << QStringList{"p:[y] a"};
        QTest::newRow("bullets") << "- a\n• b\n* c" << QStringList{"ul:a", "ul:b", "ul:c"};
        // Only the right end of a line is trimmed, so the indentation stays in the text and keeps
        // the dash from being read as a bullet mark.
        QTest::newRow("indented bullet is text") << "  - a" << QStringList{"p:  - a"};
        // Trimming the right end takes away the blank that the bullet mark needs, so "- " ends up
        // as a paragraph holding "-". The "# " row at the end works the same way.
        QTest::newRow("lone dash trimmed") << "- " << QStringList{"p:-"};
        QTest::newRow("quote") << "> said" << QStringList{"quote:said"};
        // Three em dashes are accepted besides three hyphens because textFromBlocks writes a
        // divider that way. Two hyphens are ordinary text.
        QTest::newRow("dividers") << "---\n———\n--" << QStringList{"hr:", "hr:", "p:--"};
        QTest::newRow("divider with trailing blanks") << "---  " << QStringList{"hr:"};
        QTest::newRow("right end trimmed") << "metin \t" << QStringList{"p:metin"};
        // A CR is removed as part of a CR LF line end, but alone it neither splits the line nor
        // disappears from the middle of it.
        QTest::newRow("lone CR stays in line") << "a\rb" << QStringList{"p:a\rb"};
        QTest::newRow("heading keeps inner text") << "# Başlık  çok " << QStringList{"h1:Başlık  çok"};
        QTest::newRow("trailing empty after heading") << "# A\n\n" << QStringList{"h1:A"};
        QTest::newRow("only a blank heading prefix") << "# " << QStringList{"p:#"};
    }

    void blocksFromText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, blocks);
        // The qualified name is needed because this slot has the same name and hides the free
        // function inside the class.
        const NoteBlocks made = korva::notes::blocksFromText(text);
        QCOMPARE(describe(made), blocks);
        QSet<QString> ids;
        // The set folds equal ids together, so its size matches the number of blocks only if each
        // block got its own id.
        for (const NoteBlock &b : made)
            ids.insert(b.id);
        QCOMPARE(ids.size(), made.size());
    }

    void textFromBlocksRendersPlainLines()
    {
        // A heading is written without its hashes, and a divider's own text is dropped in favour
        // of the dashes.
        const NoteBlocks blocks{NoteBlock(NoteBlockType::heading1, QStringLiteral("A")),
                                NoteBlock(NoteBlockType::todo, QStringLiteral("b"), true),
                                NoteBlock(NoteBlockType::divider, QStringLiteral("ignored"))};
        QCOMPARE(textFromBlocks(blocks), QStringLiteral("A\n[x] b\n———"));
        // The blank first paragraph, the blank after "h" and the empty last paragraph all vanish
        // because the result is trimmed at both ends. Numbered items and code are written without
        // any mark.
        const NoteBlocks more{NoteBlock(NoteBlockType::paragraph, QStringLiteral("  ")),
                              NoteBlock(NoteBlockType::todo, QStringLiteral("c")),
                              NoteBlock(NoteBlockType::bullet, QStringLiteral("d")),
                              NoteBlock(NoteBlockType::quote, QStringLiteral("e")),
                              NoteBlock(NoteBlockType::numbered, QStringLiteral("f")),
                              NoteBlock(NoteBlockType::code, QStringLiteral("g\nh ")),
                              NoteBlock(NoteBlockType::paragraph)};
        QCOMPARE(textFromBlocks(more), QStringLiteral("[ ] c\n• d\n> e\nf\ng\nh"));
        QCOMPARE(textFromBlocks({}), QString());
    }

    void roundTripKeepsTodoBulletQuoteAndDivider()
    {
        // The heading is there to show the loss: text keeps no heading mark, so "d" comes back as
        // a paragraph while the other four types survive.
        const NoteBlocks blocks{NoteBlock(NoteBlockType::todo, QStringLiteral("a"), true),
                                NoteBlock(NoteBlockType::bullet, QStringLiteral("b")),
                                NoteBlock(NoteBlockType::quote, QStringLiteral("c")), NoteBlock(NoteBlockType::divider),
                                NoteBlock(NoteBlockType::heading2, QStringLiteral("d"))};
        // The parentheses around the expected list keep the preprocessor from splitting the
        // macro's arguments at the commas inside the braces.
        QCOMPARE(describe(korva::notes::blocksFromText(textFromBlocks(blocks))),
                 (QStringList{"todo:a+", "ul:b", "quote:c", "hr:", "p:d"}));
    }

    void blockIdsAreBase36AndDistinct()
    {
        QSet<QString> ids;
        // Blocks made this quickly can share a microsecond, so the ids must differ by more than
        // their time part.
        for (int i = 0; i < 2000; ++i) {
            const QString id = NoteBlock().id;
            for (QChar c : id)
                QVERIFY2((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             (c >= QLatin1Char('a') && c <= QLatin1Char('z')),
                         qPrintable(id));
            ids.insert(id);
        }
        QCOMPARE(ids.size(), 2000);
        // The time part alone (µs since 1970, base 36) is 11 digits until the 24th century.
        QVERIFY(NoteBlock().id.size() >= 13);
        QCOMPARE(NoteBlock().type, NoteBlockType::paragraph);
        QVERIFY(NoteBlock().text.isEmpty());
    }

    void blockJson()
    {
        // The id is passed in because a generated one would make the exact dump below impossible
        // to predict.
        const NoteBlock todo(NoteBlockType::todo, QStringLiteral("süt al"), true, QStringLiteral("id1"));
        QCOMPARE(QString::fromStdString(todo.toJson().dump()),
                 QStringLiteral(R"({"id":"id1","t":"todo","x":"süt al","c":true})"));
        // An unchecked paragraph writes no "c" member, but "x" is written even when the text is
        // empty.
        const NoteBlock para(NoteBlockType::paragraph, QString(), false, QStringLiteral("id2"));
        QCOMPARE(QString::fromStdString(para.toJson().dump()), QStringLiteral(R"({"id":"id2","t":"p","x":""})"));

        // The type and the checked flag are read leniently: an unknown key becomes a paragraph,
        // and the string "true" is not a boolean, so it counts as false.
        const NoteBlock unknown = NoteBlock::fromJson(parse(R"({"id":"a","t":"zz","x":"y","c":"true"})"));
        QCOMPARE(unknown.type, NoteBlockType::paragraph);
        QCOMPARE(unknown.checked, false);
        // Null counts as absent, so the block gets a fresh id and empty text. The checked flag is
        // kept even though the block becomes a paragraph.
        const NoteBlock nulls = NoteBlock::fromJson(parse(R"({"id":null,"t":null,"x":null,"c":true})"));
        QVERIFY(!nulls.id.isEmpty());
        QVERIFY(nulls.text.isEmpty());
        QVERIFY(nulls.checked);
        QVERIFY(!NoteBlock::fromJson(parse("{}")).id.isEmpty());
        // Unlike the type and the flag, an id or text that is present, not null and not a string
        // is an error.
        QVERIFY_THROWS_EXCEPTION(NoteTypeError, NoteBlock::fromJson(parse(R"({"id":5})")));
        QVERIFY_THROWS_EXCEPTION(NoteTypeError, NoteBlock::fromJson(parse(R"({"x":["a"]})")));
    }

    void pageJsonMembers_data()
    {
        QTest::addColumn<bool>("withParent");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<QStringList>("members");
        // The optional members stand between these two groups, in the order parentId, icon,
        // favorite, and are left out when unset.
        const QStringList head{"id", "title", "body", "blocks"}, tail{"createdAt", "updatedAt"};
        QTest::newRow("plain") << false << QString() << false << head + tail;
        QTest::newRow("child") << true << QString() << false << head + QStringList{"parentId"} + tail;
        QTest::newRow("icon") << false << QStringLiteral("✉️") << false << head + QStringList{"icon"} + tail;
        QTest::newRow("favourite") << false << QString() << true << head + QStringList{"favorite"} + tail;
        QTest::newRow("all") << true << QStringLiteral("📅") << true
                             << head + QStringList{"parentId", "icon", "favorite"} + tail;
    }

    void pageJsonMembers()
    {
        QFETCH(bool, withParent);
        QFETCH(QString, icon);
        QFETCH(bool, favorite);
        QFETCH(QStringList, members);
        KorvaNoteInit init;
        init.id = QStringLiteral("p1");
        init.title = QStringLiteral("Başlık");
        init.createdAt = 1714558830123000;
        init.updatedAt = 1714558830123456;
        if (withParent)
            init.parentId = QStringLiteral("root");
        init.body = QStringLiteral("# A\n[x] b");
        init.icon = icon;
        init.favorite = favorite;
        const KorvaNote page(init);
        const Json json = page.toJson();
        QCOMPARE(memberNames(json), members);
        // The body written is rendered from the blocks, not copied from the input, which is why
        // the "# " is gone.
        QCOMPARE(json["body"].get<std::string>(), std::string("A\n[x] b"));
        // Whole milliseconds are written with three decimals, other values with six. The two
        // inputs differ only in their last three digits, 000 and 456.
        QCOMPARE(json["createdAt"].get<std::string>(), std::string("2024-05-01T10:20:30.123Z"));
        QCOMPARE(json["updatedAt"].get<std::string>(), std::string("2024-05-01T10:20:30.123456Z"));
        if (favorite)
            QVERIFY(json["favorite"].is_boolean());
        // And back.
        QCOMPARE(KorvaNote::fromJson(json), page);
    }

    void pageFromJson()
    {
        // Without a "blocks" member the blocks come from the body. The dates are half a second
        // apart, which is 500000 in microseconds.
        const KorvaNote noBlocks = KorvaNote::fromJson(parse(
            R"({"id":"a","title":"t","body":"- a","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00.5Z"})"));
        QCOMPARE(describe(noBlocks.blocks()), QStringList{"ul:a"});
        QCOMPARE(noBlocks.updatedAt() - noBlocks.createdAt(), 500000);
        QVERIFY(!noBlocks.parentId());
        QVERIFY(!noBlocks.favorite());

        // An empty array is a valid, empty page, so the body "x" is not used as a fallback.
        const KorvaNote empty = KorvaNote::fromJson(parse(
            R"({"id":"a","title":"t","body":"x","blocks":[],"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})"));
        QVERIFY(empty.blocks().isEmpty());

        // Entries that are not objects are skipped, nulls in optional members count as absent, and
        // a favourite that is not a boolean is false. 03:00 at +03:00 is midnight UTC, so both
        // times are equal.
        const KorvaNote mixed = KorvaNote::fromJson(parse(
            R"({"id":"a","title":"t","body":null,"icon":null,"parentId":null,"favorite":"yes","blocks":[1,{"t":"h2","x":"b"},null],"createdAt":"2024-01-01T03:00:00+03:00","updatedAt":"2024-01-01T00:00:00Z"})"));
        QCOMPARE(describe(mixed.blocks()), QStringList{"h2:b"});
        QVERIFY(!mixed.favorite());
        QVERIFY(mixed.icon().isEmpty());
        QCOMPARE(mixed.createdAt(), mixed.updatedAt());

        // A "blocks" member that is not an array is treated as absent, and the body is parsed
        // instead.
        const KorvaNote notArray = KorvaNote::fromJson(parse(
            R"({"id":"a","title":"t","body":"[ ] x","blocks":{"0":1},"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})"));
        QCOMPARE(describe(notArray.blocks()), QStringList{"todo:x"});
    }

    void pageFromJsonErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("typeError"); // else a format error
        // Valid dates shared by the rows that test another member, so that member is the only
        // reason to fail.
        const QString dates =
            QStringLiteral(R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z")");
        QTest::newRow("no id") << "{\"title\":\"t\"," + dates + "}" << true;
        QTest::newRow("numeric id") << "{\"id\":1,\"title\":\"t\"," + dates + "}" << true;
        // The title is required, so null is an error here, while a null body, icon or parentId is
        // accepted.
        QTest::newRow("null title") << "{\"id\":\"a\",\"title\":null," + dates + "}" << true;
        QTest::newRow("body array") << "{\"id\":\"a\",\"title\":\"t\",\"body\":[]," + dates + "}" << true;
        QTest::newRow("parent number") << "{\"id\":\"a\",\"title\":\"t\",\"parentId\":2," + dates + "}" << true;
        QTest::newRow("icon bool") << "{\"id\":\"a\",\"title\":\"t\",\"icon\":true," + dates + "}" << true;
        // A type error inside one block fails the whole page; it is not skipped like an entry that
        // is no object.
        QTest::newRow("block id number") << "{\"id\":\"a\",\"title\":\"t\",\"blocks\":[{\"id\":3}]," + dates + "}"
                                         << true;
        QTest::newRow("date number") << R"({"id":"a","title":"t","createdAt":1,"updatedAt":"2024-01-01T00:00:00Z"})"
                                     << true;
        QTest::newRow("date missing") << R"({"id":"a","title":"t","createdAt":"2024-01-01T00:00:00Z"})" << true;
        QTest::newRow("page not object") << "[1]" << true;
        // A date that is a string but cannot be read is a format error. A missing date or one of
        // another type is a type error, as in the rows above.
        QTest::newRow("bad date") << R"({"id":"a","title":"t","createdAt":"dün","updatedAt":"2024-01-01T00:00:00Z"})"
                                  << false;
        // Well formed, but February has no 30th day. The date must be refused, not rolled over
        // into March.
        QTest::newRow("impossible date")
            << R"({"id":"a","title":"t","createdAt":"2024-02-30T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})"
            << false;
    }

    void pageFromJsonErrors()
    {
        QFETCH(QString, text);
        QFETCH(bool, typeError);
        // Parsed before the check, so the expected exception can come only from reading the page,
        // not from the JSON text.
        const Json json = Json::parse(text.toStdString());
        if (typeError)
            QVERIFY_THROWS_EXCEPTION(NoteTypeError, KorvaNote::fromJson(json));
        else
            QVERIFY_THROWS_EXCEPTION(NoteFormatError, KorvaNote::fromJson(json));
    }

    void copyWithKeepsIdentity()
    {
        KorvaNoteInit init;
        init.id = QStringLiteral("x");
        init.title = QStringLiteral("t");
        init.createdAt = 10;
        init.updatedAt = 20;
        init.parentId = QStringLiteral("p");
        const KorvaNote page(init);
        // Members not named here keep the page's values. Designated initializers must follow the
        // order in which the struct declares its members.
        const KorvaNote changed = page.copyWith({.title = QStringLiteral("u"), .updatedAt = 30, .favorite = true});
        QCOMPARE(changed.id(), QStringLiteral("x"));
        QCOMPARE(changed.createdAt(), 10);
        QCOMPARE(changed.parentId(), std::optional<QString>(QStringLiteral("p")));
        QCOMPARE(changed.title(), QStringLiteral("u"));
        QCOMPARE(changed.updatedAt(), 30);
        QVERIFY(changed.favorite());
        QCOMPARE(changed.blocks(), page.blocks());
        // The copy leaves the page it was made from unchanged.
        QCOMPARE(page.title(), QStringLiteral("t"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestNoteModel)
#include "tst_note_model.moc"
