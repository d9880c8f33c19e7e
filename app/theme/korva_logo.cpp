#include "app/theme/korva_logo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace korva::theme {

namespace {

// A bar of the given thickness from one centre point to another, with rounded corners.
QPainterPath bar(QPointF from, QPointF to, qreal thickness, qreal radius)
{
    const QLineF line(from, to);
    const qreal length = line.length() + thickness;
    QPainterPath path;
    path.addRoundedRect(QRectF(-length / 2, -thickness / 2, length, thickness), radius, radius);
    QTransform transform;
    transform.translate(line.center().x(), line.center().y());
    transform.rotate(-line.angle());
    return transform.map(path);
}

} // namespace

KorvaLogo::KorvaLogo(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitWidth(_size);
    setImplicitHeight(_size);
}

void KorvaLogo::setSize(qreal size)
{
    if (qFuzzyCompare(_size, size))
        return;
    _size = size;
    setImplicitWidth(size);
    setImplicitHeight(size);
    emit sizeChanged();
    update();
}

void KorvaLogo::paint(QPainter *painter)
{
    const qreal side = std::min(width(), height());
    painter->save();
    painter->translate((width() - side) / 2, (height() - side) / 2);
    paintMark(*painter, side);
    painter->restore();
}

void KorvaLogo::paintMark(QPainter &p, qreal s)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    QLinearGradient gradient(QPointF(0, 0), QPointF(s, s));
    gradient.setColorAt(0, QColor::fromRgba(0xFF1F86D6));
    gradient.setColorAt(1, QColor::fromRgba(0xFF0E4F91));
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, s, s), 0.28 * s, 0.28 * s);

    // The initial inside the box 0.22..0.78 x 0.26..0.76: a stem, an arm up to the top right and a
    // leg that stops short of the dot.
    const qreal t = 0.13 * s;
    const qreal r = 0.07 * s;
    QPainterPath k;
    k.addRoundedRect(QRectF(0.22 * s, 0.26 * s, t, 0.50 * s), r, r);
    k = k.united(bar(QPointF(0.22 * s + t, 0.52 * s), QPointF(0.78 * s - t / 2, 0.26 * s + t / 2), t, r));
    k = k.united(bar(QPointF(0.22 * s + t * 1.5, 0.47 * s), QPointF(0.56 * s, 0.68 * s), t, r));
    p.setBrush(Qt::white);
    p.drawPath(k);

    p.setBrush(QColor::fromRgba(0xFF7FD1FF));
    p.drawEllipse(QPointF(0.74 * s, 0.70 * s), 0.075 * s, 0.075 * s);
}

} // namespace korva::theme
