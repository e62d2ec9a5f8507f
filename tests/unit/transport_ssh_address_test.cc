// ssh: agent addresses: what each part becomes, what is refused before ssh could read it as an
// option, and the command line that reaches the agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket_address.h"
#include "ssh_transport.h"

namespace kelvara {
namespace {

TEST(SshAddress, PartsOfGoodAddresses)
{
    struct Good {
        const char *text;
        // A part missing from the text is expected as an empty string, never as a default:
        // "ssh:sp1" leaves the port "", not "22".
        const char *user;
        const char *host;
        const char *port;
    };
    const Good good[] = {
        {"ssh:sp1", "", "sp1", ""},
        {"ssh:admin@sp1.example.net", "admin", "sp1.example.net", ""},
        {"ssh:admin@10.0.0.7:2222", "admin", "10.0.0.7", "2222"},
        {"ssh:[::1]", "", "::1", ""},
        {"ssh:ops@[fe80::1%eth0]:22", "ops", "fe80::1%eth0", "22"},
        {"ssh:host-a", "", "host-a", ""},
    };
    for (const Good &g : good) {
        SCOPED_TRACE(g.text);
        AgentAddress address;
        std::string why;
        ASSERT_TRUE(parseAgentAddress(g.text, address, why)) << why;
        EXPECT_EQ(address.kind, AgentAddress::Kind::Ssh);
        EXPECT_EQ(address.user, g.user);
        // Brackets only delimit the host, so "[fe80::1%eth0]" is expected without them but with
        // its zone. A bare "::1" is the form that goes to ssh as its host argument.
        EXPECT_EQ(address.host, g.host);
        EXPECT_EQ(address.port, g.port);
        std::vector<SocketAddress> resolved;
        // Parsing succeeds but resolving must not: an ssh address yields no socket address, and
        // its host stays text for the ssh command line.
        EXPECT_FALSE(resolveAgentAddress(address, false, resolved, why));
    }
}

TEST(SshAddress, RefusedAddresses)
{
    struct Bad {
        const char *text;
        const char *reason;
    };
    // Some rows break more than one rule and so fix which check answers first:
    // "-oProxyCommand=touch /tmp/x" also holds a space, yet the leading '-' is what gets reported.
    // Port 0 passes the range check from 0 to 65535 and is then refused with a reason of its own.
    const Bad bad[] = {
        {"ssh:", "the host is empty"},
        {"ssh:@host", "the user is empty"},
        {"ssh:-oProxyCommand=touch /tmp/x", "the host starts with '-'"},
        {"ssh:-oProxyCommand=x@host", "the user starts with '-'"},
        {"ssh:user@-host", "the host starts with '-'"},
        {"ssh:[-host]:22", "the host starts with '-'"},
        {"ssh:ho st", "the host holds a space or a control character"},
        {"ssh:us\ter@host", "the user holds a space or a control character"},
        {"ssh:host\n", "the host holds a space or a control character"},
        {"ssh:host\x7f", "the host holds a space or a control character"},
        {"ssh:a@b@host", "expected ssh:[USER@]HOST[:PORT] with one '@'"},
        {"ssh:host:", "port \"\" is not a number from 0 to 65535"},
        {"ssh:host:65536", "port \"65536\" is not a number from 0 to 65535"},
        {"ssh:host:0", "port 0 cannot be reached"},
        {"ssh:host:+22", "port \"+22\" is not a number from 0 to 65535"},
        {"ssh:::1", "an IPv6 host is written in brackets, ssh:[HOST]:PORT"},
        {"ssh:fe80::1", "an IPv6 host is written in brackets, ssh:[HOST]:PORT"},
        {"ssh:[::1", "expected ssh:[USER@][HOST][:PORT]"},
        {"ssh:[::1]22", "expected ssh:[USER@][HOST][:PORT]"},
        {"ssh:[]", "the host is empty"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        AgentAddress address;
        std::string why;
        EXPECT_FALSE(parseAgentAddress(b.text, address, why));
        EXPECT_EQ(why, b.reason);
    }
    AgentAddress address;
    std::string why;
    // The length is given because a plain C string would end at the NUL and leave "ssh:ho", a good
    // address. The 9 bytes count the NUL and the "st" after it.
    EXPECT_FALSE(parseAgentAddress(std::string("ssh:ho\0st", 9), address, why));
}

// Batch mode comes first, where ssh_options cannot undo it (ssh keeps an option's first
// value), and "--" before the host, so that neither host nor command is read as an option.
TEST(SshAddress, CommandLine)
{
    AgentAddress address;
    std::string why;
    ASSERT_TRUE(parseAgentAddress("ssh:ops@[::1]:2222", address, why)) << why;
    // With no remote command given, the default goes out as two arguments, "rhm-agent" and
    // "--stdio".
    EXPECT_EQ(sshCommandLine(address, {{"-o", "BatchMode=no", "-i", "key"}, std::nullopt}),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-T", "-l", "ops", "-p",
                                        "2222", "-o", "BatchMode=no", "-i", "key", "--", "::1",
                                        "rhm-agent", "--stdio"}));
    // The same address object is parsed into again, so the user "ops" and port "2222" of the first
    // parse must be gone: a leftover would show up below as -l or -p.
    ASSERT_TRUE(parseAgentAddress("ssh:sp1", address, why)) << why;
    // A given remote command stays one argument, spaces included, and replaces the default.
    EXPECT_EQ(sshCommandLine(address, {{}, std::string("/opt/rhm/rhm-agent --stdio")}),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-T", "--", "sp1",
                                        "/opt/rhm/rhm-agent --stdio"}));
}

}  // namespace
}  // namespace kelvara
