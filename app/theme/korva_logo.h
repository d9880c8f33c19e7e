#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace korva::theme {

// The brand mark: a rounded square in the brand gradient, the initial as white bars, and the dot.
// Drawn in a square of side `size`; the item's implicit size follows it.
class KorvaLogo : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)

public:
    explicit KorvaLogo(QQuickItem *parent = nullptr);

    qreal size() const { return _size; }
    void setSize(qreal size);

    void paint(QPainter *painter) override;
    // The same drawing for pictures outside a scene (the window icon, the about dialog in tests).
    static void paintMark(QPainter &painter, qreal side);

signals:
    void sizeChanged();

private:
    qreal _size = 34;
};

} // namespace korva::theme
