// The resource-information library: unpacks an agent's answer (layout in answer.h) into a tree
// of APs, devices and clients. The answer comes from a domain, which the service processor does
// not trust, so its whole shape is checked before a handle is handed out.
#include "resource_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"
#include "nvlist_util.h"
#include "platform_file.h"
#include "resource_info_test_hooks.h"

// The tree keeps the property lists as the unpacked answer holds them; the answer list, and
// with it every list and string of the tree, lives until the process ends.
struct ri_client {
    nvlist_t *usage = nullptr;
};

struct ri_dev {
    nvlist_t *conf = nullptr;
    std::vector<ri_client> clients;
};

struct ri_ap {
    nvlist_t *conf = nullptr;
    std::vector<ri_dev> cpus;
    std::vector<ri_dev> mems;
    std::vector<ri_dev> ios;
};

struct ri_hdl {
    nvlist_t *answer = nullptr;
    std::vector<ri_ap> aps;
};

namespace {

// libnvpair looks names up only in a list that declares its names unique (any other gets
// ENOTSUP), and the flag comes from the packed answer, so it is checked like the rest.
bool declaresUniqueNames(nvlist_t *list)
{
    return (nvlist_nvflag(list) & NV_UNIQUE_NAME) != 0;
}

// A structural list of the answer: names declared unique, and exactly the expected members.
// What is wrong is not told apart: ri_unpack() only refuses the answer.
template <std::size_t N>
bool readMembers(nvlist_t *list, const kelvara::NvlistMember (&members)[N], nvpair_t *(&pairs)[N])
{
    std::string why;
    return declaresUniqueNames(list) && kelvara::takeMembers(list, members, pairs, why);
}

// The libnvpair type that a key of the key table must have.
data_type_t nvpairTypeOf(kelvara::Property::Type type)
{
    switch (type) {
    case kelvara::Property::Type::Int32:
        return DATA_TYPE_INT32;
    case kelvara::Property::Type::Uint64:
        return DATA_TYPE_UINT64;
    case kelvara::Property::Type::String:
        break;
    }
    return DATA_TYPE_STRING;
}

// A configuration or usage list: scalar properties, each name once, known keys with their type.
bool isPropertyList(nvlist_t *list)
{
    if (!declaresUniqueNames(list))
        return false;
    std::vector<std::string_view> names;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        data_type_t type = nvpair_type(pair);
        if (type != DATA_TYPE_INT32 && type != DATA_TYPE_UINT64 && type != DATA_TYPE_STRING)
            return false;
        std::string_view name = nvpair_name(pair);
        std::optional<kelvara::Property::Type> known = kelvara::propertyKeyType(name);
        if (known && type != nvpairTypeOf(*known))
            return false;
        names.push_back(name);
    }
    // Sorted, a repeated name stands next to itself; no copy of any name is made.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

bool propertyListOf(nvpair_t *pair, nvlist_t *&list)
{
    return nvpair_value_nvlist(pair, &list) == 0 && list != nullptr && isPropertyList(list);
}

// Reads each list of a list array into an element of elements with read().
template <class T>
bool readEach(nvpair_t *pair, std::vector<T> &elements, bool (*read)(nvlist_t *, T &))
{
    nvlist_t **lists = nullptr;
    uint_t count = 0;
    if (nvpair_value_nvlist_array(pair, &lists, &count) != 0 || (count > 0 && lists == nullptr))
        return false;
    elements.resize(count);
    for (uint_t i = 0; i < count; ++i)
        if (lists[i] == nullptr || !read(lists[i], elements[i]))
            return false;
    return true;
}

bool readClient(nvlist_t *list, ri_client &client)
{
    static const kelvara::NvlistMember kMembers[] = {{"usage", DATA_TYPE_NVLIST, false}};
    nvpair_t *pairs[1];
    if (!readMembers(list, kMembers, pairs))
        return false;
    return pairs[0] == nullptr || propertyListOf(pairs[0], client.usage);
}

bool readDevice(nvlist_t *list, ri_dev &device)
{
    static const kelvara::NvlistMember kMembers[] = {{"conf", DATA_TYPE_NVLIST, false},
                                                    {"clients", DATA_TYPE_NVLIST_ARRAY, true}};
    nvpair_t *pairs[2];
    if (!readMembers(list, kMembers, pairs))
        return false;
    if (pairs[0] != nullptr && !propertyListOf(pairs[0], device.conf))
        return false;
    return readEach(pairs[1], device.clients, readClient);
}

bool readAp(nvlist_t *list, ri_ap &ap)
{
    static const kelvara::NvlistMember kMembers[] = {{"conf", DATA_TYPE_NVLIST, true},
                                                    {"cpus", DATA_TYPE_NVLIST_ARRAY, true},
                                                    {"mems", DATA_TYPE_NVLIST_ARRAY, true},
                                                    {"ios", DATA_TYPE_NVLIST_ARRAY, true}};
    nvpair_t *pairs[4];
    return readMembers(list, kMembers, pairs) && propertyListOf(pairs[0], ap.conf) &&
           readEach(pairs[1], ap.cpus, readDevice) &&
           readEach(pairs[2], ap.mems, readDevice) &&
           readEach(pairs[3], ap.ios, readDevice);
}

bool readAnswer(nvlist_t *list, ri_hdl &handle)
{
    static const kelvara::NvlistMember kMembers[] = {{"version", DATA_TYPE_INT32, true},
                                                    {"aps", DATA_TYPE_NVLIST_ARRAY, true}};
    nvpair_t *pairs[2];
    if (!readMembers(list, kMembers, pairs))
        return false;
    int32_t version = 0;
    if (nvpair_value_int32(pairs[0], &version) != 0 || version != kelvara::kAnswerVersion)
        return false;
    return readEach(pairs[1], handle.aps, readAp);
}

// Handles are never freed: the caller uses them until it exits. Listing them keeps them
// reachable, so that leak checkers do not report them.
std::vector<ri_hdl *> &keptHandles()
{
    static auto *kept = new std::vector<ri_hdl *>;
    return *kept;
}

// The element after current in list; null after the last, and for a pointer that is not an
// element of this list.
template <class T>
T *nextOf(std::vector<T> &list, T *current)
{
    if (list.empty())
        return nullptr;
    if (current == nullptr)
        return &list.front();
    std::less<const T *> before;
    if (before(current, list.data()) || !before(current, list.data() + list.size()))
        return nullptr;
    std::size_t index = static_cast<std::size_t>(current - list.data()) + 1;
    return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

void kelvara::releaseAnswers()
{
    for (ri_hdl *handle : keptHandles()) {
        nvlist_free(handle->answer);
        delete handle;
    }
    keptHandles().clear();
}

int ri_unpack(char *packed, size_t size, ri_hdl_t **hdlp)
{
    if (packed == nullptr || hdlp == nullptr || size < kelvara::kNvlistHeaderSize || size > UINT32_MAX)
        return EINVAL;
    // nvlist_unpack() decodes whatever encoding the header names, and its native decoder
    // trusts the lengths it reads; only XDR is checked as it is decoded.
    if (packed[0] != NV_ENCODE_XDR)
        return EINVAL;
    nvlist_t *answer = nullptr;
    int error = nvlist_unpack(packed, size, &answer, 0);
    if (error != 0)
        return error;
    auto *handle = new ri_hdl;
    handle->answer = answer;
    if (!readAnswer(answer, *handle)) {
        delete handle;
        nvlist_free(answer);
        return EINVAL;
    }
    keptHandles().push_back(handle);
    *hdlp = handle;
    return 0;
}

ri_ap_t *ri_ap_next(ri_hdl_t *hdl, ri_ap_t *ap)
{
    return hdl == nullptr ? nullptr : nextOf(hdl->aps, ap);
}

ri_dev_t *ri_cpu_next(ri_ap_t *ap, ri_dev_t *cpu)
{
    return ap == nullptr ? nullptr : nextOf(ap->cpus, cpu);
}

ri_dev_t *ri_mem_next(ri_ap_t *ap, ri_dev_t *mem)
{
    return ap == nullptr ? nullptr : nextOf(ap->mems, mem);
}

ri_dev_t *ri_io_next(ri_ap_t *ap, ri_dev_t *io)
{
    return ap == nullptr ? nullptr : nextOf(ap->ios, io);
}

ri_client_t *ri_client_next(ri_dev_t *dev, ri_client_t *client)
{
    return dev == nullptr ? nullptr : nextOf(dev->clients, client);
}

nvlist_t *ri_ap_conf_props(ri_ap_t *ap)
{
    return ap == nullptr ? nullptr : ap->conf;
}

nvlist_t *ri_dev_conf_props(ri_dev_t *dev)
{
    return dev == nullptr ? nullptr : dev->conf;
}

nvlist_t *ri_client_usage_props(ri_client_t *client)
{
    return client == nullptr ? nullptr : client->usage;
}

// Programs reach ri_unpack() through its slot only; the other operations are linked by name,
// so their slots stay empty.
ri_sym_t g_libzemi_syms[RI_SYMS_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, reinterpret_cast<ri_sym_t>(&ri_unpack), nullptr,
    nullptr,
};
static_assert(RI_UNPACK_SLOT == 31, "the initialiser above fills slot 31");
