// The platform file loader: every rule break gives one message naming the offending key and no
// configuration at all.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "answer.h"
#include "large_platform_file.h"
#include "domain_config.h"
#include "platform_file.h"
#include "temp_files.h"

namespace kelvara {
// Built from data/platform/every-agent-setting.json by the generator of the built-in platform.
Platform makeEveryAgentSettingPlatform();
}  // namespace kelvara

namespace {

// The environment variable and the loaded platform belong to the whole process, so TearDown resets
// both, or a later test would go on with this test's file. GoogleTest makes a new fixture object
// for each test, and with it a new dir_.
class PlatformFileTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("KELVARA_PLATFORM");
        kelvara::resetLoadedPlatform();
    }

    // The test's platform file, written anew under the same name at each call.
    std::string writeFile(const std::string &text)
    {
        std::string path = dir_.file("platform.json");
        kelvara::testing::writeFile(path, text);
        return path;
    }

    // The reset is what makes the next platform call look at the variable again; setting the
    // variable alone changes nothing once a platform is loaded.
    static void use(const std::string &path)
    {
        setenv("KELVARA_PLATFORM", path.c_str(), 1);
        kelvara::resetLoadedPlatform();
    }

    // Loads path through the first platform call and returns what went to standard error.
    static std::string loadMessage(const std::string &path)
    {
        use(path);
        ::testing::internal::CaptureStderr();
        int count = -7;
        // This call triggers the load, so it has to come between the start and the end of the
        // capture. The check below is one that does not stop the function, because the message
        // must still be returned; freeing null does nothing.
        domain_config_t *config = get_domain_config(&count);
        std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(config, nullptr);
        std::free(config);
        return message;
    }

private:
    kelvara::testing::TempDir dir_;
};

// text is the whole content of the file. reason is the full text that follows the file's path in
// the message, not just a part of it, so a change of wording in the loader has to be made here
// too.
struct BadFile {
    const char *text;
    const char *reason;
};

// A reason starts with the path of the offending value, with indexes from 0: in
// "domains[1].boards[1]" it is the second board of the second record. The numbers sit just past
// their limits: 2147483648 is one more than the largest 32-bit integer, 4294967296 would become 0
// if cut to 32 bits, and "0x10000000000000000" needs 65 bits. Board keys are compared as written,
// so "03" and "+3" are refused although both would parse as 3.
const BadFile badFiles[] = {
    {"{", "invalid JSON at line 1, column 2: syntax error while parsing object key - unexpected "
          "end of input; expected string literal"},
    {"{\n  \"domains\": [1,,2]\n}", "invalid JSON at line 2, column 17: syntax error while "
                                    "parsing value - unexpected ','; expected '[', '{', or a literal"},
    {"{} {}", "invalid JSON at line 1, column 4: syntax error while parsing value - unexpected "
              "'{'; expected end of input"},
    {"{\"generations\": {\"a\": 1e999}}", "invalid JSON: number overflow parsing '1e999'"},
    {"[]", "must be a JSON object"},
    {"{\"domain\": []}", "domain: unknown key"},
    {"{\"domains\": {}}", "domains: must be an array"},
    {"{\"domains\": [[]]}", "domains[0]: must be an object"},
    {"{\"domains\": [{\"name\": \"a\"}]}", "domains[0]: missing key \"boards\""},
    {"{\"domains\": [{\"boards\": []}]}", "domains[0]: missing key \"name\""},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": [], \"gen\": 1}]}", "domains[0].gen: unknown key"},
    {"{\"domains\": [{\"name\": \"\", \"boards\": []}]}", "domains[0].name: must be 1 to 255 bytes long"},
    {"{\"domains\": [{\"name\": 5, \"boards\": []}]}", "domains[0].name: must be a string"},
    {"{\"domains\": [{\"name\": \"a\\u0000b\", \"boards\": []}]}",
     "domains[0].name: must not contain a NUL byte"},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": \"3\"}]}", "domains[0].boards: must be an array"},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": [3]}, {\"name\": \"b\", \"boards\": [4, -1]}]}",
     "domains[1].boards[1]: must be a 32-bit integer other than -1"},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": [2147483648]}]}",
     "domains[0].boards[0]: must be a 32-bit integer other than -1"},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": [1.5]}]}",
     "domains[0].boards[0]: must be a 32-bit integer other than -1"},
    {"{\"generations\": []}", "generations: must be an object"},
    {"{\"generations\": {\"legacy\": \"0\"}}", "generations.legacy: must be a 32-bit integer"},
    {"{\"generations\": {\"big\": 4294967296}}", "generations.big: must be a 32-bit integer"},
    {"{\"boards\": {\"16\": {}}}", "boards.16: not a board number \"0\" to \"15\""},
    {"{\"boards\": {\"03\": {}}}", "boards.03: not a board number \"0\" to \"15\""},
    {"{\"boards\": {\"-1\": {}}}", "boards.-1: not a board number \"0\" to \"15\""},
    {"{\"boards\": {\"+3\": {}}}", "boards.+3: not a board number \"0\" to \"15\""},
    {"{\"boards\": {\"\": {}}}", "boards.\"\": not a board number \"0\" to \"15\""},
    {"{\"boards\": {\"3\": []}}", "boards.3: must be an object"},
    {"{\"boards\": {\"3\": {\"cpu\": []}}}", "boards.3.cpu: unknown key"},
    {"{\"boards\": {\"3\": {\"cpus\": {}}}}", "boards.3.cpus: must be an array"},
    {"{\"boards\": {\"3\": {\"ios\": [{\"conf\": {}, \"extra\": 1}]}}}", "boards.3.ios[0].extra: unknown key"},
    {"{\"boards\": {\"3\": {\"cpus\": [{\"conf\": []}]}}}", "boards.3.cpus[0].conf: must be an object"},
    {"{\"boards\": {\"3\": {\"cpus\": [{}, {\"conf\": {\"ri.cpu_speed\": \"fast\"}}]}}}",
     "boards.3.cpus[1].conf.ri.cpu_speed: must be a 32-bit integer"},
    {"{\"boards\": {\"3\": {\"cpus\": [{\"conf\": {\"ri.cpu_id\": 2147483648}}]}}}",
     "boards.3.cpus[0].conf.ri.cpu_id: must be a 32-bit integer"},
    {"{\"boards\": {\"3\": {\"cpus\": [{\"conf\": {\"ri.cpu_id\": -2147483649}}]}}}",
     "boards.3.cpus[0].conf.ri.cpu_id: must be a 32-bit integer"},
    {"{\"boards\": {\"3\": {\"cpus\": [{\"conf\": {\"ri.cpu_state\": 7}}]}}}",
     "boards.3.cpus[0].conf.ri.cpu_state: must be a string"},
    {"{\"boards\": {\"3\": {\"cpus\": [{\"conf\": {\"ri.cpu_colour\": 7}}]}}}",
     "boards.3.cpus[0].conf.ri.cpu_colour: unknown key"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": -1}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": 1.5}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": \"0x\"}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": \"1c000000000\"}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": \"0x1g\"}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"mems\": [{\"conf\": {\"ri.mem_addr\": \"0x10000000000000000\"}}]}}}",
     "boards.3.mems[0].conf.ri.mem_addr: must be a 64-bit unsigned number or a \"0x\" hexadecimal string"},
    {"{\"boards\": {\"3\": {\"ios\": [{\"clients\": {}}]}}}", "boards.3.ios[0].clients: must be an array"},
    {"{\"boards\": {\"3\": {\"ios\": [{\"clients\": [{\"use\": {}}]}]}}}",
     "boards.3.ios[0].clients[0].use: unknown key"},
    {"{\"boards\": {\"3\": {\"ios\": [{\"clients\": [{\"usage\": {\"ri.query_state\": true}}]}]}}}",
     "boards.3.ios[0].clients[0].usage.ri.query_state: must be a 32-bit integer"},
    {"{\"agents\": {\"a\": {\"adress\": \"unix:/x\"}}}", "agents.a.adress: unknown key"},
    {"{\"agents\": {\"a\": []}}", "agents.a: must be an object"},
    {"{\"agents\": {\"a\": {\"address\": \"udp:host:1\"}}}", "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"},
    {"{\"agents\": {\"a\": {\"address\": \"unix:\"}}}", "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"},
    {"{\"agents\": {\"a\": {\"address\": \"tcp:localhost\"}}}", "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"},
    {"{\"agents\": {\"a\": {\"address\": \"tcp:localhost:0\"}}}", "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"},
    {"{\"agents\": {\"a\": {\"address\": \"tcp::80\"}}}", "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:-oProxyCommand=x\"}}}",
     "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]: the host starts with '-'"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:-lroot@host\"}}}",
     "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]: the user starts with '-'"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:host\\tname\"}}}",
     "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]: the host holds a space or a control character"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:host:0\"}}}",
     "agents.a.address: must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]: port 0 cannot be reached"},
    {"{\"agents\": {\"a\": {\"ssh_options\": [\"-4\"]}}}", "agents.a.ssh_options: needs an ssh: address"},
    {"{\"agents\": {\"a\": {\"address\": \"unix:/x\", \"remote_command\": \"x\"}}}",
     "agents.a.remote_command: needs an ssh: address"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:h\", \"ssh_options\": \"-4\"}}}",
     "agents.a.ssh_options: must be an array"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:h\", \"ssh_options\": [\"-4\", 4]}}}",
     "agents.a.ssh_options[1]: must be a string"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:h\", \"ssh_options\": [\"-o\\u0000x\"]}}}",
     "agents.a.ssh_options[0]: must not contain a NUL byte"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:h\", \"remote_command\": [\"x\"]}}}",
     "agents.a.remote_command: must be a string"},
    {"{\"agents\": {\"a\": {\"address\": \"ssh:h\", \"remote_command\": \"\"}}}",
     "agents.a.remote_command: must not be empty"},
    {"{\"agents\": {\"a\": {\"timeout_ms\": 0}}}", "agents.a.timeout_ms: must be a positive 32-bit integer"},
    {"{\"agents\": {\"a\": {\"timeout_ms\": \"30\"}}}", "agents.a.timeout_ms: must be a positive 32-bit integer"},
    {"{\"agents\": {\"a\": {\"request_error\": 0}}}", "agents.a.request_error: must be a nonzero 32-bit integer"},
    {"{\"agents\": {\"a\": {\"result\": \"1\"}}}", "agents.a.result: must be a nonzero 32-bit integer"},
    {"{\"agents\": {\"a\": {\"corrupt_answer\": 1}}}", "agents.a.corrupt_answer: must be true or false"},
    {"{\"agents\": {\"a\": {\"answer\": {}}}}", "agents.a.answer: must be an array"},
    {"{\"agents\": {\"a\": {\"answer\": [{\"devices\": []}]}}}", "agents.a.answer[0].devices: unknown key"},
    {"{\"agents\": {\"a\": {\"answer\": [{}, {\"conf\": {\"ri.ap_req_id\": 3}}]}}}",
     "agents.a.answer[1].conf.ri.ap_req_id: must be a string"},
    {"{\"boards\": {\"3\": {}, \"3\": {}}}", "boards.3: duplicate key"},
    {"{\"domains\": [{\"name\": \"a\", \"boards\": []}, {\"name\": \"b\", \"name\": \"c\", \"boards\": []}]}",
     "domains[1].name: duplicate key"},
    {"{\"agents\": {\"a\": {\"answer\": [[1, 2], {\"conf\": {\"ri.cpu_id\": 1, \"ri.cpu_id\": 2}}]}}}",
     "agents.a.answer[1].conf.ri.cpu_id: duplicate key"},
};

TEST_F(PlatformFileTest, BadFileGivesOneMessageAndNoConfiguration)
{
    for (const BadFile &bad : badFiles) {
        SCOPED_TRACE(bad.text);
        std::string path = writeFile(bad.text);
        // The whole of standard error is compared, so a second message or a missing newline fails
        // as well.
        EXPECT_EQ(loadMessage(path), "kelvara: platform file " + path + ": " + bad.reason + "\n");
        // A bad file leaves nothing behind, not even its good parts: one case has a valid record
        // "a" with board 3 ahead of the faulty one, and board 3 must still have no owner.
        EXPECT_EQ(get_domain_gen("a"), DR_VER_UNKNOWN);
        EXPECT_EQ(ADR_board_to_domain(3), nullptr);
    }
}

// Nesting is refused as the file is read, at any depth past the bound and wherever it is; at
// the bound the file's rules give the reason.
TEST(PlatformFileNesting, DeeperThanTheBoundIsRefusedWithThatReason)
{
    const std::string deep = "nested more than 100 levels deep";
    // Gives depth arrays, one inside the other, all of them closed: nested(2) is "[[]]".
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The value of "conf" already lies inside five open containers: the root, "agents", "a", the
    // answer array and its element. So 95 more levels make exactly 100, where the type check
    // speaks, and 96 make 101. The case of 100,000 unclosed brackets must give the nesting reason
    // too and not a syntax error, which shows that the reading stops at the bound and does not go
    // on to the end.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {nested(100), "must be a JSON object"},
        {nested(101), deep},
        {nested(100000), deep},
        {std::string(100000, '['), deep},
        {"{\"agents\": {\"a\": {\"answer\": [{\"conf\": " + nested(95) + "}]}}}",
         "agents.a.answer[0].conf: must be an object"},
        {"{\"agents\": {\"a\": {\"answer\": [{\"conf\": " + nested(96) + "}]}}}", deep},
    };
    for (const auto &c : cases) {
        // Shortened, since some of the texts are 200,000 characters long.
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string reason;
        EXPECT_FALSE(kelvara::parsePlatform(c.text, reason));
        EXPECT_EQ(reason, c.reason);
    }
    // The same bound for objects: 100,000 are opened through their key and none is closed.
    std::string objects;
    for (int i = 0; i < 100000; i++)
        objects += "{\"a\":";
    std::string reason;
    EXPECT_FALSE(kelvara::parsePlatform(objects, reason));
    EXPECT_EQ(reason, deep);
}

TEST_F(PlatformFileTest, DomainNameLengthAndBoardCountLimits)
{
    // Left without its closing bracket, so that it can be closed at 209 numbers (0 to 208) or be
    // given one more.
    std::string boards209 = "[0";
    for (int i = 1; i < 209; ++i)
        boards209 += "," + std::to_string(i);
    std::string file = "{\"domains\": [{\"name\": \"" + std::string(255, 'n') + "\", \"boards\": " +
                       boards209 + "]}]}";
    std::string reason;
    EXPECT_TRUE(kelvara::parsePlatform(file, reason)) << reason;

    // One byte more than the longest name. The name field of a record has 256 bytes, and the NUL
    // needs one of them.
    file = "{\"domains\": [{\"name\": \"" + std::string(256, 'n') + "\", \"boards\": []}]}";
    EXPECT_FALSE(kelvara::parsePlatform(file, reason));
    EXPECT_EQ(reason, "domains[0].name: must be 1 to 255 bytes long");

    // The added 209 is a valid board number but the 210th in the list, so only the count can be at
    // fault.
    file = "{\"domains\": [{\"name\": \"a\", \"boards\": " + boards209 + ",209]}]}";
    EXPECT_FALSE(kelvara::parsePlatform(file, reason));
    EXPECT_EQ(reason, "domains[0].boards: holds more than 209 board numbers");
}

TEST_F(PlatformFileTest, UnreadableFile)
{
    std::string missing = ::testing::TempDir() + "kelvara-no-such-platform.json";
    EXPECT_EQ(loadMessage(missing),
              "kelvara: platform file " + missing + ": cannot read: No such file or directory\n");
    // A directory exists and can be opened for reading, but reading it fails, so the reason is the
    // system's own text for that error.
    std::string folder = ::testing::TempDir();
    EXPECT_EQ(loadMessage(folder), "kelvara: platform file " + folder + ": cannot read: Is a directory\n");
}

// Opened without blocking: a FIFO (with no writer, whose open would wait for one) or a device
// (/dev/zero would be read without end) is refused at once.
TEST_F(PlatformFileTest, FifoOrDeviceIsRefusedWithoutWaiting)
{
    std::string fifo = writeFile("");
    // writeFile serves only to get a path in the test's directory. mkfifo fails if the name
    // exists, so the empty file has to go first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    alarm(10);  // a hang ends the test program instead of stalling the suite
    for (const std::string &path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(loadMessage(path), "kelvara: platform file " + path + ": cannot read: not a regular file\n");
    }
    // Cancels the pending alarm, which would otherwise end the program during a later test.
    alarm(0);
}

TEST_F(PlatformFileTest, FileOfAtMostTheSizeLimit)
{
    // Sparse, so that the file over the limit costs no disk; at the limit it is read whole.
    std::string path = writeFile("{}");
    // truncate lengthens the file to one byte over the limit, and the added part reads as zeros.
    // The reason must be the size and not the invalid JSON that those zeros would be.
    ASSERT_EQ(truncate(path.c_str(), off_t(kelvara::kMaxPlatformFileBytes) + 1), 0);
    EXPECT_EQ(loadMessage(path), "kelvara: platform file " + path + ": cannot read: larger than 16 MiB\n");

    // JSON allows spaces after the document, so the padding makes the file large without changing
    // what it means.
    std::string text(kelvara::kMaxPlatformFileBytes, ' ');
    text.replace(0, 17, "{\"domains\": []} ");
    use(writeFile(text));
    ::testing::internal::CaptureStderr();
    EXPECT_NE(kelvara::loadedPlatform(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines a macro for each of these sanitizers, while Clang answers through __has_feature.
// That question stands in an #if of its own, because a compiler without __has_feature could not
// parse the call, even behind a defined() test on the same line.
#define KELVARA_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVARA_TEST_UNDER_SANITIZER 1
#endif
#endif

#ifndef KELVARA_TEST_UNDER_SANITIZER
// In a death test's child: loads the platform with the address space limited to what the
// process has now and 96 MiB more.
void loadWithLittleMemory()
{
    // The first field of statm is the size of the whole address space in pages, the same quantity
    // that RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The page count is turned into bytes before the margin is added: 10,000 pages of 4096 bytes
    // are 40,960,000 bytes, and with the 96 MiB (100,663,296 bytes) the limit is 141,623,296.
    // Without the share already in use, the limit could lie below what the process holds, and it
    // would fail before the load had begun.
    rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(96) << 20);
    struct rlimit limit = {room, room};
    // A status of its own, so that a limit that could not be set is not mistaken for the expected
    // 7.
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(99);
    // Only the load matters here, so neither the count nor the records are kept.
    get_domain_config(nullptr);
    // Reached only if the memory was enough, and then the status 0 fails the test. _Exit leaves at
    // once, without running destructors or exit handlers in the child.
    std::_Exit(0);
}
#endif

// Not built under the sanitizers: their shadow memory does not live under an address-space limit.
#ifndef KELVARA_TEST_UNDER_SANITIZER
// Memory that runs out while a file is loaded (here a file within the size limit whose parsed
// document outgrows an address-space limit) ends the program as its own allocation failures
// do, never as an uncaught exception.
TEST_F(PlatformFileTest, AllocationFailureWhileLoadingIsStatusSeven)
{
    // Each further device costs three bytes of text but a whole object in memory, so a file within
    // the size limit grows to many times its size once it is parsed.
    std::string text = "{\"boards\": {\"0\": {\"cpus\": [{}";
    // The 8 bytes of reserve cover one more ",{}" and the closing "]}}}". The last round starts at
    // most 9 bytes below the limit, so the finished text ends at least 2 bytes below it and is not
    // refused for its size.
    while (text.size() + 8 < kelvara::kMaxPlatformFileBytes)
        text += ",{}";
    text += "]}}}";
    use(writeFile(text));
    // The load runs in a child process, so the limit and the exit do not touch the test program.
    // The pattern is anchored at both ends: nothing else may be on standard error, such as the
    // message of an uncaught exception.
    EXPECT_EXIT(loadWithLittleMemory(), ::testing::ExitedWithCode(7), "^Unable to allocate memory\n$");
}
#endif

// The loader's time grows with the file's size, not with its square: for each shape of a large
// file, checking one 8 times as large takes well under 8 * 8 times as long. (A parse callback
// that rescanned made 400,000 empty objects take 36 s.) Best of five, and half the quadratic
// ratio as the bound, against a busy machine whose caches favour the small file.
// A file with several faults is refused for the first in the order of the checks, which is not
// the file's: invalid JSON, then a repeated key, then an object's type, its unknown keys, its
// missing keys, then its members in their fixed order (a map's and an array's in the file's).
TEST(PlatformFileOrder, FirstFaultInTheOrderOfTheChecks)
{
    // Most cases hold two faults, with the one that must be reported often standing later in the
    // text. In the first, "agents" comes before "domains" in the file, yet the fault in "domains"
    // is named, because domains are checked first. In the fifth, the repeated "a" comes first, but
    // the missing value at column 23 makes the text invalid JSON, and that is found before any key
    // is compared. Likewise "conf" is checked before "clients" and "cpus" before "ios", whatever
    // their order in the file.
    const struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {R"({"agents": {"a": {"timeout_ms": 0}}, "domains": [1]})", "domains[0]: must be an object"},
        {R"({"domains": [1], "bogus": 1})", "bogus: unknown key"},
        {R"({"generations": {"g": 1.5}, "domains": null, "boards": 1})",
         "generations.g: must be a 32-bit integer"},
        {R"({"domains": [1], "domains": 2})", "domains: duplicate key"},
        {R"({"a": 1, "a": 2, "b": })", "invalid JSON at line 1, column 23: syntax error while "
                                       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {R"({"a": 1, "a": 1, "b": )" + std::string(101, '['), "nested more than 100 levels deep"},
        {R"({"domains": [{"boards": [-1], "name": ""}]})", "domains[0].name: must be 1 to 255 bytes long"},
        {R"({"domains": [{"boards": [-1]}]})", "domains[0]: missing key \"name\""},
        {R"({"boards": {"3": {"ios": [1], "cpus": [{"conf": {"bogus": 1}}]}}})",
         "boards.3.cpus[0].conf.bogus: unknown key"},
        {R"({"boards": {"x": 1, "3": []}})", "boards.x: not a board number \"0\" to \"15\""},
        {R"({"boards": {"3": [], "x": 1}})", "boards.3: must be an object"},
        {R"({"boards": {"3": {"cpus": [{"conf": {"ri.cpu_id": "x", "bogus": 1}}]}}})",
         "boards.3.cpus[0].conf.ri.cpu_id: must be a 32-bit integer"},
        {R"({"boards": {"3": {"cpus": [{"clients": [{"usage": 1}], "conf": 1}]}}})",
         "boards.3.cpus[0].conf: must be an object"},
        {R"({"agents": {"a": {"ssh_options": [], "address": "unix:/s"}}})",
         "agents.a.ssh_options: needs an ssh: address"},
        {R"({"agents": {"a": {"ssh_options": [1], "address": "ssh:h"}}})",
         "agents.a.ssh_options[0]: must be a string"},
        {R"({"agents": {"a": {"remote_command": "", "address": "unix:/s"}}})",
         "agents.a.remote_command: needs an ssh: address"},
        {R"({"agents": {"a": {"root": "r"}}})", "agents.a.root: only a live agent (\"source\": \"live\") has a root"},
        {R"({"agents": {"a": {"root": "r", "timeout_ms": 0}}})",
         "agents.a.timeout_ms: must be a positive 32-bit integer"},
        {R"({"agents": {"a": {"answer": 1, "bogus": 2}}})", "agents.a.bogus: unknown key"},
        {R"({"agents": {"a": {"answer": [{"ios": 5, "conf": 5}]}}})", "agents.a.answer[0].conf: must be an object"},
        {R"({"agents": {"b": {"address": 1}, "a": {"bogus": 1}}})", "agents.b.address: must be a string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        std::string reason;
        EXPECT_FALSE(kelvara::parsePlatform(c.text, reason));
        EXPECT_EQ(reason, c.reason);
    }
    // The first number, -1, is a fault in itself, and 209 more make 210. The reason must be the
    // count, so the length of the list is checked before its numbers.
    std::string boards = R"({"domains": [{"name": "a", "boards": [-1)";
    for (int i = 0; i < 209; ++i)
        boards += ", 1";
    std::string reason;
    EXPECT_FALSE(kelvara::parsePlatform(boards + "]}]}", reason));
    EXPECT_EQ(reason, "domains[0].boards: holds more than 209 board numbers");
    // The root stands before the source that permits it. It must still be accepted, so the rule
    // that only a live agent has a root can be applied only once the whole object is known, not
    // key by key.
    std::optional<kelvara::Platform> live =
        kelvara::parsePlatform(R"({"agents": {"a": {"root": "r", "source": "live"}}})", reason);
    // Fatal, because the next line reads the value and there is none if the text was refused.
    ASSERT_TRUE(live) << reason;
    EXPECT_EQ(live->agents.at("a").root, "r");
}

TEST(PlatformFileScaling, LoadTimeGrowsLinearly)
{
    // A file is made of the head, the repeated part as often as asked with the separator between,
    // and the tail. An empty tail marks the one shape whose end depends on the count. The shape of
    // many keys in one object can load only if '#' comes out different in each item, since a
    // repeated key is refused.
    struct Shape {
        const char *name;
        const char *head, *repeated, *separator, *tail;
    } shapes[] = {
        {"devices in one array", "{\"boards\": {\"0\": {\"cpus\": [", "{}", ",", "]}}}"},
        {"keys of one object", "{\"generations\": {", "\"d#\": 1", ",", "}}"},
        {"domain records", "{\"domains\": [", "{\"name\": \"d#\", \"boards\": [1]}", ",", "]}"},
        {"properties", "{\"boards\": {\"1\": {\"mems\": [",
         "{\"conf\": {\"ri.mem_addr\": \"0x1c000000000\", \"ri.mem_targ\": \"d#\"}}", ",", "]}}}"},
        {"nested arrays", "{\"generations\": ", "[", "", ""},
    };
    auto fileOf = [](const Shape &shape, int count) {
        // The nesting closes what it opened.
        std::string tail = *shape.tail != '\0' ? shape.tail : std::string(std::size_t(count), ']') + "}";
        return kelvara::testing::largePlatformFile(shape.head, shape.repeated, shape.separator, count, tail);
    };
    // Takes the fastest of the runs, because other load on the machine can only add time. The
    // result of the parse is ignored here; whether a file has to load at all is checked by the
    // caller.
    auto secondsToLoad = [](const std::string &text) {
        // Longer than any real run, so the first run always replaces it.
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            std::string reason;
            auto start = std::chrono::steady_clock::now();
            kelvara::parsePlatform(text, reason);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        return best;
    };
    // The small file has 12,500 items and the large one 100,000. Time that grows with the size
    // gives a ratio near 8, time that grows with its square one near 64, and the bound of 32 lies
    // between them.
    const int count = 12500;
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string small = fileOf(shape, count), large = fileOf(shape, 8 * count);
        std::string reason;
        // A file refused early would be quick at any size and prove nothing, so the shapes with a
        // tail must load. The nested arrays go far beyond the depth bound and are refused by
        // design; for them the time until the refusal is what counts.
        if (*shape.tail != '\0') {
            ASSERT_TRUE(kelvara::parsePlatform(large, reason)) << reason;
        }
        double ratio = secondsToLoad(large) / secondsToLoad(small);
        EXPECT_LT(ratio, 32.0);
    }
}

// Takes each kind of value to its edge: the largest 64-bit number written as a hexadecimal string
// in mixed case and as a plain decimal, and the smallest 32-bit integer. Board 15 is the highest
// key allowed.
TEST_F(PlatformFileTest, PropertiesKeepTheirTypesAndOrder)
{
    std::string reason;
    auto platform = kelvara::parsePlatform(
        "{\"boards\": {\"15\": {\"mems\": [{\"conf\": {\"ri.mem_targ\": \"SB6\", "
        "\"ri.mem_addr\": \"0xFFFFffffFFFFffff\", \"ri.mem_brd\": -2147483648}}, "
        "{\"conf\": {\"ri.mem_addr\": 18446744073709551615}}, {}]}}}",
        reason);
    ASSERT_TRUE(platform) << reason;
    const kelvara::Devices &board = platform->boards.at(15);
    // Fatal, since the checks below index into the list; the same goes for the size of conf.
    ASSERT_EQ(board.mems.size(), 3u);
    const kelvara::Properties &conf = *board.mems[0].conf();
    ASSERT_EQ(conf.size(), 3u);
    // The target is written before the address in the file and must stay first, so properties keep
    // the order of the text and are not sorted by key.
    EXPECT_EQ(conf[0].key, "ri.mem_targ");
    EXPECT_EQ(conf[0].stringValue, "SB6");
    EXPECT_EQ(conf[1].type, kelvara::Property::Type::Uint64);
    EXPECT_EQ(conf[1].uint64Value, UINT64_MAX);
    EXPECT_EQ(conf[2].int32Value, INT32_MIN);
    EXPECT_EQ(board.mems[1].conf()->at(0).uint64Value, UINT64_MAX);
    // A device written as {} has no conf at all, which is not the same as an empty one.
    EXPECT_FALSE(board.mems[2].conf());
}

// After the second write there is no call to resetLoadedPlatform, unlike in use(). The second
// lookup therefore has to answer from the platform that the first one loaded, and still gives
// "first".
TEST_F(PlatformFileTest, ReadOnceAtTheFirstCall)
{
    use(writeFile("{\"domains\": [{\"name\": \"first\", \"boards\": [2]}]}"));
    char *owner = ADR_board_to_domain(2);
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(owner, "first");
    std::free(owner);

    // Neither a new file under the same name nor a new variable is read again.
    std::string other = writeFile("{\"domains\": [{\"name\": \"second\", \"boards\": [2]}]}");
    setenv("KELVARA_PLATFORM", other.c_str(), 1);
    owner = ADR_board_to_domain(2);
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(owner, "first");
    std::free(owner);
}

TEST_F(PlatformFileTest, BuiltInPlatformWhenUnsetOrEmpty)
{
    // The cast gives both elements the type const char *, without which the type of the list could
    // not be deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        // setenv must not be given a null value, so the unset case needs a call of its own.
        if (value == nullptr)
            unsetenv("KELVARA_PLATFORM");
        else
            setenv("KELVARA_PLATFORM", value, 1);
        // Comes after the change of the variable; otherwise the second round would only see the
        // platform kept from the first.
        kelvara::resetLoadedPlatform();
        ::testing::internal::CaptureStderr();
        const kelvara::Platform *platform = kelvara::loadedPlatform();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(platform, nullptr);
        // Stops the test before the optional is read below.
        ASSERT_TRUE(platform->domains);
        EXPECT_GE(platform->domains->size(), 4u);
        // One board for each key that a platform file may use, 0 to 15.
        EXPECT_EQ(platform->boards.size(), 16u);
    }
}

// What a board or a scripted AP puts into an answer: equal bytes, equal devices and properties.
std::vector<char> packed(const kelvara::Properties &conf, const kelvara::Devices &devices)
{
    // AnswerAp holds only a pointer to the devices. That is enough because the answer is packed
    // before this function returns, while the caller's object still lives.
    return kelvara::packAnswer({kelvara::AnswerAp{conf, &devices}});
}

// Everything the loader makes of a file, held side by side.
void expectSamePlatform(const kelvara::Platform &builtIn, const kelvara::Platform &sample)
{
    // The fatal checks here and below guard the accesses that follow them: an optional before it
    // is read, a size before an index, a count before at(). They end only this function, not the
    // test that called it.
    ASSERT_EQ(builtIn.domains.has_value(), sample.domains.has_value());
    if (sample.domains) {
        ASSERT_EQ(builtIn.domains->size(), sample.domains->size());
        for (std::size_t i = 0; i < sample.domains->size(); i++) {
            EXPECT_EQ((*builtIn.domains)[i].name, (*sample.domains)[i].name);
            EXPECT_EQ((*builtIn.domains)[i].boards, (*sample.domains)[i].boards);
        }
    }
    EXPECT_EQ(builtIn.generations, sample.generations);
    // Equal sizes, and every key of the sample found in the built-in map, together mean that the
    // two have the same keys. Without the size check, an extra board in the built-in platform
    // would go unnoticed.
    ASSERT_EQ(builtIn.boards.size(), sample.boards.size());
    for (const auto &board : sample.boards) {
        ASSERT_EQ(builtIn.boards.count(board.first), 1u) << board.first;
        // Devices are compared by the bytes they pack into, with no properties for the AP itself,
        // so that only the devices can make a difference.
        EXPECT_EQ(packed({}, builtIn.boards.at(board.first)), packed({}, board.second)) << board.first;
    }
    // The same pair of checks as for the boards: the size first, then each name.
    ASSERT_EQ(builtIn.agents.size(), sample.agents.size());
    for (const auto &entry : sample.agents) {
        SCOPED_TRACE(entry.first);
        ASSERT_EQ(builtIn.agents.count(entry.first), 1u);
        const kelvara::Agent &a = builtIn.agents.at(entry.first), &b = entry.second;
        EXPECT_EQ(a.address.copy(), b.address.copy());
        EXPECT_EQ(a.sshOptions, b.sshOptions);
        EXPECT_EQ(a.remoteCommand.copy(), b.remoteCommand.copy());
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.root, b.root);
        EXPECT_EQ(a.timeoutMs, b.timeoutMs);
        EXPECT_EQ(a.requestError, b.requestError);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.corruptAnswer, b.corruptAnswer);
        ASSERT_EQ(a.answer.has_value(), b.answer.has_value());
        // Both sides are known to agree on having an answer, so testing one of them is enough
        // before both are read.
        if (!b.answer)
            continue;
        ASSERT_EQ(a.answer->size(), b.answer->size());
        for (std::size_t i = 0; i < b.answer->size(); i++)
            EXPECT_EQ(packed((*a.answer)[i].conf(), (*a.answer)[i].devices()),
                      packed((*b.answer)[i].conf(), (*b.answer)[i].devices()));
    }
}

// Throws on a refused file, because GoogleTest's fatal assertions work only in functions that
// return nothing. The exception fails the calling test and names the file and the reason. A file
// that cannot be opened gives an empty text, which is not valid JSON, and so ends the same way.
kelvara::Platform parsedFile(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string reason;
    std::optional<kelvara::Platform> platform = kelvara::parsePlatform(text.str(), reason);
    if (!platform)
        throw std::runtime_error(path + ": " + reason);
    return *platform;
}

// The built-in platform is compiled from the sample file at build time; it must be what the
// loader makes of that file at run time. The generator is tried as well on a file that sets
// every agent key and holds texts and numbers at their edges.
TEST(BuiltInPlatform, IsTheSampleFileAsTheLoaderReadsIt)
{
    // The built-in platform goes first and the parsed file second, since expectSamePlatform walks
    // through the entries of its second argument.
    expectSamePlatform(kelvara::makeBuiltinPlatform(),
                       parsedFile(std::string(KELVARA_TEST_DATA_DIR) + "/../../data/sample-platform.json"));
    kelvara::Platform every =
        parsedFile(std::string(KELVARA_TEST_DATA_DIR) + "/platform/every-agent-setting.json");
    // Makes sure that the file still holds what it is used for, among it a live agent and one with
    // two ssh options. If these were taken out, the comparison below would still pass but would
    // cover less of the generator.
    ASSERT_EQ(every.agents.size(), 3u);
    ASSERT_EQ(every.agents.at("host").source, kelvara::Agent::Source::Live);
    ASSERT_EQ(every.agents.at("far").sshOptions.size(), 2u);
    expectSamePlatform(kelvara::makeEveryAgentSettingPlatform(), every);
}

}  // namespace
