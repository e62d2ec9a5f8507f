// The block arena hands out aligned pieces that never overlap, however many and however large,
// and a return to a mark gives back what was cut since.
#include "block_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_PER_PIECE 1  // every piece a heap block of its own, so that a read past it shows
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_PER_PIECE 1
#endif
#endif

namespace {

struct Piece {
    char *start;
    std::size_t size;
};

// Fills every piece with its own byte and checks them all afterwards: an overlap shows.
void expectApart(const std::vector<Piece> &pieces)
{
    for (std::size_t i = 0; i < pieces.size(); i++)
        std::memset(pieces[i].start, static_cast<int>(i & 0xff), pieces[i].size);
    for (std::size_t i = 0; i < pieces.size(); i++)
        for (std::size_t k = 0; k < pieces[i].size; k++)
            ASSERT_EQ(static_cast<unsigned char>(pieces[i].start[k]), i & 0xff) << i;
}

TEST(BlockArena, PiecesAreAlignedAndApart)
{
    for (bool doubling : {false, true}) {
        kelvara::BlockArena arena;
        if (doubling)
            arena.doubleEachBlock();
        std::vector<Piece> pieces;
        // Small ones by the thousand, as lines come, and some larger than any block so far.
        for (std::size_t i = 0; i < 20000; i++) {
            std::size_t size = i % 997 == 0 ? (std::size_t(1) << 20) + i : 1 + i % 200;
            auto *start = static_cast<char *>(arena.allocate(size));
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % 16, 0u);
            pieces.push_back({start, size});
        }
        expectApart(pieces);
    }
}

TEST(BlockArena, ASizeNoBlockCouldHoldIsRefused)
{
    kelvara::BlockArena arena;
    for (std::size_t size : {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX / 2})
        EXPECT_EQ(arena.allocate(size), nullptr) << size;
    EXPECT_NE(arena.allocate(16), nullptr);
}

TEST(BlockArena, RollBackGivesBackWhatWasCutSince)
{
    kelvara::BlockArena arena;
    void *kept = arena.allocate(100);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 'k', 100);
    kelvara::BlockArena::Mark mark = arena.mark();
    void *first = arena.allocate(64);
    ASSERT_NE(arena.allocate(std::size_t(8) << 20), nullptr);  // a block of its own
    arena.rollBack(mark);
    // Cut again from where the mark stood, and what was kept before it is untouched.
    void *again = arena.allocate(64);
#ifndef ARENA_PER_PIECE
    EXPECT_EQ(again, first);
#else
    (void)first;
    EXPECT_NE(again, nullptr);
#endif
    EXPECT_EQ(static_cast<char *>(kept)[99], 'k');
    arena.release();
    EXPECT_NE(arena.allocate(16), nullptr);
}

}  // namespace
