#include "program_platform.h"

#include <libintl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform_file.h"

namespace kelvara {

namespace {

// The program's exit status for an allocation failure.
constexpr int kAllocationFailureStatus = 7;

const char *programName = "kelvara";
// The reading of the platform whose refusal was reported last.
std::atomic<unsigned long> reportedSerial{0};

}  // namespace

void setPlatformProgramName(const char *name)
{
    programName = name;
}

const Platform *programPlatform()
{
    const PlatformLoad &load = platformLoad();
    if (load.outOfMemory) {
        // The program's own message, from its catalogue; printed with the loader's lock given
        // back, for a caller that turns exit() into a jump (the fuzz harness).
        std::fputs(gettext("Unable to allocate memory\n"), stderr);
        std::exit(kAllocationFailureStatus);
    }
    if (load.platform == nullptr && reportedSerial.exchange(load.serial) != load.serial)
        std::fprintf(stderr, "%s: %s\n", programName, load.refusal.c_str());
    return load.platform;
}

}  // namespace kelvara
