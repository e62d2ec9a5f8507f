// Memory for unpacked answers. An answer and its tree live until the program exits, so nothing
// of it is freed one piece at a time: libnvpair's lists are cut from a block arena
// (block_arena.h), whose large pages spare the page faults that would cost as much as decoding
// the tree.
#ifndef KELVARA_PLATFORM_ANSWER_ARENA_H
#define KELVARA_PLATFORM_ANSWER_ARENA_H

#include <cstddef>

#include <libnvpair.h>

#include "block_arena.h"

namespace kelvara {

// An unpacked answer takes about this many times its packed size (2.6 for the benchmark's large
// server); a larger one takes another block.
inline constexpr std::size_t kTreePerPackedByte = 3;

class AnswerArena : public BlockArena {
public:
    AnswerArena();

    // The allocator to hand to nvlist_xunpack(); its frees do nothing.
    nv_alloc_t *allocator() { return &allocator_; }

private:
    nv_alloc_t allocator_;
};

}  // namespace kelvara

#endif
