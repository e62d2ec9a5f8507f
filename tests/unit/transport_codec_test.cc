// The frame codec between the agent client and rhm-agent: what goes out comes back the same,
// and a header or body from a peer is refused whenever it is not exactly what the format says.
#include <gtest/gtest.h>
#include <libnvpair.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "raw_frames.h"

namespace kelvara {
namespace {

using testing::Bytes;
using testing::frameHeader;
using testing::packList;
using testing::replyFrame;
using testing::requestFrame;

// Checks the header that the encoder wrote and returns the body after it.
Bytes bodyOf(const Bytes &frame, frame::Kind kind)
{
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void. A
    // failure is recorded and the body is returned all the same.
    EXPECT_GT(frame.size(), frame::kHeaderSize);
    // The reply limit is passed for requests as well, so this says nothing about the smaller of
    // the two limits; HeaderChecks tries the request limit at its edges.
    frame::HeaderCheck check =
        frame::checkFrameHeader(frame.data(), frame.size(), kind, frame::kMaxReplyBody);
    EXPECT_EQ(check.status, frame::HeaderStatus::Complete);
    EXPECT_EQ(check.bodyLength, frame.size() - frame::kHeaderSize);
    return Bytes(frame.begin() + frame::kHeaderSize, frame.end());
}

// The three fields that make up a whole reply body. The malformed cases below are this list with
// one thing missing, added or of another type, so a new required field has to be added here and in
// each of them.
void goodReplyFields(nvlist_t *list)
{
    nvlist_add_int32(list, "result", 0);
    nvlist_add_int32(list, "requestError", 0);
    // nvlist_add_byte_array copies the bytes into the list, so a local array is enough.
    uchar_t answer[3] = {1, 2, 3};
    nvlist_add_byte_array(list, "answer", answer, 3);
}

TEST(TransportCodec, RequestsComeBackAsSent)
{
    // Values at the edge of what is allowed: names of 255 bytes, 16 boards, both ends of int32, an
    // empty domain, no boards, an empty board name. EncoderRefusesWhatThePeerWouldRefuse takes the
    // next step up, 256 bytes and 17 boards.
    const AgentRequest requests[] = {
        {"dom1", {"SB3", "SB5"}, 0},
        {"dom2", {}, 7},
        {"", {"SB0"}, -1},
        {std::string(255, 'd'), std::vector<std::string>(16, "SB15"), INT32_MIN},
        {"dom1", {"", std::string(255, 'b'), "sb3 with\tcontrol\x01 bytes"}, INT32_MAX},
    };
    for (const AgentRequest &sent : requests) {
        Bytes frame = requestFrame(sent);
        // memcmp with an explicit length, since the header holds zero bytes at which a string
        // comparison would stop. Version and kind are two bytes each, high byte first: \0\1 is 1.
        // A round trip alone would not notice if both sides changed the layout together.
        ASSERT_EQ(0, std::memcmp(frame.data(), "RHMF\0\1\0\1", 8)) << "magic, version 1, kind 1";
        Bytes body = bodyOf(frame, frame::Kind::Request);
        AgentRequest received;
        std::string why;
        ASSERT_TRUE(frame::decodeRequestBody(body.data(), body.size(), received, why)) << why;
        EXPECT_EQ(received.domain, sent.domain);
        EXPECT_EQ(received.boards, sent.boards);
        EXPECT_EQ(received.flags, sent.flags);
    }
}

TEST(TransportCodec, RepliesComeBackAsSent)
{
    // All 256 byte values, zero included, so an answer that was handled as text anywhere on the
    // way would come back cut or changed.
    std::vector<char> everyByte;
    for (int i = 0; i < 256; i++)
        everyByte.push_back(static_cast<char>(i));
    AgentReply replies[3];
    replies[0].packed = everyByte;
    replies[1].result = 42;
    replies[1].requestError = -3;
    // 1 << 20 is 1,048,576 zero bytes. With the other fields the body is a little over 1 MiB, and
    // bodyOf still expects it to be within kMaxReplyBody.
    replies[2].packed.assign(1 << 20, '\0');
    for (const AgentReply &sent : replies) {
        Bytes frame = replyFrame(sent);
        ASSERT_EQ(0, std::memcmp(frame.data(), "RHMF\0\1\0\2", 8)) << "magic, version 1, kind 2";
        Bytes body = bodyOf(frame, frame::Kind::Reply);
        AgentReply received;
        std::string why;
        ASSERT_TRUE(frame::decodeReplyBody(body.data(), body.size(), received, why)) << why;
        EXPECT_EQ(received.result, sent.result);
        EXPECT_EQ(received.requestError, sent.requestError);
        EXPECT_EQ(received.packed, sent.packed);
    }
}

TEST(TransportCodec, EncoderRefusesWhatThePeerWouldRefuse)
{
    // Each request breaks one rule: 17 boards, a 256-byte domain, a 256-byte board, then a zero
    // byte inside a name. The last two give std::string its length, 7 and 3, because the literal
    // alone would end at the zero and make a valid name.
    const AgentRequest requests[] = {
        {"dom1", std::vector<std::string>(17, "SB1"), 0},
        {std::string(256, 'd'), {}, 0},
        {"dom1", {std::string(256, 'b')}, 0},
        {std::string("dom\0one", 7), {}, 0},
        {"dom1", {std::string("SB\0", 3)}, 0},
    };
    for (const AgentRequest &request : requests) {
        // Starts with three bytes in it, so the check for an empty frame shows that a refusal
        // clears the output instead of leaving old bytes that could be sent.
        Bytes frame{1, 2, 3};
        std::string why;
        EXPECT_FALSE(frame::encodeRequestFrame(request, frame, why)) << request.domain;
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(frame.empty());
    }
    AgentReply huge;
    // The limit is on the body, not on the answer. An answer of kMaxReplyBody bytes fills it
    // alone, and the field names and the two integers take the body past it.
    huge.packed.assign(frame::kMaxReplyBody, 'x');
    Bytes frame;
    std::string why;
    EXPECT_FALSE(frame::encodeReplyFrame(huge, frame, why));
}

TEST(TransportCodec, HeaderChecks)
{
    struct Case {
        const char *what;
        Bytes bytes;
        frame::Kind expected;
        frame::HeaderStatus status;
        uint32_t length;
    };
    using S = frame::HeaderStatus;
    const uint32_t max = frame::kMaxRequestBody;
    auto header = frameHeader;
    // A valid header without its last length byte: nothing in it is wrong, so the status has to be
    // Incomplete and not a guess at the length.
    Bytes allButOne = header(1, 1, 9);
    allButOne.pop_back();
    // Magic is judged on the bytes that have come: "RHM" may still turn out well, a single 'H'
    // cannot. Version 256 is the bytes 1, 0, which a reader with the byte order swapped would take
    // for version 1. Lengths are tried on both sides of each edge: 0 and max + 1 are refused, 1
    // and max are accepted.
    const Case cases[] = {
        {"nothing yet", {}, frame::Kind::Request, S::Incomplete, 0},
        {"good magic so far", {'R', 'H', 'M'}, frame::Kind::Request, S::Incomplete, 0},
        {"wrong first byte", {'H'}, frame::Kind::Request, S::BadMagic, 0},
        {"wrong last magic byte", {'R', 'H', 'M', 'X'}, frame::Kind::Request, S::BadMagic, 0},
        {"text", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'},
         frame::Kind::Reply, S::BadMagic, 0},
        {"all but one byte", allButOne, frame::Kind::Request, S::Incomplete, 0},
        {"version 0", header(0, 1, 9), frame::Kind::Request, S::BadVersion, 0},
        {"version 2", header(2, 1, 9), frame::Kind::Request, S::BadVersion, 0},
        {"version 256", header(256, 1, 9), frame::Kind::Request, S::BadVersion, 0},
        {"a reply where a request belongs", header(1, 2, 9), frame::Kind::Request, S::BadKind, 0},
        {"a request where a reply belongs", header(1, 1, 9), frame::Kind::Reply, S::BadKind, 0},
        {"kind 0", header(1, 0, 9), frame::Kind::Request, S::BadKind, 0},
        {"empty body", header(1, 1, 0), frame::Kind::Request, S::BadLength, 0},
        {"largest body", header(1, 1, max), frame::Kind::Request, S::Complete, max},
        {"one byte too long", header(1, 1, max + 1), frame::Kind::Request, S::BadLength, 0},
        {"4 GiB", header(1, 1, 0xffffffffu), frame::Kind::Request, S::BadLength, 0},
        {"smallest body", header(1, 1, 1), frame::Kind::Request, S::Complete, 1},
    };
    for (const Case &c : cases) {
        frame::HeaderCheck check =
            frame::checkFrameHeader(c.bytes.data(), c.bytes.size(), c.expected, max);
        EXPECT_EQ(check.status, c.status) << c.what;
        // The length is 0 for every status but Complete, even where the header named one, so a
        // refused length cannot reach a caller that sizes a buffer by it.
        EXPECT_EQ(check.bodyLength, c.length) << c.what;
    }
}

TEST(TransportCodec, MalformedRequestBodiesAreRefused)
{
    for (const testing::MalformedBody &c : testing::malformedRequestBodies()) {
        AgentRequest request;
        // A value from before the call, which the decoder has to clear when it refuses the body.
        request.domain = "left over";
        std::string why;
        EXPECT_FALSE(frame::decodeRequestBody(c.body.data(), c.body.size(), request, why))
            << c.what;
        // The reason is matched as well as the refusal, so a case that is refused for some other
        // fault does not pass unnoticed.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(request.domain.empty()) << c.what;
    }
    // A reply body is no request either.
    Bytes reply = packList(goodReplyFields);
    AgentRequest notARequest;
    std::string notWhy;
    EXPECT_FALSE(frame::decodeRequestBody(reply.data(), reply.size(), notARequest, notWhy));

    // Every cut of a good body is refused too.
    Bytes good = packList(testing::addGoodRequestFields);
    // From 0 bytes up to one less than the whole; the full length is left out because that body is
    // good.
    for (std::size_t length = 0; length < good.size(); length++) {
        AgentRequest request;
        std::string why;
        EXPECT_FALSE(frame::decodeRequestBody(good.data(), length, request, why)) << length;
    }
}

TEST(TransportCodec, MalformedReplyBodiesAreRefused)
{
    uchar_t answer[2] = {9, 9};
    struct Case {
        const char *what;
        Bytes body;
    };
    // The table holds finished bytes: packList has run each lambda by the time an entry is built,
    // so capturing the local answer by reference is fine. The native entry has the very fields of
    // a good reply, which leaves its encoding as the only ground for refusal.
    const Case cases[] = {
        {"native encoding", packList(goodReplyFields, NV_ENCODE_NATIVE)},
        {"no answer",
         packList([](nvlist_t *l) {
             nvlist_add_int32(l, "result", 0);
             nvlist_add_int32(l, "requestError", 0);
         })},
        {"no result",
         packList([&](nvlist_t *l) {
             nvlist_add_int32(l, "requestError", 0);
             nvlist_add_byte_array(l, "answer", answer, 2);
         })},
        {"no requestError",
         packList([&](nvlist_t *l) {
             nvlist_add_int32(l, "result", 0);
             nvlist_add_byte_array(l, "answer", answer, 2);
         })},
        {"answer twice",
         packList([&](nvlist_t *l) {
             // This needs packList to make a list that allows duplicate names. In one made with
             // NV_UNIQUE_NAME the second add would replace the first, and the body would be a good
             // one.
             goodReplyFields(l);
             nvlist_add_byte_array(l, "answer", answer, 2);
         })},
        {"answer as a string",
         packList([](nvlist_t *l) {
             nvlist_add_int32(l, "result", 0);
             nvlist_add_int32(l, "requestError", 0);
             nvlist_add_string(l, "answer", "abc");
         })},
        {"answer as a nested list",
         packList([](nvlist_t *l) {
             nvlist_add_int32(l, "result", 0);
             nvlist_add_int32(l, "requestError", 0);
             nvlist_t *inner = nullptr;
             nvlist_alloc(&inner, NV_UNIQUE_NAME, 0);
             nvlist_add_nvlist(l, "answer", inner);
             // nvlist_add_nvlist stored a copy, so the inner list is still this lambda's to free.
             nvlist_free(inner);
         })},
        {"result as int64",
         packList([&](nvlist_t *l) {
             // Right name and value, wrong width: a field's type has to match too.
             nvlist_add_int64(l, "result", 0);
             nvlist_add_int32(l, "requestError", 0);
             nvlist_add_byte_array(l, "answer", answer, 2);
         })},
        {"an unknown field",
         packList([](nvlist_t *l) {
             goodReplyFields(l);
             nvlist_add_int32(l, "extra", 0);
         })},
        {"a request body", packList(testing::addGoodRequestFields)},
        {"zeros", Bytes(64, 0)},
    };
    for (const Case &c : cases) {
        AgentReply reply;
        std::string why;
        EXPECT_FALSE(frame::decodeReplyBody(c.body.data(), c.body.size(), reply, why)) << c.what;
        // Several of these bodies carry a readable answer beside the fault, and none of it may be
        // left in the reply.
        EXPECT_TRUE(reply.packed.empty()) << c.what;
    }
}

// Damaged bodies (bytes changed, cut short) are refused or decode to something within the
// limits; none may crash or read outside the buffer, which the sanitizer build checks.
TEST(TransportCodec, DamagedBodiesStayWithinTheLimits)
{
    AgentRequest request{"dom1", {"SB3", "SB5", "SB12"}, 3};
    Bytes requestBody = bodyOf(requestFrame(request), frame::Kind::Request);
    AgentReply reply;
    reply.packed.assign(40, 'a');
    Bytes replyBody = bodyOf(replyFrame(reply), frame::Kind::Reply);

    // A fixed seed, and mt19937 gives the same sequence everywhere, so a failing round comes up
    // again on the next run.
    std::mt19937 random(20240611);
    int decoded = 0;
    for (int round = 0; round < 20000; round++) {
        // Odd rounds damage the request and even ones the reply, 10,000 each. The choice of
        // decoder further down uses the same test and has to stay in step.
        const Bytes &original = round % 2 ? requestBody : replyBody;
        Bytes damaged = original;
        // One to four changes. They may hit the same byte twice or write the value already there,
        // so a body can come through unchanged, and decoding is no failure in itself.
        int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; i++) {
            std::size_t at = random() % damaged.size();
            switch (random() % 3) {
            case 0:
                damaged[at] = static_cast<unsigned char>(random());
                break;
            case 1:
                damaged[at] ^= static_cast<unsigned char>(1u << (random() % 8));
                break;
            default:
                damaged[at] = random() % 2 ? 0xff : 0x00;
                break;
            }
        }
        // In about a quarter of the rounds the body is cut to between 1 byte and its present size.
        // For 100 bytes, random() % 100 is 0 to 99, so the new size is 1 to 100: never empty,
        // never longer.
        if (random() % 4 == 0)
            damaged.resize(1 + random() % damaged.size());
        std::string why;
        if (round % 2) {
            AgentRequest out;
            if (frame::decodeRequestBody(damaged.data(), damaged.size(), out, why)) {
                decoded++;
                EXPECT_LE(out.boards.size(), frame::kMaxBoards);
                EXPECT_LE(out.domain.size(), frame::kMaxNameLength);
                for (const std::string &board : out.boards)
                    EXPECT_LE(board.size(), frame::kMaxNameLength);
            }
        } else {
            AgentReply out;
            if (frame::decodeReplyBody(damaged.data(), damaged.size(), out, why)) {
                decoded++;
                // The answer came out of this body and cannot be longer than it. A larger size
                // would mean that a damaged length was believed.
                EXPECT_LE(out.packed.size(), damaged.size());
            }
        }
    }
    // Changes inside the values decode; the test would say nothing if none did.
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace kelvara
