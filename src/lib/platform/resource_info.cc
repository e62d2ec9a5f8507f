// The resource-information library: unpacks an agent's answer (layout in answer_layout.h) into a
// tree of APs, devices and clients. The answer comes from a domain, which the service processor does
// not trust, so its whole shape is checked before a handle is handed out.
#include "resource_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_arena.h"
#include "answer_layout.h"
#include "devices.h"
#include "nvlist_util.h"
#include "property_keys.h"
#include "resource_info_test_hooks.h"

// The tree keeps the property lists as the unpacked answer holds them. The answer's lists and
// the tree's nodes are cut from one arena, and every answer lives until the process ends.
template <class T>
struct Elements {
    T *items;
    uint32_t count;
};

struct ri_client {
    nvlist_t *usage;
};

struct ri_dev {
    nvlist_t *conf;
    Elements<ri_client> clients;
};

struct ri_ap {
    nvlist_t *conf;
    Elements<ri_dev> cpus;
    Elements<ri_dev> mems;
    Elements<ri_dev> ios;
};

struct ri_hdl {
    nvlist_t *answer;
    Elements<ri_ap> aps;
};

namespace {

// The arena of every answer; never destroyed, so that what it holds stays reachable.
kelvara::AnswerArena &arena()
{
    static auto *answers = new kelvara::AnswerArena;
    return *answers;
}

template <class T>
bool allocateEach(Elements<T> &elements, uint_t count)
{
    elements.count = count;
    elements.items = nullptr;
    if (count == 0)
        return true;
    elements.items = static_cast<T *>(arena().allocate(sizeof(T) * count));
    return elements.items != nullptr;
}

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

bool isScalar(data_type_t type)
{
    return type == DATA_TYPE_INT32 || type == DATA_TYPE_UINT64 || type == DATA_TYPE_STRING;
}

// The pair's name; libnvpair has checked that its recorded size is the name's length and NUL.
std::string_view nameOf(nvpair_t *pair)
{
    return std::string_view(nvpair_name(pair), static_cast<std::size_t>(pair->nvp_name_sz) - 1);
}

// Whether a name outside the key table comes twice: for a list with more of them than fit on
// the stack, which agents that tell much more than the report reads may send.
bool repeatsOtherNames(nvlist_t *list)
{
    std::vector<std::string_view> names;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair))
        if (kelvara::propertyKeyIndex(nameOf(pair)) < 0)
            names.push_back(nameOf(pair));
    // Sorted, a repeated name stands next to itself; no copy of any name is made.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// The properties of one list, taken one by one: scalars, each name once, known keys with their
// type. A known key is marked in a bit of its own; the few other names are compared on the
// stack, and only a list with many of them is looked over again at the end.
class PropertyNames {
public:
    bool take(nvpair_t *pair)
    {
        static_assert(kelvara::kPropertyKeyCount <= 32, "a bit for every key");
        data_type_t type = nvpair_type(pair);
        if (!isScalar(type))
            return false;
        std::string_view name = nameOf(pair);
        int key = kelvara::propertyKeyIndex(name);
        if (key >= 0) {
            uint32_t bit = uint32_t(1) << key;
            if ((seen_ & bit) != 0 || type != nvpairTypeOf(kelvara::kPropertyKeys[key].type))
                return false;
            seen_ |= bit;
        } else if (otherCount_ < kFewOthers) {
            for (std::size_t i = 0; i < otherCount_; i++)
                if (others_[i] == name)
                    return false;
            others_[otherCount_++] = name;
        } else {
            manyOthers_ = true;
        }
        return true;
    }

    // Whether every name of list came once, after each of its properties was taken.
    bool allOnce(nvlist_t *list) const { return !manyOthers_ || !repeatsOtherNames(list); }

private:
    static constexpr std::size_t kFewOthers = 8;
    uint32_t seen_ = 0;
    std::string_view others_[kFewOthers];
    std::size_t otherCount_ = 0;
    bool manyOthers_ = false;
};

// A usage list, or the configuration list of an AP: properties only.
bool isPropertyList(nvlist_t *list)
{
    if (!declaresUniqueNames(list))
        return false;
    PropertyNames names;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair))
        if (!names.take(pair))
            return false;
    return names.allOnce(list);
}

bool propertyListOf(nvpair_t *pair, nvlist_t *&list)
{
    return nvpair_value_nvlist(pair, &list) == 0 && list != nullptr && isPropertyList(list);
}

bool listsOf(nvpair_t *pair, nvlist_t **&lists, uint_t &count)
{
    lists = nullptr;
    count = 0;
    return nvpair_value_nvlist_array(pair, &lists, &count) == 0 && (count == 0 || lists != nullptr);
}

// A device's clients: each is its usage list, but for those that "bare" names, which have none
// and stand in the array as an empty list.
bool readClients(nvpair_t *clientsPair, nvpair_t *barePair, Elements<ri_client> &clients)
{
    nvlist_t **lists;
    uint_t count;
    if (!listsOf(clientsPair, lists, count) || !allocateEach(clients, count))
        return false;
    for (uint_t i = 0; i < count; i++) {
        if (lists[i] == nullptr || !isPropertyList(lists[i]))
            return false;
        clients.items[i].usage = lists[i];
    }
    if (barePair == nullptr)
        return true;
    uint32_t *bare = nullptr;
    uint_t bareCount = 0;
    if (nvpair_value_uint32_array(barePair, &bare, &bareCount) != 0 || bareCount == 0 ||
        bare == nullptr)
        return false;
    for (uint_t k = 0; k < bareCount; k++) {
        // In order, so that none is named twice.
        if (bare[k] >= count || (k > 0 && bare[k] <= bare[k - 1]))
            return false;
        nvlist_t *&usage = clients.items[bare[k]].usage;
        if (nvlist_next_nvpair(usage, nullptr) != nullptr)
            return false;
        usage = nullptr;
    }
    return true;
}

// A device: its configuration properties, with its clients beside them under names that no
// property may take. The list is handed out as the configuration list, unless "noconf" says
// that the device has none.
bool readDevice(nvlist_t *list, ri_dev &device)
{
    if (!declaresUniqueNames(list))
        return false;
    PropertyNames names;
    nvpair_t *clients = nullptr, *bare = nullptr, *noconf = nullptr;
    bool properties = false;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        std::string_view name = nameOf(pair);
        nvpair_t **member = name == "clients" ? &clients
                            : name == "bare"  ? &bare
                            : name == "noconf" ? &noconf
                                               : nullptr;
        if (member == nullptr) {
            if (!names.take(pair))
                return false;
            properties = true;
            continue;
        }
        static const data_type_t kTypes[] = {DATA_TYPE_NVLIST_ARRAY, DATA_TYPE_UINT32_ARRAY,
                                              DATA_TYPE_BOOLEAN};
        data_type_t type = kTypes[member == &clients ? 0 : member == &bare ? 1 : 2];
        if (*member != nullptr || nvpair_type(pair) != type)
            return false;
        *member = pair;
    }
    if (clients == nullptr || (noconf != nullptr && properties) || !names.allOnce(list))
        return false;
    device.conf = noconf != nullptr ? nullptr : list;
    return readClients(clients, bare, device.clients);
}

// Reads each list of a list array into an element of elements with read().
template <class T>
bool readEach(nvpair_t *pair, Elements<T> &elements, bool (*read)(nvlist_t *, T &))
{
    nvlist_t **lists;
    uint_t count;
    if (!listsOf(pair, lists, count) || !allocateEach(elements, count))
        return false;
    for (uint_t i = 0; i < count; ++i)
        if (lists[i] == nullptr || !read(lists[i], elements.items[i]))
            return false;
    return true;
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

// The element after current in list; null after the last, and for a pointer that is not an
// element of this list.
template <class T>
T *nextOf(Elements<T> &list, T *current)
{
    if (list.count == 0)
        return nullptr;
    if (current == nullptr)
        return list.items;
    std::less<const T *> before;
    if (before(current, list.items) || !before(current, list.items + list.count))
        return nullptr;
    std::size_t index = static_cast<std::size_t>(current - list.items) + 1;
    return index < list.count ? &list.items[index] : nullptr;
}

}  // namespace

void kelvara::releaseAnswers()
{
    arena().release();
}

int ri_unpack(char *packed, size_t size, ri_hdl_t **hdlp)
{
    if (packed == nullptr || hdlp == nullptr || size < kelvara::kNvlistHeaderSize || size > UINT32_MAX)
        return EINVAL;
    // nvlist_unpack() decodes whatever encoding the header names, and its native decoder
    // trusts the lengths it reads; only XDR is checked as it is decoded.
    if (packed[0] != NV_ENCODE_XDR)
        return EINVAL;
    kelvara::AnswerArena &answers = arena();
    kelvara::AnswerArena::Mark start = answers.mark();
    answers.expect(size * kelvara::kTreePerPackedByte);
    nvlist_t *answer = nullptr;
    int error = nvlist_xunpack(packed, size, &answer, answers.allocator());
    auto *handle = static_cast<ri_hdl *>(error == 0 ? answers.allocate(sizeof(ri_hdl)) : nullptr);
    if (error == 0 && handle == nullptr)
        error = ENOMEM;
    if (handle != nullptr) {
        handle->answer = answer;
        if (!readAnswer(answer, *handle))
            error = EINVAL;
    }
    if (error != 0) {
        // What the refused answer took goes back; nothing of it is referred to.
        answers.rollBack(start);
        return error;
    }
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
