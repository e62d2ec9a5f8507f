#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "unique_fd.h"

namespace kelvara {

FileRead readBoundedFile(const std::string &path, std::size_t limit, std::string &text,
                         int &error)
{
    text.clear();
    error = 0;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) {
        error = errno;
        return FileRead::Failed;
    }
    if (S_ISDIR(status.st_mode))
        return FileRead::IsDirectory;
    if (!S_ISREG(status.st_mode))
        return FileRead::NotRegular;
    if (uint64_t(status.st_size) > limit)
        return FileRead::TooLarge;
    text.reserve(std::size_t(status.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            text.clear();
            return FileRead::Failed;
        }
        if (got == 0)
            return FileRead::Read;
        if (text.size() + std::size_t(got) > limit) {
            text.clear();
            return FileRead::TooLarge;
        }
        text.append(chunk, std::size_t(got));
    }
}

}  // namespace kelvara
