/*
 * Photographs the vault area of the running application in its main states, in both colour modes.
 * initTestCase creates one vault with sample entries, and every row reuses it, except the create
 * rows, which get an empty folder. render starts the application, waits for the locked page,
 * unlocks with the shared password where the row needs it, opens the wanted page or popup, and
 * saves the grab. The data folder is passed through LOCALAPPDATA, so it must be set before the
 * application is built.
 */
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_workspace.h"
#include "tests/support/app_view.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

using namespace korva::vault;

namespace {

// Used twice: initTestCase creates the vault with it and render submits it to unlock, so the two
// cannot drift apart.
const QString kPassword = QStringLiteral("ekran görüntüsü parolası");

// Gives each sample a fresh id and leaves the other fields at their defaults for the caller to
// fill in.
KorvaVaultEntry entry(KorvaVaultType type, QString title)
{
    KorvaVaultEntry e;
    e.id = EncryptedKorvaVault::newId();
    e.type = type;
    e.title = std::move(title);
    return e;
}

} // namespace

// The vault area inside the real application, wide and compact, light and dark, with the editor and
// the generator, saved as PNGs for a look by eye.
class VaultScreenshotsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _base;

private slots:
    void initTestCase()
    {
        // A failure in initTestCase stops the run before any row, so render can count on the
        // folders and the vault being there.
        QVERIFY(_base.isValid());
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        QVERIFY(QDir().mkpath(QStringLiteral(KORVA_SCREENSHOT_DIR)));
        EncryptedKorvaVault vault(_base.filePath(QStringLiteral("Korva/KorvaKasa")));
        korva::testing::wait(vault.create(kPassword));
        // render looks this entry up by its title "Posta"; renaming it here alone makes every
        // unlocked row fail.
        auto mail = entry(KorvaVaultType::login, QStringLiteral("Posta"));
        mail.username = QStringLiteral("ayse@example.com");
        mail.password = QStringLiteral("12345");
        mail.website = QStringLiteral("https://posta.example.com");
        mail.totp = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
        mail.folder = QStringLiteral("İş");
        mail.notes = QStringLiteral("Kurtarma kodları kasada.");
        auto forum = entry(KorvaVaultType::login, QStringLiteral("Forum"));
        forum.website = QStringLiteral("www.forum.example.org/giris");
        // The same password as the mail login, so that entry shows up as reused.
        forum.password = QStringLiteral("12345");
        auto card = entry(KorvaVaultType::card, QStringLiteral("Maaş kartı"));
        card.favorite = true;
        card.fields = {{QStringLiteral("cardholder"), QStringLiteral("AYŞE YILMAZ")},
                       {QStringLiteral("cardNumber"), QStringLiteral("4111 1111 1111 4242")},
                       {QStringLiteral("cardExpiry"), QStringLiteral("08/29")},
                       {QStringLiteral("cardCvv"), QStringLiteral("123")}};
        auto id = entry(KorvaVaultType::identity, QStringLiteral("Kimliğim"));
        id.fields = {{QStringLiteral("fullName"), QStringLiteral("Ayşe Yılmaz")}};
        auto note = entry(KorvaVaultType::note, QStringLiteral("Wi-Fi"));
        note.notes = QStringLiteral("Ağ: EvAğı\nŞifre: çok-gizli-parola");
        note.folder = QStringLiteral("Ev");
        for (const auto &e : {note, id, card, forum, mail})
            korva::testing::wait(vault.save(e));
    }

    void render_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("what");
        // Eight rows for each mode, sixteen pictures in all; the mode is added to the tag, as in
        // "wide-dark", which keeps tags and file names distinct.
        for (const QString &mode : {QStringLiteral("light"), QStringLiteral("dark")}) {
            const QByteArray m = mode.toLatin1();
            QTest::newRow(("locked-" + m).constData()) << mode << QSize(1280, 800) << "locked";
            QTest::newRow(("create-" + m).constData()) << mode << QSize(1280, 800) << "create";
            QTest::newRow(("wide-" + m).constData()) << mode << QSize(1280, 800) << "wide";
            // No branch in render matches "compact": the row shows the unlocked list at 900 pixels
            // with nothing selected or opened by the test.
            QTest::newRow(("compact-" + m).constData()) << mode << QSize(900, 800) << "compact";
            QTest::newRow(("detailpage-" + m).constData()) << mode << QSize(600, 900) << "detailpage";
            QTest::newRow(("editor-" + m).constData()) << mode << QSize(1280, 800) << "editor";
            QTest::newRow(("editorpage-" + m).constData()) << mode << QSize(600, 900) << "editorpage";
            QTest::newRow(("generator-" + m).constData()) << mode << QSize(1280, 800) << "generator";
        }
    }

    void render()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        QFETCH(QString, what);
        // Written to the shared folder on every row, also for the create rows, which copy it from
        // there.
        QVERIFY(korva::testing::writeAppearance(_base.filePath(QStringLiteral("Korva")), mode));
        // The create page needs a folder without a vault.
        QTemporaryDir empty;
        if (what == QLatin1String("create"))
            qputenv("LOCALAPPDATA", QFile::encodeName(empty.path()));
        // The guard runs on every way out, including the early return of a failed QVERIFY. Without
        // it, a create row would leave the variable pointing at a deleted folder for the rows that
        // follow. Being declared after the temporary folder, it also runs before that folder is
        // removed.
        const auto restore = qScopeGuard([this] { qputenv("LOCALAPPDATA", QFile::encodeName(_base.path())); });
        if (what == QLatin1String("create")) {
            QDir().mkpath(empty.filePath(QStringLiteral("Korva")));
            // Only the appearance is copied, so the page is drawn in the row's mode while the
            // folder still has no vault.
            QFile::copy(_base.filePath(QStringLiteral("Korva/appearance.json")),
                        empty.filePath(QStringLiteral("Korva/appearance.json")));
        }

        korva::bridge::Messenger messenger;
        korva::testing::AppView app(messenger);
        const QString error = app.show(size);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        auto &view = app.view;
        QObject *workspace = app.showArea(2, "vaultState");
        QVERIFY(workspace);
        auto *state = qobject_cast<KorvaVaultWorkspaceState *>(workspace->property("vaultState").value<QObject *>());
        QVERIFY(state);
        // Create rows pass through here too: without a vault the page is still Locked, and
        // createMode() is what tells the two apart further down.
        QTRY_VERIFY(state->page() == KorvaVaultWorkspaceState::Page::Locked);

        if (what != QLatin1String("locked") && what != QLatin1String("create")) {
            state->submit(kPassword, QString());
            // Unlocking gets ten seconds instead of the default five, as it may take longer than
            // an ordinary page change.
            QTRY_VERIFY_WITH_TIMEOUT(state->page() == KorvaVaultWorkspaceState::Page::Unlocked, 10000);
            // The login with a one-time code, a weak and reused password, a folder and notes.
            QString posta;
            // Ids are made anew on each run, so the entry has to be found by its title.
            for (int i = 0; i < state->entries()->rowCount(); ++i)
                if (state->entries()->at(i).title == QLatin1String("Posta"))
                    posta = state->entries()->at(i).id;
            // Stops here if the entry is missing; an empty id would make "editorpage" open a new
            // entry instead of this one.
            QVERIFY(!posta.isEmpty());
            if (what == QLatin1String("wide")) {
                state->setSelectedId(posta);
                // Reveals the password of the entry selected just before, so the selection has to
                // come first.
                state->detail()->toggleReveal(QStringLiteral("password"));
            } else if (what == QLatin1String("detailpage")) {
                // Functions written in QML without parameter types take QVariant arguments, so the
                // string is wrapped to match the signature invokeMethod looks for.
                QVERIFY(QMetaObject::invokeMethod(workspace, "showDetailPage", Q_ARG(QVariant, posta)));
            } else if (what == QLatin1String("editor")) {
                // A new entry: the type selector shows.
                QVERIFY(QMetaObject::invokeMethod(workspace, "edit", Q_ARG(QVariant, QString())));
            } else if (what == QLatin1String("editorpage")) {
                // With an existing id the same call edits that entry, here in a 600 pixel wide
                // window.
                QVERIFY(QMetaObject::invokeMethod(workspace, "edit", Q_ARG(QVariant, posta)));
            } else if (what == QLatin1String("generator")) {
                QVERIFY(QMetaObject::invokeMethod(workspace, "openGenerator"));
            }
        } else if (what == QLatin1String("create")) {
            // Confirms that the empty folder was picked up; otherwise the picture would show the
            // ordinary unlock page under the name "create".
            QVERIFY(state->createMode());
        }
        // Let popups finish opening and text settle.
        QTest::qWait(400);
        const QImage shot = view.grabWindow();
        // Compared in device pixels, as the window size is in logical ones.
        QCOMPARE(shot.size(), size * view.devicePixelRatio());
        const QString path =
            QDir(QStringLiteral(KORVA_SCREENSHOT_DIR))
                .filePath(QStringLiteral("vault-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        QVERIFY(shot.save(path));
        // Locks while the window and its state still exist; rows that never unlocked come through
        // here as well.
        state->lock();
        view.close();
    }
};

QTEST_MAIN(VaultScreenshotsTest)
#include "vault_screenshots_test.moc"
