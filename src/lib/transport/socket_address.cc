/*
 * Turns an agent address from text into parts, then into socket addresses that can be connected to
 * or bound, and formats socket addresses back into text. The prefix of the text picks the grammar:
 * unix: is handled in place, while tcp: and ssh: go to helpers that share one port check.
 * Resolving relies on parsing having come first, because the length and NUL limits are enforced
 * only there. An ssh address stops after parsing, since it has no socket address to resolve to. No
 * state is kept between calls; failures come back as false with a reason in why.
 */
#include "socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "platform_text.h"

namespace kelvara {

namespace {

bool parsePort(const std::string &text, std::string &why)
{
    // The order matters: at most five characters, all digits, is settled before std::stoul runs,
    // so it can neither throw nor overflow. "65536" passes the first tests and fails the last; "0"
    // passes, as does "00080", which the callers keep as written.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535) {
        why = formatText(platformText("port \"%s\" is not a number from 0 to 65535"), text.c_str());
        return false;
    }
    return true;
}

bool parseTcpHostPort(const std::string &rest, AgentAddress &address, std::string &why)
{
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        std::string::size_type close = rest.find(']');
        // The port is mandatory here, so "[::1]" alone is refused; the size test also keeps the
        // index after the bracket in range. For "[::1]:7000" close is 4, giving host "::1" and
        // port "7000".
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = platformText("expected tcp:[HOST]:PORT");
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where it can be
        // detected: "::1:7000" gives host "::1", which is refused with a hint about brackets.
        std::string::size_type colon = rest.rfind(':');
        if (colon == std::string::npos) {
            why = platformText("expected tcp:HOST:PORT");
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            why = platformText("an IPv6 host is written in brackets, tcp:[HOST]:PORT");
            return false;
        }
    }
    if (host.empty()) {
        why = platformText("the host is empty");
        return false;
    }
    if (!parsePort(port, why))
        return false;
    address.kind = AgentAddress::Kind::Tcp;
    address.host = host;
    address.port = port;
    return true;
}

// ssh reads a word that starts with '-' as an option, and a host or a user name is never one;
// spaces and control bytes have no place in either and would only confuse ssh's config and logs.
enum class SshWord { User, Host };

bool isSshWord(const std::string &word, SshWord what, std::string &why)
{
    const bool user = what == SshWord::User;
    if (word.empty()) {
        why = user ? platformText("the user is empty") : platformText("the host is empty");
        return false;
    }
    if (word[0] == '-') {
        why = user ? platformText("the user starts with '-'")
                   : platformText("the host starts with '-'");
        return false;
    }
    // Taken as unsigned char, bytes from 0x80 up (UTF-8, for instance) pass; as a signed char they
    // would be negative and fall under the 0x20 test.
    for (unsigned char c : word) {
        if (c <= 0x20 || c == 0x7f) {
            why = user ? platformText("the user holds a space or a control character")
                       : platformText("the host holds a space or a control character");
            return false;
        }
    }
    return true;
}

// User and host are stored before the later checks have run, so on false the address may be partly
// filled and must not be used.
bool parseSshDestination(const std::string &rest, AgentAddress &address, std::string &why)
{
    std::string hostPort = rest;
    std::string::size_type at = rest.find('@');
    if (at != std::string::npos) {
        address.user = rest.substr(0, at);
        hostPort = rest.substr(at + 1);
        if (!isSshWord(address.user, SshWord::User, why))
            return false;
        if (hostPort.find('@') != std::string::npos) {
            why = platformText("expected ssh:[USER@]HOST[:PORT] with one '@'");
            return false;
        }
    }
    // Without a port the choice is left to ssh and its config.
    std::string port;
    // Kept apart from the port text so that "host:" is refused for its empty port, while "host" is
    // accepted and leaves the port empty.
    bool hasPort = false;
    if (!hostPort.empty() && hostPort[0] == '[') {
        std::string::size_type close = hostPort.find(']');
        if (close == std::string::npos ||
            (close + 1 < hostPort.size() && hostPort[close + 1] != ':')) {
            why = platformText("expected ssh:[USER@][HOST][:PORT]");
            return false;
        }
        address.host = hostPort.substr(1, close - 1);
        hasPort = close + 1 < hostPort.size();
        if (hasPort)
            port = hostPort.substr(close + 2);
    } else {
        // The first colon splits here. A bare "::1" gives an empty host and port ":1", and the
        // colon left in the port brings up the bracket message before the empty host is noticed.
        std::string::size_type colon = hostPort.find(':');
        address.host = hostPort.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort)
            port = hostPort.substr(colon + 1);
        if (port.find(':') != std::string::npos) {
            why = platformText("an IPv6 host is written in brackets, ssh:[HOST]:PORT");
            return false;
        }
    }
    if (!isSshWord(address.host, SshWord::Host, why))
        return false;
    if (hasPort && !parsePort(port, why))
        return false;
    // parsePort() has already passed the text, so std::stoul cannot throw. Zero is refused only
    // for ssh; a TCP address may carry it, as binding to port 0 lets the system choose one.
    if (hasPort && std::stoul(port) == 0) {
        why = platformText("port 0 cannot be reached");
        return false;
    }
    address.kind = AgentAddress::Kind::Ssh;
    address.port = port;
    return true;
}

}  // namespace

bool parseAgentAddress(const std::string &text, AgentAddress &address, std::string &why)
{
    address = AgentAddress{};
    // Later steps hand the parts on through c_str(), which would silently cut them at an embedded
    // NUL.
    if (text.find('\0') != std::string::npos) {
        why = platformText("the address holds a NUL byte");
        return false;
    }
    if (text.compare(0, 5, "unix:") == 0) {
        std::string path = text.substr(5);
        if (path.empty()) {
            why = platformText("the socket path is empty");
            return false;
        }
        // One byte is reserved for the terminating NUL: with a 108-byte sun_path, 107 characters
        // fit and 108 are refused.
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            why = formatText(platformText("the socket path is longer than %zu bytes"),
                             sizeof(sockaddr_un::sun_path) - 1);
            return false;
        }
        address.kind = AgentAddress::Kind::Unix;
        address.path = path;
        return true;
    }
    if (text.compare(0, 4, "tcp:") == 0)
        return parseTcpHostPort(text.substr(4), address, why);
    if (text.compare(0, 4, "ssh:") == 0)
        return parseSshDestination(text.substr(4), address, why);
    why = platformText("expected unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]");
    return false;
}

bool resolveAgentAddress(const AgentAddress &address, bool passive,
                         std::vector<SocketAddress> &resolved, std::string &why)
{
    resolved.clear();
    if (address.kind == AgentAddress::Kind::Ssh) {
        why = platformText(
            "an ssh: address is reached by running ssh, not over a socket of its own");
        return false;
    }
    if (address.kind == AgentAddress::Kind::Unix) {
        SocketAddress unixAddress;
        sockaddr_un *sun = reinterpret_cast<sockaddr_un *>(&unixAddress.storage);
        sun->sun_family = AF_UNIX;
        // Copies the path and its NUL without a length check, relying on the limit in
        // parseAgentAddress(); an address filled in by other means must keep to it too.
        std::memcpy(sun->sun_path, address.path.c_str(), address.path.size() + 1);
        unixAddress.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                     address.path.size() + 1);
        resolved.push_back(unixAddress);
        return true;
    }

    addrinfo hints{};
    // Both IPv4 and IPv6 results are wanted, and fixing the socket type keeps getaddrinfo from
    // listing the same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo *list = nullptr;
    int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list);
    if (rc != 0) {
        why = formatText(platformText("cannot resolve %s: %s"), address.host.c_str(),
                         gai_strerror(rc));
        return false;
    }
    // Entries are copied by value in getaddrinfo's order, so they outlive the list freed below.
    // The size test keeps the copy within sockaddr_storage.
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress one;
        std::memcpy(&one.storage, ai->ai_addr, ai->ai_addrlen);
        one.length = ai->ai_addrlen;
        resolved.push_back(one);
    }
    freeaddrinfo(list);
    if (resolved.empty()) {
        why = formatText(platformText("no address for %s"), address.host.c_str());
        return false;
    }
    return true;
}

std::string describeSocketAddress(const sockaddr *addr, socklen_t length)
{
    char host[INET6_ADDRSTRLEN] = "";
    switch (addr->sa_family) {
    case AF_INET: {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
        const sockaddr_un *sun = reinterpret_cast<const sockaddr_un *>(addr);
        // An unnamed Unix socket may report only the family, with no path bytes; the comparison
        // keeps the unsigned subtraction from wrapping and yields an empty string.
        std::size_t max = length > offsetof(sockaddr_un, sun_path)
                              ? length - offsetof(sockaddr_un, sun_path)
                              : 0;
        // The reported length can exceed the structure, and the path need not end in a NUL, so the
        // scan is bounded by both. An abstract name, which starts with a NUL, comes out empty.
        if (max > sizeof sun->sun_path)
            max = sizeof sun->sun_path;
        return std::string(sun->sun_path, strnlen(sun->sun_path, max));
    }
    default:
        return "(unknown address family)";
    }
}

}  // namespace kelvara
