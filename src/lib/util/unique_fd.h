// A file descriptor with one owner, closed when the owner goes.
#ifndef KELVARA_UTIL_UNIQUE_FD_H
#define KELVARA_UTIL_UNIQUE_FD_H

#include <unistd.h>

namespace kelvara {

// Holds a descriptor, or a negative number for none, and moves it by release() on the source and
// reset() on the target, so one object is left to close it.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closing passes to the caller; the -1 left behind makes the destructor skip close().
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // fd must not be the descriptor already held, which is closed before fd is stored.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace kelvara

#endif
