// Memory for unpacked answers. An answer and its tree live until the program exits, so nothing
// of it is freed one piece at a time: libnvpair's lists are cut from large blocks by moving a
// pointer, and the blocks are given back only all at once (or back to a mark, when an answer is
// refused half-way). The blocks ask the kernel for large pages where it offers them, because
// faulting in the tree page by page costs as much as decoding it.
#ifndef KELVARA_PLATFORM_ANSWER_ARENA_H
#define KELVARA_PLATFORM_ANSWER_ARENA_H

#include <cstddef>

#include <libnvpair.h>

namespace kelvara {

// An unpacked answer takes about this many times its packed size (2.6 for the benchmark's large
// server); a larger one takes another block.
inline constexpr std::size_t kTreePerPackedByte = 3;

class AnswerArena {
public:
    AnswerArena();
    ~AnswerArena();
    AnswerArena(const AnswerArena &) = delete;
    AnswerArena &operator=(const AnswerArena &) = delete;

    // The allocator to hand to nvlist_xunpack(); its frees do nothing.
    nv_alloc_t *allocator() { return &allocator_; }

    // Memory aligned for any libnvpair or tree object; null when the system has none left.
    void *allocate(std::size_t size);

    // The next block is made large enough for about this many bytes (the tree of an answer is a
    // few times its packed size), so that one answer needs one block.
    void expect(std::size_t bytes) { expected_ = bytes; }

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

    nv_alloc_t allocator_;
    void *blocks_ = nullptr;  // the newest block; each begins with a link to the one before
    char *next_ = nullptr;
    char *end_ = nullptr;
    std::size_t expected_ = 0;
};

}  // namespace kelvara

#endif
