// Owning and reading libnvpair lists: shared by the packed answer and the agent frames, both of
// which come from a peer that is not trusted.
#ifndef KELVARA_WIRE_NVLIST_UTIL_H
#define KELVARA_WIRE_NVLIST_UTIL_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <libnvpair.h>

namespace kelvara {

struct NvlistFree {
    void operator()(nvlist_t *list) const { nvlist_free(list); }
};
using NvlistPtr = std::unique_ptr<nvlist_t, NvlistFree>;

// A new, empty list whose names are unique (libnvpair looks names up only in such lists);
// null when it cannot be allocated.
inline NvlistPtr newNvlist()
{
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    return NvlistPtr(list);
}

// The header that nvlist_pack() writes first: encoding, byte order, two reserved bytes.
inline constexpr std::size_t kNvlistHeaderSize = 4;

// One member of a list that holds a fixed set of named members.
struct NvlistMember {
    const char *name;
    data_type_t type;
    bool required;
};

// Takes the list's pairs in the order of the members: every pair must be an expected member of
// its type, named once (a sender can pack the same name twice), and every required member must
// be there. pairs[i] is then the pair of members[i], or null for an absent optional member; the
// pairs live as long as the list. On failure why says what is wrong.
template <std::size_t N>
bool takeMembers(nvlist_t *list, const NvlistMember (&members)[N], nvpair_t *(&pairs)[N],
                 std::string &why)
{
    for (nvpair_t *&pair : pairs)
        pair = nullptr;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        const char *name = nvpair_name(pair);
        std::size_t i = 0;
        while (i < N && std::strcmp(name, members[i].name) != 0)
            i++;
        if (i == N) {
            why = "unknown field \"" + std::string(name) + "\"";
            return false;
        }
        if (pairs[i] != nullptr) {
            why = "field \"" + std::string(name) + "\" appears twice";
            return false;
        }
        if (nvpair_type(pair) != members[i].type) {
            why = "field \"" + std::string(name) + "\" has the wrong type";
            return false;
        }
        pairs[i] = pair;
    }
    for (std::size_t i = 0; i < N; i++) {
        if (members[i].required && pairs[i] == nullptr) {
            why = "field \"" + std::string(members[i].name) + "\" is missing";
            return false;
        }
    }
    return true;
}

}  // namespace kelvara

#endif
