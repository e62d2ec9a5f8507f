// A packed name-value list nested any number of lists deep, as a hostile peer could send it:
// each list holds one pair "a", the next list, down to an empty one. XDR, written here a level
// at a time, since libnvpair packs no list nested more than 100 deep.
#ifndef KELVARA_TESTS_SUPPORT_NESTED_LIST_H
#define KELVARA_TESTS_SUPPORT_NESTED_LIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvara::testing {

inline std::vector<unsigned char> nestedListBytes(std::size_t depth)
{
    // Each level: the list's version and flags and a pair header, then the next level, then
    // the two zero words that end the list. The pair's encoded size covers the lists inside.
    constexpr std::size_t kPairHead = 24, kLevel = 40, kInnermost = 16;
    std::vector<unsigned char> bytes{1, 1, 0, 0};  // XDR, big-endian
    bytes.reserve(4 + depth * kLevel + kInnermost);
    auto word = [&bytes](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(value >> shift));
    };
    for (std::size_t level = depth; level > 0; --level) {
        word(0);  // version
        word(1);  // NV_UNIQUE_NAME
        word(static_cast<uint32_t>(kPairHead + (level - 1) * kLevel + kInnermost));
        word(0x30);  // decoded size
        word(1);     // name length, then "a" padded to a word
        bytes.insert(bytes.end(), {'a', 0, 0, 0});
        word(19);  // DATA_TYPE_NVLIST
        word(1);   // one element
    }
    word(0);
    word(1);
    for (std::size_t level = 0; level <= depth; ++level) {
        word(0);
        word(0);
    }
    return bytes;
}

}  // namespace kelvara::testing

#endif
