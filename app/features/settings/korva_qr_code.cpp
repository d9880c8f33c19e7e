/*
 * Encodes a text into a matrix of modules when it is set and paints that matrix in black on white,
 * so a repaint does not encode again.
 */
#include "app/features/settings/korva_qr_code.h"

#include <QPainter>

namespace korva::settings {

namespace {
constexpr int kQuietZone = 4;
}

KorvaQrCode::KorvaQrCode(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void KorvaQrCode::setValue(const QString &value)
{
    if (value == _value)
        return;
    _value = value;
    _matrix = sync::QrMatrix::encode(value);
    emit valueChanged();
    update();
}

void KorvaQrCode::paint(QPainter *painter)
{
    const QRectF area(0, 0, width(), height());
    painter->fillRect(area, Qt::white);
    if (_matrix.isEmpty())
        return;
    const int cells = _matrix.size + 2 * kQuietZone;
    // Whole pixels per module keep every module the same size, which scanners rely on.
    const qreal side = qMin(width(), height());
    // A 25-module matrix needs 33 cells; in a 200-pixel square int(6.06) gives 6 pixels per
    // module, 198 in all, and the 2 spare pixels are split between both sides. qMax keeps at least
    // one pixel per module.
    const int module = qMax(1, int(side / cells));
    const qreal offsetX = (width() - module * cells) / 2.0 + module * kQuietZone;
    const qreal offsetY = (height() - module * cells) / 2.0 + module * kQuietZone;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < _matrix.size; ++y)
        for (int x = 0; x < _matrix.size; ++x)
            if (_matrix.dark(x, y))
                painter->drawRect(QRectF(offsetX + x * module, offsetY + y * module, module, module));
}

} // namespace korva::settings
