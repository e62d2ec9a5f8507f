// Large platform files for the loader's scaling test and its benchmark: a head, count copies of
// an item (each '#' in it replaced by the copy's number, so that names differ) with a separator
// between them, and a tail.
#ifndef KELVARA_TESTS_LARGE_PLATFORM_FILE_H
#define KELVARA_TESTS_LARGE_PLATFORM_FILE_H

#include <string>

namespace kelvara::testing {

inline std::string largePlatformFile(const std::string &head, const std::string &item,
                                     const std::string &separator, int count,
                                     const std::string &tail)
{
    std::string text = head;
    for (int i = 0; i < count; ++i) {
        std::string copy = item;
        std::size_t mark = copy.find('#');
        if (mark != std::string::npos)
            copy.replace(mark, 1, std::to_string(i));
        text += (i == 0 ? "" : separator) + copy;
    }
    return text + tail;
}

}  // namespace kelvara::testing

#endif
