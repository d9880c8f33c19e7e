#pragma once

// Hands the open notebook from the workspace to the workbench and the editors in QML, keeping
// shared ownership so no screen holds a vault that went away under it.

#include "app/features/notes/encrypted_notes_vault.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace korva::notes {

class NotesVaultRef : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The notes workspace hands out its vault")

public:
    explicit NotesVaultRef(std::shared_ptr<EncryptedNotesVault> vault = nullptr, QObject *parent = nullptr)
        : QObject(parent), _vault(std::move(vault))
    {
    }

    const std::shared_ptr<EncryptedNotesVault> &vault() const { return _vault; }

private:
    std::shared_ptr<EncryptedNotesVault> _vault;
};

} // namespace korva::notes
