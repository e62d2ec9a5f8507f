// Memory that lives until the program exits, or until all of it is given back at once: pieces
// are cut from large blocks by moving a pointer, and the blocks go back only all together (or
// back to a mark). A block asks the kernel for large pages where it offers them and the block
// is worth one, because faulting memory in page by page costs as much as filling it.
#ifndef KELVARA_ARENA_BLOCK_ARENA_H
#define KELVARA_ARENA_BLOCK_ARENA_H

#include <cstddef>

namespace kelvara {

class BlockArena {
public:
    BlockArena() = default;
    ~BlockArena();
    BlockArena(const BlockArena &) = delete;
    BlockArena &operator=(const BlockArena &) = delete;

    // Memory aligned for any object; null when the system has none left.
    void *allocate(std::size_t size);

    // The next block is made large enough for about this many bytes, so that what is about to
    // be cut, when its size is known, needs one block.
    void expect(std::size_t bytes) { expected_ = bytes; }

    // Each block twice the size of the one before: for pieces that come one by one, however
    // many, so that a few come from small pages and many mostly from large ones.
    void doubleEachBlock() { doubling_ = true; }

    // Where the arena stands, and a return to it that gives back what was cut since.
    struct Mark {
        void *block;
        char *next;
    };
    Mark mark() const { return {blocks_, next_}; }
    void rollBack(const Mark &mark);

    // Gives back every block.
    void release();

private:
    bool grow(std::size_t size);

    void *blocks_ = nullptr;  // the newest block; each begins with a link to the one before
    char *next_ = nullptr;
    char *end_ = nullptr;
    std::size_t expected_ = 0;
    bool doubling_ = false;
};

}  // namespace kelvara

#endif
