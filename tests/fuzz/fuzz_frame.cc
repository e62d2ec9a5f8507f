// Fuzz target: a frame as it arrives over the agent's socket, read the way the two readers read
// it: a request as rhm-agent reads it from a client, a reply as the agent client reads it from
// the agent, which lives in a domain the service processor does not trust. The header is checked
// at every length it can arrive in, then the body is decoded.
//
// Input: byte 0 chooses the kind (even: request, odd: reply), the rest is the frame.
#include <cstdint>
#include <string>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "harness.h"
#include "nvlist_mutator.h"

namespace {

using kelvara::frame::HeaderCheck;
using kelvara::frame::HeaderStatus;
using kelvara::frame::Kind;

bool same(const kelvara::AgentRequest &a, const kelvara::AgentRequest &b)
{
    return a.domain == b.domain && a.boards == b.boards && a.flags == b.flags;
}

bool same(const kelvara::AgentReply &a, const kelvara::AgentReply &b)
{
    return a.result == b.result && a.requestError == b.requestError && a.packed == b.packed;
}

// Decodes a body; what decodes must encode again and decode to the same message.
template <class Message>
void readBody(const unsigned char *body, std::size_t length,
              bool (*decode)(const unsigned char *, std::size_t, Message &, std::string &),
              bool (*encode)(const Message &, std::vector<unsigned char> &, std::string &))
{
    Message message;
    std::string why;
    if (!decode(body, length, message, why))
        return;
    std::vector<unsigned char> frame;
    Message again;
    if (!encode(message, frame, why) ||
        !decode(frame.data() + kelvara::frame::kHeaderSize,
                frame.size() - kelvara::frame::kHeaderSize, again, why) ||
        !same(message, again))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Kind kind = data[0] % 2 == 0 ? Kind::Request : Kind::Reply;
    uint32_t maxBody =
        kind == Kind::Request ? kelvara::frame::kMaxRequestBody : kelvara::frame::kMaxReplyBody;
    const unsigned char *frame = data + 1;
    std::size_t length = size - 1;

    // The readers check what they have of the header after every receive, however short.
    HeaderCheck check;
    std::size_t got = 0;
    while (got < kelvara::frame::kHeaderSize && got < length) {
        got++;
        check = kelvara::frame::checkFrameHeader(frame, got, kind, maxBody);
        if (check.status != HeaderStatus::Incomplete)
            break;
    }
    if (check.status != HeaderStatus::Complete)
        return 0;
    if (got != kelvara::frame::kHeaderSize || check.bodyLength == 0 || check.bodyLength > maxBody)
        __builtin_trap();
    // The readers wait for the whole body; a frame cut short is never decoded.
    if (length - got < check.bodyLength)
        return 0;
    // A body of exactly its length, so that a read past its end is caught.
    std::vector<unsigned char> body(frame + got, frame + got + check.bodyLength);
    if (kind == Kind::Request)
        readBody<kelvara::AgentRequest>(body.data(), body.size(), kelvara::frame::decodeRequestBody,
                                        kelvara::frame::encodeRequestFrame);
    else
        readBody<kelvara::AgentReply>(body.data(), body.size(), kelvara::frame::decodeReplyBody,
                                      kelvara::frame::encodeReplyFrame);
    return 0;
}

// The body is mutated as a list under a header that matches it (nvlist_mutator.h).
extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned seed)
{
    return mutateFrameInput(data, size, maxSize, seed);
}
