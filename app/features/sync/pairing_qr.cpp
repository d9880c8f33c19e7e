/*
 * Turns a text into a square of QR modules with libqrencode and draws such a square as text with
 * half-block characters.
 */
#include "app/features/sync/pairing_qr.h"

#include <qrencode.h>

#include <memory>

namespace korva::sync {

QrMatrix QrMatrix::encode(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits; the deleter frees it on both
    // returns.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    QrMatrix matrix;
    if (!code)
        return matrix;
    matrix.size = code->width;
    matrix.modules.resize(matrix.size * matrix.size);
    // Bit 0 of a libqrencode byte is the colour; the other bits describe the module's role.
    for (int i = 0; i < matrix.size * matrix.size; ++i)
        matrix.modules[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QString QrMatrix::toTerminalText(int margin) const
{
    // Terminals are mostly dark: the light modules are the ones drawn, so scanners see dark on light.
    const int full = size + 2 * margin;
    const auto light = [&](int x, int y) {
        x -= margin;
        y -= margin;
        return x < 0 || y < 0 || x >= size || y >= size || !dark(x, y);
    };
    QString out;
    // With size 21 and margin 2, full is 25: the 13th line has only row 24, so its lower half
    // stays blank.
    for (int y = 0; y < full; y += 2) {
        for (int x = 0; x < full; ++x) {
            const bool top = light(x, y);
            const bool bottom = y + 1 < full ? light(x, y + 1) : false;
            out += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(' ');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace korva::sync
