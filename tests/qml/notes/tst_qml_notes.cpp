/*
 * Gives the QML tests real notebooks on disk, built from a short text outline. Setup redirects
 * LOCALAPPDATA, prepares the engine and registers one NotesFixture as a QML singleton. A test
 * calls notebook() to get an unlocked vault, hands it to the screens, and then uses idOf() and
 * blocksOf() to read back what was stored. The fixture keeps the vaults and their folders for as
 * long as it lives.
 */
#include "app/features/notes/notes_vault_ref.h"
#include "app/main/korva_engine.h"
#include "tests/app/features/notes/notes_test_support.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)
Q_IMPORT_QML_PLUGIN(Korva_NotesPlugin)

using namespace korva::notes;

// Real notebooks for the QML tests: opens one per call and reads back what the screens stored.
class NotesFixture : public QObject {
    Q_OBJECT

public:
    // A fresh unlocked notebook; `outline` lines are pages, two spaces of indent per level, and
    // "title: text" gives a page its text.
    Q_INVOKABLE korva::notes::NotesVaultRef *notebook(const QStringList &outline)
    {
        // Destroying a QTemporaryDir deletes its folder, so each one is kept while its notebook
        // may be in use.
        _dirs.emplace_back(std::make_unique<QTemporaryDir>());
        auto vault = std::make_shared<EncryptedNotesVault>(_dirs.back()->filePath(QStringLiteral("KorvaNot")));
        notes_test::wait(vault->create(QStringLiteral("qml test parolası 1")));
        QList<QString> parents;
        for (const QString &line : outline) {
            // Four leading spaces give depth 2. trimmed() cuts both ends, so spaces at the end of
            // a line would count as indent too.
            const int depth = int(line.size() - line.trimmed().size()) / 2;
            // The first ": " divides the line: "A: b: c" gives the title "A" and the text "b: c".
            // Without one, the text is empty and the page keeps its initial blocks.
            const QString title = line.trimmed().section(QStringLiteral(": "), 0, 0);
            const QString text = line.trimmed().section(QStringLiteral(": "), 1);
            // Cuts the list back to this line's ancestors: after A and its child B, a line at
            // depth 1 leaves just A, which becomes its parent. A line may go at most one level
            // deeper than the one before, or the list would be padded with empty ids.
            parents.resize(depth);
            KorvaNote page = notes_test::wait(
                vault->createPage(depth > 0 ? std::optional<QString>(parents.last()) : std::nullopt, title));
            if (!text.isEmpty())
                page = notes_test::wait(vault->savePage(page.copyWith({.blocks = blocksFromText(text)})));
            parents.append(page.id());
        }
        // With the fixture as its parent, the object is not collected by the QML engine.
        auto *ref = new NotesVaultRef(vault, this);
        _vaults.append(vault);
        return ref;
    }

    // With equal titles the first note in the vault's order wins; an unknown title gives an empty
    // string.
    Q_INVOKABLE QString idOf(korva::notes::NotesVaultRef *ref, const QString &title) const
    {
        for (const KorvaNote &note : ref->vault()->notes())
            if (note.title() == title)
                return note.id();
        return {};
    }

    // The page's blocks as "key:text" joined by "|".
    Q_INVOKABLE QString blocksOf(korva::notes::NotesVaultRef *ref, const QString &title) const
    {
        for (const KorvaNote &note : ref->vault()->notes())
            if (note.title() == title) {
                QStringList parts;
                for (const NoteBlock &block : note.blocks())
                    parts.append(noteBlockTypeKey(block.type) + QLatin1Char(':') + block.text);
                return parts.join(QLatin1Char('|'));
            }
        // Differs from the empty string that a page without blocks gives.
        return QStringLiteral("<none>");
    }

private:
    std::vector<std::unique_ptr<QTemporaryDir>> _dirs;
    QList<std::shared_ptr<EncryptedNotesVault>> _vaults;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { qputenv("LOCALAPPDATA", QFile::encodeName(_base.path())); }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        korva::shell::prepareEngine(*engine);
        // The engine does not own the instance, so it lives in Setup as a member.
        qmlRegisterSingletonInstance("NotesFixture", 1, 0, "NotesFixture", &_fixture);
    }

private:
    QTemporaryDir _base;
    NotesFixture _fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(notes, Setup)
#include "tst_qml_notes.moc"
