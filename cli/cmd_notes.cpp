// korva-cli notes: KorvaNot from the command line, on the same "notes.vault", security setting and
// unlock key as the desktop program. A notebook that asks for a password is opened with the master
// password from the terminal (no echo) or --password-stdin; one that does not is opened with the key
// the secret store keeps, exactly as the notes area opens it.

#include "cli/cli.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <iostream>
#include <iterator>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace korva::cli {

namespace {

using json::Json;
using namespace korva::notes;

// This text goes to standard output for help and --help, with exit code 0, and to standard error
// when no command word is given, with exit code 2. It is kept apart from the table in notes(), so
// a new subcommand or option has to be added in both places.
const char *const kUsage = R"(korva-cli notes KOMUT [SEÇENEKLER]

Komutlar:
  init [--no-password]         Yeni bir KorvaNot kasası oluşturur: ana parolayla (iki kez sorulur) ya da
                               --no-password ile parola sormadan, bu cihazın güvenli deposundaki anahtarla
  list                         Sayfa ağacını başlık ve kimlikleriyle listeler
  show ID                      Sayfayı düz metin olarak yazar (--json ile sayfanın tamamı)
  add --title BAŞLIK [--parent ID]
                               Yeni sayfa ekler; metni standart girdiden okunur (# başlık, - madde,
                               [ ] yapılacak, > alıntı, --- ayırıcı)
  rm ID [--yes]                Sayfayı alt sayfalarıyla siler (onay sorar; betiklerde --yes)
  passwd                       Ana parolayı değiştirir (mevcut parola, sonra yeni parola)
  export KLASÖR                Her sayfayı okunabilir bir Markdown dosyası olarak klasöre yazar

ID, sayfanın tam kimliği ya da onu tek başına belirleyen başlangıcıdır.

Parolalar uçbirimden yankısız okunur; --password-stdin ile standart girdinin ilk satırı ana paroladır
(passwd için ilk satır mevcut, ikinci satır yeni parola) ve add için metin kalan satırlardır.
Parola sormayan kasada parola istenmez; standart girdinin tamamı sayfa metnidir.
)";

// Shown where a page has an empty title: in the list, the delete question and the export. The
// stored title stays empty, and JSON output carries it unchanged.
const QString kUntitled = QStringLiteral("(başlıksız)");

// Decides whether someone can be asked. On Windows the answer is fixed at false, so there a new
// password is read once and rm needs --yes.
bool stdinIsTerminal()
{
#ifndef _WIN32
    return ::isatty(STDIN_FILENO);
#else
    return false;
#endif
}

// Turns a missing directory into an error here, so callers can use the path without a check of
// their own.
QString dataDirectoryOrFail()
{
    const auto dir = dataDirectory();
    if (!dir)
        throw korva::Error(missingDataDirectoryMessage());
    return *dir;
}

// Wipes a password however the command ends.
struct Secret {
    QString text;
    // Runs on return and when an exception unwinds the coroutine, so no command has to wipe by
    // hand. It reaches only the text still held in this object.
    ~Secret() { crypto::cleanse(text); }
};

// No value means the read itself failed, which ends the command. An empty string is a value and
// passes through, so a caller that refuses it has to check, as passwd does.
QString readPasswordOrFail(Context &ctx, const QString &prompt)
{
    auto password = ctx.readPassword(prompt);
    if (!password)
        throw korva::Error(QStringLiteral("Parola okunamadı."));
    return std::move(*password);
}

// A new master password: twice at the terminal, once from standard input.
QString readNewPassword(Context &ctx, const QString &prompt, const QString &mismatch)
{
    Secret first{readPasswordOrFail(ctx, prompt)};
    // With --password-stdin or piped input a second read would use up a further line of the input,
    // so the first answer stands.
    if (ctx.passwordStdin || !stdinIsTerminal())
        return std::exchange(first.text, QString());
    Secret again{readPasswordOrFail(ctx, QStringLiteral("Yeni parolayı tekrar yaz: "))};
    // A mismatch leaves by exception, and the destructors wipe both entries on the way out.
    if (first.text != again.text)
        throw korva::Error(mismatch);
    // std::exchange moves the password out and leaves an empty string, so the destructor of first
    // has nothing left to wipe. The caller now owns the text and should hold it in a Secret of its
    // own.
    return std::exchange(first.text, QString());
}

// Reads to end of file, so it has to be the last reader of standard input: openNotebook takes a
// password line first, and add uses what is left as the page text.
QString readRestOfStandardInput()
{
    // The extra parentheses keep this from being parsed as a function declaration. These iterators
    // skip nothing, so line breaks and spaces survive.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The settings are a snapshot taken at loading; init saves a new setting without updating this
// copy.
struct Notebook {
    QString dataDir;
    KorvaNotesSecuritySettings settings;
    std::shared_ptr<EncryptedNotesVault> vault;
};

// Does not require that the notebook exists: init wants it absent, while openNotebook and passwd
// check exists() themselves.
Notebook notebookHere()
{
    Notebook book;
    book.dataDir = dataDirectoryOrFail();
    book.settings = KorvaNotesSecuritySettings::load(book.dataDir);
    book.vault = std::make_shared<EncryptedNotesVault>(EncryptedNotesVault::folderIn(book.dataDir));
    return book;
}

// Opens an existing notebook by its setting: the master password, or the stored unlock key.
QCoro::Task<> openNotebook(Context &ctx, Notebook &book)
{
    // Checked before any prompt, and before openWithoutPassword, because init relies on that same
    // call to create a notebook. Opening a missing one must not do so.
    if (!book.vault->exists())
        throw NotesVaultException(vault_messages::notCreated);
    // The saved setting picks the way in, not the vault file, which is why init has to keep the
    // two in step.
    if (!book.settings.requirePassword) {
        KorvaNotesUnlockSecretStore store;
        auto opening = openWithoutPassword(book.vault, store);
        const AutomaticOpenResult result = co_await opening;
        // A recovery outcome comes back as a result and not as an exception. Without this test the
        // command would go on as if the notebook had opened.
        if (result.outcome == AutomaticOpenResult::Outcome::recovery)
            throw korva::Error(result.message);
        co_return;
    }
    Secret password{readPasswordOrFail(ctx, QStringLiteral("KorvaNot ana parolası: "))};
    // The flag carries the failure out of the handler, so the plain message is thrown after the
    // vault's own exception is done with. Other exceptions pass straight to the caller.
    bool wrong = false;
    try {
        auto unlocking = book.vault->unlock(password.text);
        co_await unlocking;
    } catch (const WrongMasterPassword &) {
        wrong = true;
    }
    if (wrong)
        throw korva::Error(QStringLiteral("Ana parola doğru değil."));
}

// A full id, or a start that names exactly one page.
KorvaNote findPage(const EncryptedNotesVault &vault, const QString &idOrPrefix, const QString &missingMessage)
{
    const auto notes = vault.notes();
    std::optional<KorvaNote> match;
    int matches = 0;
    for (const KorvaNote &note : notes) {
        // A full match ends the search at once, even if other pages matched as a prefix before it.
        // With ids abc and abcd, the argument abc means the first page and is not ambiguous.
        if (note.id() == idOrPrefix)
            return note;
        // Every string starts with the empty one, so without the isEmpty test an empty argument
        // would pick the page of a one-page notebook. With it, the argument ends as not found.
        if (!idOrPrefix.isEmpty() && note.id().startsWith(idOrPrefix)) {
            match = note;
            ++matches;
        }
    }
    // match holds the latest prefix hit, so it is used only when the count shows there was just
    // one.
    if (matches == 1)
        return *match;
    if (matches > 1)
        throw korva::Error(QStringLiteral("Bu başlangıç birden çok sayfaya uyuyor: ") + idOrPrefix);
    throw korva::Error(missingMessage + idOrPrefix);
}

// depth is 0 at the top and grows by one per level; list and the export's index turn each level
// into two spaces.
struct TreeRow {
    KorvaNote note;
    int depth;
};

// Pages in tree order, each level newest first. Pages whose parent is gone (or that sit in a loop
// of a damaged file) are listed at the top so nothing is hidden.
QList<TreeRow> pageTree(const QList<KorvaNote> &notes)
{
    // Keyed by the parent's id. Pages are appended in input order, so the order within a level is
    // the one vault.notes() delivers; nothing is sorted here.
    QHash<QString, QList<KorvaNote>> children;
    QSet<QString> ids;
    // The ids are collected in a pass of their own, because a child can come before its parent in
    // the list.
    for (const KorvaNote &note : notes)
        ids.insert(note.id());
    QList<KorvaNote> roots;
    for (const KorvaNote &note : notes) {
        if (note.parentId() && ids.contains(*note.parentId()) && *note.parentId() != note.id())
            children[*note.parentId()].append(note);
        else
            roots.append(note);
    }
    QList<TreeRow> rows;
    // Guards the recursion: a page is entered here before its children are visited, so a loop
    // stops at the first repeat and a page gets one row at most.
    QSet<QString> shown;
    std::function<void(const KorvaNote &, int)> visit = [&](const KorvaNote &note, int depth) {
        if (shown.contains(note.id()))
            return;
        shown.insert(note.id());
        rows.append({note, depth});
        for (const KorvaNote &child : children.value(note.id()))
            visit(child, depth + 1);
    };
    for (const KorvaNote &root : roots)
        visit(root, 0);
    // Pages in a loop cannot be reached from a root. If A and B name each other as parent, neither
    // is a root; this pass lists A at depth 0 and B below it at depth 1, then skips B at its own
    // turn. In a tree without loops it adds nothing.
    for (const KorvaNote &note : notes)
        visit(note, 0);
    return rows;
}

QString displayTitle(const KorvaNote &note)
{
    const QString title = note.title().isEmpty() ? kUntitled : note.title();
    return note.icon().isEmpty() ? title : note.icon() + QLatin1Char(' ') + title;
}

// The title stays empty when the page has none, and parentId is the stored value even when that
// parent is gone and the tree lists the page at depth 0.
Json summaryJson(const KorvaNote &note, int depth)
{
    Json row = Json::object();
    row["id"] = json::utf8(note.id());
    row["title"] = json::utf8(note.title());
    row["parentId"] = note.parentId() ? Json(json::utf8(*note.parentId())) : Json(nullptr);
    row["depth"] = depth;
    row["icon"] = json::utf8(note.icon());
    row["favorite"] = note.favorite();
    row["createdAt"] = json::utf8(isotime::format(note.createdAt()));
    row["updatedAt"] = json::utf8(isotime::format(note.updatedAt()));
    return row;
}

void printJson(Context &ctx, const Json &value)
{
    ctx.out << QString::fromUtf8(json::dump(value)) << Qt::endl;
}

// --- init -----------------------------------------------------------------------------------------

QCoro::Task<int> init(Context &ctx, Options options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("init bağımsız değişken almaz.")};
    Notebook book = notebookHere();
    // The rollback further down depends on this test: it may delete the vault file because there
    // was none when the command began.
    if (book.vault->exists())
        throw NotesVaultException(vault_messages::alreadyCreated);
    KorvaNotesUnlockSecretStore store;
    const bool passwordless = options.has(QStringLiteral("--no-password"));

    if (passwordless) {
        // With no notebook present this call creates one along with its key; openNotebook uses the
        // same call to open an existing one.
        auto opening = openWithoutPassword(book.vault, store);
        const AutomaticOpenResult result = co_await opening;
        if (result.outcome == AutomaticOpenResult::Outcome::recovery)
            throw korva::Error(result.message);
    } else {
        // The password lives in this block only, so it is wiped before the setting and the stored
        // key are touched.
        Secret password{readNewPassword(ctx, QStringLiteral("Yeni KorvaNot ana parolası (en az 12 karakter): "),
                                        QStringLiteral("Parola alanları aynı değil."))};
        auto creating = book.vault->create(password.text);
        co_await creating;
    }

    // The setting and the stored key must agree with the new notebook, or the next start would
    // open it the other way; if they cannot be brought in line, the new empty notebook goes again.
    try {
        // With a password there is work only if the loaded setting says none is needed: left like
        // that, it would send openNotebook to the stored key of a notebook that wants a password.
        if (passwordless) {
            KorvaNotesSecuritySettings{false}.save(book.dataDir);
        } else if (!book.settings.requirePassword) {
            // The old key goes before the setting changes, so if its removal throws, the saved
            // setting is still the old one.
            auto removing = store.remove();
            co_await removing;
            KorvaNotesSecuritySettings{true}.save(book.dataDir);
        }
    } catch (...) {
        // co_await is not allowed inside a handler, so the clean-up uses plain calls. The bare
        // throw then passes on the error that led here.
        book.vault->lock();
        QFile::remove(book.vault->file());
        throw;
    }

    if (ctx.json) {
        Json report = Json::object();
        report["file"] = json::utf8(QDir::toNativeSeparators(book.vault->file()));
        report["requirePassword"] = !passwordless;
        printJson(ctx, report);
    } else {
        ctx.out << "KorvaNot kasası oluşturuldu: " << QDir::toNativeSeparators(book.vault->file()) << "\n";
        if (passwordless)
            ctx.out << "Kasa parola sormadan açılır; anahtarı bu cihazın güvenli deposunda."
                    << "\n";
        ctx.out << Qt::flush;
    }
    co_return 0;
}

// --- list, show -----------------------------------------------------------------------------------

QCoro::Task<int> list(Context &ctx, Options options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("list bağımsız değişken almaz.")};
    Notebook book = notebookHere();
    auto opening = openNotebook(ctx, book);
    co_await opening;
    const QList<TreeRow> rows = pageTree(book.vault->notes());
    if (ctx.json) {
        Json array = Json::array();
        // The JSON is a flat array in tree order; depth and parentId carry the nesting.
        for (const TreeRow &row : rows)
            array.push_back(summaryJson(row.note, row.depth));
        printJson(ctx, array);
        co_return 0;
    }
    if (rows.isEmpty())
        ctx.out << "Kasada sayfa yok."
                << "\n";
    // The full id leads the line without indent, ready to be copied for show or rm; the indent
    // applies to the title alone.
    for (const TreeRow &row : rows)
        ctx.out << row.note.id() << "  " << QString(row.depth * 2, QLatin1Char(' ')) << displayTitle(row.note)
                << (row.note.favorite() ? QStringLiteral(" ★") : QString()) << "\n";
    ctx.out << Qt::flush;
    co_return 0;
}

QCoro::Task<int> show(Context &ctx, Options options)
{
    if (options.positional.size() != 1)
        throw UsageError{QStringLiteral("show bir sayfa kimliği bekler.")};
    Notebook book = notebookHere();
    auto opening = openNotebook(ctx, book);
    co_await opening;
    const KorvaNote page = findPage(*book.vault, options.positional[0], QStringLiteral("Sayfa bulunamadı: "));
    if (ctx.json)
        printJson(ctx, page.toJson());
    else
        ctx.out << page.body() << Qt::endl;
    co_return 0;
}

// --- add, rm --------------------------------------------------------------------------------------

QCoro::Task<int> add(Context &ctx, Options options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("add yalnız --title ve --parent alır; metin standart girdiden okunur.")};
    // Tested before the notebook is opened, so a forgotten title costs no password entry. Only
    // presence is tested, so an empty title passes this check.
    const auto title = options.value(QStringLiteral("--title"));
    if (!title)
        throw UsageError{QStringLiteral("add için --title gerekli.")};
    Notebook book = notebookHere();
    auto opening = openNotebook(ctx, book);
    co_await opening;

    // The parent is resolved before the text is read, so a wrong --parent fails before anyone has
    // typed a page. A prefix works here too, and the full id it leads to is stored.
    std::optional<QString> parentId;
    if (const auto parent = options.value(QStringLiteral("--parent")))
        parentId = findPage(*book.vault, *parent, QStringLiteral("Üst sayfa bulunamadı: ")).id();

    if (stdinIsTerminal() && !ctx.passwordStdin)
        ctx.err << "Sayfa metnini yaz; bitirmek için Ctrl-D." << Qt::endl;
    const QString body = readRestOfStandardInput();

    // One reading of the clock serves both fields, so a new page has equal creation and update
    // times.
    const isotime::Micros now = isotime::nowMicros();
    KorvaNoteInit page;
    // 16 random bytes are 128 bits; at 6 bits a character, unpadded base64url gives 22 characters.
    // No check against existing ids is made, as a repeat is extremely unlikely.
    page.id = QString::fromLatin1(crypto::base64UrlEncodeNoPad(crypto::randomBytes(16)));
    page.title = *title;
    page.createdAt = now;
    page.updatedAt = now;
    page.parentId = parentId;
    page.blocks = blocksFromText(body);
    auto saving = book.vault->savePage(KorvaNote(std::move(page)));
    const KorvaNote stored = co_await saving;
    if (ctx.json)
        printJson(ctx, stored.toJson());
    else
        ctx.out << stored.id() << Qt::endl;
    co_return 0;
}

QCoro::Task<int> remove(Context &ctx, Options options)
{
    if (options.positional.size() != 1)
        throw UsageError{QStringLiteral("rm bir sayfa kimliği bekler.")};
    Notebook book = notebookHere();
    auto opening = openNotebook(ctx, book);
    co_await opening;
    const KorvaNote page = findPage(*book.vault, options.positional[0], QStringLiteral("Sayfa bulunamadı: "));
    // Ids from subtree() that have no page in notes() are left out, so the question and the report
    // count existing pages only. The list is built before the delete, while the pages can still be
    // looked up.
    QSet<QString> present;
    for (const KorvaNote &note : book.vault->notes())
        present.insert(note.id());
    QStringList doomed;
    for (const QString &id : book.vault->subtree(page.id()))
        if (present.contains(id))
            doomed << id;

    if (!options.has(QStringLiteral("--yes"))) {
        // Without a person at the terminal the command stops here instead of taking a line of the
        // input for consent.
        if (!stdinIsTerminal() || ctx.passwordStdin)
            throw korva::Error(QStringLiteral("Silmeyi onaylamak için --yes ekle."));
        // The page itself is one entry of doomed, hence the minus one: three entries read as the
        // page and 2 subpages. With a single entry the phrase is dropped.
        ctx.err << "“" << (page.title().isEmpty() ? kUntitled : page.title()) << "” "
                << (doomed.size() > 1 ? QStringLiteral("ve %1 alt sayfası").arg(doomed.size() - 1) : QString())
                << (doomed.size() > 1 ? " " : "") << "kalıcı olarak silinecek. Emin misin? [e/H] " << Qt::flush;
        std::string answer;
        // At end of input answer stays empty, which counts as no. Case and surrounding spaces are
        // ignored, so EVET agrees; other words cancel with exit code 1.
        std::getline(std::cin, answer);
        const QString reply = QString::fromStdString(answer).trimmed().toLower();
        if (reply != QLatin1String("e") && reply != QLatin1String("evet") && reply != QLatin1String("y") &&
            reply != QLatin1String("yes")) {
            ctx.err << "Vazgeçildi; hiçbir şey silinmedi." << Qt::endl;
            co_return 1;
        }
    }

    // Only the chosen page is passed; its subpages go with it in this one call, so no loop over
    // doomed follows.
    auto deleting = book.vault->deletePage(page.id());
    co_await deleting;
    if (ctx.json) {
        Json ids = Json::array();
        for (const QString &id : doomed)
            ids.push_back(json::utf8(id));
        Json report = Json::object();
        report["deleted"] = std::move(ids);
        printJson(ctx, report);
    } else {
        ctx.out << QStringLiteral("%1 sayfa silindi.").arg(doomed.size()) << Qt::endl;
    }
    co_return 0;
}

// --- passwd ---------------------------------------------------------------------------------------

QCoro::Task<int> passwd(Context &ctx, Options options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("passwd bağımsız değişken almaz.")};
    Notebook book = notebookHere();
    // The checks that need no secret come first, so nobody is asked for a password the command
    // cannot use.
    if (!book.vault->exists())
        throw korva::Error(
            QStringLiteral("Henüz KorvaNot parolası oluşturulmamış. Önce korva-cli notes init ile kasa oluştur."));
    if (!book.settings.requirePassword)
        throw korva::Error(QStringLiteral(
            "Bu KorvaNot kasası parola sormadan, bu cihazın güvenli deposundaki anahtarla açılıyor; değiştirilecek "
            "ana parola yok."));
    // Current first, then new: this is the line order --password-stdin promises, so the two reads
    // must not be swapped.
    Secret current{readPasswordOrFail(ctx, QStringLiteral("Mevcut ana parola: "))};
    if (current.text.isEmpty())
        throw korva::Error(QStringLiteral("Mevcut parolanı gir."));
    // Read before the vault is unlocked, so a mismatch in the repeated entry ends the command with
    // the notebook untouched.
    Secret next{readNewPassword(ctx, QStringLiteral("Yeni ana parola (en az 12 karakter): "),
                                QStringLiteral("Yeni parola alanları aynı değil."))};
    bool wrong = false;
    try {
        // A wrong current password throws here, and changePassword is not reached. The handler
        // covers both calls, so the same message results whichever of them refuses it.
        auto unlocking = book.vault->unlock(current.text);
        co_await unlocking;
        auto changing = book.vault->changePassword(current.text, next.text);
        co_await changing;
    } catch (const WrongMasterPassword &) {
        wrong = true;
    }
    if (wrong)
        throw korva::Error(QStringLiteral("Mevcut parola doğru değil."));
    ctx.out << "KorvaNot ana parolası değiştirildi." << Qt::endl;
    co_return 0;
}

// --- export ---------------------------------------------------------------------------------------

// Markdown that a reader renders and that `add` reads back into the same kinds where it can.
QString markdownOf(const KorvaNote &page)
{
    QStringList lines;
    // The page title takes the single # level, so the page's own headings move down one: heading1
    // becomes ## and heading3 becomes ####.
    lines << QStringLiteral("# ") + (page.title().isEmpty() ? kUntitled : page.title()) << QString();
    int number = 0;
    for (const NoteBlock &block : page.blocks()) {
        // Neighbouring numbered blocks count up, and a block of another kind resets the count. Two
        // numbered blocks, a paragraph and a numbered block get 1, 2, no number, 1.
        number = block.type == NoteBlockType::numbered ? number + 1 : 0;
        switch (block.type) {
        case NoteBlockType::heading1:
            lines << QStringLiteral("## ") + block.text;
            break;
        case NoteBlockType::heading2:
            lines << QStringLiteral("### ") + block.text;
            break;
        case NoteBlockType::heading3:
            lines << QStringLiteral("#### ") + block.text;
            break;
        case NoteBlockType::todo:
            lines << (block.checked ? QStringLiteral("- [x] ") : QStringLiteral("- [ ] ")) + block.text;
            break;
        case NoteBlockType::bullet:
            lines << QStringLiteral("- ") + block.text;
            break;
        case NoteBlockType::numbered:
            lines << QStringLiteral("%1. ").arg(number) + block.text;
            break;
        case NoteBlockType::quote:
            lines << QStringLiteral("> ") + block.text;
            break;
        case NoteBlockType::callout:
            lines << QStringLiteral("> ℹ️ ") + block.text;
            break;
        case NoteBlockType::code: {
            // A fence longer than any run of backticks inside keeps the code whole.
            int longest = 0, run = 0;
            for (QChar c : block.text) {
                run = c == QLatin1Char('`') ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            // Three is the Markdown minimum and serves code without backticks. Code holding a run
            // of three gets a fence of four, so that run cannot close the block.
            const QString fence(std::max(3, longest + 1), QLatin1Char('`'));
            lines << fence << block.text << fence;
            break;
        }
        case NoteBlockType::divider:
            lines << QStringLiteral("---");
            break;
        case NoteBlockType::paragraph:
            lines << block.text;
            break;
        }
    }
    QString header = QStringLiteral("---\n");
    auto field = [&header](const char *name, const QString &value) {
        // JSON strings are valid YAML scalars, so any title survives the header.
        header += QLatin1String(name) + QStringLiteral(": ") + QString::fromUtf8(json::dump(Json(json::utf8(value)))) +
                  QLatin1Char('\n');
    };
    field("id", page.id());
    field("title", page.title());
    // parentId, icon and favorite appear only when set, so a reader of the file has to take a
    // missing key as none or false.
    if (page.parentId())
        field("parentId", *page.parentId());
    if (!page.icon().isEmpty())
        field("icon", page.icon());
    // Written without field(), which would quote the value and make it a YAML string instead of a
    // boolean.
    if (page.favorite())
        header += QStringLiteral("favorite: true\n");
    field("createdAt", isotime::format(page.createdAt()));
    field("updatedAt", isotime::format(page.updatedAt()));
    header += QStringLiteral("---\n\n");
    // The header has to open the file, since front matter is recognised only when its first --- is
    // the first line.
    return header + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// A file name from the title that no file system or shell trips over; the id keeps it unique.
QString fileNameFor(const KorvaNote &page)
{
    // Letters, digits, - and _ stay, spaces and punctuation become a space, and other characters
    // vanish, emoji among them. Plan: 2024/Q1 ends as Plan 2024 Q1, and C++ as C, because + counts
    // as a symbol. Slashes and dots are punctuation, so a title cannot name another folder.
    QString stem;
    for (QChar c : page.title()) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            stem += c;
        else if (c.isSpace() || c.isPunct())
            stem += QLatin1Char(' ');
    }
    // simplified() folds runs of spaces into one, and the last trim removes a space the cut at 60
    // may have left at the end.
    stem = stem.simplified().left(60).trimmed();
    // Reached for an empty title and for one made only of punctuation or symbols.
    if (stem.isEmpty())
        stem = QStringLiteral("sayfa");
    return stem + QStringLiteral(" - ") + page.id() + QStringLiteral(".md");
}

// The pages leave the encrypted file here: the files are readable by their owner alone.
void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    files::writeAtomic(path, bytes);
}

QCoro::Task<int> exportPages(Context &ctx, Options options)
{
    if (options.positional.size() != 1)
        throw UsageError{QStringLiteral("export bir hedef klasör bekler.")};
    const QString target = QDir(options.positional[0]).absolutePath();
    Notebook book = notebookHere();
    auto opening = openNotebook(ctx, book);
    co_await opening;

    try {
        // Done after the notebook has opened, so a wrong password leaves no new folder behind.
        // Only this failure is reworded; errors from the page writes pass on as they are.
        files::makeFolder(target);
    } catch (const files::FileError &) {
        throw korva::Error(QStringLiteral("Klasör oluşturulamadı: ") + QDir::toNativeSeparators(target));
    }
    const QList<TreeRow> rows = pageTree(book.vault->notes());
    QStringList index{QStringLiteral("# KorvaNot"), QString()};
    Json written = Json::array();
    // Pages are written one by one and the index last. An error midway ends the command, leaves
    // the files written so far, and this run writes no index.
    for (const TreeRow &row : rows) {
        const QString name = fileNameFor(row.note);
        writePrivateFile(QDir(target).filePath(name), markdownOf(row.note).toUtf8());
        QString link = name;
        // A space would end a Markdown link target, so it is encoded in the link while the file on
        // disk keeps it.
        link.replace(QLatin1Char(' '), QStringLiteral("%20"));
        index << QString(row.depth * 2, QLatin1Char(' ')) + QStringLiteral("- [") +
                     (row.note.title().isEmpty() ? kUntitled : row.note.title()) + QStringLiteral("](") + link +
                     QLatin1Char(')');
        written.push_back(json::utf8(name));
    }
    writePrivateFile(QDir(target).filePath(QStringLiteral("index.md")),
                     (index.join(QLatin1Char('\n')) + "\n").toUtf8());

    if (ctx.json) {
        Json report = Json::object();
        report["directory"] = json::utf8(QDir::toNativeSeparators(target));
        report["files"] = std::move(written);
        printJson(ctx, report);
    } else {
        // rows.size() counts pages, so index.md is not included; the JSON list leaves it out as
        // well.
        ctx.out << QStringLiteral("%1 sayfa dışa aktarıldı: ").arg(rows.size()) << QDir::toNativeSeparators(target)
                << Qt::endl;
    }
    // On standard error the warning appears with --json too, without mixing into the JSON.
    ctx.err << "Uyarı: dışa aktarılan dosyalar şifreli değildir; güvenli bir yerde sakla." << Qt::endl;
    co_return 0;
}

// In options the first list names options that take a value and the second plain switches, as the
// rows for add and rm show. run takes Options by value, so they live in the coroutine's own frame
// while it is suspended.
struct Subcommand {
    const char *name;
    OptionTable options;
    QCoro::Task<int> (*run)(Context &, Options);
};

QCoro::Task<int> notes(Context &ctx)
{
    // takeWord works on this copy, so ctx.args stays as given. With the command word taken off,
    // positional[0] in a handler is its first real argument.
    QStringList args = ctx.args;
    const std::optional<QString> command = takeWord(ctx, args);
    if (!command || *command == QLatin1String("--help") || *command == QLatin1String("help")) {
        (command ? ctx.out : ctx.err) << kUsage << Qt::flush;
        co_return command ? 0 : 2;
    }
    const Subcommand all[] = {
        {"init", {{}, {QStringLiteral("--no-password")}}, init},
        {"list", {}, list},
        {"show", {}, show},
        {"add", {{QStringLiteral("--title"), QStringLiteral("--parent")}, {}}, add},
        {"rm", {{}, {QStringLiteral("--yes")}}, remove},
        {"passwd", {}, passwd},
        {"export", {}, exportPages},
    };
    for (const Subcommand &sub : all) {
        if (*command != QLatin1String(sub.name))
            continue;
        // Parsed against the subcommand's own table. --help is looked for before the handler
        // starts, so it asks for no password and opens nothing.
        Options options = parseOptions(ctx, args, sub.options);
        if (options.has(QStringLiteral("--help"))) {
            ctx.out << kUsage << Qt::flush;
            co_return 0;
        }
        auto running = sub.run(ctx, std::move(options));
        co_return co_await running;
    }
    throw UsageError{QStringLiteral("Bilinmeyen notes komutu: ") + *command};
}

// A namespace-scope object: its constructor runs during static initialisation and hands over the
// command's name, help texts and entry point.
const Registrar registrar{{QStringLiteral("notes"),
                           QStringLiteral("KorvaNot sayfalarını listeler, gösterir, ekler, siler ve dışa aktarır"),
                           QStringLiteral("korva-cli notes KOMUT"), notes}};

} // namespace

} // namespace korva::cli
