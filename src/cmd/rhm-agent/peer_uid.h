// Who the peer of a TCP connection is, when it is on this host: the kernel's socket diagnostics
// tell the user that owns the socket at the other end, as they tell `ss -e`; the user database
// tells that user's groups.
#ifndef KELVARA_RHM_AGENT_PEER_UID_H
#define KELVARA_RHM_AGENT_PEER_UID_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "unique_fd.h"

namespace kelvara {

class TcpPeerLookup {
public:
    TcpPeerLookup() = default;
    TcpPeerLookup(const TcpPeerLookup &) = delete;
    TcpPeerLookup &operator=(const TcpPeerLookup &) = delete;

    // The user that owns the other end of the accepted TCP connection fd: the socket of this
    // host, in this network namespace, whose local address is the connection's peer address
    // and whose peer address is the connection's local address. Nothing, with the reason in
    // why, when there is no such socket (a remote peer), when it is no longer open in any
    // process (closed or in TIME_WAIT, whose user the kernel no longer tells), or when the
    // query fails.
    std::optional<uid_t> uidOf(int fd, std::string &why);

private:
    UniqueFd netlink_;
    unsigned int sequence_ = 0;
};

// Whether the user has gid as its primary group or as a supplementary group in the user
// database; false for a user the database does not know.
bool userHasGroup(uid_t uid, gid_t gid);

}  // namespace kelvara

#endif
