#pragma once

#include <QString>
#include <QVector>

namespace korva::sync {

// The modules of a QR code, row by row, true for dark; what the pairing dialog paints and the
// command line prints.
struct QrMatrix {
    int size = 0;
    QVector<bool> modules;

    bool dark(int x, int y) const { return modules[y * size + x]; }
    bool isEmpty() const { return size == 0; }

    // Error correction M, byte mode; empty when the text does not fit a QR code.
    static QrMatrix encode(const QString &text);
    // Two rows per line with half blocks, light modules drawn, a quiet zone of `margin` modules.
    QString toTerminalText(int margin = 2) const;
};

} // namespace korva::sync
