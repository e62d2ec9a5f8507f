/*
 * Moves bytes over a descriptor through one loop, transfer(), which tries a step first and calls
 * waitReady() only when the step would block. The read and write functions differ in the step they
 * pass in and the event they wait for. Progress lives in the caller's counter, so a call that
 * ended Late can be resumed with it.
 */
#include "deadline_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvara {

namespace {

// Moves bytes with step until done reaches size (or, when not whole, until some have moved),
// waiting for events on fd whenever it would block.
template <typename Step>
IoStatus transfer(int fd, short events, std::size_t size, std::size_t &done, bool whole,
                  const Deadline &deadline, Step step)
{
    while (done < size) {
        ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (!whole)
                return IoStatus::Done;
            continue;
        }
        if (n == 0)
            return IoStatus::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return IoStatus::Failed;
        // The deadline and the cancel descriptor are consulted only here, so bytes that move at
        // once still do after the deadline has passed.
        if (IoStatus waited = waitReady(fd, events, deadline); waited != IoStatus::Done)
            return waited;
    }
    return IoStatus::Done;
}

}  // namespace

IoStatus waitReady(int fd, short events, const Deadline &deadline)
{
    // A minute at a time, so that a far deadline never overflows poll()'s timeout.
    constexpr int kLongestPollMs = 60000;
    for (;;) {
        int left = deadline.remainingMs();
        pollfd p[2] = {{fd, events, 0}, {deadline.cancelFd(), POLLIN, 0}};
        int n = poll(p, deadline.cancelFd() >= 0 ? 2 : 1, std::min(left, kLongestPollMs));
        // Cancelling wins when both descriptors are ready. An error or hangup on fd counts as Done
        // too, and the next step meets it.
        if (n > 0)
            return deadline.cancelFd() >= 0 && p[1].revents != 0 ? IoStatus::Cancelled
                                                                 : IoStatus::Done;
        // Only an uncut wait proves lateness: 150000 ms left polls 60000, 60000, then 30000, and
        // just the last returns Late.
        if (n == 0 && left <= kLongestPollMs)
            return IoStatus::Late;
        if (n < 0 && errno != EINTR)
            return IoStatus::Failed;
    }
}

IoStatus writeBefore(int fd, const void *data, std::size_t size, std::size_t &done,
                     const Deadline &deadline)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Cleared by the first ENOTSOCK, so later steps of this call go straight to write().
    bool socket = true;
    return transfer(fd, POLLOUT, size, done, true, deadline, [&](std::size_t from) -> ssize_t {
        if (socket) {
            ssize_t n = send(fd, bytes + from, size - from, MSG_NOSIGNAL);
            if (n >= 0 || errno != ENOTSOCK)
                return n;
            socket = false;
        }
        return write(fd, bytes + from, size - from);
    });
}

IoStatus readBefore(int fd, void *into, std::size_t size, std::size_t &got,
                    const Deadline &deadline, bool whole)
{
    auto *bytes = static_cast<unsigned char *>(into);
    return transfer(fd, POLLIN, size, got, whole, deadline,
                    [&](std::size_t from) { return read(fd, bytes + from, size - from); });
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    // A blocking descriptor waits inside write() itself, so the passed deadline is not reached.
    std::size_t done = 0;
    return writeBefore(fd, data, size, done, Deadline::passed()) == IoStatus::Done;
}

}  // namespace kelvara
