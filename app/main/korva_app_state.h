#pragma once

#include "app/theme/appearance.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace korva::shell {

// The root's state: owns the appearance for the life of the root and decides the brightness the
// theme is drawn in.
class KorvaAppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korva::theme::KorvaAppearance *appearance READ appearance CONSTANT)
    Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY systemDarkChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    explicit KorvaAppState(QObject *parent = nullptr);
    // Tests hand in an appearance of their own (another data directory).
    explicit KorvaAppState(theme::KorvaAppearance::DirectoryProvider directory, QObject *parent = nullptr);
    ~KorvaAppState() override;

    theme::KorvaAppearance *appearance();
    bool systemDark() const { return _systemDark; }
    void setSystemDark(bool dark);
    bool dark();

    // Entering the tree: reads the stored mode.
    Q_INVOKABLE void start();

signals:
    void systemDarkChanged();
    void darkChanged();

private:
    theme::KorvaAppearance::DirectoryProvider _directory;
    theme::KorvaAppearance *_appearance = nullptr;
    bool _systemDark = false;
    bool _dark = false;
    void _update();
};

} // namespace korva::shell
