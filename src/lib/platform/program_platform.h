// The platform as the program's platform interfaces serve it: the loader's platform, with its
// refusal reported once on standard error under the program's name, as the program's other
// messages are ("kelvara: platform file PATH: REASON").
#ifndef KELVARA_PLATFORM_PROGRAM_PLATFORM_H
#define KELVARA_PLATFORM_PROGRAM_PLATFORM_H

namespace kelvara {

struct Platform;

// The platform of this process; null when it was refused, which the first call reports. When
// memory runs out while loading, prints the program's "Unable to allocate memory" and exits with
// its status 7, since no caller of the C interfaces could tell that from "no configuration".
const Platform *programPlatform();

// The name a refusal is reported under: "kelvara" unless a program of the same library says
// otherwise before its first platform call (kelvara-export does).
void setPlatformProgramName(const char *name);

}  // namespace kelvara

#endif
