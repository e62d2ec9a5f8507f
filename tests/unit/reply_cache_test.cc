// rhm-agent's reply cache: what it finds, what it drops first, and that its bounds hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reply_cache.h"

namespace {

using kelvara::BuiltReply;
using kelvara::ReplyCache;

// The tests count on the cache charging a reply by its frame size, so bytes is the exact cost of
// one entry. Each call makes a new object, and comparing pointers later tells which stored reply
// came back.
std::shared_ptr<const BuiltReply> replyOf(std::size_t bytes)
{
    auto reply = std::make_shared<BuiltReply>();
    reply->setFrame(std::vector<unsigned char>(bytes, 0x5a));
    return reply;
}

kelvara::AgentRequest request(const std::string &domain, std::vector<std::string> boards,
                              int32_t flags = 0)
{
    return kelvara::AgentRequest{domain, std::move(boards), flags};
}

TEST(ReplyCache, KeepsTheMostRecentlyUsedWithinItsBytes)
{
    // Three replies of 100 bytes fill the 300 exactly, so the fourth must push one out. The limit
    // of 100 entries is never reached here.
    ReplyCache cache(300, 100);
    auto a = replyOf(100), b = replyOf(100), c = replyOf(100), d = replyOf(100);
    cache.store("a", a);
    cache.store("b", b);
    cache.store("c", c);
    EXPECT_EQ(cache.bytes(), 300u);
    // Using a makes b the least recently used: it goes when d comes.
    EXPECT_EQ(cache.find("a"), a);
    cache.store("d", d);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_EQ(cache.find("a"), a);
    EXPECT_EQ(cache.find("c"), c);
    EXPECT_EQ(cache.find("d"), d);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 300u);
}

TEST(ReplyCache, KeepsNoMoreEntriesThanItsCount)
{
    // Three bytes are far below the budget of 1 << 20, so only the count of 2 can force a drop.
    // With no find before the third store, a is the oldest.
    ReplyCache cache(1 << 20, 2);
    cache.store("a", replyOf(1));
    cache.store("b", replyOf(1));
    cache.store("c", replyOf(1));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_NE(cache.find("c"), nullptr);
}

TEST(ReplyCache, ReplyLargerThanTheBudgetIsNotKept)
{
    ReplyCache cache(100, 10);
    cache.store("small", replyOf(50));
    // One byte over the whole budget of 100, so dropping other entries could not make room.
    cache.store("huge", replyOf(101));
    EXPECT_EQ(cache.find("huge"), nullptr);
    EXPECT_LE(cache.bytes(), 100u);
}

TEST(ReplyCache, FirstReplyUnderAKeyStaysAndIsCountedOnce)
{
    ReplyCache cache(1000, 10);
    auto first = replyOf(10);
    cache.store("k", first);
    // The sizes differ on purpose: a replaced reply would give 20 bytes and one counted twice 30,
    // while keeping the first gives 10.
    cache.store("k", replyOf(20));
    EXPECT_EQ(cache.find("k"), first);
    EXPECT_EQ(cache.bytes(), 10u);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplyCache, ClearAndEvictEmptyIt)
{
    ReplyCache cache(1000, 10);
    cache.store("a", replyOf(10));
    cache.store("b", replyOf(10));
    // Takes one of the two entries, which leaves clear() something to remove.
    EXPECT_TRUE(cache.evictOne());
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(cache.evictOne());
}

// Joined plainly, generation 11 with dom1 and generation 1 with 1dom1 both read 11dom1. No boards
// and one empty board must also differ, and so must the same boards in another order.
TEST(ReplyCache, KeysTellEveryPartOfTheRequestApart)
{
    // Pairs that a key made by plain joining would confuse.
    struct Pair {
        unsigned long generationA;
        kelvara::AgentRequest a;
        unsigned long generationB;
        kelvara::AgentRequest b;
    } pairs[] = {
        {1, request("dom1", {"SB0"}), 2, request("dom1", {"SB0"})},
        {1, request("dom1", {"SB0"}, 0), 1, request("dom1", {"SB0"}, 1)},
        {1, request("dom1", {"SB0", "SB1"}), 1, request("dom1", {"SB1", "SB0"})},
        {1, request("dom1SB0", {}), 1, request("dom1", {"SB0"})},
        {1, request("dom1", {"SB0SB1"}), 1, request("dom1", {"SB0", "SB1"})},
        {1, request("dom1", {}), 1, request("dom1", {""})},
        {11, request("dom1", {}), 1, request("1dom1", {})},
    };
    for (const Pair &pair : pairs)
        EXPECT_NE(ReplyCache::keyOf(pair.generationA, pair.a),
                  ReplyCache::keyOf(pair.generationB, pair.b))
            << pair.a.domain << " / " << pair.b.domain;
    // Requests built separately from equal parts must share a key, or a stored reply would not be
    // found again.
    EXPECT_EQ(ReplyCache::keyOf(3, request("d", {"SB1"}, 4)),
              ReplyCache::keyOf(3, request("d", {"SB1"}, 4)));
}

}  // namespace
