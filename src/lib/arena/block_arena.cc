// The block arena (block_arena.h). Under AddressSanitizer every piece is a heap block of its
// own instead, so that a read past one is still caught; such blocks come from operator new,
// which the fuzzing harness leaves to the arena, as it leaves mapped blocks.
#include "block_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KELVARA_ARENA_PER_PIECE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARA_ARENA_PER_PIECE 1
#endif
#endif

namespace kelvara {

namespace {

constexpr std::size_t kAlign = 16;

// The head of a block: the block before it, and how it was mapped.
struct BlockHead {
    void *previous;
    std::size_t size;  // 0: a heap block (one piece under AddressSanitizer)
    char pad[kAlign - (sizeof(void *) + sizeof(std::size_t)) % kAlign];
};
static_assert(sizeof(BlockHead) % kAlign == 0, "pieces after the head stay aligned");

#ifndef KELVARA_ARENA_PER_PIECE
constexpr std::size_t kLargePage = std::size_t(2) << 20;
constexpr std::size_t kSmallPage = 4096;
constexpr std::size_t kSmallestBlock = std::size_t(64) << 10;

std::size_t roundUp(std::size_t value, std::size_t to)
{
    return (value + to - 1) / to * to;
}

// A block of at least size bytes (a multiple of the small page), and its size as mapped. Large
// pages where it is worth one: reserved ones when the system keeps any, else transparent ones
// where the kernel makes them on request, which back only the whole large pages inside the
// block, so that its last part, where the tree ends, is not faulted in by the large page.
// Either may be missing; small pages always serve.
void *mapBlock(std::size_t size, std::size_t &mapped)
{
    const int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
    mapped = size;
    if (size < kLargePage) {
        void *small = mmap(nullptr, size, PROT_READ | PROT_WRITE, kFlags, -1, 0);
        return small == MAP_FAILED ? nullptr : small;
    }
    std::size_t reserved = roundUp(size, kLargePage);
    void *huge = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, kFlags | MAP_HUGETLB, -1, 0);
    if (huge != MAP_FAILED) {
        mapped = reserved;
        return huge;
    }
    // Mapped a large page more and trimmed, so that the block starts on a large page.
    std::size_t padded = size + kLargePage;
    void *raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t aligned = roundUp(start, kLargePage);
    if (aligned > start)
        munmap(raw, aligned - start);
    std::size_t tail = padded - (aligned - start) - size;
    if (tail > 0)
        munmap(reinterpret_cast<void *>(aligned + size), tail);
    void *block = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}
#endif

void freeBlock(void *block)
{
    auto *head = static_cast<BlockHead *>(block);
    if (head->size == 0)
        ::operator delete(block);
    else
        munmap(block, head->size);
}

}  // namespace

BlockArena::~BlockArena()
{
    release();
}

bool BlockArena::grow(std::size_t size)
{
    void *block = nullptr;
    std::size_t blockSize = 0;
#ifdef KELVARA_ARENA_PER_PIECE
    blockSize = sizeof(BlockHead) + size;  // exactly: a read past the piece is past the block
    block = ::operator new(blockSize, std::nothrow);
    if (block == nullptr)
        return false;
    static_cast<BlockHead *>(block)->size = 0;
#else
    std::size_t wanted = sizeof(BlockHead) + size;
    if (wanted < expected_)
        wanted = expected_;
    if (wanted < kSmallestBlock)
        wanted = kSmallestBlock;
    // A middling block is a whole large page, which what comes after it fills on; only a small
    // one, for a short run, keeps to small pages and does not zero a large page.
    if (wanted >= kLargePage / 4 && wanted < kLargePage)
        wanted = kLargePage;
    block = mapBlock(roundUp(wanted, kSmallPage), blockSize);
    if (block == nullptr)
        return false;
    static_cast<BlockHead *>(block)->size = blockSize;
    // What outgrows its estimate takes more blocks, each as large as the one before, or twice.
    if (doubling_)
        expected_ = 2 * blockSize;
    else if (expected_ < blockSize)
        expected_ = blockSize;
#endif
    static_cast<BlockHead *>(block)->previous = blocks_;
    blocks_ = block;
    next_ = static_cast<char *>(block) + sizeof(BlockHead);
    end_ = static_cast<char *>(block) + blockSize;
    return true;
}

void *BlockArena::allocate(std::size_t size)
{
    // No block could hold it, and rounding it up or adding a block's head would wrap around.
    if (size > std::numeric_limits<std::size_t>::max() / 4)
        return nullptr;
#ifndef KELVARA_ARENA_PER_PIECE
    size = roundUp(size == 0 ? 1 : size, kAlign);
#endif
    if (size > static_cast<std::size_t>(end_ - next_) && !grow(size))
        return nullptr;
    void *piece = next_;
    next_ += size;
    return piece;
}

void BlockArena::rollBack(const Mark &mark)
{
    while (blocks_ != nullptr && blocks_ != mark.block) {
        void *previous = static_cast<BlockHead *>(blocks_)->previous;
        freeBlock(blocks_);
        blocks_ = previous;
    }
    next_ = mark.next;
    end_ = nullptr;
    if (blocks_ != nullptr) {
        auto *head = static_cast<BlockHead *>(blocks_);
        // A heap piece is full; a mapped block ends where it was mapped to.
        end_ = head->size == 0 ? next_ : static_cast<char *>(blocks_) + head->size;
    }
}

void BlockArena::release()
{
    rollBack(Mark{nullptr, nullptr});
}

}  // namespace kelvara
