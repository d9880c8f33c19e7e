// korva-cli vault: KorvaKasa from the command line, on the same "vault.korva" and with the same rules
// as the desktop program. Master passwords and secret values come from the prompt or standard input,
// never from arguments; secret values are printed only by the commands whose job is to show them.

#include "cli/cli.h"

#include "app/core/crypto.h"
#include "app/core/data_directory.h"
#include "app/core/json.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/features/vault/vault_tools.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korva::cli {

namespace {

using namespace korva::vault;
using json::Json;
namespace Keys = KorvaVaultFieldKeys;

// Printed verbatim by vaultCommand, so option names and limits here are plain text that nothing
// checks. A change to the option lists below, to the password length bounds or to the order of
// prompts has to be repeated here. Scripts rely on the last paragraph: the master password comes
// first, then the secrets in the order readSecrets asks for them.
const char *const kUsage = R"(korva-cli vault KOMUT [SEÇENEKLER]

Komutlar:
  init                      Yeni bir KorvaKasa oluşturur (ana parola iki kez sorulur)
  list [ARAMA]              Kayıtları listeler; ARAMA başlık, kullanıcı adı, web sitesi,
                            klasör, not ve ek alanlarda aranır
      --type TÜR            login, card, identity veya note
      --folder KLASÖR       Yalnız bu klasördekiler
      --favorites           Yalnız favoriler
      --weak                Yalnız zayıf parolalı girişler
      --reused              Yalnız başka kayıtlarda da kullanılan parolalı girişler
  folders                   Klasörleri kayıt sayılarıyla listeler
  show ID [--reveal]        Bir kaydı gösterir; gizli değerler yalnız --reveal ile açık yazılır
  add --title AD [...]      Yeni kayıt ekler (--type login varsayılan)
  edit ID [...]             Bir kaydı değiştirir; yalnız verilen alanlar değişir
  rm ID [--yes]             Bir kaydı kalıcı olarak siler (onay sorar; betiklerde --yes)
  totp ID                   Kaydın şu anki doğrulama kodunu yazar (kalan süre standart hataya)
  generate                  Güçlü bir parola üretir (kasa gerekmez)
  health                    Zayıf ve tekrarlanan parolaları raporlar

ID, kaydın kimliği, onu tek başına belirleyen başlangıcı ya da tek bir kaydın tam adıdır.

add ve edit seçenekleri:
  --title AD  --folder KLASÖR  --notes-stdin (notu standart girdinin kalanından okur)
  --favorite / --no-favorite
  giriş:   --username AD  --website ADRES
           --password (yeni parolayı sorar)  --generate (parolayı üretir)  --totp (2FA anahtarını sorar)
  kart:    --cardholder AD  --expiry AA/YY  --card-number (sorar)  --cvv (sorar)
  kimlik:  --full-name AD  --email E-POSTA  --phone TELEFON  --address ADRES  --national-id (sorar)
add, giriş için parolayı (--generate yoksa), kart için numara ve CVV'yi, kimlik için kimlik
numarasını her zaman sorar; boş bırakılan değer saklanmaz.

Üretici seçenekleri (generate, add/edit --generate):
  --length N (8-128, varsayılan 20)  --no-upper  --no-lower  --no-digits  --no-symbols
  --allow-ambiguous (O, 0, I, l, 1 gibi benzer karakterlere izin verir)

Parolalar uçbirimden yankısız okunur; --password-stdin ile standart girdiden satır satır:
önce ana parola, sonra sorulan gizli değerler sırasıyla.
)";

// Options that carry a value and options that stand alone are kept in separate lists because
// parseOptions takes them separately. The generate command uses this pair alone; add and edit get
// it joined to the entry lists in subcommands().
const QStringList kGeneratorValues{QStringLiteral("--length")};
const QStringList kGeneratorFlags{QStringLiteral("--no-upper"), QStringLiteral("--no-lower"),
                                  QStringLiteral("--no-digits"), QStringLiteral("--no-symbols"),
                                  QStringLiteral("--allow-ambiguous")};
// Both add and edit parse with this list. That is why --type is accepted for edit at parsing and
// then refused by edit itself with its own message.
const QStringList kEntryValues{
    QStringLiteral("--title"),     QStringLiteral("--folder"),     QStringLiteral("--username"),
    QStringLiteral("--website"),   QStringLiteral("--cardholder"), QStringLiteral("--expiry"),
    QStringLiteral("--full-name"), QStringLiteral("--email"),      QStringLiteral("--phone"),
    QStringLiteral("--address"),   QStringLiteral("--type")};
// The flags for secrets only request a prompt and have no place for a value, which keeps the
// secret itself out of the argument list.
const QStringList kEntryFlags{
    QStringLiteral("--favorite"),    QStringLiteral("--no-favorite"), QStringLiteral("--notes-stdin"),
    QStringLiteral("--password"),    QStringLiteral("--generate"),    QStringLiteral("--totp"),
    QStringLiteral("--card-number"), QStringLiteral("--cvv"),         QStringLiteral("--national-id")};

// Turns the generator options into PasswordOptions for both the generate command and readSecrets.
// Without any option the length stays at the PasswordOptions default, all four character groups
// are on and look-alike characters are avoided.
PasswordOptions generatorOptions(const Options &options)
{
    PasswordOptions result;
    if (const auto length = options.value(QStringLiteral("--length"))) {
        bool ok = false;
        // Text that is not a number leaves ok false, so "abc" is refused just like a number
        // outside the bounds. The message spells the bounds out as 8 and 128 and must change
        // together with the two constants.
        result.length = length->toInt(&ok);
        if (!ok || result.length < kPasswordMinLength || result.length > kPasswordMaxLength)
            throw UsageError{QStringLiteral("--length 8 ile 128 arasında bir sayı olmalı.")};
    }
    result.upper = !options.has(QStringLiteral("--no-upper"));
    result.lower = !options.has(QStringLiteral("--no-lower"));
    result.digits = !options.has(QStringLiteral("--no-digits"));
    result.symbols = !options.has(QStringLiteral("--no-symbols"));
    // The option is worded the other way round from the member: giving --allow-ambiguous turns the
    // avoidance off.
    result.avoidAmbiguous = !options.has(QStringLiteral("--allow-ambiguous"));
    return result;
}

// Accepts either the code or the displayed label of a type, ignoring case and surrounding blanks.
// An unknown word gives nullopt rather than an exception, and list and add each turn that into a
// UsageError.
std::optional<KorvaVaultType> typeFromText(const QString &text)
{
    const QString wanted = text.trimmed().toLower();
    for (KorvaVaultType type : KorvaVaultTypes::all)
        if (KorvaVaultTypes::code(type).toLower() == wanted || KorvaVaultTypes::label(type).toLower() == wanted)
            return type;
    return std::nullopt;
}

// Looks at standard input only, so redirecting the output does not change the answer. It decides
// whether a person can be asked: for the repeated password in init, the hint before a note and the
// confirmation in rm.
bool stdinIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) != 0;
#endif
}

// Gives the folder that is handed to EncryptedKorvaVault, not the vault file itself; the path of
// the file comes from vault.filePath(). Nothing is created here. Without a data directory the
// command ends before any password is asked.
QString vaultDirectory()
{
    const auto data = dataDirectory();
    if (!data)
        throw KorvaVaultException(missingDataDirectoryMessage());
    return QDir(*data).filePath(QStringLiteral("KorvaKasa"));
}

// Separates "nothing could be read" from "an empty line was given": only the first throws. An
// empty string goes back to the caller, which decides what it means.
QString readSecret(Context &ctx, const QString &prompt)
{
    auto value = ctx.readPassword(prompt);
    if (!value) {
        // The prompt doubles as the name of the missing value. Its trailing blank and colon are
        // dropped, so "CVV: " is reported as "Girdi okunamadı: CVV".
        QString what = prompt.trimmed();
        if (what.endsWith(QLatin1Char(':')))
            what.chop(1);
        throw KorvaVaultException(QStringLiteral("Girdi okunamadı: ") + what);
    }
    return *value;
}

// Asks for the master password and unlocks the vault; after a normal return the caller may use
// entries(), save() and the rest. The vault is taken by reference, so it must outlive the task.
// Callers keep it as a local variable and await the task at once.
QCoro::Task<> openVault(Context &ctx, EncryptedKorvaVault &vault)
{
    // Asking for a password of a vault that is not there helps nobody.
    if (!vault.exists())
        throw KorvaVaultException(QStringLiteral("KorvaKasa oluşturulmamış."));
    QString password = readSecret(ctx, QStringLiteral("Ana parola: "));
    // The flag carries the result out of the handler, so that the password is wiped after a wrong
    // password as well as after a right one, before the message is thrown.
    bool wrong = false;
    try {
        auto unlocking = vault.unlock(password);
        co_await unlocking;
    } catch (const WrongVaultPassword &) {
        wrong = true;
    }
    crypto::cleanse(password);
    if (wrong)
        throw KorvaVaultException(QStringLiteral("Ana parola doğru değil."));
}

// Resolves what the user typed in three steps: the full identifier, then a beginning that fits one
// identifier, then the title. With identifiers "ab12" and "ab34", "ab1" finds the first and "ab"
// throws as ambiguous without trying titles. The result is a copy, so edit can change it freely
// before saving.
KorvaVaultEntry findEntry(const EncryptedKorvaVault &vault, const QString &id)
{
    // The full identifier goes first so that an entry stays reachable even when its identifier is
    // also the beginning of a longer one.
    const QList<KorvaVaultEntry> entries = vault.entries();
    for (const KorvaVaultEntry &entry : entries)
        if (entry.id == id)
            return entry;
    QList<KorvaVaultEntry> matches;
    // Every string starts with the empty string. Without this check an empty ID would pick the
    // entry of a vault that holds just one, and rm would offer to delete it.
    if (!id.isEmpty())
        for (const KorvaVaultEntry &entry : entries)
            if (entry.id.startsWith(id))
                matches << entry;
    if (matches.size() == 1)
        return matches.first();
    if (matches.size() > 1)
        throw KorvaVaultException(QStringLiteral("Bu başlangıçla birden çok kayıt var: ") + id);
    // A title is easier to type than an identifier; it must name one entry only.
    // Letter case is ignored the Turkish way too: "KARTI" names "kartı".
    const auto fold = [](const QString &text) {
        // QString::toLower ignores the locale: "KARTI" becomes "karti", while "kartı" keeps its
        // dotless letter until the last replacement makes it "karti" too. A capital dotted İ
        // becomes an i followed by the combining dot U+0307, which the first replacement removes.
        // Titles that differ only in these letters therefore count as the same.
        return text.trimmed().toLower().replace(QStringLiteral("i\u0307"), QStringLiteral("i")).replace(u'ı', u'i');
    };
    const QString title = fold(id);
    // The list is still empty at this point, since one or more matches by identifier have already
    // left the function. That is why it can be used again for titles. A text of blanks only folds
    // to an empty title and matches nothing.
    for (const KorvaVaultEntry &entry : entries)
        if (!title.isEmpty() && fold(entry.title) == title)
            matches << entry;
    if (matches.size() == 1)
        return matches.first();
    if (matches.size() > 1)
        throw KorvaVaultException(QStringLiteral("Bu adla birden çok kayıt var: ") + id +
                                  QStringLiteral(" (kimliğini kullan: korva-cli vault list)"));
    throw KorvaVaultException(QStringLiteral("Kayıt bulunamadı: ") + id);
}

// Called first by the commands that work on one entry, so a wrong number of arguments is reported
// before the master password is asked. A title of several words must arrive as one quoted
// argument; two separate words are refused.
QString requireId(const Options &options)
{
    if (options.positional.size() != 1)
        throw UsageError{QStringLiteral("Bir kayıt kimliği (ID) bekleniyor.")};
    return options.positional.first();
}

// The number of dots is held between 8 and 16, which hides how short or how long an extreme value
// is: 3 characters give 8 dots, 12 give 12 and 40 give 16.
QString masked(const QString &value)
{
    return QString(std::clamp<qsizetype>(value.size(), 8, 16), QChar(u'•'));
}

QString hostOf(const QString &website)
{
    if (website.isEmpty())
        return QString();
    // QUrl would read "example.com" without a scheme as a path and report no host, so https is put
    // in front for parsing only; the stored address stays as it is.
    const QUrl url(website.contains(QLatin1String("://")) ? website : QStringLiteral("https://") + website);
    QString host = url.host();
    if (host.isEmpty())
        return website;
    if (host.startsWith(QLatin1String("www.")))
        host = host.mid(4);
    return host;
}

// Keeps the last four digits, whatever separators the number was typed with: "1234 5678 9012 3456"
// gives "•••• 3456". With fewer than four digits it returns an empty text instead of showing what
// there is.
QString maskedCard(const QString &number)
{
    QString digits = number;
    // QChar::isDigit also accepts the digits of other scripts, so the second test limits the
    // result to 0 to 9.
    digits.removeIf([](QChar c) { return !c.isDigit() || c.unicode() > 0x7F; });
    return digits.size() >= 4 ? QStringLiteral("•••• ") + digits.right(4) : QString();
}

// The second line of the vault screen's list, without the body of a secure note.
QString subtitle(const KorvaVaultEntry &entry)
{
    switch (entry.type) {
    case KorvaVaultType::login:
        return entry.username.isEmpty() ? hostOf(entry.website) : entry.username;
    case KorvaVaultType::card:
        // The list prints this without --reveal, so the number must pass through maskedCard here.
        return maskedCard(entry.field(Keys::cardNumber));
    case KorvaVaultType::identity:
        return entry.field(Keys::fullName);
    case KorvaVaultType::note:
        return QString();
    }
    // Reached only by a value outside the four cases; it keeps the function from ending without a
    // result.
    return QString();
}

// For people reading the terminal. JSON output goes through isotime::format instead, so a change
// of this pattern does not affect scripts.
QString localTime(isotime::Micros micros)
{
    return isotime::toDateTime(micros).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// One line of the detail view, shared by both outputs of show: the text output prints label and
// value, while the JSON output uses only key and hidden to decide what to remove.
struct Row {
    QString label;
    QString key; // member of the record form, or "fields.<key>"
    QString value;
    // When set, the value is masked in text and removed from JSON unless --reveal is given. Any
    // row that carries a secret has to set it.
    bool hidden;
};

// The detail rows of the vault screen, plus the one-time-code key, the note and extra values, which a
// terminal keeps masked as well.
QList<Row> rowsOf(const KorvaVaultEntry &entry)
{
    // The keys must match the member names of the record's JSON form exactly, because show erases
    // hidden members by these names. A misspelled key would leave the secret in the output.
    QList<Row> rows;
    const auto fieldRow = [&](const char *label, const QString &key, bool hidden) {
        // The labels contain Turkish letters and arrive as plain char text, hence the explicit
        // UTF-8 conversion.
        rows.append({QString::fromUtf8(label), QStringLiteral("fields.") + key, entry.field(key), hidden});
    };
    switch (entry.type) {
    case KorvaVaultType::login:
        rows.append({QStringLiteral("Kullanıcı adı"), QStringLiteral("username"), entry.username, false});
        rows.append({QStringLiteral("Parola"), QStringLiteral("password"), entry.password, true});
        rows.append({QStringLiteral("2FA anahtarı"), QStringLiteral("totp"), entry.totp, true});
        rows.append({QStringLiteral("Web sitesi"), QStringLiteral("website"), entry.website, false});
        break;
    case KorvaVaultType::card:
        fieldRow("Kart sahibi", Keys::cardholder, false);
        fieldRow("Kart numarası", Keys::cardNumber, true);
        fieldRow("Son kullanma", Keys::cardExpiry, false);
        fieldRow("Güvenlik kodu (CVV)", Keys::cardCvv, true);
        break;
    case KorvaVaultType::identity:
        fieldRow("Ad soyad", Keys::fullName, false);
        fieldRow("T.C. kimlik / pasaport", Keys::nationalId, true);
        fieldRow("E-posta", Keys::email, false);
        fieldRow("Telefon", Keys::phone, false);
        fieldRow("Adres", Keys::address, false);
        break;
    case KorvaVaultType::note:
        break;
    }
    // What the type's own rows did not cover is added under its own key and always hidden, since
    // nothing here tells whether such a value is secret. A field named "PIN" gets the label "PIN"
    // and the key "fields.PIN". The prefix also keeps an extra field called "password" apart from
    // the login password.
    QSet<QString> shown;
    for (const Row &row : rows)
        shown.insert(row.key);
    for (const auto &[key, value] : entry.fields)
        if (!shown.contains(QStringLiteral("fields.") + key))
            rows.append({key, QStringLiteral("fields.") + key, value, true});
    // A login already has its row for this key in the switch, so only the other types get it here
    // and it never appears twice.
    if (entry.type != KorvaVaultType::login && !entry.totp.isEmpty())
        rows.append({QStringLiteral("2FA anahtarı"), QStringLiteral("totp"), entry.totp, true});
    rows.append({QStringLiteral("Not"), QStringLiteral("notes"), entry.notes, true});
    // Empty rows go last, after all sources have been added. For show this means that nothing
    // empty is masked or listed as hidden, and that the hint about --reveal appears only when
    // there is a value to reveal.
    rows.removeIf([](const Row &row) { return row.value.isEmpty(); });
    return rows;
}

// One element of the JSON list. It carries no secret: the one-time-code key is reduced to yes or
// no, and a card number appears only as the subtitle's last four digits. The caller passes the
// health result in because reuse can be judged only over the whole vault.
Json summaryJson(const KorvaVaultEntry &entry, const VaultHealth &health)
{
    Json item = Json::object();
    item["id"] = json::utf8(entry.id);
    item["type"] = json::utf8(KorvaVaultTypes::code(entry.type));
    item["title"] = json::utf8(entry.title);
    item["subtitle"] = json::utf8(subtitle(entry));
    item["folder"] = json::utf8(entry.folder);
    item["favorite"] = entry.favorite;
    item["hasTotp"] = !entry.totp.isEmpty();
    item["weak"] = health.weak.contains(entry.id);
    item["reused"] = health.reused.contains(entry.id);
    item["updatedAt"] = json::utf8(isotime::format(entry.updatedAt));
    // An entry without a creation time gets no such member at all, rather than a null.
    if (entry.createdAt)
        item["createdAt"] = json::utf8(isotime::format(*entry.createdAt));
    return item;
}

// Works in two passes: the first finds the widest cell of each column, the second prints. Rows may
// differ in length, and a header is simply the first row.
void printTable(QTextStream &out, const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) {
            // The index grows by one at a time, so adding a single zero is enough to make
            // widths[i] valid.
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const QStringList &row : rows) {
        QString line;
        // Two blanks separate the columns: if the widest cell has 5 characters, "ab" is filled up
        // to 7. The last cell of a row is not padded.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 == row.size() ? row[i] : row[i].leftJustified(widths[i] + 2);
        // An empty last cell, such as a missing folder, would otherwise leave the padding of the
        // column before it at the end of the line.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out << line << "\n";
    }
    out.flush();
}

// ---- init -----------------------------------------------------------------------------------

QCoro::Task<int> init(Context &ctx, const Options &options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("init bağımsız değişken almaz.")};
    EncryptedKorvaVault vault(vaultDirectory());
    // Checked before the prompt, so an existing vault is left alone and nobody thinks up a
    // password for nothing.
    if (vault.exists())
        throw KorvaVaultException(QStringLiteral("KorvaKasa zaten oluşturulmuş."));
    QString password = readSecret(ctx, QStringLiteral("Yeni ana parola: "));
    // Repeating guards against typing errors, which matter only when someone types. Piped input
    // holds the password once, and a second read would take a line that was never meant for it.
    if (!ctx.passwordStdin && stdinIsTerminal()) {
        QString again = readSecret(ctx, QStringLiteral("Ana parolayı tekrar yaz: "));
        // The result is stored first so that the second copy can be wiped whether or not the two
        // agree.
        const bool same = again == password;
        crypto::cleanse(again);
        if (!same) {
            crypto::cleanse(password);
            throw KorvaVaultException(QStringLiteral("Parola alanları aynı değil."));
        }
    }
    auto creating = vault.create(password);
    crypto::cleanse(password);
    co_await creating;
    if (ctx.json) {
        Json result = Json::object();
        result["created"] = json::utf8(QDir::toNativeSeparators(vault.filePath()));
        ctx.out << QString::fromUtf8(json::dump(result)) << Qt::endl;
    } else {
        ctx.out << "KorvaKasa oluşturuldu: " << QDir::toNativeSeparators(vault.filePath()) << "\n"
                << "Ana parolan unutulursa kayıtlar kurtarılamaz." << Qt::endl;
    }
    co_return 0;
}

// ---- list, folders --------------------------------------------------------------------------

QCoro::Task<int> list(Context &ctx, const Options &options)
{
    // The type is checked before the vault is opened, so a mistyped one costs no password entry.
    std::optional<KorvaVaultType> type;
    if (const auto text = options.value(QStringLiteral("--type"))) {
        type = typeFromText(*text);
        if (!type)
            throw UsageError{QStringLiteral("Bilinmeyen tür: ") + *text +
                             QStringLiteral(" (login, card, identity, note)")};
    }
    const auto folder = options.value(QStringLiteral("--folder"));
    // Several words form one search text, so "list banka kart" searches for "banka kart" without
    // quotes.
    const QString query = options.positional.join(QLatin1Char(' '));

    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const QList<KorvaVaultEntry> entries = vault.entries();
    // Judged over all entries, not over the visible ones: a password shared with an entry that the
    // filters hide still counts as reused.
    const VaultHealth health = loginHealth(entries);

    QList<KorvaVaultEntry> visible;
    for (const KorvaVaultEntry &entry : entries) {
        // The filters add up: an entry is listed only if it passes each one that was given. A
        // folder must match in full apart from blanks around the typed name, and an empty folder
        // name selects the entries that have none.
        if (type && entry.type != *type)
            continue;
        if (folder && entry.folder != folder->trimmed())
            continue;
        if (options.has(QStringLiteral("--favorites")) && !entry.favorite)
            continue;
        if (options.has(QStringLiteral("--weak")) && !health.weak.contains(entry.id))
            continue;
        if (options.has(QStringLiteral("--reused")) && !health.reused.contains(entry.id))
            continue;
        if (!matchesVaultSearch(entry, query))
            continue;
        visible << entry;
    }

    if (ctx.json) {
        // With no match this prints an empty array, not a sentence, so scripts can always parse
        // the result.
        Json items = Json::array();
        for (const KorvaVaultEntry &entry : visible)
            items.push_back(summaryJson(entry, health));
        ctx.out << QString::fromUtf8(json::dump(items)) << Qt::endl;
        co_return 0;
    }
    if (visible.isEmpty()) {
        // Tells an empty vault from a search without result. A search text of blanks only does not
        // count as a filter, so it still reports an empty vault.
        const bool filtered =
            !query.trimmed().isEmpty() || options.any({"--type", "--folder", "--favorites", "--weak", "--reused"});
        ctx.out << (filtered ? "Eşleşen kayıt yok" : "Kasan boş") << Qt::endl;
        co_return 0;
    }
    // The column of marks has no heading. The rows below must keep the same six cells in the same
    // order.
    QList<QStringList> rows{{QStringLiteral("ID"), QString(), QStringLiteral("TÜR"), QStringLiteral("BAŞLIK"),
                             QStringLiteral("AYRINTI"), QStringLiteral("KLASÖR")}};
    for (const KorvaVaultEntry &entry : visible) {
        // A blank takes the place of the star so that the later marks start in the same position:
        // a weak login that is no favourite and has no 2FA key shows " !".
        QString marks = entry.favorite ? QStringLiteral("★") : QStringLiteral(" ");
        if (!entry.totp.isEmpty())
            marks += QStringLiteral("⏱");
        if (health.weak.contains(entry.id) || health.reused.contains(entry.id))
            marks += QStringLiteral("!");
        // The identifier is printed in full, so it can be copied as it is into show, edit or rm.
        rows << QStringList{entry.id,    marks,           KorvaVaultTypes::label(entry.type),
                            entry.title, subtitle(entry), entry.folder};
    }
    printTable(ctx.out, rows);
    ctx.out << visible.size() << " kayıt (★ favori, ⏱ 2FA, ! zayıf veya tekrarlanan parola)" << Qt::endl;
    co_return 0;
}

QCoro::Task<int> folders(Context &ctx, const Options &options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("folders bağımsız değişken almaz.")};
    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const QList<KorvaVaultEntry> entries = vault.entries();
    // Counts by exact comparison with the stored folder name, going through all entries once per
    // folder. Both outputs use it, so their numbers agree.
    const auto countOf = [&entries](const QString &name) {
        return std::count_if(entries.cbegin(), entries.cend(),
                             [&name](const KorvaVaultEntry &e) { return e.folder == name; });
    };
    if (ctx.json) {
        Json items = Json::array();
        for (const QString &name : vault.folders())
            items.push_back(Json{{"name", json::utf8(name)}, {"count", countOf(name)}});
        ctx.out << QString::fromUtf8(json::dump(items)) << Qt::endl;
        co_return 0;
    }
    const QStringList names = vault.folders();
    if (names.isEmpty())
        ctx.out << "Klasör yok" << Qt::endl;
    for (const QString &name : names)
        ctx.out << name << "  (" << countOf(name) << ")\n";
    ctx.out.flush();
    co_return 0;
}

// ---- show -----------------------------------------------------------------------------------

QCoro::Task<int> show(Context &ctx, const Options &options)
{
    const QString id = requireId(options);
    // Both outputs follow this one switch. The weak and reused marks and the strength label are
    // shown either way, because they tell about the password without containing it.
    const bool reveal = options.has(QStringLiteral("--reveal"));
    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const KorvaVaultEntry entry = findEntry(vault, id);
    const VaultHealth health = loginHealth(vault.entries());
    const QList<Row> rows = rowsOf(entry);

    if (ctx.json) {
        // Starts from the complete record and takes the hidden members away. A new secret member
        // of the record therefore needs a hidden row in rowsOf, or it would stay in the output
        // without --reveal.
        Json record = entry.toJson();
        if (!reveal) {
            // Names the removed members, so that a script can tell a withheld value from one that
            // does not exist.
            Json hidden = Json::array();
            for (const Row &row : rows) {
                if (!row.hidden)
                    continue;
                hidden.push_back(json::utf8(row.key));
                // "fields." has seven characters, so mid(7) turns "fields.PIN" into "PIN", the
                // name used inside the nested object. Keys without the prefix are members of the
                // record itself.
                if (row.key.startsWith(QLatin1String("fields.")))
                    record["fields"].erase(json::utf8(row.key.mid(7)));
                else
                    record.erase(json::utf8(row.key));
            }
            record["hidden"] = hidden;
        }
        record["weak"] = health.weak.contains(entry.id);
        record["reused"] = health.reused.contains(entry.id);
        if (!entry.password.isEmpty())
            record["strength"] = json::utf8(strengthLabel(estimateStrength(entry.password)));
        ctx.out << QString::fromUtf8(json::dump(record)) << Qt::endl;
        co_return 0;
    }

    QTextStream &out = ctx.out;
    out << entry.title << "\n";
    out << KorvaVaultTypes::label(entry.type);
    if (!entry.folder.isEmpty())
        out << " · " << entry.folder;
    if (entry.favorite)
        out << " · ★ Favori";
    out << "\n";
    if (health.weak.contains(entry.id))
        out << "! Bu parola zayıf. Üreticiyle güçlü bir parola oluşturup değiştir.\n";
    if (health.reused.contains(entry.id))
        out << "! Bu parola başka kayıtlarda da kullanılıyor.\n";
    out << "\n";
    bool anyHidden = false;
    for (const Row &row : rows) {
        // A copy is masked and indented while row.value stays untouched. The strength below must
        // be estimated from the real password, not from the dots.
        QString value = row.value;
        if (row.hidden && !reveal) {
            value = masked(row.value);
            anyHidden = true;
        }
        if (row.key == QLatin1String("password"))
            value += QStringLiteral("  (") + strengthLabel(estimateStrength(row.value)) + QLatin1Char(')');
        // Puts text of several lines under its label, each line indented by four blanks. Masked
        // values have no line breaks, so for notes this takes effect only with --reveal.
        if (value.contains(QLatin1Char('\n')))
            value = QStringLiteral("\n    ") + value.replace(QLatin1Char('\n'), QStringLiteral("\n    "));
        out << row.label << ": " << value << "\n";
    }
    // The current code is as secret as the key it comes from, so it too waits for --reveal. A key
    // that cannot be parsed gives a message instead of an exception, and the rest of the entry is
    // still printed.
    if (reveal && !entry.totp.isEmpty()) {
        if (const auto config = TotpConfig::parse(entry.totp))
            out << "Doğrulama kodu (2FA): " << totpCode(*config) << " (" << totpSecondsLeft(*config) << " sn)\n";
        else
            out << "2FA anahtarı okunamadı. Kaydı düzenleyip anahtarı kontrol et.\n";
    }
    out << "\nSon değişiklik: " << localTime(entry.updatedAt) << "\n";
    if (entry.createdAt)
        out << "Oluşturulma: " << localTime(*entry.createdAt) << "\n";
    out << "ID: " << entry.id << "\n";
    if (anyHidden)
        out << "(Gizli değerler için --reveal)\n";
    out.flush();
    co_return 0;
}

// ---- add, edit ------------------------------------------------------------------------------

void setField(KorvaVaultEntry &entry, const QString &key, const QString &value)
{
    // An existing key keeps its place and only its value changes; a new key goes to the end. add
    // relies on this when it lays out the fields first and readSecrets fills them in later.
    for (auto &pair : entry.fields)
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    entry.fields.append({key, value});
}

// Reads up to the end of the input and leaves nothing for later prompts, so it has to be the last
// read of a command.
QString readRestOfInput(Context &ctx)
{
    // The hint is for someone typing and goes to standard error, which keeps standard output free
    // for the result.
    if (stdinIsTerminal() && !ctx.passwordStdin)
        ctx.err << "Not içeriği (bitirmek için Ctrl-D):" << Qt::endl;
    // Stream buffer iterators do not skip white space, so line breaks and indentation of the note
    // survive. The extra parentheses around the first argument stop the line from being read as a
    // function declaration.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    QString notes = QString::fromStdString(text);
    std::fill(text.begin(), text.end(), '\0');
    return notes;
}

void checkOptionsFitType(const Options &options, KorvaVaultType type)
{
    // Lists for each type the options that belong to it alone. Options missing here, such as
    // --title or --notes-stdin, fit every type, so a new option for one type must be added or it
    // will be accepted everywhere. QHash has no fixed order, so with several misfits it is open
    // which one is reported.
    const QHash<KorvaVaultType, QStringList> own{
        {KorvaVaultType::login,
         {"--username", "--website", "--password", "--generate", "--totp", "--length", "--no-upper", "--no-lower",
          "--no-digits", "--no-symbols", "--allow-ambiguous"}},
        {KorvaVaultType::card, {"--cardholder", "--expiry", "--card-number", "--cvv"}},
        {KorvaVaultType::identity, {"--full-name", "--email", "--phone", "--address", "--national-id"}},
        {KorvaVaultType::note, {}}};
    for (auto it = own.cbegin(); it != own.cend(); ++it) {
        if (it.key() == type)
            continue;
        // The names mix flags and options with a value, so both places are searched.
        for (const QString &name : it.value())
            if (options.has(name) || options.values.contains(name))
                throw UsageError{name + QStringLiteral(" bu kayıt türünde kullanılamaz (") +
                                 KorvaVaultTypes::label(type) + QStringLiteral(").")};
    }
    // Applies to add and edit only: "add --length 30" without --generate is refused, because the
    // length would have no effect. The generate command never comes through here and takes the
    // same options on their own.
    const bool generatorTuned = std::any_of(kGeneratorFlags.cbegin(), kGeneratorFlags.cend(),
                                            [&options](const QString &f) { return options.has(f); }) ||
                                options.values.contains(QStringLiteral("--length"));
    if (generatorTuned && !options.has(QStringLiteral("--generate")))
        throw UsageError{QStringLiteral("Üretici seçenekleri yalnız --generate ile kullanılır.")};
    if (options.has(QStringLiteral("--generate")) && options.has(QStringLiteral("--password")))
        throw UsageError{QStringLiteral("--password ve --generate birlikte kullanılamaz.")};
    if (options.has(QStringLiteral("--favorite")) && options.has(QStringLiteral("--no-favorite")))
        throw UsageError{QStringLiteral("--favorite ve --no-favorite birlikte kullanılamaz.")};
}

// The plain values given as options, written over the entry.
void applyPlainOptions(const Options &options, KorvaVaultEntry &entry)
{
    // Only options that were given touch the entry, which lets edit leave all other values as
    // stored. A value given as empty overwrites too; for the title, both callers check afterwards
    // that it is not blank.
    if (const auto v = options.value(QStringLiteral("--title")))
        entry.title = *v;
    if (const auto v = options.value(QStringLiteral("--folder")))
        entry.folder = *v;
    if (const auto v = options.value(QStringLiteral("--username")))
        entry.username = *v;
    if (const auto v = options.value(QStringLiteral("--website")))
        entry.website = *v;
    // Pairs each option with the key of the field it fills. The keys are held by pointer, so
    // nothing is copied.
    const std::pair<const char *, const QString *> fields[] = {
        {"--cardholder", &Keys::cardholder}, {"--expiry", &Keys::cardExpiry}, {"--full-name", &Keys::fullName},
        {"--email", &Keys::email},           {"--phone", &Keys::phone},       {"--address", &Keys::address}};
    for (const auto &[option, key] : fields)
        if (const auto v = options.value(QString::fromLatin1(option)))
            setField(entry, *key, *v);
    if (options.has(QStringLiteral("--favorite")))
        entry.favorite = true;
    if (options.has(QStringLiteral("--no-favorite")))
        entry.favorite = false;
}

// Secret values from the prompt or standard input, in a fixed order that scripts can rely on.
void readSecrets(Context &ctx, const Options &options, KorvaVaultEntry &entry, bool isNew)
{
    // add asks for the main secrets of a type without being told, edit only for those named by a
    // flag. The 2FA key is the exception and needs --totp in both.
    const auto asked = [&](const char *flag) { return isNew || options.has(QString::fromLatin1(flag)); };
    switch (entry.type) {
    case KorvaVaultType::login:
        // A generated password causes no prompt, so scripts using --generate must not supply a
        // line for it.
        if (options.has(QStringLiteral("--generate")))
            entry.password = generatePassword(generatorOptions(options));
        else if (asked("--password"))
            entry.password = readSecret(ctx, QStringLiteral("Parola: "));
        // Comes after the password, and scripts that pipe their input depend on that order. A
        // blank key is accepted, which lets edit clear a stored one; anything else must parse, or
        // the exception ends the command before save is reached.
        if (options.has(QStringLiteral("--totp"))) {
            entry.totp = readSecret(ctx, QStringLiteral("2FA anahtarı veya otpauth:// bağlantısı: "));
            if (!entry.totp.trimmed().isEmpty() && !TotpConfig::parse(entry.totp))
                throw KorvaVaultException(QStringLiteral(
                    "2FA anahtarı geçersiz. Sitenin verdiği anahtarı veya otpauth:// bağlantısını yapıştır."));
        }
        break;
    case KorvaVaultType::card:
        if (asked("--card-number"))
            setField(entry, Keys::cardNumber, readSecret(ctx, QStringLiteral("Kart numarası: ")));
        if (asked("--cvv"))
            setField(entry, Keys::cardCvv, readSecret(ctx, QStringLiteral("CVV: ")));
        break;
    case KorvaVaultType::identity:
        if (asked("--national-id"))
            setField(entry, Keys::nationalId, readSecret(ctx, QStringLiteral("T.C. kimlik / pasaport no: ")));
        break;
    case KorvaVaultType::note:
        break;
    }
    // Must stay after every other secret, since it swallows the rest of the input.
    if (options.has(QStringLiteral("--notes-stdin")))
        entry.notes = readRestOfInput(ctx);
}

// Gets the record returned by save rather than the one handed to it, so the output shows what was
// stored. The verb appears only in the text output.
void reportSaved(Context &ctx, const KorvaVaultEntry &stored, const char *verb)
{
    if (ctx.json) {
        Json result = Json::object();
        result["id"] = json::utf8(stored.id);
        result["title"] = json::utf8(stored.title);
        result["updatedAt"] = json::utf8(isotime::format(stored.updatedAt));
        ctx.out << QString::fromUtf8(json::dump(result)) << Qt::endl;
    } else {
        ctx.out << verb << ": " << stored.title << " (" << stored.id << ")" << Qt::endl;
    }
}

QCoro::Task<int> add(Context &ctx, const Options &options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("Beklenmeyen bağımsız değişken: ") + options.positional.first()};
    KorvaVaultEntry entry;
    if (const auto text = options.value(QStringLiteral("--type"))) {
        const auto type = typeFromText(*text);
        if (!type)
            throw UsageError{QStringLiteral("Bilinmeyen tür: ") + *text +
                             QStringLiteral(" (login, card, identity, note)")};
        entry.type = *type;
    }
    // All checks that need only the command line, including the one for the title, come before the
    // vault is opened, so a mistake is reported without asking for a password.
    checkOptionsFitType(options, entry.type);
    applyPlainOptions(options, entry);
    if (entry.title.trimmed().isEmpty())
        throw KorvaVaultException(QStringLiteral("Kayda bir ad ver."));
    // The editor's field order, so that the record reads the same whichever program made it.
    if (entry.type == KorvaVaultType::card || entry.type == KorvaVaultType::identity) {
        // Lays out every field now, still empty where no value was given, so that setField later
        // fills the secrets in place. Without this, "--expiry" would put the expiry date ahead of
        // the card number, which is asked for only after the vault is open.
        const QStringList keys =
            entry.type == KorvaVaultType::card
                ? QStringList{Keys::cardholder, Keys::cardNumber, Keys::cardExpiry, Keys::cardCvv}
                : QStringList{Keys::fullName, Keys::nationalId, Keys::email, Keys::phone, Keys::address};
        KorvaVaultFields ordered;
        for (const QString &key : keys)
            ordered.append({key, entry.field(key)});
        entry.fields = ordered;
    }

    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    readSecrets(ctx, options, entry, true);
    entry.id = EncryptedKorvaVault::newId();
    // Taken after the prompts, so the time is that of saving and not that of starting the command.
    entry.updatedAt = isotime::nowMicros();
    auto saving = vault.save(entry);
    const KorvaVaultEntry stored = co_await saving;
    reportSaved(ctx, stored, "Eklendi");
    co_return 0;
}

QCoro::Task<int> edit(Context &ctx, const Options &options)
{
    const QString id = requireId(options);
    if (options.values.contains(QStringLiteral("--type")))
        throw UsageError{QStringLiteral("Bir kaydın türü değiştirilemez.")};
    // Without any option there would be nothing to change, so the command stops before asking for
    // the password.
    const bool anything = !options.values.isEmpty() || !options.flags.isEmpty();
    if (!anything)
        throw UsageError{QStringLiteral("Değiştirilecek bir şey belirtilmedi.")};

    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    // Changes go to this copy only. If a check or a prompt below throws, save is never reached and
    // the stored entry stays as it was.
    KorvaVaultEntry entry = findEntry(vault, id);
    // Unlike in add, this has to wait until the vault is open, because the type comes from the
    // stored entry.
    checkOptionsFitType(options, entry.type);
    applyPlainOptions(options, entry);
    // The stored title normally passes; this catches an edit that would replace it with blanks.
    if (entry.title.trimmed().isEmpty())
        throw KorvaVaultException(QStringLiteral("Kayda bir ad ver."));
    readSecrets(ctx, options, entry, false);
    auto saving = vault.save(entry);
    const KorvaVaultEntry stored = co_await saving;
    reportSaved(ctx, stored, "Değiştirildi");
    co_return 0;
}

// ---- rm -------------------------------------------------------------------------------------

QCoro::Task<int> remove(Context &ctx, const Options &options)
{
    const QString id = requireId(options);
    const bool confirmed = options.has(QStringLiteral("--yes"));
    // A question makes sense only if a person types at the terminal and standard input is not
    // reserved for passwords. Otherwise --yes is required, and this is settled before the vault is
    // opened.
    const bool canAsk = stdinIsTerminal() && !ctx.passwordStdin;
    if (!confirmed && !canAsk)
        throw UsageError{QStringLiteral("Silmeyi onaylamak için --yes ekle.")};

    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const KorvaVaultEntry entry = findEntry(vault, id);
    if (!confirmed) {
        // The question goes to standard error, so standard output holds only the result. It names
        // the title found, which lets the user notice that a short ID beginning has picked another
        // entry.
        ctx.err << QStringLiteral("“%1” kalıcı olarak silinecek. Bu işlem geri alınamaz. Silinsin mi? [e/H] ")
                       .arg(entry.title)
                << Qt::flush;
        // If nothing can be read the answer stays empty, and everything except the four words
        // below means no. "EVET" counts as yes because the text is lowered first.
        std::string answer;
        std::getline(std::cin, answer);
        const QString a = QString::fromStdString(answer).trimmed().toLower();
        if (a != QLatin1String("e") && a != QLatin1String("evet") && a != QLatin1String("y") &&
            a != QLatin1String("yes")) {
            ctx.err << "Vazgeçildi." << Qt::endl;
            // Declining ends with status 1 and leaves the entry in place, so a caller can tell it
            // from a deletion, which ends with 0.
            co_return 1;
        }
    }
    // Uses the identifier of the entry that was found, since the typed text may be only a
    // beginning or a title.
    auto deleting = vault.deleteEntry(entry.id);
    co_await deleting;
    if (ctx.json)
        ctx.out << QString::fromUtf8(json::dump(Json{{"deleted", json::utf8(entry.id)}})) << Qt::endl;
    else
        ctx.out << "Silindi: " << entry.title << " (" << entry.id << ")" << Qt::endl;
    co_return 0;
}

// ---- totp, generate, health -----------------------------------------------------------------

QCoro::Task<int> totp(Context &ctx, const Options &options)
{
    const QString id = requireId(options);
    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const KorvaVaultEntry entry = findEntry(vault, id);
    // A missing key and an unreadable one get different messages, because only the second can be
    // corrected by checking the key.
    if (entry.totp.trimmed().isEmpty())
        throw KorvaVaultException(QStringLiteral("Bu kayıtta 2FA anahtarı yok."));
    const auto config = TotpConfig::parse(entry.totp);
    if (!config)
        throw KorvaVaultException(QStringLiteral("2FA anahtarı okunamadı. Kaydı düzenleyip anahtarı kontrol et."));
    // One reading of the clock for both values, so they always belong together.
    const qint64 now = unixSecondsNow();
    const QString code = totpCode(*config, now);
    const int left = totpSecondsLeft(*config, now);
    if (ctx.json) {
        ctx.out << QString::fromUtf8(json::dump(Json{{"code", json::utf8(code)},
                                                     {"secondsLeft", left},
                                                     {"period", config->period},
                                                     {"digits", config->digits}}))
                << Qt::endl;
    } else {
        // The code stands alone on standard output and the remaining seconds go to standard error,
        // so a pipe receives nothing but the code. In JSON both are members of the same object.
        ctx.out << code << Qt::endl;
        ctx.err << left << " saniye geçerli" << Qt::endl;
    }
    co_return 0;
}

// Opens no vault and asks for no password. It awaits nothing either, but is still a coroutine so
// that it fits the function pointer in Subcommand.
QCoro::Task<int> generate(Context &ctx, const Options &options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("Beklenmeyen bağımsız değişken: ") + options.positional.first()};
    const QString password = generatePassword(generatorOptions(options));
    const PasswordStrength strength = estimateStrength(password);
    if (ctx.json) {
        ctx.out << QString::fromUtf8(json::dump(Json{{"password", json::utf8(password)},
                                                     {"strength", json::utf8(strengthLabel(strength))},
                                                     {"score", strengthScore(strength)}}))
                << Qt::endl;
    } else {
        // The password is the whole output, without label or strength, so that it can be piped on.
        ctx.out << password << Qt::endl;
    }
    co_return 0;
}

QCoro::Task<int> health(Context &ctx, const Options &options)
{
    if (!options.positional.isEmpty())
        throw UsageError{QStringLiteral("health bağımsız değişken almaz.")};
    EncryptedKorvaVault vault(vaultDirectory());
    auto opening = openVault(ctx, vault);
    co_await opening;
    const QList<KorvaVaultEntry> entries = vault.entries();
    const VaultHealth report = loginHealth(entries);
    // An entry can be in both lists, so their sizes must not be added up as a number of affected
    // logins.
    QList<KorvaVaultEntry> weak, reused;
    for (const KorvaVaultEntry &entry : entries) {
        if (report.weak.contains(entry.id))
            weak << entry;
        if (report.reused.contains(entry.id))
            reused << entry;
    }
    // Logins without a password are left out, since there is nothing to rate in them.
    const qsizetype logins = std::count_if(entries.cbegin(), entries.cend(), [](const KorvaVaultEntry &e) {
        return e.type == KorvaVaultType::login && !e.password.isEmpty();
    });

    if (ctx.json) {
        Json result = Json::object();
        result["logins"] = logins;
        // Both members are created even when they stay empty, so a script finds an array in each
        // case. The entries carry identifier and title, never the password.
        result["weak"] = Json::array();
        for (const KorvaVaultEntry &e : weak)
            result["weak"].push_back(Json{{"id", json::utf8(e.id)},
                                          {"title", json::utf8(e.title)},
                                          {"strength", json::utf8(strengthLabel(estimateStrength(e.password)))}});
        result["reused"] = Json::array();
        for (const KorvaVaultEntry &e : reused)
            result["reused"].push_back(Json{{"id", json::utf8(e.id)}, {"title", json::utf8(e.title)}});
        ctx.out << QString::fromUtf8(json::dump(result)) << Qt::endl;
        co_return 0;
    }
    ctx.out << "Parolalı giriş: " << logins << "\n";
    if (weak.isEmpty() && reused.isEmpty()) {
        ctx.out << "Zayıf veya tekrarlanan parola yok." << Qt::endl;
        co_return 0;
    }
    if (!weak.isEmpty()) {
        ctx.out << "\nZayıf parolalar (" << weak.size() << "):\n";
        QList<QStringList> rows;
        // The first cell holds one blank, which printTable fills up to three; this indents the
        // table under its heading.
        for (const KorvaVaultEntry &e : weak)
            rows << QStringList{QStringLiteral(" "), e.id, e.title, strengthLabel(estimateStrength(e.password))};
        printTable(ctx.out, rows);
    }
    if (!reused.isEmpty()) {
        ctx.out << "\nTekrarlanan (" << reused.size() << "):\n";
        QList<QStringList> rows;
        for (const KorvaVaultEntry &e : reused)
            rows << QStringList{QStringLiteral(" "), e.id, e.title};
        printTable(ctx.out, rows);
    }
    ctx.out.flush();
    co_return 0;
}

// ---- dispatch -------------------------------------------------------------------------------

struct Subcommand {
    // Compared exactly and with letter case in vaultCommand.
    const char *name;
    // These two lists are handed to parseOptions for this command only, so an option has to be
    // listed in the row of each command that takes it.
    QStringList values;
    QStringList flags;
    // All commands share this signature. Both arguments are references, so the caller must keep
    // them alive until the task is finished.
    QCoro::Task<int> (*run)(Context &, const Options &);
};

QList<Subcommand> subcommands()
{
    const QStringList entryValues = kEntryValues + kGeneratorValues;
    const QStringList entryFlags = kEntryFlags + kGeneratorFlags;
    // "ls" and "otp" are second names for list and totp. Each has a row of its own, so an option
    // added to list must be added to the row of "ls" as well.
    return {
        {"init", {}, {}, init},
        {"list",
         {QStringLiteral("--type"), QStringLiteral("--folder")},
         {QStringLiteral("--favorites"), QStringLiteral("--weak"), QStringLiteral("--reused")},
         list},
        {"ls",
         {QStringLiteral("--type"), QStringLiteral("--folder")},
         {QStringLiteral("--favorites"), QStringLiteral("--weak"), QStringLiteral("--reused")},
         list},
        {"folders", {}, {}, folders},
        {"show", {}, {QStringLiteral("--reveal")}, show},
        {"add", entryValues, entryFlags, add},
        {"edit", entryValues, entryFlags, edit},
        {"rm", {}, {QStringLiteral("--yes")}, remove},
        {"totp", {}, {}, totp},
        {"otp", {}, {}, totp},
        {"generate", kGeneratorValues, kGeneratorFlags, generate},
        {"health", {}, {}, health},
    };
}

// Takes the command word, finds its row in the table, parses the remaining arguments with that
// row's options and runs it. Exceptions from any step pass through to the caller.
QCoro::Task<int> vaultCommand(Context &ctx)
{
    QStringList args = ctx.args;
    const std::optional<QString> name = takeWord(ctx, args);
    // Help that was asked for is a result: it goes to standard output with status 0. A missing
    // command is a mistake: the same text goes to standard error with status 2.
    if (!name || *name == QLatin1String("--help") || *name == QLatin1String("help")) {
        (name ? ctx.out : ctx.err) << kUsage << Qt::flush;
        co_return name ? 0 : 2;
    }
    // Kept in a local variable because the iterator found below points into it and is used until
    // the command has been started.
    const QList<Subcommand> all = subcommands();
    const auto it =
        std::find_if(all.cbegin(), all.cend(), [&name](const Subcommand &s) { return *name == QLatin1String(s.name); });
    if (it == all.cend())
        throw UsageError{QStringLiteral("Bilinmeyen vault komutu: ") + *name};
    const Options options = parseOptions(ctx, args, {it->values, it->flags});
    // Asking for help after a command name prints the full text and skips the command, so no
    // password is asked.
    if (options.has(QStringLiteral("--help"))) {
        ctx.out << kUsage << Qt::flush;
        co_return 0;
    }
    // The command holds references to ctx and options. Awaiting it here keeps options alive in
    // this coroutine until the command has finished.
    auto running = it->run(ctx, options);
    co_return co_await running;
}

// Built when the program starts, and the only link between this command and the rest of the
// program, since vaultCommand is in the unnamed namespace. No other code here refers to it, but
// removing it would leave the command unreachable.
const Registrar registrar{{QStringLiteral("vault"),
                           QStringLiteral("KorvaKasa: kayıtlar, parola üretici, 2FA kodları, sağlık raporu"),
                           QStringLiteral("korva-cli vault KOMUT (korva-cli vault --help)"), vaultCommand}};

} // namespace

} // namespace korva::cli
