// parseCommandLine(): the option grammar, the order of its checks and the board-id array it
// hands to the domain list.
#include <getopt.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvara.h"

namespace {

struct ParseResult {
    int rc;
    int32_t display;
    int flags;
    std::string domain;
    std::vector<std::pair<int32_t, std::string>> boards;
    std::string err;
};

ParseResult parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "kelvara");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Every parse starts from a fresh process state: the default report type, and getopt
    // rescanning from the start (optind 0 resets glibc's scanner completely).
    displayControl = DISPLAY_BY_DEVICE;
    optind = 0;
    BoardId *ids = nullptr;
    int flags = -1;
    testing::internal::CaptureStderr();
    int rc = parseCommandLine(static_cast<int>(args.size()), argv.data(), &ids, &flags);
    ParseResult r{rc, displayControl, flags, domain_id, {}, testing::internal::GetCapturedStderr()};
    if (rc == 0 && ids != nullptr)
        for (BoardId *b = ids; b->name[0] != '\0'; b++)
            r.boards.emplace_back(b->number, b->name);
    return r;
}

const std::string kInvalidBoard = "Invalid Board id specified.\n";
const std::string kOneBoard = "The query or force report types apply to exactly one board.\n";

TEST(ParseCommandLine, AcceptedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int32_t display;
        int flags;
        std::string domain;
        std::vector<std::pair<int32_t, std::string>> boards;
    } cases[] = {
        {{"sb3"}, 1, 0, "", {{3, "SB3"}}},
        {{"-v", "sb1", "sB7", "SB15", "sb0"}, 1, 2, "", {{1, "SB1"}, {7, "SB7"}, {15, "SB15"}, {0, "SB0"}}},
        {{"-p", "ByBoard", "sb2"}, 2, 0, "", {{2, "SB2"}}},
        {{"-p", "query", "sb4"}, 3, 1, "", {{4, "SB4"}}},
        {{"-p", "FORCE", "-v", "sb4"}, 3, 7, "", {{4, "SB4"}}},
        {{"-p", "force", "-p", "bydevice", "sb1", "sb2"}, 1, 5, "", {{1, "SB1"}, {2, "SB2"}}},
        {{"sb03", "sb", "sbx", "Sb1x"}, 1, 0, "", {{3, "SB03"}, {0, "SB"}, {0, "SBx"}, {1, "SB1x"}}},
        {{"-d", "dom1"}, 1, 0, "dom1", {}},
        {{"-d", "first", "-d", "second", "-p", "byboard"}, 2, 0, "second", {}},
        // An empty -d counts as none, so the board ids are taken.
        {{"-d", "", "sb5"}, 1, 0, "", {{5, "SB5"}}},
        // After "--" every argument is a board id.
        {{"--", "sb6"}, 1, 0, "", {{6, "SB6"}}},
        {{"-d", std::string(127, 'd')}, 1, 0, std::string(127, 'd'), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ParseResult r = parse(c.args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.display, c.display);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.domain, c.domain);
        EXPECT_EQ(r.boards, c.boards);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ParseCommandLine, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string err;  // empty: only getopt's own diagnostic, if any, is checked below
    } cases[] = {
        {{"-h"}, -3, ""},
        {{"-v", "-h", "-p", "nonsense"}, -3, ""},
        {{"-v"}, -3, ""},
        {{"-p", "byboard"}, -3, ""},
        {{"-p", "query"}, -3, ""},
        {{"-p", "sideways", "sb1"}, -3, "Invalid report type.\n"},
        {{"-p", "query", "sb1", "sb2"}, -1, kOneBoard},
        {{"-d", "dom", "-p", "force"}, -1, kOneBoard},
        // The -d test comes first, so this is not the message about board ids.
        {{"-d", "dom", "-p", "query", "sb1"}, -1, kOneBoard},
        {{"-d", "dom", "sb1"}, -3, "Board ids are not specified with -d.\n"},
        {{"sb1", "-v"}, -3, kInvalidBoard},
        {{"sb16"}, -3, kInvalidBoard},
        {{"sb-1"}, -3, kInvalidBoard},
        {{"xb1"}, -3, kInvalidBoard},
        {{"s"}, -3, kInvalidBoard},
        {{"sb1", "sb99"}, -3, kInvalidBoard},
        // Longer than a board name of the domain list holds: refused, not cut.
        {{"sb015"}, -3, kInvalidBoard},
        {{"-d", std::string(128, 'd')}, -3, "Domain id is longer than 127 characters.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ParseResult r = parse(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ParseCommandLine, GetoptExplainsUnknownOptionsAndMissingArguments)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-x", "sb1"}, {"-d"}, {"-p"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        ParseResult r = parse(args);
        EXPECT_EQ(r.rc, -3);
        EXPECT_NE(r.err.find("kelvara: "), std::string::npos) << r.err;
    }
}

TEST(ParseCommandLineDeathTest, NullArgumentsExitSeven)
{
    BoardId *ids = nullptr;
    int flags = 0;
    char arg0[] = "kelvara";
    char *argv[] = {arg0, nullptr};
    const char *msg = "^parseCommandLine\\(\\): Null pointer encountered\\.\n$";
    EXPECT_EXIT(parseCommandLine(1, nullptr, &ids, &flags), testing::ExitedWithCode(7), msg);
    EXPECT_EXIT(parseCommandLine(1, argv, nullptr, &flags), testing::ExitedWithCode(7), msg);
    EXPECT_EXIT(parseCommandLine(1, argv, &ids, nullptr), testing::ExitedWithCode(7), msg);
}

}  // namespace
