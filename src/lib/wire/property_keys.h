// The resource-information key table: the keys that the report reads, with the type each is
// stored as. The platform file may use these keys only; an answer must give them their types.
#ifndef KELVARA_WIRE_PROPERTY_KEYS_H
#define KELVARA_WIRE_PROPERTY_KEYS_H

#include <initializer_list>
#include <string_view>

#include "devices.h"

namespace kelvara {

struct PropertyKey {
    std::string_view name;
    Property::Type type;
};

inline constexpr PropertyKey kPropertyKeys[] = {
    {"ri.ap_req_id", Property::Type::String},    {"ri.cpu_id", Property::Type::Int32},
    {"ri.cpu_state", Property::Type::String},    {"ri.cpu_speed", Property::Type::Int32},
    {"ri.cpu_ecache", Property::Type::Int32},    {"ri.mem_brd", Property::Type::Int32},
    {"ri.mem_perm", Property::Type::Int32},      {"ri.mem_addr", Property::Type::Uint64},
    {"ri.mem_domain", Property::Type::Int32},    {"ri.mem_targ", Property::Type::String},
    {"ri.mem_del", Property::Type::Int32},       {"ri.mem_rem", Property::Type::Int32},
    {"ri.io_drv_inst", Property::Type::String},  {"ri.client_rsrc", Property::Type::String},
    {"ri.client_usage", Property::Type::String}, {"ri.query_state", Property::Type::Int32},
    {"ri.query_err", Property::Type::String},
};
inline constexpr int kPropertyKeyCount = sizeof kPropertyKeys / sizeof kPropertyKeys[0];

// The position of name in the key table, or -1. Every property of every answer comes through
// here, so the name's length picks the few keys it can be before any is compared; the check
// below holds those lists to the table.
constexpr int propertyKeyIndex(std::string_view name)
{
    auto among = [name](std::initializer_list<int> candidates) {
        for (int index : candidates)
            if (kPropertyKeys[index].name == name)
                return index;
        return -1;
    };
    switch (name.size()) {
    case 9:
        return among({1});
    case 10:
        return among({5, 10, 11});
    case 11:
        return among({6, 7, 9});
    case 12:
        return among({0, 2, 3, 16});
    case 13:
        return among({4, 8});
    case 14:
        return among({12, 13, 15});
    case 15:
        return among({14});
    default:
        return -1;
    }
}

constexpr bool findsEveryKey()
{
    for (int index = 0; index < kPropertyKeyCount; index++)
        if (propertyKeyIndex(kPropertyKeys[index].name) != index)
            return false;
    return true;
}
static_assert(findsEveryKey(), "propertyKeyIndex() lists a key under a length it does not have");

}  // namespace kelvara

#endif
