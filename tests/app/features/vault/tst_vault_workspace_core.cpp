/*
 * Checks the free functions behind the vault list: filtering, searching, counting, and the short
 * texts drawn for an entry, such as the host, the masked card number and the avatar letter. One
 * fixed list of seven entries feeds the filter, count and second-line tests, so a change to it
 * shifts the expected values in all three. Slots ending in _data supply rows, and the slot of the
 * same name fetches them by column name. No state is kept between tests, so they can run in any
 * order.
 */
#include "app/features/vault/vault_workspace_core.h"

#include <QTest>

using namespace korva;
using namespace korva::vault;

namespace {

KorvaVaultEntry entry(QString id, KorvaVaultType type, QString title)
{
    KorvaVaultEntry e;
    e.id = std::move(id);
    e.type = type;
    e.title = std::move(title);
    return e;
}

// Two weak logins that share a password, one strong login, a favourite card in a folder, an
// identity and a note in another folder.
QList<KorvaVaultEntry> sample()
{
    auto a = entry("a", KorvaVaultType::login, "Posta");
    a.password = "12345";
    a.username = "ayse@example.com";
    auto b = entry("b", KorvaVaultType::login, "Forum");
    b.password = "12345";
    b.website = "https://www.forum.example.org/giris";
    auto c = entry("c", KorvaVaultType::login, "Banka");
    c.password = "Xy7!kq-29Lm#pR4vZ8";
    c.folder = "İş";
    auto d = entry("d", KorvaVaultType::card, "Maaş kartı");
    d.favorite = true;
    d.folder = "Ev";
    d.fields = {{"cardNumber", "4111 1111 1111 4242"}, {"cardCvv", "123"}};
    auto e = entry("e", KorvaVaultType::identity, "Kimliğim");
    e.fields = {{"fullName", "Ayşe Yılmaz"}};
    auto f = entry("f", KorvaVaultType::note, "Wi-Fi");
    // The second line of the list shows only "Ağ: EvAğı", while the search for "şifre" has to
    // reach past the line break.
    f.notes = "Ağ: EvAğı\nŞifre: çok-gizli";
    f.folder = "Ev";
    // A card whose password field is weak never counts: only logins do.
    auto g = entry("g", KorvaVaultType::card, "Eski kart");
    // This repeats the password of a and b, so counting it would turn the expected 2 weak and 2
    // reused into 3.
    g.password = "12345";
    // The expected id lists and second lines below follow this order.
    return {a, b, c, d, e, f, g};
}

// Runs filter and search together and returns the matching ids in list order. Health is worked out
// once from the whole list, because reuse can only be seen by comparing entries with one another.
QStringList ids(const QList<KorvaVaultEntry> &entries, const VaultFilter &filter, const QString &query)
{
    const VaultHealth health = loginHealth(entries);
    // Normalized once, outside the loop. An empty query lets every entry through, which the rows
    // that test only a filter rely on.
    const QString q = normalizedQuery(query);
    QStringList out;
    for (const KorvaVaultEntry &e : entries)
        if (passesFilter(e, filter, health) && haystackMatches(searchHaystack(e), q))
            out << e.id;
    return out;
}

} // namespace

// Lets VaultFilter be used as a test data column. The macro has to stand outside any namespace,
// hence the fully qualified name.
Q_DECLARE_METATYPE(korva::vault::VaultFilter)

class TestVaultWorkspaceCore : public QObject {
    Q_OBJECT

private slots:
    void filtersAndSearch_data()
    {
        QTest::addColumn<VaultFilter>("filter");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all") << VaultFilter{} << "" << QStringList{"a", "b", "c", "d", "e", "f", "g"};
        QTest::newRow("favourites") << VaultFilter::of(VaultFilterKind::favorites) << "" << QStringList{"d"};
        QTest::newRow("cards") << VaultFilter::ofType(KorvaVaultType::card) << "" << QStringList{"d", "g"};
        QTest::newRow("notes") << VaultFilter::ofType(KorvaVaultType::note) << "" << QStringList{"f"};
        QTest::newRow("folder") << VaultFilter::ofFolder("Ev") << "" << QStringList{"d", "f"};
        // Folder names are compared with case, unlike the search text, so "ev" does not select
        // "Ev".
        QTest::newRow("folder is exact") << VaultFilter::ofFolder("ev") << "" << QStringList{};
        QTest::newRow("weak logins only") << VaultFilter::of(VaultFilterKind::weak) << "" << QStringList{"a", "b"};
        QTest::newRow("reused logins only") << VaultFilter::of(VaultFilterKind::reused) << "" << QStringList{"a", "b"};
        // The query becomes "forum.example", which only the website of b contains; its title stops
        // at "Forum".
        QTest::newRow("search trims and ignores case") << VaultFilter{} << "  FORUM.example " << QStringList{"b"};
        QTest::newRow("search in notes") << VaultFilter{} << "şifre" << QStringList{"f"};
        QTest::newRow("search in fields") << VaultFilter{} << "4242" << QStringList{"d"};
        QTest::newRow("search in folder") << VaultFilter{} << "İŞ" << QStringList{"c"};
        QTest::newRow("search never spans two fields") << VaultFilter{} << "postaayse" << QStringList{};
        // The filter leaves a and b, and the query then keeps only a, by its username.
        QTest::newRow("filter and search together")
            << VaultFilter::of(VaultFilterKind::weak) << "ayse" << QStringList{"a"};
        QTest::newRow("nothing matches") << VaultFilter{} << "yok böyle" << QStringList{};
    }

    void filtersAndSearch()
    {
        QFETCH(VaultFilter, filter);
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(sample(), filter, query), expected);
        // The precomputed haystack agrees with the store's own search.
        const QString q = normalizedQuery(query);
        // The haystack side takes the normalized query, the store's search the raw one. A query
        // holding a NUL character must not match a haystack, whatever the store says; no row above
        // has one, so here both answers simply have to be equal.
        for (const KorvaVaultEntry &e : sample())
            QCOMPARE(haystackMatches(searchHaystack(e), q), matchesVaultSearch(e, query) && !q.contains(QChar(0)));
    }

    void counts()
    {
        const auto entries = sample();
        // The folder counts come back as pairs in the order of this list.
        QStringList folders{"Ev", "İş"};
        const VaultFilterCounts counts = countFilters(entries, folders, loginHealth(entries));
        QCOMPARE(counts.all, 7);
        QCOMPARE(counts.favorites, 1);
        // Logins a, b and c, cards d and g, then one identity and one note. The extra parentheses
        // keep the macro from splitting its arguments at the commas inside the braces.
        QCOMPARE(counts.types, (std::array<int, 4>{3, 2, 1, 1}));
        QCOMPARE(counts.folders, (QList<std::pair<QString, int>>{{"Ev", 2}, {"İş", 1}}));
        QCOMPARE(counts.weak, 2);
        QCOMPARE(counts.reused, 2);
        QCOMPARE(counts.count(VaultFilter::ofFolder("Ev")), 2);
        // A folder that is not in the counted list gives 0 rather than an error.
        QCOMPARE(counts.count(VaultFilter::ofFolder("Yok")), 0);
        QCOMPARE(counts.count(VaultFilter::ofType(KorvaVaultType::identity)), 1);
    }

    void filterEqualityAndHash()
    {
        QVERIFY(VaultFilter::ofFolder("Ev") == VaultFilter::ofFolder("Ev"));
        QVERIFY(!(VaultFilter::ofFolder("Ev") == VaultFilter::ofFolder("İş")));
        QVERIFY(!(VaultFilter::ofType(KorvaVaultType::card) == VaultFilter::ofType(KorvaVaultType::note)));
        QVERIFY(!(VaultFilter::of(VaultFilterKind::weak) == VaultFilter::of(VaultFilterKind::reused)));
        // The set needs equality and hash to agree: the two default filters collapse into one, so
        // three values leave two.
        QSet<VaultFilter> set{VaultFilter{}, VaultFilter{}, VaultFilter::ofFolder("Ev")};
        QCOMPARE(set.size(), 2);
    }

    void host_data()
    {
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("www and path dropped") << "www.example.com/login?next=1"
                                              << "example.com";
        QTest::newRow("scheme kept out") << "https://accounts.example.org/x"
                                         << "accounts.example.org";
        QTest::newRow("other scheme") << "ftp://files.example.net"
                                      << "files.example.net";
        // A scheme may contain dots, so a plain URL parse can take "example.com" before the colon
        // for a scheme. The host still has to come out, without its port.
        QTest::newRow("port dropped") << "example.com:8443/a"
                                      << "example.com";
        QTest::newRow("no host gives the text") << "/yerel/yol"
                                                << "/yerel/yol";
        QTest::newRow("unparsable gives the text") << "bir site adı"
                                                   << "bir site adı";
    }

    void host()
    {
        QFETCH(QString, website);
        QFETCH(QString, expected);
        QCOMPARE(vaultHost(website), expected);
    }

    void maskedCardNumbers_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("grouped 16 digits") << "4111 1111 1111 4242"
                                           << "•••• 4242";
        QTest::newRow("dashes") << "5500-0000-0000-0004"
                                << "•••• 0004";
        // Four digits are the least that give a mask; with three the result is empty, so a short
        // number is not shown in full.
        QTest::newRow("exactly four") << "1234"
                                      << "•••• 1234";
        QTest::newRow("three digits") << "123"
                                      << "";
        QTest::newRow("no digits") << "yok"
                                   << "";
    }

    void maskedCardNumbers()
    {
        QFETCH(QString, number);
        QFETCH(QString, expected);
        QCOMPARE(maskedCard(number), expected);
    }

    void secondLines()
    {
        const auto entries = sample();
        // The lambda is called on the spot, which lets the finished list be const.
        const QStringList lines = [&] {
            QStringList out;
            for (const auto &e : entries)
                out << entrySecondLine(e);
            return out;
        }();
        QCOMPARE(lines, (QStringList{"ayse@example.com", "forum.example.org", "", "•••• 4242", "Ayşe Yılmaz",
                                     "Ağ: EvAğı", ""}));
    }

    void dots_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("dots");
        // The count is held between 8 and 16, so lengths 0 and 3 both draw 8 dots and 40 draws 16.
        QTest::newRow("short shows 8") << 3 << 8;
        QTest::newRow("empty shows 8") << 0 << 8;
        QTest::newRow("12 shows 12") << 12 << 12;
        QTest::newRow("16 shows 16") << 16 << 16;
        QTest::newRow("40 shows 16") << 40 << 16;
    }

    void dots()
    {
        QFETCH(int, length);
        QFETCH(int, dots);
        QCOMPARE(hiddenDotsCount(length), dots);
        QCOMPARE(hiddenDots(length), QString(dots, QChar(0x2022)));
    }

    void avatar()
    {
        // "Ab": 65 + 98 = 163, 163 % 6 = 1.
        QCOMPARE(avatarColorIndex("Ab"), 1);
        QCOMPARE(avatarColorIndex(""), 0);
        // Sums beyond 16 bits do not wrap.
        QCOMPARE(avatarColorIndex(QString(10000, QChar(0xFFFF))), static_cast<int>((10000ull * 0xFFFF) % 6));
        // The first letter is shown in upper case, also outside ASCII as in the next row.
        QCOMPARE(avatarLetter(entry("x", KorvaVaultType::login, "github")), QString("G"));
        QCOMPARE(avatarLetter(entry("x", KorvaVaultType::login, "çiçek")), QString("Ç"));
        // A letter with a combining mark is one grapheme.
        QCOMPARE(avatarLetter(entry("x", KorvaVaultType::login, QString("e\u0301clair"))), QString("E\u0301"));
        // Only logins get a letter here: a card gives an empty string despite its title, and so
        // does a login without one.
        QCOMPARE(avatarLetter(entry("x", KorvaVaultType::card, "Kart")), QString());
        QCOMPARE(avatarLetter(entry("x", KorvaVaultType::login, "")), QString());
    }

    void dates()
    {
        const auto t = isotime::parse("2024-03-05T07:04:09.123Z");
        // Stops the test if parsing failed, since the lines below dereference the result.
        QVERIFY(t);
        QCOMPARE(formatVaultDate(*t, QTimeZone::utc()), QString("05.03.2024 07:04"));
        // The same instant in a zone three hours ahead of UTC: 07:04 becomes 10:04. Seconds are
        // cut off, and day and month are padded to two digits.
        QCOMPARE(formatVaultDate(*t, QTimeZone("Europe/Istanbul")), QString("05.03.2024 10:04"));
    }

    void totpGrouping()
    {
        // Six digits are split in the middle; an eight-digit code stays as it is.
        QCOMPARE(groupedTotpCode("123456"), QString("123 456"));
        QCOMPARE(groupedTotpCode("12345678"), QString("12345678"));
    }
};

// Starts the tests with a core application only, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestVaultWorkspaceCore)
#include "tst_vault_workspace_core.moc"
