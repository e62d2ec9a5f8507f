/*
 * Turns agent requests and replies into frames and back: a header with magic, version, kind and
 * body length, then an XDR-packed name-value list. To send, an encode function checks its input
 * and builds the list, and packFrame() sets the header before it. To receive, checkFrameHeader()
 * judges the header bytes, and the decode function for that kind then unpacks the body and copies
 * its fields out. Nothing is kept between calls, and size limits are applied in both directions.
 * Encoders and decoders return false on failure, with the reason in why.
 */
#include "frame_codec.h"

#include "nvlist_util.h"

#include <libnvpair.h>

#include <cstring>
#include <memory>

namespace kelvara::frame {

namespace {

// Written byte by byte, so the frame does not depend on the host's byte order: 0x1234 becomes 12
// 34.
void putBigEndian16(unsigned char *out, uint16_t value)
{
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void putBigEndian32(unsigned char *out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

uint16_t getBigEndian16(const unsigned char *in)
{
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint32_t getBigEndian32(const unsigned char *in)
{
    // Each byte is widened to unsigned before its shift; as an int, a first byte of 0x80 or more
    // would be shifted into the sign bit. The bytes 00 01 00 02 give 65538.
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

// Packs the list behind a frame header, straight into the frame.
bool packFrame(nvlist_t *list, Kind kind, uint32_t maxBody, std::vector<unsigned char> &frame,
               std::string &why)
{
    // The packed size is needed first, both for the header and to give the frame its full length,
    // so that the list is packed in place without a second buffer.
    size_t size = 0;
    if (nvlist_size(list, &size, NV_ENCODE_XDR) != 0) {
        why = "cannot size the name-value list";
        return false;
    }
    // Zero is refused along with sizes that are too large, because checkFrameHeader() accepts
    // neither.
    if (size == 0 || size > maxBody) {
        why = "the frame body would be " + std::to_string(size) + " bytes, more than " +
              std::to_string(maxBody);
        return false;
    }
    frame.assign(kHeaderSize + size, 0);
    std::memcpy(frame.data(), kMagic, sizeof kMagic);
    // These offsets must agree with those checkFrameHeader() reads. The length counts the body
    // without the header: a body of 300 bytes is recorded as 00 00 01 2C.
    putBigEndian16(&frame[4], kVersion);
    putBigEndian16(&frame[6], static_cast<uint16_t>(kind));
    putBigEndian32(&frame[8], static_cast<uint32_t>(size));
    // Given a non-null buffer, nvlist_pack() writes there and takes size as the room it has; with
    // a null pointer it would allocate a buffer of its own.
    char *body = reinterpret_cast<char *>(&frame[kHeaderSize]);
    if (nvlist_pack(list, &body, &size, NV_ENCODE_XDR, 0) != 0) {
        // Leaves no frame that has a header but no valid body.
        frame.clear();
        why = "cannot pack the name-value list";
        return false;
    }
    return true;
}

// A name of exactly kMaxNameLength bytes passes. A NUL is refused because the encoder hands names
// on as C strings, which would silently cut the name there. The text in what opens the reason.
bool checkName(const std::string &name, const char *what, std::string &why)
{
    if (name.size() > kMaxNameLength) {
        why = std::string(what) + " is longer than " + std::to_string(kMaxNameLength) + " bytes";
        return false;
    }
    if (name.find('\0') != std::string::npos) {
        why = std::string(what) + " holds a NUL byte";
        return false;
    }
    return true;
}

// Unpacks a body that must be XDR: the native encoding is a memory image of the sender's
// structures and is never taken from a peer.
NvlistPtr unpackBody(const unsigned char *body, std::size_t length, std::string &why)
{
    // Tested before body[0] is read, the byte in which a packed list names its encoding.
    if (length < kNvlistHeaderSize) {
        why = "the body is shorter than a name-value list header";
        return nullptr;
    }
    if (body[0] != NV_ENCODE_XDR) {
        why = "the body is not XDR-encoded (encoding " + std::to_string(body[0]) + ")";
        return nullptr;
    }
    // nvlist_unpack() wants a writable buffer; it does not write to it, but a copy keeps the
    // caller's bytes const without a cast.
    std::vector<char> copy(body, body + length);
    nvlist_t *list = nullptr;
    if (nvlist_unpack(copy.data(), copy.size(), &list, 0) != 0) {
        why = "the body does not unpack";
        return nullptr;
    }
    return NvlistPtr(list);
}

// Unpacks the body and takes its fields; the pairs live as long as the list returned.
template <std::size_t N>
NvlistPtr unpackFields(const unsigned char *body, std::size_t length, const NvlistMember (&specs)[N],
                       nvpair_t *(&pairs)[N], std::string &why)
{
    NvlistPtr list = unpackBody(body, length, why);
    if (!list || !takeMembers(list.get(), specs, pairs, why))
        return nullptr;
    return list;
}

// The order matters: decodeRequestBody() reads pairs[0] to pairs[2] by position in this table.
// Names and types must match what encodeRequestFrame() adds.
const NvlistMember kRequestFields[] = {
    {"domain", DATA_TYPE_STRING, true},
    {"boards", DATA_TYPE_STRING_ARRAY, true},
    {"flags", DATA_TYPE_INT32, true},
};

// decodeReplyBody() relies on this order in the same way, and encodeReplyFrame() on the names and
// types.
const NvlistMember kReplyFields[] = {
    {"result", DATA_TYPE_INT32, true},
    {"requestError", DATA_TYPE_INT32, true},
    {"answer", DATA_TYPE_BYTE_ARRAY, true},
};

}  // namespace

// Can be called again as more bytes arrive. While there are too few to decide, it returns the
// check as constructed; bodyLength is set only together with Complete.
HeaderCheck checkFrameHeader(const unsigned char *bytes, std::size_t count, Kind expected,
                             uint32_t maxBody)
{
    HeaderCheck check;
    if (count == 0)
        return check;
    // Compares as much of the magic as has come, so a wrong stream is refused at its first wrong
    // byte and not only after a whole header. With two bytes received, two are compared.
    std::size_t magicSeen = count < sizeof kMagic ? count : sizeof kMagic;
    if (std::memcmp(bytes, kMagic, magicSeen) != 0) {
        check.status = HeaderStatus::BadMagic;
        return check;
    }
    if (count < kHeaderSize)
        return check;
    if (getBigEndian16(&bytes[4]) != kVersion) {
        check.status = HeaderStatus::BadVersion;
        return check;
    }
    if (getBigEndian16(&bytes[6]) != static_cast<uint16_t>(expected)) {
        check.status = HeaderStatus::BadKind;
        return check;
    }
    uint32_t length = getBigEndian32(&bytes[8]);
    // The length is the peer's claim, so it is bounded before a caller can act on it; maxBody
    // itself is still accepted.
    if (length == 0 || length > maxBody) {
        check.status = HeaderStatus::BadLength;
        return check;
    }
    check.status = HeaderStatus::Complete;
    check.bodyLength = length;
    return check;
}

const char *describeHeaderStatus(HeaderStatus status)
{
    switch (status) {
    case HeaderStatus::Incomplete:
        return "incomplete frame header";
    case HeaderStatus::Complete:
        return "frame header accepted";
    case HeaderStatus::BadMagic:
        return "wrong frame magic";
    case HeaderStatus::BadVersion:
        return "unsupported frame version";
    case HeaderStatus::BadKind:
        return "wrong frame kind";
    case HeaderStatus::BadLength:
        return "impossible frame length";
    }
    // Reached only by a value that is none of the enumerators. Having no default in the switch
    // lets a compiler warn when a new enumerator is not handled.
    return "unknown frame header status";
}

bool encodeRequestFrame(const AgentRequest &request, std::vector<unsigned char> &frame,
                        std::string &why)
{
    // Emptied first, so that after a refusal the caller does not hold an earlier frame.
    frame.clear();
    if (!checkName(request.domain, "the domain name", why))
        return false;
    if (request.boards.size() > kMaxBoards) {
        why = "more than " + std::to_string(kMaxBoards) + " board names";
        return false;
    }
    // Pointers into request.boards; libnvpair copies the strings as they are added, so these need
    // to last only until the list is built.
    std::vector<const char *> boards;
    for (const std::string &board : request.boards) {
        if (!checkName(board, "a board name", why))
            return false;
        boards.push_back(board.c_str());
    }
    NvlistPtr list = newNvlist();
    if (!list || nvlist_add_string(list.get(), "domain", request.domain.c_str()) != 0 ||
        nvlist_add_string_array(list.get(), "boards", const_cast<char *const *>(boards.data()),
                                static_cast<uint_t>(boards.size())) != 0 ||
        nvlist_add_int32(list.get(), "flags", request.flags) != 0) {
        why = "cannot build the request list";
        return false;
    }
    return packFrame(list.get(), Kind::Request, kMaxRequestBody, frame, why);
}

bool encodeReplyFrame(const AgentReply &reply, std::vector<unsigned char> &frame, std::string &why)
{
    frame.clear();
    // The answer and the list around it must fit one reply body.
    if (reply.packed.size() > kMaxReplyBody) {
        why = "the answer is " + std::to_string(reply.packed.size()) + " bytes, more than " +
              std::to_string(kMaxReplyBody);
        return false;
    }
    NvlistPtr list = newNvlist();
    // libnvpair takes a non-const pointer but only copies the bytes from it, so the cast does not
    // let the reply change.
    uchar_t *answer = reinterpret_cast<uchar_t *>(const_cast<char *>(reply.packed.data()));
    if (!list || nvlist_add_int32(list.get(), "result", reply.result) != 0 ||
        nvlist_add_int32(list.get(), "requestError", reply.requestError) != 0 ||
        nvlist_add_byte_array(list.get(), "answer", answer,
                              static_cast<uint_t>(reply.packed.size())) != 0) {
        why = "cannot build the reply list";
        return false;
    }
    // The limit is applied again to the whole body. An answer of exactly kMaxReplyBody bytes
    // passes the check above and is refused here, since the list around it takes room too.
    return packFrame(list.get(), Kind::Reply, kMaxReplyBody, frame, why);
}

bool decodeRequestBody(const unsigned char *body, std::size_t length, AgentRequest &request,
                       std::string &why)
{
    // Whatever the caller had in request is gone even when the body is refused.
    request = AgentRequest{};
    nvpair_t *pairs[3];
    NvlistPtr list = unpackFields(body, length, kRequestFields, pairs, why);
    if (!list)
        return false;

    // The strings read here belong to list, which therefore has to live until they are copied into
    // decoded.
    char *domain = nullptr;
    char **boards = nullptr;
    uint_t boardCount = 0;
    int32_t flags = 0;
    if (nvpair_value_string(pairs[0], &domain) != 0 ||
        nvpair_value_string_array(pairs[1], &boards, &boardCount) != 0 ||
        nvpair_value_int32(pairs[2], &flags) != 0) {
        why = "cannot read the request fields";
        return false;
    }
    if (boardCount > kMaxBoards) {
        why = std::to_string(boardCount) + " board names, more than " + std::to_string(kMaxBoards);
        return false;
    }
    // Built aside, so that a refused body leaves nothing half-decoded behind.
    AgentRequest decoded;
    decoded.domain = domain;
    if (!checkName(decoded.domain, "the domain name", why))
        return false;
    for (uint_t i = 0; i < boardCount; i++) {
        // Checked before the copy, since a std::string must not be built from a null pointer.
        if (boards[i] == nullptr) {
            why = "a board name is missing";
            return false;
        }
        decoded.boards.emplace_back(boards[i]);
        if (!checkName(decoded.boards.back(), "a board name", why))
            return false;
    }
    decoded.flags = flags;
    request = std::move(decoded);
    return true;
}

bool decodeReplyBody(const unsigned char *body, std::size_t length, AgentReply &reply,
                     std::string &why)
{
    reply = AgentReply{};
    nvpair_t *pairs[3];
    NvlistPtr list = unpackFields(body, length, kReplyFields, pairs, why);
    if (!list)
        return false;

    // Read into locals first, so that reply stays empty unless all three fields can be read.
    int32_t result = 0;
    int32_t requestError = 0;
    uchar_t *answer = nullptr;
    uint_t answerSize = 0;
    if (nvpair_value_int32(pairs[0], &result) != 0 ||
        nvpair_value_int32(pairs[1], &requestError) != 0 ||
        nvpair_value_byte_array(pairs[2], &answer, &answerSize) != 0) {
        why = "cannot read the reply fields";
        return false;
    }
    // An empty answer is valid, even with a null pointer: the range copied below is then empty.
    if (answerSize > 0 && answer == nullptr) {
        why = "the answer bytes are missing";
        return false;
    }
    reply.result = result;
    reply.requestError = requestError;
    // Copies the bytes out, because list is freed on return. They are still a packed answer, whose
    // contents are not examined here.
    reply.packed.assign(reinterpret_cast<const char *>(answer),
                        reinterpret_cast<const char *>(answer) + answerSize);
    return true;
}

}  // namespace kelvara::frame
