// Freed memory is wiped before the allocator takes it back. Texts pass through many short-lived
// copies (text fields, the script engine, models, JSON), and any of them can be a password or a
// page's text; a copy freed unwiped outlives the lock in the heap. Only the desktop program does
// this: it is where typed secrets live.

#include <malloc.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__GLIBC__)

extern "C" {

void *__libc_malloc(size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

namespace {

// A block of its own mapping (glibc's IS_MMAPPED bit in the chunk's size word) goes back to the
// system whole when freed: nothing of it stays in the process to wipe, and wiping it would fault in
// every page a large buffer reserved but never used.
bool ownMapping(const void *block)
{
    size_t size;
    memcpy(&size, static_cast<const char *>(block) - sizeof(size_t), sizeof size);
    return (size & 0x2) != 0;
}

// Wipes a heap block's bytes. Blocks of up to 8 MiB stay in the heap (see keepLargeBlocks), and a
// large one often has pages that were reserved and never touched: writing zeros to those would
// fault each one in (~300 at start-up, in the GL driver's teardown and Qt's file buffers). So the
// whole pages of a large block are asked about first: a resident page is wiped in place and stays
// for reuse, any other is dropped, which reads back as zeros and discards a swapped-out copy too.
void wipe(void *block, size_t size)
{
    constexpr size_t page = 4096;
    constexpr size_t batch = 256; // pages asked about per call
    if (size < 4 * page || sysconf(_SC_PAGESIZE) != long(page)) {
        explicit_bzero(block, size);
        return;
    }
    auto *begin = static_cast<unsigned char *>(block);
    auto *end = begin + size;
    auto *first = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1));
    auto *last = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
    const int savedErrno = errno;
    explicit_bzero(begin, size_t(first - begin));
    explicit_bzero(last, size_t(end - last));
    unsigned char resident[batch];
    for (unsigned char *at = first; at < last;) {
        const size_t pages = std::min(batch, size_t(last - at) / page);
        if (mincore(at, pages * page, resident) != 0) {
            explicit_bzero(at, size_t(last - at));
            break;
        }
        for (size_t i = 0; i < pages;) {
            size_t j = i;
            const bool inMemory = resident[i] & 1;
            while (j < pages && bool(resident[j] & 1) == inMemory)
                ++j;
            unsigned char *run = at + i * page;
            const size_t length = (j - i) * page;
            if (inMemory || madvise(run, length, MADV_DONTNEED) != 0)
                explicit_bzero(run, length);
            i = j;
        }
        at += pages * page;
    }
    errno = savedErrno;
}

} // namespace

void free(void *block)
{
    if (block && !ownMapping(block))
        wipe(block, malloc_usable_size(block));
    __libc_free(block);
}

// glibc's realloc frees a moved block internally, past free() above: the move is made here.
void *realloc(void *block, size_t size)
{
    if (!block)
        return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const size_t held = malloc_usable_size(block);
    if (size <= held)
        return block;
    // A mapping is moved by remapping its pages, which leaves no copy behind.
    if (ownMapping(block))
        return __libc_realloc(block, size);
    void *moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, held);
    free(block);
    return moved;
}
}

#endif
