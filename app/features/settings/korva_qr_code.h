#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/features/sync/pairing_qr.h"

namespace korva::settings {

// Paints a text as a QR code: dark modules on a light square with a quiet zone, whatever the theme,
// so any camera reads it.
class KorvaQrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(int modules READ modules NOTIFY valueChanged)

public:
    explicit KorvaQrCode(QQuickItem *parent = nullptr);

    const QString &value() const { return _value; }
    void setValue(const QString &value);
    int modules() const { return _matrix.size; }

    void paint(QPainter *painter) override;

signals:
    void valueChanged();

private:
    QString _value;
    sync::QrMatrix _matrix;
};

} // namespace korva::settings
