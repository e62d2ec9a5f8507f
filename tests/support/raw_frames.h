// The raw bytes of frames and name-value lists, well-formed or as a hostile peer could send
// them, for the transport and daemon tests.
#ifndef KELVARA_TESTS_SUPPORT_RAW_FRAMES_H
#define KELVARA_TESTS_SUPPORT_RAW_FRAMES_H

#include <libnvpair.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "nested_list.h"
#include "socket_address.h"
#include "unique_fd.h"

namespace kelvara::testing {

using Bytes = std::vector<unsigned char>;

// Leaves at path what a killed agent leaves: a socket file that nobody listens on.
inline bool leaveStaleSocket(const std::string &path)
{
    AgentAddress parsed;
    std::vector<SocketAddress> resolved;
    std::string why;
    if (!parseAgentAddress("unix:" + path, parsed, why) ||
        !resolveAgentAddress(parsed, true, resolved, why))
        return false;
    // bind() is what creates the socket file, and closing a descriptor does not remove it, so the
    // file outlives this function. There is no listen(), so a later connect() to the path is
    // refused. If something already exists at path, bind() fails and the result is false.
    UniqueFd bound(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return bound && bind(bound.get(), resolved[0].get(), resolved[0].length) == 0;
}

// Whole frames as the codec writes them.
inline Bytes requestFrame(const AgentRequest &request)
{
    Bytes frame;
    std::string why;
    // A request that the codec refuses becomes an exception with its reason, so a test never goes
    // on with an empty or partial frame.
    if (!frame::encodeRequestFrame(request, frame, why))
        throw std::runtime_error(why);
    return frame;
}

// The three-argument overload in fake_agent.h fills an AgentReply and ends here, so both give the
// same encoding. Throws if the codec refuses the reply.
inline Bytes replyFrame(const AgentReply &reply)
{
    Bytes frame;
    std::string why;
    if (!frame::encodeReplyFrame(reply, frame, why))
        throw std::runtime_error(why);
    return frame;
}

// A frame header with any version, kind and length.
inline Bytes frameHeader(uint16_t version, uint16_t kind, uint32_t length)
{
    // Twelve bytes, each number with its most significant byte first: a length of 0x00010203 ends
    // the header as 0, 1, 2, 3. Nothing is checked here, so the length may promise more or less
    // than the bytes that a test sends after it.
    return Bytes{'R', 'H', 'M', 'F', static_cast<unsigned char>(version >> 8),
                 static_cast<unsigned char>(version), static_cast<unsigned char>(kind >> 8),
                 static_cast<unsigned char>(kind), static_cast<unsigned char>(length >> 24),
                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length)};
}

inline Bytes concat(const Bytes &a, const Bytes &b)
{
    // Built whole: vector::insert here sets off a false -Warray-bounds of GCC 12 at -O2.
    Bytes joined(a.size() + b.size());
    std::copy(a.begin(), a.end(), joined.begin());
    // The second copy starts where the first ended: with 4 bytes in a and 40 in b it fills indexes
    // 4 to 43. Either part may be empty.
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return joined;
}

// A list that the test fills itself, packed as a peer could pack it: without unique names
// unless asked, and in either encoding.
inline Bytes packList(const std::function<void(nvlist_t *)> &fill, int encoding = NV_ENCODE_XDR,
                      int listFlags = 0)
{
    // With listFlags 0 the list keeps every pair added, even under a name it already holds. The
    // cases with a repeated field need this: NV_UNIQUE_NAME would replace the earlier pair.
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, listFlags, 0) != 0)
        throw std::runtime_error("nvlist_alloc failed");
    fill(list);
    // A null buffer makes nvlist_pack() allocate one of the right size, which is then ours to
    // free.
    char *buffer = nullptr;
    size_t size = 0;
    int rc = nvlist_pack(list, &buffer, &size, encoding, 0);
    // The packed bytes are separate from the list, so it can go before rc is looked at and is
    // released on failure too.
    nvlist_free(list);
    if (rc != 0)
        throw std::runtime_error("nvlist_pack failed");
    Bytes body(buffer, buffer + size);
    free(buffer);
    return body;
}

inline void addStringArray(nvlist_t *list, const char *name, std::vector<std::string> values)
{
    std::vector<char *> pointers;
    // By reference, since the pointers must lead into values itself; a copy made for each turn
    // would be gone before the call below. The list takes its own copy of the strings, so values
    // need only last until that call returns.
    for (std::string &value : values)
        pointers.push_back(value.data());
    nvlist_add_string_array(list, name, pointers.data(), static_cast<uint_t>(pointers.size()));
}

inline void addGoodRequestFields(nvlist_t *list)
{
    nvlist_add_string(list, "domain", "dom1");
    addStringArray(list, "boards", {"SB0", "SB1"});
    nvlist_add_int32(list, "flags", 1);
}

// Request bodies that a peer could send and that must be refused, with a word of the reason.
struct MalformedBody {
    const char *what;
    Bytes body;
    const char *reason;
};

// Cases built from fields keep the rest of the request valid, so that the expected reason can come
// only from the fault named. The last entries are raw bytes that do not go through packList, among
// them a nesting deeper than libnvpair itself would pack.
inline std::vector<MalformedBody> malformedRequestBodies()
{
    auto boardsAnd = [](std::vector<std::string> boards) {
        // Captures boards by value because packList calls this function after the outer one has
        // returned. It serves the limit cases, each one past the edge: 17 names against 16, and
        // 256 bytes against 255.
        return [boards](nvlist_t *l) {
            nvlist_add_string(l, "domain", "dom1");
            addStringArray(l, "boards", boards);
            nvlist_add_int32(l, "flags", 0);
        };
    };
    return {
        {"native encoding", packList(addGoodRequestFields, NV_ENCODE_NATIVE), "not XDR-encoded"},
        {"domain twice",
         packList([](nvlist_t *l) {
             addGoodRequestFields(l);
             nvlist_add_string(l, "domain", "dom2");
         }),
         "appears twice"},
        {"flags twice with two types",
         packList([](nvlist_t *l) {
             addGoodRequestFields(l);
             // Same name but another type: the expected reason is the repetition, not the type.
             nvlist_add_int64(l, "flags", 1);
         }),
         "appears twice"},
        {"no domain",
         packList([](nvlist_t *l) {
             addStringArray(l, "boards", {"SB0"});
             nvlist_add_int32(l, "flags", 0);
         }),
         "\"domain\" is missing"},
        {"no boards",
         packList([](nvlist_t *l) {
             nvlist_add_string(l, "domain", "dom1");
             nvlist_add_int32(l, "flags", 0);
         }),
         "\"boards\" is missing"},
        {"no flags",
         packList([](nvlist_t *l) {
             nvlist_add_string(l, "domain", "dom1");
             addStringArray(l, "boards", {"SB0"});
         }),
         "\"flags\" is missing"},
        {"domain as a number",
         packList([](nvlist_t *l) {
             nvlist_add_int32(l, "domain", 1);
             addStringArray(l, "boards", {"SB0"});
             nvlist_add_int32(l, "flags", 0);
         }),
         "wrong type"},
        {"boards as one string",
         packList([](nvlist_t *l) {
             nvlist_add_string(l, "domain", "dom1");
             // The text is a good board name, but a single string is a different pair type from an
             // array of one string.
             nvlist_add_string(l, "boards", "SB0");
             nvlist_add_int32(l, "flags", 0);
         }),
         "wrong type"},
        {"flags as uint32",
         packList([](nvlist_t *l) {
             nvlist_add_string(l, "domain", "dom1");
             addStringArray(l, "boards", {"SB0"});
             // Zero has the same width and value in both types, so only the pair's type tells this
             // from a valid field.
             nvlist_add_uint32(l, "flags", 0);
         }),
         "wrong type"},
        {"an unknown field",
         packList([](nvlist_t *l) {
             addGoodRequestFields(l);
             nvlist_add_string(l, "address", "tcp:127.0.0.1:1");
         }),
         "unknown field"},
        {"17 boards", packList(boardsAnd(std::vector<std::string>(17, "SB1"))), "more than 16"},
        {"a board name of 256 bytes", packList(boardsAnd({std::string(256, 'b')})),
         "longer than 255"},
        {"a domain name of 256 bytes",
         packList([](nvlist_t *l) {
             // One byte over the limit of 255, not counting the terminating null.
             nvlist_add_string(l, "domain", std::string(256, 'd').c_str());
             addStringArray(l, "boards", {"SB0"});
             nvlist_add_int32(l, "flags", 0);
         }),
         "longer than 255"},
        {"three bytes", Bytes{1, 1, 0}, "shorter than"},
        {"a list header and nothing after it", Bytes{1, 1, 0, 0}, "does not unpack"},
        {"damaged list", concat(Bytes{1, 1, 0, 0}, Bytes(40, 0xee)), "does not unpack"},
        {"lists nested 1,000 deep", nestedListBytes(1000), "does not unpack"},
        {"text", Bytes{'d', 'o', 'm', 'a', 'i', 'n', '=', 'd', 'o', 'm', '1'}, "not XDR-encoded"},
    };
}

}  // namespace kelvara::testing

#endif
