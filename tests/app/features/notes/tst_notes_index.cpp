/*
 * Checks NotesIndex, which answers questions about tree, breadcrumb, subtree and favourites over a
 * flat list of pages, and NotesSearchCache, which searches an index by folded text. Pages come
 * from page(), and ids() reduces results to lists of ids, so comparing them covers the order as
 * well as the members. No vault or file is involved.
 */
#include "app/features/notes/notes_index.h"

#include <QTest>

using namespace korva::notes;

namespace {

// A null title, the default, falls back to the id; an empty or blank one is kept as given. Both
// times are set to `created`, so a test controls creation order with one number.
KorvaNote page(const QString &id, std::optional<QString> parent = std::nullopt, qint64 created = 0,
               const QString &title = QString(), const QString &body = QString(), bool favorite = false)
{
    KorvaNoteInit init;
    init.id = id;
    init.title = title.isNull() ? id : title;
    init.createdAt = created;
    init.updatedAt = created;
    init.parentId = std::move(parent);
    init.body = body;
    init.favorite = favorite;
    return KorvaNote(std::move(init));
}

// Two overloads, as results come both as pointers to pages and as pages by value.
QStringList ids(const QList<const KorvaNote *> &notes)
{
    QStringList out;
    for (const KorvaNote *note : notes)
        out.append(note->id());
    return out;
}

QStringList ids(const QList<KorvaNote> &notes)
{
    QStringList out;
    for (const KorvaNote &note : notes)
        out.append(note.id());
    return out;
}

} // namespace

class TestNotesIndex : public QObject {
    Q_OBJECT

private slots:
    void fold_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("turkish lower") << QStringLiteral("ışğüöç") << QStringLiteral("isguoc");
        QTest::newRow("turkish upper") << QStringLiteral("IŞĞÜÖÇ") << QStringLiteral("isguoc");
        // Both capital I's, with and without the dot, fold to a plain "i", as does the dotless
        // small one.
        QTest::newRow("dotted capital I") << QStringLiteral("İstanbul") << QStringLiteral("istanbul");
        QTest::newRow("mixed word") << QStringLiteral("Başlık") << QStringLiteral("baslik");
        // Other accents survive: "è" stays and just the case changes, so folding is not a general
        // removal of accents.
        QTest::newRow("other letters kept") << QStringLiteral("Crème 42") << QStringLiteral("crème 42");
    }

    void fold()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(foldText(text), folded);
    }

    void titles()
    {
        QCOMPARE(pageTitle(page(QStringLiteral("a"), std::nullopt, 0, QStringLiteral("  Plan  "))),
                 QStringLiteral("Plan"));
        QCOMPARE(pageTitle(page(QStringLiteral("a"), std::nullopt, 0, QStringLiteral(" \t "))),
                 QStringLiteral("Adsız sayfa"));
    }

    // Children by creation time; pages whose parent is gone sit at the root; ancestors stop at a
    // missing page and at a cycle.
    void treeLookups()
    {
        const QString gone = QStringLiteral("gone");
        // Listed out of creation order on purpose. "orphan" names a parent that is not there, and
        // c1 and c2 are each other's parent.
        const NotesIndex index({
            page(QStringLiteral("b"), std::nullopt, 20),
            page(QStringLiteral("a"), std::nullopt, 10),
            page(QStringLiteral("a2"), QStringLiteral("a"), 30),
            page(QStringLiteral("a1"), QStringLiteral("a"), 25),
            page(QStringLiteral("a1x"), QStringLiteral("a1"), 40),
            page(QStringLiteral("orphan"), gone, 5),
            page(QStringLiteral("c1"), QStringLiteral("c2"), 1),
            page(QStringLiteral("c2"), QStringLiteral("c1"), 2),
        });
        // Ordered by creation: 5, 10, 20. c1 and c2 are absent, since each has a parent that
        // exists.
        QCOMPARE(ids(index.children(std::nullopt)), (QStringList{"orphan", "a", "b"}));
        QCOMPARE(ids(index.children(QStringLiteral("a"))), (QStringList{"a1", "a2"}));
        QVERIFY(index.children(QStringLiteral("b")).isEmpty());
        QVERIFY(index.children(gone).isEmpty()); // the orphan is at the root, not below a missing page
        QVERIFY(index.hasChildren(QStringLiteral("a1")));
        QVERIFY(!index.hasChildren(QStringLiteral("a2")));

        // Ancestors run from the root down and leave out the page itself.
        QCOMPARE(ids(index.breadcrumb(*index.note(QStringLiteral("a1x")))), (QStringList{"a", "a1"}));
        QCOMPARE(ids(index.breadcrumb(*index.note(QStringLiteral("orphan")))), QStringList());
        // From c1 the walk reaches c2, whose parent is c1 again, and stops there.
        QCOMPARE(ids(index.breadcrumb(*index.note(QStringLiteral("c1")))), QStringList{"c2"});

        // The page counts itself: a, a1, a2 and a1x make 4.
        QCOMPARE(index.subtreeSize(QStringLiteral("a")), 4);
        QCOMPARE(index.subtreeSize(QStringLiteral("a2")), 1);
        QCOMPARE(index.subtreeSize(QStringLiteral("c1")), 2); // a cycle ends
        // An unknown id still counts as one page, though note() finds nothing for it.
        QCOMPARE(index.subtreeSize(QStringLiteral("nobody")), 1);
        QVERIFY(!index.note(QStringLiteral("nobody")));
    }

    void searchFoldsTitleAndText_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("hits");
        QTest::newRow("title, dotless i") << QStringLiteral("baslik") << QStringList{"t"};
        QTest::newRow("title, turkish letters") << QStringLiteral("BAŞLIK") << QStringList{"t"};
        QTest::newRow("body text") << QStringLiteral("gorev") << QStringList{"b"};
        QTest::newRow("trimmed") << QStringLiteral("  görev  ") << QStringList{"b"};
        // t was created after b but comes first, so hits follow the order of the list, not the
        // time.
        QTest::newRow("two pages, vault order") << QStringLiteral("ortak") << QStringList{"t", "b"};
        QTest::newRow("nothing") << QStringLiteral("zzz") << QStringList();
        // "başlık ortak" ends one page's title and "ortak görev" ends the other's body, but no
        // single page holds the whole phrase.
        QTest::newRow("not across the title break") << QStringLiteral("başlık ortak görev") << QStringList();
    }

    void searchFoldsTitleAndText()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, hits);
        const NotesIndex index({
            page(QStringLiteral("t"), std::nullopt, 2, QStringLiteral("Büyük Başlık ortak")),
            page(QStringLiteral("b"), std::nullopt, 1, QStringLiteral("Liste"), QStringLiteral("- ortak görev")),
        });
        NotesSearchCache cache;
        QCOMPARE(ids(cache.search(index, query)), hits);
    }

    // The cache folds a page again only when it changed.
    void searchFollowsChangedPages()
    {
        // One cache serves both indexes, so it has already folded "Elma" when the changed page
        // arrives under the same id.
        NotesSearchCache cache;
        NotesIndex before({page(QStringLiteral("p"), std::nullopt, 1, QStringLiteral("Elma"))});
        QCOMPARE(ids(cache.search(before, QStringLiteral("elma"))), QStringList{"p"});
        // The later updatedAt comes with the new title, as it would after an edit.
        NotesIndex after({before.notes()[0].copyWith({.title = QStringLiteral("Armut"), .updatedAt = 2})});
        QCOMPARE(ids(cache.search(after, QStringLiteral("elma"))), QStringList());
        QCOMPARE(ids(cache.search(after, QStringLiteral("armut"))), QStringList{"p"});
    }

    void favoritesInVaultOrder()
    {
        // z is a child of x and is listed all the same: favourites ignore the tree. Creation times
        // run against the list order, so sorting by time would show.
        const NotesIndex index({
            page(QStringLiteral("x"), std::nullopt, 3, {}, {}, true),
            page(QStringLiteral("y"), std::nullopt, 2, {}, {}, false),
            page(QStringLiteral("z"), QStringLiteral("x"), 1, {}, {}, true),
        });
        QCOMPARE(ids(index.favorites()), (QStringList{"x", "z"}));
    }
};

QTEST_GUILESS_MAIN(TestNotesIndex)
#include "tst_notes_index.moc"
