#pragma once

#include <QByteArray>

namespace korva {

// A buffer of `size` bytes, uninitialised, with room for `spare` more. A large one is backed by
// huge pages (primitives::adviseLargePages): the big stores are read, decrypted and written through
// several buffers of many megabytes, and faulting them in 4 KiB at a time costs more than the cipher.
QByteArray largeBuffer(qsizetype size, qsizetype spare = 0);

} // namespace korva
