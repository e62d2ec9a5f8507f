// An owner for libnvpair lists, shared by the packed answer and the agent frames.
#ifndef KELVARA_PLATFORM_NVLIST_PTR_H
#define KELVARA_PLATFORM_NVLIST_PTR_H

#include <cstddef>
#include <memory>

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
constexpr std::size_t NVLIST_HEADER_SIZE = 4;

}  // namespace kelvara

#endif
