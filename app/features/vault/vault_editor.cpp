/*
 * Keeps the texts of one entry form, from loading an existing entry to building the one to be
 * stored. The constructor copies the entry into _texts, the header's generated setters change them
 * and report to _textChanged(), and save() checks them and builds a fresh entry in _result. Texts
 * are copied with ownCopy() on the way in and again on the way out, which is what lets
 * _wipeTexts() overwrite the form in place. wipe() and the destructor both drop _result, so
 * takeResult() has to come before them.
 */
#include "app/features/vault/vault_editor.h"

#include "app/core/crypto.h"
#include "app/features/vault/password_generator.h"
#include "app/features/vault/secret_clipboard.h"

#include <utility>

namespace korva::vault {

// Matches by case-insensitive substring and keeps the order of `folders`. With "Work", "Homework"
// and "Bank", typing "work" gives "Work" and "Homework", while "Work" gives only "Homework",
// because an exact match has nothing left to suggest. An empty text matches every non-empty name.
QStringList folderSuggestions(const QStringList &folders, const QString &typed)
{
    const QString needle = typed.toLower();
    QStringList out;
    for (const QString &name : folders)
        if (name != typed && name.toLower().contains(needle))
            out.append(name);
    return out;
}

int VaultStringListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is one of the items, and those have no children.
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant VaultStringListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    // The || binds tighter than the ?:, so both roles give the text and any other role an empty
    // QVariant.
    return role == TextRole || role == Qt::DisplayRole ? QVariant(_items.at(index.row())) : QVariant();
}

QHash<int, QByteArray> VaultStringListModel::roleNames() const
{
    // Delegates reach the text under this name, so renaming it breaks them.
    return {{TextRole, "text"}};
}

void VaultStringListModel::setItems(const QStringList &items)
{
    // A reset makes views rebuild their rows, so an equal list must not cause one.
    if (items == _items)
        return;
    beginResetModel();
    _items = items;
    endResetModel();
    emit countChanged();
}

KorvaVaultEditorState::KorvaVaultEditorState(std::optional<KorvaVaultEntry> entry, QStringList folders, QObject *parent)
    : QObject(parent), _original(std::move(entry)), _folders(std::move(folders))
{
    if (_original) {
        // Own copies: the fields and these texts are wiped when the editor closes, and the
        // vault's entry must not go with them.
        const KorvaVaultEntry &e = *_original;
        _type = e.type;
        _favorite = e.favorite;
        _texts.title = ownCopy(e.title);
        _texts.username = ownCopy(e.username);
        _texts.password = ownCopy(e.password);
        _texts.website = ownCopy(e.website);
        _texts.totp = ownCopy(e.totp);
        _texts.notes = ownCopy(e.notes);
        _texts.folder = ownCopy(e.folder);
        namespace k = KorvaVaultFieldKeys;
        _texts.cardholder = ownCopy(e.field(k::cardholder));
        _texts.cardNumber = ownCopy(e.field(k::cardNumber));
        _texts.cardExpiry = ownCopy(e.field(k::cardExpiry));
        _texts.cardCvv = ownCopy(e.field(k::cardCvv));
        _texts.fullName = ownCopy(e.field(k::fullName));
        _texts.nationalId = ownCopy(e.field(k::nationalId));
        _texts.email = ownCopy(e.field(k::email));
        _texts.phone = ownCopy(e.field(k::phone));
        _texts.address = ownCopy(e.field(k::address));
    }
    // No setter has run yet, so the first suggestions are made here; _suggestedFor records the
    // text they belong to.
    _suggestions.setItems(folderSuggestions(_folders, _texts.folder));
    _suggestedFor = _texts.folder;
}

KorvaVaultEditorState::~KorvaVaultEditorState()
{
    _wipeTexts();
    _releaseEntries();
}

// _original stays engaged with its secrets let go, so isNew(), a constant property, does not flip;
// _result is dropped altogether.
void KorvaVaultEditorState::_releaseEntries()
{
    // Both share their characters with the vault or the save under way: cleanse lets shared
    // texts go and wipes only what no one else holds.
    for (std::optional<KorvaVaultEntry> *entry : {&_original, &_result}) {
        if (!*entry)
            continue;
        crypto::cleanse((*entry)->password);
        crypto::cleanse((*entry)->totp);
        crypto::cleanse((*entry)->notes);
        for (auto &pair : (*entry)->fields)
            crypto::cleanse(pair.second);
        (*entry)->fields.clear();
    }
    _result.reset();
}

std::optional<KorvaVaultEntry> KorvaVaultEditorState::takeResult()
{
    // Moving out of an optional would leave it engaged with a hollow entry; the exchange makes a
    // second call return nullopt.
    return std::exchange(_result, std::nullopt);
}

void KorvaVaultEditorState::_wipeTexts()
{
    // Every text here is the editor's own (copied in, typed or generated) and shared at most with
    // the form's fields, so wiping in place empties those too.
    for (QString *text :
         {&_texts.title, &_texts.username, &_texts.password, &_texts.website, &_texts.totp, &_texts.notes,
          &_texts.folder, &_texts.cardholder, &_texts.cardNumber, &_texts.cardExpiry, &_texts.cardCvv, &_texts.fullName,
          &_texts.nationalId, &_texts.email, &_texts.phone, &_texts.address}) {
        // Overwriting must precede clear(), which gives up this reference to the characters.
        wipeScreenText(*text);
        text->clear();
    }
}

void KorvaVaultEditorState::wipe()
{
    _wipeTexts();
    _releaseEntries();
    _suggestions.setItems({});
    // Matches the emptied folder text, so a later change to another field does not refill the
    // list.
    _suggestedFor.clear();
    // Sent last, so that bindings reading the texts again find them empty.
    emit textsChanged();
}

QString KorvaVaultEditorState::heading() const
{
    return isNew() ? QStringLiteral("Yeni kayıt") : QStringLiteral("Kaydı düzenle");
}

// The range check comes before the cast to the enum. Texts of the former type stay in _texts, so
// switching back brings them up again; save() picks those that fit the type.
void KorvaVaultEditorState::setType(int type)
{
    // An existing entry keeps its type.
    if (!isNew() || type < 0 || type >= static_cast<int>(KorvaVaultTypes::all.size()) || type == this->type())
        return;
    _type = static_cast<KorvaVaultType>(type);
    emit typeChanged();
}

void KorvaVaultEditorState::setFavorite(bool on)
{
    if (_favorite != on) {
        _favorite = on;
        emit favoriteChanged();
    }
}

void KorvaVaultEditorState::setRevealed(bool on)
{
    if (_revealed != on) {
        _revealed = on;
        emit revealedChanged();
    }
}

QString KorvaVaultEditorState::titleLabel() const
{
    switch (_type) {
    case KorvaVaultType::login:
        return QStringLiteral("Ad (ör. Google, Netflix)");
    case KorvaVaultType::card:
        return QStringLiteral("Kart adı (ör. İş Bankası Maximum)");
    case KorvaVaultType::identity:
        return QStringLiteral("Ad (ör. Kimlik kartım)");
    case KorvaVaultType::note:
        return QStringLiteral("Başlık");
    }
    return QString();
}

QString KorvaVaultEditorState::notesLabel() const
{
    return _type == KorvaVaultType::note ? QStringLiteral("Not içeriği") : QStringLiteral("Not (isteğe bağlı)");
}

void KorvaVaultEditorState::_textChanged()
{
    // Runs for a change to any text, but only a new folder text rebuilds the suggestions.
    if (_texts.folder != _suggestedFor) {
        _suggestedFor = _texts.folder;
        _suggestions.setItems(folderSuggestions(_folders, _texts.folder));
    }
    emit textsChanged();
}

void KorvaVaultEditorState::_setError(const QString &text)
{
    if (_error != text) {
        _error = text;
        emit errorChanged();
    }
}

bool KorvaVaultEditorState::save()
{
    // Trimming serves the check alone: "  " is refused, while " Mail " is stored with its spaces.
    if (_texts.title.trimmed().isEmpty()) {
        _setError(QStringLiteral("Kayda bir ad ver."));
        return false;
    }
    // A blank key means no 2FA. Other types skip the check, since their entry does not take the
    // key, so a bad one left from the login form cannot block them.
    if (_type == KorvaVaultType::login && !_texts.totp.trimmed().isEmpty() && !TotpConfig::parse(_texts.totp)) {
        _setError(
            QStringLiteral("2FA anahtarı geçersiz. Sitenin verdiği anahtarı veya otpauth:// bağlantısını yapıştır."));
        return false;
    }
    _setError(QString());

    KorvaVaultEntry entry;
    // An edit keeps its id and, further down, its creation time; only a new entry gets a fresh id.
    entry.id = _original ? _original->id : EncryptedKorvaVault::newId();
    entry.type = _type;
    // The entry gets characters of its own: the form's are wiped when it closes.
    entry.title = ownCopy(_texts.title);
    // A password typed before the type was switched to card stays out of the entry.
    if (_type == KorvaVaultType::login) {
        entry.username = ownCopy(_texts.username);
        entry.password = ownCopy(_texts.password);
        entry.website = ownCopy(_texts.website);
        entry.totp = ownCopy(_texts.totp);
    }
    entry.notes = ownCopy(_texts.notes);
    entry.folder = ownCopy(_texts.folder);
    entry.favorite = _favorite;
    namespace k = KorvaVaultFieldKeys;
    if (_type == KorvaVaultType::card)
        entry.fields = KorvaVaultFields{{k::cardholder, ownCopy(_texts.cardholder)},
                                        {k::cardNumber, ownCopy(_texts.cardNumber)},
                                        {k::cardExpiry, ownCopy(_texts.cardExpiry)},
                                        {k::cardCvv, ownCopy(_texts.cardCvv)}};
    else if (_type == KorvaVaultType::identity)
        entry.fields = KorvaVaultFields{{k::fullName, ownCopy(_texts.fullName)},
                                        {k::nationalId, ownCopy(_texts.nationalId)},
                                        {k::email, ownCopy(_texts.email)},
                                        {k::phone, ownCopy(_texts.phone)},
                                        {k::address, ownCopy(_texts.address)}};
    entry.updatedAt = isotime::nowMicros();
    entry.createdAt = _original ? _original->createdAt : std::nullopt;
    // Set before accepted() is emitted: a directly connected slot runs inside the emit and may
    // already call takeResult(), leaving _result empty when save() returns.
    _result = std::move(entry);
    emit accepted();
    return true;
}

void KorvaVaultEditorState::usePassword(KorvaPasswordGeneratorState *generator)
{
    // Without a generated value, the typed password and its visibility stay as they are.
    if (!generator || generator->value().isEmpty())
        return;
    set_password(generator->value());
    setRevealed(true);
}

void KorvaVaultEditorState::cancel()
{
    // Dropped before the signal, so listeners find no result. The texts remain until wipe() or
    // destruction.
    _result.reset();
    emit cancelled();
}

} // namespace korva::vault
