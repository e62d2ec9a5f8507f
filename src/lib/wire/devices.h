// What an answer holds, as the platform file's loader, the live host reader and the answer's
// packer hand it on: devices with their configuration lists and their clients' usage lists, each
// property stored with its key's type. Plain types: no libnvpair, no JSON.
#ifndef KELVARA_WIRE_DEVICES_H
#define KELVARA_WIRE_DEVICES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

// One property of a configuration or usage list, stored with its key's type.
struct Property {
    enum class Type { Int32, Uint64, String };
    std::string key;
    Type type = Type::Int32;
    int32_t int32Value = 0;
    uint64_t uint64Value = 0;
    std::string stringValue;
};

// Properties in the order the file gives them.
using Properties = std::vector<Property>;

struct Client {
    std::optional<Properties> usage;  // absent: the client has no usage list
};

struct Device {
    std::optional<Properties> conf;   // absent: the device has no configuration list
    std::vector<Client> clients;
};

// What a board holds, or what one AP of a scripted answer describes.
struct Devices {
    std::vector<Device> cpus;
    std::vector<Device> mems;
    std::vector<Device> ios;
};

}  // namespace kelvara

#endif
