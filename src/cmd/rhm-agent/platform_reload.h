// Reading the platform again for SIGHUP off the serving loop: the loader runs on a thread of
// its own while the loop serves the platform read before, and the loop takes the new one when
// the descriptor below turns readable.
#ifndef KELVARA_RHM_AGENT_PLATFORM_RELOAD_H
#define KELVARA_RHM_AGENT_PLATFORM_RELOAD_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "reply_builder.h"

namespace kelvara {

// Reads the platform again: the new one, or null with the reason.
using PlatformLoader = std::function<std::shared_ptr<const ServedPlatform>(
    unsigned long generation, std::string &why)>;

// One reload in progress.
class PlatformReload {
public:
    // Starts load(generation) on a thread.
    PlatformReload(const PlatformLoader &load, unsigned long generation);
    // Waits for no load: one still running is abandoned (see abandonedLoads()).
    ~PlatformReload();
    PlatformReload(const PlatformReload &) = delete;
    PlatformReload &operator=(const PlatformReload &) = delete;

    // Readable once the load has ended.
    int fd() const;
    // Once fd() is readable: the new platform, or null and why.
    std::shared_ptr<const ServedPlatform> take(std::string &why);

    // The memory that loading the current platform file may take at its peak, to be counted
    // against the daemon's bound while it loads: 32 times the file's size, more than a file
    // of many small objects takes (8 times for empty devices, some 22 for empty strings).
    static std::size_t expectedCost();

    // Loads that a reload gone left running; the process must then end with _exit().
    static std::size_t abandonedLoads() { return abandoned_.load(); }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    static std::atomic<std::size_t> abandoned_;
};

}  // namespace kelvara

#endif
