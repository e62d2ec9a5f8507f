// For tests that run the platform library many times in one process. A program never needs
// these: it keeps what the library hands out until it exits.
#ifndef KELVARA_PLATFORM_RESOURCE_INFO_TEST_HOOKS_H
#define KELVARA_PLATFORM_RESOURCE_INFO_TEST_HOOKS_H

namespace kelvara {

// Frees every answer that ri_unpack() has kept, with its handle; the handles must not be used
// afterwards (resource_info.cc).
void releaseAnswers();

}  // namespace kelvara

#endif
