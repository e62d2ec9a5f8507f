// What an answer holds, as the platform file's loader, the live host reader and the answer's
// packer hand it on: devices with their configuration lists and their clients' usage lists, each
// property stored with its key's type. Plain types: no libnvpair, no JSON.
#ifndef KELVARA_WIRE_DEVICES_H
#define KELVARA_WIRE_DEVICES_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// An optional value held on the heap: one pointer wide, where std::optional is as wide as its
// value. A platform file of 16 MiB can name five million devices or clients that hold nothing,
// and each then takes 8 bytes. Copies copy the value.
template <class T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {}
    HeapOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
    HeapOptional(const HeapOptional &other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    HeapOptional(HeapOptional &&) noexcept = default;
    HeapOptional &operator=(HeapOptional other) noexcept
    {
        value_ = std::move(other.value_);
        return *this;
    }

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return value_.get(); }
    const T *operator->() const { return value_.get(); }
    T &emplace()
    {
        value_ = std::make_unique<T>();
        return *value_;
    }
    void reset() { value_.reset(); }
    // A copy, for code that takes a std::optional.
    std::optional<T> copy() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

private:
    std::unique_ptr<T> value_;
};

struct Client {
    HeapOptional<Properties> usage;  // absent: the client has no usage list
};

// A device: its configuration list and its clients, held apart so that a device with neither
// takes one pointer. Reading a device that has neither allocates nothing; asking a device for
// its lists to change them does.
class Device {
public:
    Device() = default;
    Device(std::optional<Properties> conf, std::vector<Client> clients)
        : lists_(Lists{std::move(conf), std::move(clients)})
    {
    }

    // Absent: the device has no configuration list.
    const std::optional<Properties> &conf() const { return lists_ ? lists_->conf : kNone.conf; }
    std::optional<Properties> &conf() { return lists().conf; }
    const std::vector<Client> &clients() const { return lists_ ? lists_->clients : kNone.clients; }
    std::vector<Client> &clients() { return lists().clients; }

private:
    struct Lists {
        std::optional<Properties> conf;
        std::vector<Client> clients;
    };
    static inline const Lists kNone{};

    Lists &lists() { return lists_ ? *lists_ : lists_.emplace(); }

    HeapOptional<Lists> lists_;
};

// What a board holds, or what one AP of a scripted answer describes.
struct Devices {
    std::vector<Device> cpus;
    std::vector<Device> mems;
    std::vector<Device> ios;
};

}  // namespace kelvara

#endif
