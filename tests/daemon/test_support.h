// Small pieces that the transport and daemon tests share: a temporary folder, and the raw bytes
// of frames and name-value lists that a hostile peer could send.
#ifndef KELVARA_TESTS_TEST_SUPPORT_H
#define KELVARA_TESTS_TEST_SUPPORT_H

#include <libnvpair.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara::testing {

using Bytes = std::vector<unsigned char>;

// A folder under TMPDIR that is removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/kelvara-test.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) {
            // Left behind under TMPDIR; nothing else to do in a destructor.
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A frame header with any version, kind and length.
inline Bytes frameHeader(uint16_t version, uint16_t kind, uint32_t length)
{
    return Bytes{'R', 'H', 'M', 'F', static_cast<unsigned char>(version >> 8),
                 static_cast<unsigned char>(version), static_cast<unsigned char>(kind >> 8),
                 static_cast<unsigned char>(kind), static_cast<unsigned char>(length >> 24),
                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length)};
}

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A list that the test fills itself, packed as a peer could pack it: without unique names
// unless asked, and in either encoding.
inline Bytes packList(const std::function<void(nvlist_t *)> &fill, int encoding = NV_ENCODE_XDR,
                      int listFlags = 0)
{
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, listFlags, 0) != 0)
        throw std::runtime_error("nvlist_alloc failed");
    fill(list);
    char *buffer = nullptr;
    size_t size = 0;
    int rc = nvlist_pack(list, &buffer, &size, encoding, 0);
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
    for (std::string &value : values)
        pointers.push_back(value.data());
    nvlist_add_string_array(list, name, pointers.data(), static_cast<uint_t>(pointers.size()));
}

}  // namespace kelvara::testing

#endif
