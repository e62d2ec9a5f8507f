// Reading and writing a descriptor within a deadline: one loop for every exchange that must not
// wait on its peer for longer than it was given, and for the whole writes of a log line.
#ifndef KELVARA_UTIL_DEADLINE_IO_H
#define KELVARA_UTIL_DEADLINE_IO_H

#include <chrono>
#include <climits>
#include <cstddef>

namespace kelvara {

// The point in time by which an exchange must be over, and optionally a descriptor that, once
// readable, ends every wait before it (the caller no longer wants the exchange).
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // timeoutMs from now; nothing left when it is not positive.
    explicit Deadline(int timeoutMs, int cancelFd = -1)
        : end_(Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0)),
          cancelFd_(cancelFd)
    {
    }
    explicit Deadline(Clock::time_point end, int cancelFd = -1) : end_(end), cancelFd_(cancelFd) {}

    int cancelFd() const { return cancelFd_; }

    // A deadline that has passed: a transfer takes what the descriptor takes at once.
    static Deadline passed() { return Deadline(0); }

    int remainingMs() const
    {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : left >= INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    Clock::time_point end_;
    int cancelFd_ = -1;
};

enum class IoStatus {
    Done,    // every byte moved (for readBefore() with whole false: some bytes)
    Closed,  // the peer ended the stream first
    Late,    // the deadline passed first
    Failed,     // the read, write or poll failed: errno says why
    Cancelled,  // the deadline's cancel descriptor became readable first
};

// Waits until fd is ready for events: Done, Late, Failed or Cancelled. A deadline that has passed still
// finds a descriptor that is ready already.
IoStatus waitReady(int fd, short events, const Deadline &deadline);

// Writes the bytes of data from done on to fd, advancing done, and waits for a non-blocking fd to
// take more until the deadline. A socket is written without SIGPIPE (MSG_NOSIGNAL), anything else
// with write(). A caller that polls for itself passes Deadline::passed() and calls again, with
// the same done, once fd is writable.
IoStatus writeBefore(int fd, const void *data, std::size_t size, std::size_t &done,
                     const Deadline &deadline);

// Reads into the size bytes at into from got on, advancing got: until all have come when whole,
// else until some have.
IoStatus readBefore(int fd, void *into, std::size_t size, std::size_t &got,
                    const Deadline &deadline, bool whole = true);

// Writes all of a buffer to a blocking descriptor, as one write() where the kernel takes it at
// once: a line written so is never interleaved with another writer's under O_APPEND or on a
// terminal. False when a write fails or writes nothing.
bool writeAll(int fd, const char *data, std::size_t size);

}  // namespace kelvara

#endif
