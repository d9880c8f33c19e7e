#include "app/core/primitives.h"

#include <QTest>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
// The allocator's own words at the start of a freed block and the size word it writes at its end.
constexpr size_t kAllocatorHead = 32;
constexpr size_t kAllocatorTail = 8;

// Between the free and these reads nothing may allocate, or the freed block is handed out again:
// both write into buffers made before.
bool residentPages(std::uintptr_t first, std::vector<unsigned char> &flags)
{
    return flags.empty() || mincore(reinterpret_cast<void *>(first), flags.size() * kPage, flags.data()) == 0;
}

// Reads a freed block on purpose, through an address the compiler cannot follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
void copyOut(std::uintptr_t address, std::vector<unsigned char> &bytes)
{
    asm volatile("" ::: "memory");
    std::memcpy(bytes.data(), reinterpret_cast<const void *>(address), bytes.size());
}
#pragma GCC diagnostic pop

bool wipedBetween(const std::vector<unsigned char> &bytes)
{
    for (size_t i = kAllocatorHead; i + kAllocatorTail < bytes.size(); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace

class TestWipingFree : public QObject {
    Q_OBJECT

private slots:
    // Without huge pages: one would bring a block's untouched pages in with its first byte.
    void initTestCase()
    {
        QCOMPARE(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
        korva::primitives::keepLargeBlocks();
    }

    // Small blocks, blocks with a partial page at each end, and a large one touched only in part:
    // every byte that held data reads zero after free, and pages never touched stay out of memory.
    void wipesWhatWasWrittenWithoutTouchingTheRest_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("written");
        QTest::newRow("small, whole") << 200 << 200;
        QTest::newRow("below the page rule") << 3 * 4096 + 100 << 3 * 4096 + 100;
        QTest::newRow("pages, whole") << 40 * 4096 + 123 << 40 * 4096 + 123;
        QTest::newRow("1 MiB, first 100 KiB") << (1 << 20) << 100 * 1024;
        QTest::newRow("4 MiB, first byte") << (4 << 20) << 1;
    }
    void wipesWhatWasWrittenWithoutTouchingTheRest()
    {
        QFETCH(int, size);
        QFETCH(int, written);
        auto *block = static_cast<unsigned char *>(std::malloc(size_t(size)));
        void *guard = std::malloc(64); // keeps the block from joining the heap's free top
        QVERIFY(block && guard);
        const size_t usable = malloc_usable_size(block);
        std::memset(block, 'S', size_t(written));

        const auto address = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t firstPage = (address + kAllocatorHead + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t endPage = (address + usable - kAllocatorTail) & ~(kPage - 1);
        const size_t pages = endPage > firstPage ? (endPage - firstPage) / kPage : 0;
        std::vector<unsigned char> before(pages), after(pages), bytes(usable);
        QVERIFY(residentPages(firstPage, before));

        errno = EILSEQ;
        std::free(block);
        const int errnoAfter = errno;
        // Asked before reading: a read maps a page of zeros in.
        const bool asked = residentPages(firstPage, after);
        copyOut(address, bytes);

        QCOMPARE(errnoAfter, EILSEQ);
        QVERIFY(asked);
        for (size_t i = 0; i < pages; ++i)
            QVERIFY2((before[i] & 1) || !(after[i] & 1), qPrintable(QStringLiteral("page %1 was faulted in").arg(i)));
        QVERIFY(wipedBetween(bytes));
        std::free(guard);
    }
};

QTEST_GUILESS_MAIN(TestWipingFree)
#include "tst_wiping_free.moc"
