// The frames that the agent client and rhm-agent exchange over a socket.
//
// A frame is a 12-byte header and a body:
//   bytes 0-3   magic "RHMF"
//   bytes 4-5   version, big-endian (1)
//   bytes 6-7   kind, big-endian: 1 request, 2 reply
//   bytes 8-11  body length in bytes, big-endian
// The body is one XDR-packed name-value list:
//   request  "domain" string, "boards" string array, "flags" int32
//   reply    "result" int32, "requestError" int32, "answer" byte array (the packed answer)
// A socket connection carries one request and its reply; an ssh session to rhm-agent --stdio
// carries a domain's requests and their replies, one after the other. Each side treats what it receives as
// outside input: every length is bounded before it is read, and a body that holds anything
// but its fields, once each and with their types, is refused.
#ifndef KELVARA_TRANSPORT_FRAME_CODEC_H
#define KELVARA_TRANSPORT_FRAME_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_messages.h"

namespace kelvara::frame {

inline constexpr unsigned char kMagic[4] = {'R', 'H', 'M', 'F'};
inline constexpr uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;

enum class Kind : uint16_t { Request = 1, Reply = 2 };

// A request is a domain name and at most one domain's boards; a reply carries a whole
// packed answer, which a large platform can make a few hundred kilobytes.
inline constexpr uint32_t kMaxRequestBody = 64 * 1024;
inline constexpr uint32_t kMaxReplyBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxBoards = 16;
inline constexpr std::size_t kMaxNameLength = 255;

enum class HeaderStatus { Incomplete, Complete, BadMagic, BadVersion, BadKind, BadLength };

struct HeaderCheck {
    HeaderStatus status = HeaderStatus::Incomplete;
    uint32_t bodyLength = 0;  // set when Complete
};

// Checks the first count bytes received of a frame of the expected kind. A wrong magic shows in
// the first bytes that differ, so a peer that talks something else is caught before a whole
// header has arrived. A complete header is refused when its length is 0 or above maxBody.
HeaderCheck checkFrameHeader(const unsigned char *bytes, std::size_t count, Kind expected,
                             uint32_t maxBody);
const char *describeHeaderStatus(HeaderStatus status);

// Whole frames, header included. False with the reason when the message does not fit the
// limits above (a name too long, a NUL inside a name, too many boards, too big an answer).
bool encodeRequestFrame(const AgentRequest &request, std::vector<unsigned char> &frame,
                        std::string &why);
bool encodeReplyFrame(const AgentReply &reply, std::vector<unsigned char> &frame, std::string &why);

// Bodies only, as they follow a header that checkFrameHeader() accepted.
bool decodeRequestBody(const unsigned char *body, std::size_t length, AgentRequest &request,
                       std::string &why);
bool decodeReplyBody(const unsigned char *body, std::size_t length, AgentReply &reply,
                     std::string &why);

}  // namespace kelvara::frame

#endif
