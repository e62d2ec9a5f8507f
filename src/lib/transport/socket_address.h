// Agent addresses as the platform file and rhm-agent's command line write them:
// "unix:PATH", "tcp:HOST:PORT" (an IPv6 HOST in brackets, "tcp:[::1]:7000"), or
// "ssh:[USER@]HOST[:PORT]" for an agent reached by running ssh (only the agent client can).
#ifndef KELVARA_TRANSPORT_SOCKET_ADDRESS_H
#define KELVARA_TRANSPORT_SOCKET_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace kelvara {

struct AgentAddress {
    enum class Kind { Unix, Tcp, Ssh };
    Kind kind = Kind::Unix;
    std::string path;  // Unix: the socket file
    std::string host;  // TCP and ssh: a name or a numeric address, without brackets
    std::string port;  // TCP: decimal, 0 to 65535; ssh: 1 to 65535, or empty for ssh's own
    std::string user;  // ssh: the login name, or empty for ssh's own
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// Splits the address text into its parts; false with the reason when it is not one.
bool parseAgentAddress(const std::string &text, AgentAddress &address, std::string &why);

// The socket addresses to connect to, or (passive) to bind, in the order to try them.
// A TCP host name is looked up here, outside any deadline of the caller. An ssh address has
// none: ssh finds its host itself.
bool resolveAgentAddress(const AgentAddress &address, bool passive,
                         std::vector<SocketAddress> &resolved, std::string &why);

// "127.0.0.1:7000", "[::1]:7000" or the Unix path, for logs and messages.
std::string describeSocketAddress(const sockaddr *addr, socklen_t length);

}  // namespace kelvara

#endif
