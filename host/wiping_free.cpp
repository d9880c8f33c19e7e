// Freed memory is wiped before the allocator takes it back. Texts pass through many short-lived
// copies (text fields, the script engine, models, JSON), and any of them can be a password or a
// page's text; a copy freed unwiped outlives the lock in the heap. Only the desktop program does
// this: it is where typed secrets live.

#include <malloc.h>
#include <string.h>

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

} // namespace

void free(void *block)
{
    if (block && !ownMapping(block))
        explicit_bzero(block, malloc_usable_size(block));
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
