/*
 * Reads a file in two layers: readBoundedFile() opens and vets it by fstat() on the open
 * descriptor, then readChunks() loops over read() and passes each piece to a callback that appends
 * to text.
 */
#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "unique_fd.h"

namespace kelvara {

BoundedRead readChunks(int fd, std::size_t limit, int &error,
                       const std::function<void(const char *, std::size_t)> &each)
{
    std::size_t total = 0;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return BoundedRead::Failed;
        }
        if (got == 0)
            return BoundedRead::Read;
        // total never exceeds limit, so the subtraction cannot wrap. With limit 10 and total 8, a
        // chunk of 2 passes, while one of 3 ends the read unseen by the callback, which keeps the
        // earlier chunks.
        if (static_cast<std::size_t>(got) > limit - total)
            return BoundedRead::TooLarge;
        total += static_cast<std::size_t>(got);
        each(chunk, static_cast<std::size_t>(got));
    }
}

BoundedRead readBoundedFile(const std::string &path, std::size_t limit, std::string &text,
                            int &error)
{
    text.clear();
    error = 0;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) {
        error = errno;
        return BoundedRead::Failed;
    }
    if (S_ISDIR(status.st_mode))
        return BoundedRead::IsDirectory;
    if (!S_ISREG(status.st_mode))
        return BoundedRead::NotRegular;
    // Refuses by size before reserve() allocates; readChunks() counts again, since the file may
    // grow meanwhile.
    if (uint64_t(status.st_size) > limit)
        return BoundedRead::TooLarge;
    text.reserve(std::size_t(status.st_size));
    BoundedRead read = readChunks(fd.get(), limit, error,
                                  [&](const char *data, std::size_t size) { text.append(data, size); });
    // A read that stopped midway has already appended chunks.
    if (read != BoundedRead::Read)
        text.clear();
    return read;
}

}  // namespace kelvara
