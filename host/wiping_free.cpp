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

void free(void *block)
{
    if (block)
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
    void *moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, held);
    free(block);
    return moved;
}
}

#endif
