#pragma once

// The form that creates or edits one vault entry. It never touches the vault: save() builds the
// entry and the workspace stores it.

#include "app/features/vault/encrypted_vault.h"

#include <QAbstractListModel>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korva::vault {

class KorvaPasswordGeneratorState;

// The folder names the folder field suggests for its text.
QStringList folderSuggestions(const QStringList &folders, const QString &typed);

// Plain strings for a list view (the folder suggestions).
class VaultStringListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;
    enum Role { TextRole = Qt::UserRole + 1 };
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(_items.size()); }
    void setItems(const QStringList &items);
    const QStringList &items() const { return _items; }

signals:
    void countChanged();

private:
    QStringList _items;
};

#define KORVA_EDITOR_TEXT(name)                                                                                        \
    Q_PROPERTY(QString name READ name WRITE set_##name NOTIFY textsChanged)                                            \
public:                                                                                                                \
    QString name() const                                                                                               \
    {                                                                                                                  \
        return _texts.name;                                                                                            \
    }                                                                                                                  \
    void set_##name(const QString &value)                                                                              \
    {                                                                                                                  \
        if (_texts.name != value) {                                                                                    \
            _texts.name = value;                                                                                       \
            _textChanged();                                                                                            \
        }                                                                                                              \
    }                                                                                                                  \
                                                                                                                       \
private:

class KorvaVaultEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The vault workspace creates its editors")
    Q_PROPERTY(bool isNew READ isNew CONSTANT)
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(int type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(bool favorite READ favorite WRITE setFavorite NOTIFY favoriteChanged)
    Q_PROPERTY(bool revealed READ revealed WRITE setRevealed NOTIFY revealedChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString titleLabel READ titleLabel NOTIFY typeChanged)
    Q_PROPERTY(QString notesLabel READ notesLabel NOTIFY typeChanged)
    Q_PROPERTY(int notesLines READ notesLines NOTIFY typeChanged)
    Q_PROPERTY(korva::vault::VaultStringListModel *folderSuggestions READ suggestionModel CONSTANT)
    KORVA_EDITOR_TEXT(title)
    KORVA_EDITOR_TEXT(username)
    KORVA_EDITOR_TEXT(password)
    KORVA_EDITOR_TEXT(website)
    KORVA_EDITOR_TEXT(totp)
    KORVA_EDITOR_TEXT(notes)
    KORVA_EDITOR_TEXT(folder)
    KORVA_EDITOR_TEXT(cardholder)
    KORVA_EDITOR_TEXT(cardNumber)
    KORVA_EDITOR_TEXT(cardExpiry)
    KORVA_EDITOR_TEXT(cardCvv)
    KORVA_EDITOR_TEXT(fullName)
    KORVA_EDITOR_TEXT(nationalId)
    KORVA_EDITOR_TEXT(email)
    KORVA_EDITOR_TEXT(phone)
    KORVA_EDITOR_TEXT(address)

public:
    explicit KorvaVaultEditorState(std::optional<KorvaVaultEntry> entry, QStringList folders,
                                   QObject *parent = nullptr);
    ~KorvaVaultEditorState() override;

    bool isNew() const { return !_original.has_value(); }
    QString heading() const;
    int type() const { return static_cast<int>(_type); }
    void setType(int type);
    bool favorite() const { return _favorite; }
    void setFavorite(bool on);
    bool revealed() const { return _revealed; }
    void setRevealed(bool on);
    QString error() const { return _error; }
    QString titleLabel() const;
    QString notesLabel() const;
    int notesLines() const { return _type == KorvaVaultType::note ? 12 : 4; }
    VaultStringListModel *suggestionModel() { return &_suggestions; }

    // Checks the form; on success the built entry is result() and accepted() is emitted.
    Q_INVOKABLE bool save();
    // The generator's password goes into the field and is shown.
    Q_INVOKABLE void usePassword(korva::vault::KorvaPasswordGeneratorState *generator);
    // Nothing is returned: the editor was closed without saving.
    Q_INVOKABLE void cancel();
    // The form closes: every text is overwritten where it is (the form's fields with it) and
    // emptied, and the entries it held are let go. A saved entry was taken out before.
    Q_INVOKABLE void wipe();

    const std::optional<KorvaVaultEntry> &result() const { return _result; }
    // The saved entry, handed over once. The editor may outlive the form for a while (the script
    // engine collects it when it pleases), so it must not keep a copy.
    std::optional<KorvaVaultEntry> takeResult();

signals:
    void typeChanged();
    void favoriteChanged();
    void revealedChanged();
    void errorChanged();
    void textsChanged();
    void accepted();
    void cancelled();

private:
    struct Texts {
        QString title, username, password, website, totp, notes, folder, cardholder, cardNumber, cardExpiry, cardCvv,
            fullName, nationalId, email, phone, address;
    };
    void _textChanged();
    void _wipeTexts();
    void _releaseEntries();
    void _setError(const QString &text);

    std::optional<KorvaVaultEntry> _original;
    QStringList _folders;
    KorvaVaultType _type = KorvaVaultType::login;
    bool _favorite = false;
    bool _revealed = false;
    QString _error;
    Texts _texts;
    QString _suggestedFor;
    VaultStringListModel _suggestions;
    std::optional<KorvaVaultEntry> _result;
};

#undef KORVA_EDITOR_TEXT

} // namespace korva::vault
