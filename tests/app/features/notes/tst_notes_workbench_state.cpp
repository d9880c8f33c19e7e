/*
 * Checks the state behind the notes screen: which rows the page list shows, and how searching,
 * creating, deleting, favouriting and requests from the hub change the list and the selection. A
 * test usually fills a real encrypted vault first, then bench() connects a new state to the hub
 * and the vault and starts it at a given width. Actions go through the state, and shown() turns
 * its rows into short strings, so one comparison covers order, depth and headings.
 */
#include "notes_test_support.h"

#include "app/features/notes/notes_workbench_state.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace korva::notes;
using namespace notes_test;

namespace {

const QString kPassword = QStringLiteral("çalışma masası 2024");

} // namespace

class TestNotesWorkbenchState : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared in the order they are built: the reference wraps the vault. The states from bench()
    // get raw pointers to the hub and the reference, so they must be gone before cleanup; as
    // locals of the tests, they are.
    std::shared_ptr<EncryptedNotesVault> _vault;
    std::unique_ptr<NotesVaultRef> _ref;
    std::unique_ptr<korva::hub::KorvaHub> _hub;

    // Hub and vault are set before start, so that a request already waiting in the hub can be
    // served with the pages at hand. The width decides between the wide and the narrow layout; the
    // tests use 1200 for wide, 600 and 700 for narrow.
    std::unique_ptr<NotesWorkbenchState> bench(qreal width = 1200)
    {
        auto state = std::make_unique<NotesWorkbenchState>();
        state->setHub(_hub.get());
        state->setVaultRef(_ref.get());
        state->start(width);
        return state;
    }

    KorvaNote add(const QString &title, std::optional<QString> parent = std::nullopt, const QString &body = QString())
    {
        // createPage takes only a parent and a title, so a body needs a second save. The page
        // returned is the one from the last save, which callers can go on to copy and change.
        KorvaNote page = wait(_vault->createPage(std::move(parent), title));
        if (!body.isEmpty())
            page = wait(_vault->savePage(page.copyWith({.blocks = blocksFromText(body)})));
        return page;
    }

    // "title@depth" for page rows, the text for headings and empty rows.
    static QStringList shown(NotesWorkbenchState &state)
    {
        // A favourite and its place in the tree give the same text, so "B@0" may appear twice; the
        // headings around it tell the two apart.
        QStringList out;
        for (const PageRow &row : state.rows()->records())
            out.append(row.kind == PageRow::Page ? row.title + QLatin1Char('@') + QString::number(row.depth)
                                                 : row.title);
        return out;
    }

private slots:
    void init()
    {
        _vault = std::make_shared<EncryptedNotesVault>(_dir.filePath(QStringLiteral("KorvaNot")));
        // The temporary folder belongs to the test object and lasts through all tests, so the
        // previous notebook has to go before create makes a new one.
        QFile::remove(_vault->file());
        wait(_vault->create(kPassword));
        _ref = std::make_unique<NotesVaultRef>(_vault);
        korva::hub::KorvaHub::Options options;
        options.observeApplication = false;
        _hub = std::make_unique<korva::hub::KorvaHub>(options);
    }

    void cleanup()
    {
        // Released in reverse order of dependence: the reference goes before the vault it was
        // built from.
        _hub.reset();
        _ref.reset();
        _vault.reset();
    }

    void anEmptyNotebook()
    {
        auto state = bench();
        QCOMPARE(
            shown(*state),
            QStringList{"Henüz sayfa yok. Fikirlerini, listelerini ve projelerini sayfalarda topla; hepsi cihazında "
                        "şifreli kalır."});
        QCOMPARE(state->emptyEditorText(), QStringLiteral("İlk sayfanı oluştur"));
        QVERIFY(wait(state->createPage(std::nullopt)));
        QCOMPARE(shown(*state), QStringList{"Adsız sayfa@0"});
        QVERIFY(state->rows()->at(0).blank);
        QVERIFY(state->selectedExists());
        // The text depends on whether the notebook has pages, not on the selection: a page is
        // selected here, and it still changes from "create the first page" to "pick one".
        QCOMPARE(state->emptyEditorText(), QStringLiteral("Soldan bir sayfa seç"));
    }

    // Favourites above the tree; children in creation order; an orphan at the top; rows below
    // depth 12 never shown, but found by search.
    void theTree()
    {
        const KorvaNote a = add(QStringLiteral("A"));
        const KorvaNote b = add(QStringLiteral("B"));
        const KorvaNote a1 = add(QStringLiteral("A1"), a.id());
        add(QStringLiteral("A2"), a.id());
        // Built from its fields because its parent id must name no page. savePage stores it that
        // way, and the tree has to show it at the top level, not lose it.
        KorvaNoteInit orphan;
        orphan.id = QStringLiteral("orphan");
        orphan.title = QStringLiteral("Yetim");
        orphan.parentId = QStringLiteral("silinmiş");
        orphan.createdAt = orphan.updatedAt = korva::isotime::nowMicros();
        wait(_vault->savePage(KorvaNote(orphan)));
        wait(_vault->savePage(b.copyWith({.favorite = true})));

        auto state = bench();
        QCOMPARE(shown(*state), (QStringList{"FAVORİLER", "B@0", "SAYFALAR", "A@0", "B@0", "Yetim@0"}));
        // Rows 0 to 4 are a heading, favourite B, a heading, A and B. A has children and gets an
        // expander; B has none.
        QVERIFY(state->rows()->at(3).expander);
        QVERIFY(!state->rows()->at(4).expander);
        state->toggleExpanded(a.id());
        QCOMPARE(shown(*state), (QStringList{"FAVORİLER", "B@0", "SAYFALAR", "A@0", "A1@1", "A2@1", "B@0", "Yetim@0"}));
        state->toggleExpanded(a.id());
        QCOMPARE(shown(*state).size(), 6);

        // A chain 14 levels deep: depth 0 is A1's child level 2 ... built under a fresh root.
        QString parent = a1.id();
        QString deepest;
        // A is at depth 0 and A1 at depth 1, so each page's number equals its depth: L2 at 2, L12
        // at 12, and L13 and L14 past the limit.
        for (int level = 2; level <= 14; ++level) {
            deepest = add(QStringLiteral("L%1").arg(level), parent).id();
            parent = deepest;
        }
        state->rebuild();
        // This toggles, it does not set: each page opens only because all are closed at this
        // point. The earlier pair of toggles on A left it closed.
        for (const KorvaNote &note : _vault->notes())
            state->toggleExpanded(note.id());
        int maxDepth = 0;
        bool deepShown = false;
        for (const PageRow &row : state->rows()->records()) {
            maxDepth = qMax(maxDepth, row.depth);
            deepShown |= row.id == deepest;
            if (row.depth == 12)
                QVERIFY(!row.expander); // its children can never be shown
        }
        // Exactly 12 proves two things: the chain really was opened that far, and it stops there
        // even though L12 has a child.
        QCOMPARE(maxDepth, 12);
        QVERIFY(!deepShown);
        // Hits are listed flat at depth 0, which makes a page reachable that the tree cannot show.
        // The lower-case query also matches the capital L.
        state->setSearch(QStringLiteral("l14"));
        QCOMPARE(shown(*state), QStringList{"L14@0"});
    }

    void searchFoldsTurkishLetters_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("folded title") << "baslik" << QStringList{"Başlık sayfası@0"};
        QTest::newRow("upper case") << "BAŞLIK" << QStringList{"Başlık sayfası@0"};
        QTest::newRow("page text") << "süt" << QStringList{"Alışveriş@0"};
        QTest::newRow("blank query shows the tree") << "   " << QStringList{"Başlık sayfası@0", "Alışveriş@0"};
        QTest::newRow("nothing") << "yok böyle" << QStringList{"Eşleşen sayfa yok"};
    }

    void searchFoldsTurkishLetters()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, rows);
        add(QStringLiteral("Başlık sayfası"));
        // "süt" occurs only in the body, so finding this page shows that the search covers text as
        // well as titles.
        add(QStringLiteral("Alışveriş"), std::nullopt, QStringLiteral("- süt\n- ekmek"));
        auto state = bench();
        state->setSearch(query);
        QCOMPARE(shown(*state), rows);
    }

    void deletingAskesWithTheCountAndMovesTheSelection()
    {
        const KorvaNote parent = add(QStringLiteral("Üst"));
        const KorvaNote page = add(QStringLiteral("Proje"), parent.id());
        const KorvaNote child = add(QStringLiteral("Alt 1"), page.id());
        add(QStringLiteral("Alt 2"), page.id());
        auto state = bench();
        QSignalSpy asked(state.get(), &NotesWorkbenchState::deleteAsked);
        // askDelete only prepares the text and emits deleteAsked; the pages stay until deletePage.
        // A page without children gets the short sentence, and "Proje" counts its two.
        state->askDelete(child.id());
        QCOMPARE(state->deleteText(), QStringLiteral("“Alt 1” kalıcı olarak silinecek."));
        state->askDelete(page.id());
        QCOMPARE(state->deleteText(), QStringLiteral("“Proje” ve içindeki 2 alt sayfa kalıcı olarak silinecek."));
        QCOMPARE(asked.count(), 2);

        // The selected page lies inside the branch being deleted, and its own parent goes too. The
        // selection therefore moves to the parent of the deleted page. Of four pages, three go and
        // one stays.
        state->select(child.id());
        QVERIFY(wait(state->deletePage(page.id())));
        QCOMPARE(state->selectedId(), parent.id());
        QCOMPARE(_vault->notes().size(), 1);

        // A top-level page leaves no selection.
        QVERIFY(wait(state->deletePage(parent.id())));
        QCOMPARE(state->selectedId(), QString());
    }

    void creatingInWideAndNarrowLayouts()
    {
        const KorvaNote parent = add(QStringLiteral("Üst"));
        auto wide = bench(1200);
        QVERIFY(wait(wide->createPage(parent.id())));
        // Creating below a closed parent must open it, or the new page would be selected but not
        // visible in the list.
        QVERIFY(wide->expanded().contains(parent.id()));
        QVERIFY(wide->selectedExists());
        QVERIFY(!wide->mobileOpen());
        QCOMPARE(shown(*wide), (QStringList{"Üst@0", "Adsız sayfa@1"}));

        // A second state on the same vault. In the narrow layout, creating a page also opens it
        // over the list, and closeMobile leads back.
        auto narrow = bench(600);
        QVERIFY(wait(narrow->createPage(std::nullopt)));
        QVERIFY(narrow->mobileOpen());
        QCOMPARE(narrow->selectedTitle(), QStringLiteral("Adsız sayfa"));
        narrow->closeMobile();
        QVERIFY(!narrow->mobileOpen());
    }

    void favourites()
    {
        const KorvaNote page = add(QStringLiteral("Sık"));
        auto state = bench();
        QVERIFY(wait(state->favoritePage(page.id())));
        QCOMPARE(shown(*state), (QStringList{"FAVORİLER", "Sık@0", "SAYFALAR", "Sık@0"}));
        // The same call switches the mark off again, and both headings disappear with the last
        // favourite.
        QVERIFY(wait(state->favoritePage(page.id())));
        QCOMPARE(shown(*state), QStringList{"Sık@0"});
    }

    void theHubsRequestOpensThePage_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::newRow("wide") << qreal(1200);
        QTest::newRow("narrow") << qreal(700);
    }

    void theHubsRequestOpensThePage()
    {
        QFETCH(qreal, width);
        const KorvaNote root = add(QStringLiteral("Kök"));
        const KorvaNote middle = add(QStringLiteral("Orta"), root.id());
        const KorvaNote leaf = add(QStringLiteral("Yaprak"), middle.id());
        // Requested before any state exists, so the hub has to keep it until bench() starts one.
        _hub->requestArea(korva::hub::KorvaArea::Notes, leaf.id());
        auto state = bench(width);
        QCOMPARE(state->selectedId(), leaf.id());
        // The parents Kök and Orta must have been expanded on the way, or the requested page would
        // not be in the list.
        QCOMPARE(shown(*state), (QStringList{"Kök@0", "Orta@1", "Yaprak@2"}));
        QCOMPARE(state->mobileOpen(), width < 900);
        QVERIFY(!_hub->pending());

        // While shown, a later request is taken at once.
        _hub->requestArea(korva::hub::KorvaArea::Notes, root.id());
        // No wait and no new start in between: the state reacts within the requestArea call and
        // clears the pending request, so it is not opened a second time.
        QCOMPARE(state->selectedId(), root.id());
        QVERIFY(!_hub->pending());
    }
};

QTEST_MAIN(TestNotesWorkbenchState)
#include "tst_notes_workbench_state.moc"
