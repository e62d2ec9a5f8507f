#include "platform_reload.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "unique_fd.h"

namespace kelvara {

namespace {

// Measured: a platform file of 16 MiB of empty devices peaks at 125 MB while it is read,
// checked and its answers' sizes worked out, one of 16 MiB of empty strings at 370 MB; files of
// larger objects take less per byte.
constexpr std::size_t kLoadCostFactor = 32;
// What a live host's platform or the built-in one takes: little.
constexpr std::size_t kSmallLoadCost = 1u << 20;

}  // namespace

std::atomic<std::size_t> PlatformReload::abandoned_{0};

struct PlatformReload::Shared {
    std::mutex lock;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<const ServedPlatform> fresh;
    std::string why;
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

PlatformReload::PlatformReload(const PlatformLoader &load, unsigned long generation)
    : shared_(std::make_shared<Shared>())
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    shared_->readEnd.reset(fds[0]);
    shared_->writeEnd.reset(fds[1]);
    std::thread loader([shared = shared_, load, generation] {
        std::string why;
        std::shared_ptr<const ServedPlatform> fresh;
        try {
            fresh = load(generation, why);
        } catch (const std::exception &e) {
            why = e.what();
        }
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->fresh = std::move(fresh);
        shared->why = std::move(why);
        shared->done = true;
        if (shared->abandoned) {
            shared->fresh.reset();
            return;
        }
        unsigned char byte = 1;
        if (write(shared->writeEnd.get(), &byte, 1) < 0) {
        }
    });
    pthread_setname_np(loader.native_handle(), "rhm-reload");
    loader.detach();
}

PlatformReload::~PlatformReload()
{
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->abandoned = true;
    if (!shared_->done)
        abandoned_++;
}

int PlatformReload::fd() const
{
    return shared_->readEnd.get();
}

std::shared_ptr<const ServedPlatform> PlatformReload::take(std::string &why)
{
    std::lock_guard<std::mutex> hold(shared_->lock);
    why = shared_->why;
    return std::move(shared_->fresh);
}

std::size_t PlatformReload::expectedCost()
{
    const char *path = std::getenv("KELVARA_PLATFORM");
    struct stat status {};
    if (path == nullptr || *path == '\0' || stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return kSmallLoadCost;
    return std::max<std::size_t>(kSmallLoadCost, std::size_t(status.st_size) * kLoadCostFactor);
}

}  // namespace kelvara
