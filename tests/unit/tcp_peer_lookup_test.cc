// Who is at the other end of a TCP connection on this host: the user the kernel's socket
// diagnostics report for sockets this test opens itself, over IPv4, IPv6 and IPv4 mapped into
// IPv6, from loopback addresses of their own, and as another user; and nothing for a peer
// whose socket is closed, or a connection that is not TCP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "peer_uid.h"
#include "unique_fd.h"

namespace kelvara {
namespace {

struct Endpoints {
    UniqueFd listener;
    sockaddr_storage bound{};
    socklen_t length = 0;
};

// A listener on address (IPv4 or IPv6) with a free port; nothing when the host has no such
// address (an IPv6 loopback turned off).
Endpoints listenOn(const char *address, bool dualStack = false)
{
    Endpoints e;
    sockaddr_storage at{};
    socklen_t length;
    int family;
    if (std::strchr(address, ':') != nullptr) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(at);
        in6.sin6_family = family = AF_INET6;
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(at);
        in.sin_family = family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
    }
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int off = 0;
    if (dualStack)
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&at), length) != 0 ||
        listen(fd.get(), 16) != 0)
        return e;
    e.length = sizeof e.bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&e.bound), &e.length);
    e.listener = std::move(fd);
    return e;
}

// A client socket of family to the listener's port on address, from source when given.
UniqueFd connectTo(const Endpoints &e, int family, const char *address, const char *source = "")
{
    uint16_t port = e.bound.ss_family == AF_INET
                        ? reinterpret_cast<const sockaddr_in &>(e.bound).sin_port
                        : reinterpret_cast<const sockaddr_in6 &>(e.bound).sin6_port;
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{}, from{};
    socklen_t length;
    if (family == AF_INET) {
        auto &in = reinterpret_cast<sockaddr_in &>(to);
        in.sin_family = AF_INET;
        in.sin_port = port;
        inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
        if (*source != '\0') {
            auto &src = reinterpret_cast<sockaddr_in &>(from);
            src.sin_family = AF_INET;
            inet_pton(AF_INET, source, &src.sin_addr);
            if (bind(fd.get(), reinterpret_cast<sockaddr *>(&src), sizeof src) != 0)
                return UniqueFd();
        }
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(to);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), length) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd acceptOne(const Endpoints &e)
{
    return UniqueFd(accept4(e.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(TcpPeerLookup, TellsTheUserOfASocketOfThisHost)
{
    struct Case {
        const char *what;
        const char *listen;
        bool dualStack;
        int family;
        const char *to;
        const char *from;
    } cases[] = {
        {"IPv4", "127.0.0.1", false, AF_INET, "127.0.0.1", ""},
        {"IPv4 from a loopback address of its own", "127.0.0.1", false, AF_INET, "127.0.0.1",
         "127.0.0.9"},
        {"IPv6", "::1", false, AF_INET6, "::1", ""},
        {"IPv4 to a dual-stack listener", "::", true, AF_INET, "127.0.0.1", ""},
        {"IPv4 mapped into IPv6", "::", true, AF_INET6, "::ffff:127.0.0.1", ""},
    };
    TcpPeerLookup lookup;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Endpoints e = listenOn(c.listen, c.dualStack);
        if (!e.listener) {
            std::cout << "[ SKIPPED  ] no " << c.listen << " here\n";
            continue;
        }
        UniqueFd client = connectTo(e, c.family, c.to, c.from);
        ASSERT_TRUE(client);
        UniqueFd served = acceptOne(e);
        ASSERT_TRUE(served);
        std::string why;
        std::optional<uid_t> uid = lookup.uidOf(served.get(), why);
        ASSERT_TRUE(uid) << why;
        EXPECT_EQ(*uid, getuid());
        // The lookup asks for the other end: the client's own socket has the server as its
        // other end, which this process owns too.
        EXPECT_EQ(lookup.uidOf(client.get(), why), std::optional<uid_t>(getuid())) << why;
    }
}

TEST(TcpPeerLookup, TellsAnotherUserAsThatUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Endpoints e = listenOn("127.0.0.1");
    ASSERT_TRUE(e.listener);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(hold[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        UniqueFd client = connectTo(e, AF_INET, "127.0.0.1");
        char byte;
        _exit(client && read(hold[0], &byte, 1) >= 0 ? 0 : 4);
    }
    close(hold[0]);
    UniqueFd served = acceptOne(e);
    ASSERT_TRUE(served);
    std::string why;
    std::optional<uid_t> uid = TcpPeerLookup().uidOf(served.get(), why);
    close(hold[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(uid, std::optional<uid_t>(65534)) << why;
}

TEST(TcpPeerLookup, TellsNothingOfAClosedSocketOrOneThatIsNotTcp)
{
    // A closed socket ends in TIME_WAIT, which the kernel reports as user 0, or belongs to no
    // process: either way its user is not known.
    Endpoints e = listenOn("127.0.0.1");
    ASSERT_TRUE(e.listener);
    UniqueFd client = connectTo(e, AF_INET, "127.0.0.1");
    ASSERT_TRUE(client);
    client.reset();
    UniqueFd served = acceptOne(e);
    ASSERT_TRUE(served);
    TcpPeerLookup lookup;
    std::string why;
    EXPECT_EQ(lookup.uidOf(served.get(), why), std::nullopt);
    EXPECT_EQ(why, "its socket is no longer open");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_EQ(lookup.uidOf(a.get(), why), std::nullopt);
    EXPECT_FALSE(why.empty());
}

TEST(TcpPeerLookup, UserGroupsComeFromTheUserDatabase)
{
    // root's primary group is 0 on every Linux; no user has a group that does not exist.
    EXPECT_TRUE(userHasGroup(0, 0));
    EXPECT_FALSE(userHasGroup(0, 4000000000u));
    EXPECT_FALSE(userHasGroup(4000000000u, 0)) << "a user the database does not know";
}

}  // namespace
}  // namespace kelvara
