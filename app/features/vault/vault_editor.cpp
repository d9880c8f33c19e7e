#include "app/features/vault/vault_editor.h"

#include "app/core/crypto.h"
#include "app/features/vault/password_generator.h"

namespace korva::vault {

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
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant VaultStringListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    return role == TextRole || role == Qt::DisplayRole ? QVariant(_items.at(index.row())) : QVariant();
}

QHash<int, QByteArray> VaultStringListModel::roleNames() const
{
    return {{TextRole, "text"}};
}

void VaultStringListModel::setItems(const QStringList &items)
{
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
        const KorvaVaultEntry &e = *_original;
        _type = e.type;
        _favorite = e.favorite;
        _texts.title = e.title;
        _texts.username = e.username;
        _texts.password = e.password;
        _texts.website = e.website;
        _texts.totp = e.totp;
        _texts.notes = e.notes;
        _texts.folder = e.folder;
        namespace k = KorvaVaultFieldKeys;
        _texts.cardholder = e.field(k::cardholder);
        _texts.cardNumber = e.field(k::cardNumber);
        _texts.cardExpiry = e.field(k::cardExpiry);
        _texts.cardCvv = e.field(k::cardCvv);
        _texts.fullName = e.field(k::fullName);
        _texts.nationalId = e.field(k::nationalId);
        _texts.email = e.field(k::email);
        _texts.phone = e.field(k::phone);
        _texts.address = e.field(k::address);
    }
    _suggestions.setItems(folderSuggestions(_folders, _texts.folder));
    _suggestedFor = _texts.folder;
}

KorvaVaultEditorState::~KorvaVaultEditorState()
{
    for (QString *text :
         {&_texts.password, &_texts.totp, &_texts.notes, &_texts.cardNumber, &_texts.cardCvv, &_texts.nationalId})
        crypto::cleanse(*text);
    if (_original) {
        crypto::cleanse(_original->password);
        crypto::cleanse(_original->totp);
        crypto::cleanse(_original->notes);
    }
}

QString KorvaVaultEditorState::heading() const
{
    return isNew() ? QStringLiteral("Yeni kayıt") : QStringLiteral("Kaydı düzenle");
}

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
    if (_texts.title.trimmed().isEmpty()) {
        _setError(QStringLiteral("Kayda bir ad ver."));
        return false;
    }
    if (_type == KorvaVaultType::login && !_texts.totp.trimmed().isEmpty() && !TotpConfig::parse(_texts.totp)) {
        _setError(
            QStringLiteral("2FA anahtarı geçersiz. Sitenin verdiği anahtarı veya otpauth:// bağlantısını yapıştır."));
        return false;
    }
    _setError(QString());

    KorvaVaultEntry entry;
    entry.id = _original ? _original->id : EncryptedKorvaVault::newId();
    entry.type = _type;
    entry.title = _texts.title;
    if (_type == KorvaVaultType::login) {
        entry.username = _texts.username;
        entry.password = _texts.password;
        entry.website = _texts.website;
        entry.totp = _texts.totp;
    }
    entry.notes = _texts.notes;
    entry.folder = _texts.folder;
    entry.favorite = _favorite;
    namespace k = KorvaVaultFieldKeys;
    if (_type == KorvaVaultType::card)
        entry.fields = KorvaVaultFields{{k::cardholder, _texts.cardholder},
                                        {k::cardNumber, _texts.cardNumber},
                                        {k::cardExpiry, _texts.cardExpiry},
                                        {k::cardCvv, _texts.cardCvv}};
    else if (_type == KorvaVaultType::identity)
        entry.fields = KorvaVaultFields{{k::fullName, _texts.fullName},
                                        {k::nationalId, _texts.nationalId},
                                        {k::email, _texts.email},
                                        {k::phone, _texts.phone},
                                        {k::address, _texts.address}};
    entry.updatedAt = isotime::nowMicros();
    entry.createdAt = _original ? _original->createdAt : std::nullopt;
    _result = std::move(entry);
    emit accepted();
    return true;
}

void KorvaVaultEditorState::usePassword(KorvaPasswordGeneratorState *generator)
{
    if (!generator || generator->value().isEmpty())
        return;
    set_password(generator->value());
    setRevealed(true);
}

void KorvaVaultEditorState::cancel()
{
    _result.reset();
    emit cancelled();
}

} // namespace korva::vault
