// The packed answer of an RHM agent: one libnvpair list, packed with nvlist_pack() in XDR
// encoding (the 4-byte header begins with NV_ENCODE_XDR). The agent's packAnswer() writes it and
// the client's ri_unpack() reads it back; the fuzzing harness and the rhm-agent daemon rely on
// this layout.
//
//   answer                    nvlist
//     "version"               int32, kAnswerVersion (2)
//     "aps"                   nvlist array, one AP per requested board, in request order
//                             (may have no elements)
//   AP                        nvlist
//     "conf"                  nvlist: the AP's configuration list (may be empty)
//     "cpus", "mems", "ios"   nvlist arrays of devices (may have no elements)
//   device                    nvlist: the device's configuration list itself, its properties
//                             beside these members, whose names no property may take:
//     "noconf"                boolean: the device has no configuration list (and the list no
//                             property); absent when it has one
//     "clients"               nvlist array, one usage list per client (may have no elements)
//     "bare"                  uint32 array: the positions in "clients", ascending, of the
//                             clients without a usage list, whose element is an empty list;
//                             absent when every client has one
//
// A client is its usage list, with no list around it, and a device its configuration list: an
// answer holds about four clients per device, and every list costs the reader allocations, a
// hash table and a walk. (Version 1 put each configuration list under "conf" in its device's
// list and each usage list under "usage" in a client's list of its own.)
//
// Configuration and usage lists hold properties only (a device's, its members above besides):
// int32, uint64 and string values, and a key of the resource-information key table
// (ri.cpu_id, ...) must carry that key's type. Other property names are allowed, for agents that
// tell more than the report reads. Lists nest no deeper than above.
//
// Every key marked above without "absent" must be there. Every list is made with NV_UNIQUE_NAME,
// without which libnvpair looks nothing up in it. ri_unpack() refuses an answer that adds a key,
// repeats a name within one list, has a list without NV_UNIQUE_NAME, or gives any element
// another type.
#ifndef KELVARA_WIRE_ANSWER_LAYOUT_H
#define KELVARA_WIRE_ANSWER_LAYOUT_H

#include <cstdint>

namespace kelvara {

inline constexpr int32_t kAnswerVersion = 2;

}  // namespace kelvara

#endif
