// Writing all of a buffer to a blocking descriptor, as one write() where the kernel takes it at
// once: a line written so is never interleaved with another writer's under O_APPEND or on a
// terminal.
#ifndef KELVARA_TRANSPORT_WRITE_ALL_H
#define KELVARA_TRANSPORT_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kelvara {

// Whether every byte was written; false when write() fails or writes nothing.
inline bool writeAll(int fd, const char *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kelvara

#endif
