#include "peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvara {

namespace {

// One end of a TCP connection, an IPv4 address mapped into IPv6 taken as IPv4, so that a
// dual-stack socket and a plain IPv4 socket of the same connection compare equal.
struct Endpoint {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    uint16_t port = 0;  // network byte order

    bool operator==(const Endpoint &other) const
    {
        std::size_t length = family == AF_INET ? 4 : 16;
        return family == other.family && port == other.port &&
               std::memcmp(address, other.address, length) == 0;
    }
};

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void setAddress(Endpoint &end, int family, const void *address)
{
    if (family == AF_INET6 && std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        end.family = AF_INET;
        std::memcpy(end.address, static_cast<const unsigned char *>(address) + 12, 4);
    } else {
        end.family = family;
        std::memcpy(end.address, address, family == AF_INET ? 4 : 16);
    }
}

bool endpointOf(const sockaddr_storage &storage, Endpoint &end)
{
    if (storage.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(storage);
        setAddress(end, AF_INET, &in.sin_addr);
        end.port = in.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(storage);
        setAddress(end, AF_INET6, &in6.sin6_addr);
        end.port = in6.sin6_port;
        return true;
    }
    return false;
}

// The address of a diagnostics id as an endpoint: four 32-bit words, the first alone for IPv4.
Endpoint endpointOf(int family, const __be32 address[4], __be16 port)
{
    Endpoint end;
    setAddress(end, family, address);
    end.port = port;
    return end;
}

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<uid_t> TcpPeerLookup::uidOf(int fd, std::string &why)
{
    sockaddr_storage peerAddress{}, localAddress{};
    socklen_t peerLength = sizeof peerAddress, localLength = sizeof localAddress;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peerAddress), &peerLength) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&localAddress), &localLength) != 0) {
        why = errnoText("cannot tell the connection's addresses");
        return std::nullopt;
    }
    Endpoint peer, local;
    if (!endpointOf(peerAddress, peer) || !endpointOf(localAddress, local) ||
        peer.family != local.family) {
        why = "not a TCP connection over IPv4 or IPv6";
        return std::nullopt;
    }

    if (!netlink_) {
        netlink_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              NETLINK_SOCK_DIAG));
        if (!netlink_) {
            why = errnoText("cannot open the socket diagnostics");
            return std::nullopt;
        }
    }

    // The socket at the other end: its local address is the peer's, its peer address ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<__u8>(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.port;
    message.request.id.idiag_dport = local.port;
    std::memcpy(message.request.id.idiag_src, peer.address, peer.family == AF_INET ? 4 : 16);
    std::memcpy(message.request.id.idiag_dst, local.address, local.family == AF_INET ? 4 : 16);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // Left over from a query that gave up waiting: never taken for this one's answer.
    alignas(nlmsghdr) unsigned char buffer[8192];
    while (recv(netlink_.get(), buffer, sizeof buffer, 0) > 0) {
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        why = errnoText("cannot query the socket diagnostics");
        netlink_.reset();
        return std::nullopt;
    }
    // The kernel answers while it takes the query; the wait is for safety only.
    for (int tries = 0; tries < 4; tries++) {
        pollfd p{netlink_.get(), POLLIN, 0};
        if (poll(&p, 1, 250) <= 0)
            continue;
        ssize_t n = recv(netlink_.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            continue;
        std::size_t left = static_cast<std::size_t>(n);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence_)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error) || error->error == 0) {
                    why = "the socket diagnostics gave no answer";
                } else {
                    errno = -error->error;
                    why = errno == ENOENT ? "no socket of this host is its other end"
                                          : errnoText("the socket diagnostics refused");
                }
                return std::nullopt;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            // Where no connected socket matches, the kernel may answer with a listening
            // socket on the peer's port; a socket in TIME_WAIT is answered with user 0, and a
            // closed one belongs to no process any more. Only the connection's own other end,
            // still open, tells who is asking.
            Endpoint source = endpointOf(found->idiag_family, found->id.idiag_src,
                                         found->id.idiag_sport);
            Endpoint destination = endpointOf(found->idiag_family, found->id.idiag_dst,
                                              found->id.idiag_dport);
            if (!(source == peer) || !(destination == local) || found->idiag_state == TCP_LISTEN) {
                why = "no socket of this host is its other end";
                return std::nullopt;
            }
            if (found->idiag_state == TCP_TIME_WAIT || found->idiag_inode == 0) {
                why = "its socket is no longer open";
                return std::nullopt;
            }
            return static_cast<uid_t>(found->idiag_uid);
        }
    }
    why = "the socket diagnostics gave no answer";
    return std::nullopt;
}

bool userHasGroup(uid_t uid, gid_t gid)
{
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (found->pw_gid == gid)
        return true;
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 8; tries++) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        groups.resize(std::max<std::size_t>(static_cast<std::size_t>(count), groups.size() * 2));
    }
    return false;
}

}  // namespace kelvara
