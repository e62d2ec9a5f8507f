// Reading the inputs a live answer rests on: read whole or said why not, never cut short, and
// the tables of a host (mounts, swaps, routes, network stacks) parsed on their edge cases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_root.h"

namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder()
    {
        root_ = fs::path(::testing::TempDir()) /
                ("kelvara-io-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Folder() { fs::remove_all(root_); }

    std::string root() const { return root_.string(); }

    void file(const std::string &relative, const std::string &text) const
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    fs::path path(const std::string &relative) const { return root_ / relative; }

private:
    fs::path root_;
};

TEST(LiveRead, WholeOrSaysWhyNot)
{
    Folder f;
    f.file("small", "a\nb\n");
    f.file("big", std::string(3000, 'x') + "\n");
    f.file("dir/x", "");
    f.file("closed", "secret\n");
    ASSERT_EQ(mkfifo(f.path("fifo").c_str(), 0600), 0);
    chmod(f.path("closed").c_str(), 0);
    // Root reads any file whatever its mode: the refusal is then not seen.
    const bool refused = access(f.path("closed").c_str(), R_OK) != 0;
    kelvara::HostRoot host(f.root());
    struct Case {
        const char *path;
        std::size_t limit;
        kelvara::ReadState state;
        const char *failure;
    };
    const Case cases[] = {
        {"small", 4, kelvara::ReadState::Read, ""},
        {"small", 3, kelvara::ReadState::TooLarge, "/small cannot be read whole: larger than 3 bytes"},
        {"big", 1 << 20, kelvara::ReadState::Read, ""},
        {"missing", 100, kelvara::ReadState::Missing, "/missing cannot be read: it is missing"},
        {"small/under", 100, kelvara::ReadState::Missing, "/small/under cannot be read: it is missing"},
        {"dir", 100, kelvara::ReadState::WrongType,
         "/dir cannot be read: not a file or directory as expected"},
        {"fifo", 100, kelvara::ReadState::WrongType,
         "/fifo cannot be read: not a file or directory as expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        kelvara::FileRead got = host.read(c.path, c.limit);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.failure(), c.failure);
        EXPECT_EQ(got.ok(), c.state == kelvara::ReadState::Read);
        if (!got.ok()) {
            EXPECT_TRUE(got.text.empty());
        }
    }
    EXPECT_EQ(host.read("big").text.size(), 3001u);
    if (refused) {
        kelvara::FileRead closed = host.read("closed");
        EXPECT_EQ(closed.state, kelvara::ReadState::Unreadable);
        EXPECT_EQ(closed.failure(), "/closed cannot be read: Permission denied");
    }
}

TEST(LiveRead, LineByLineGivesEveryLineOnce)
{
    Folder f;
    f.file("table", "one\n\ntwo\nlast without newline");
    f.file("long", std::string(100000, 'y') + "\nz\n");
    kelvara::HostRoot host(f.root());
    std::vector<std::string> lines;
    auto keep = [&](const std::string &line) {
        lines.push_back(line);
        return true;
    };
    EXPECT_TRUE(host.readLines("table", keep).ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "last without newline"}));
    lines.clear();
    // A line longer than a read's chunk is one line.
    EXPECT_TRUE(host.readLines("long", keep).ok());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 100000u);
    // Past the limit the reading fails, whatever was given before.
    EXPECT_EQ(host.readLines("long", keep, 1000).state, kelvara::ReadState::TooLarge);
    EXPECT_EQ(host.readLines("gone", keep).state, kelvara::ReadState::Missing);
    lines.clear();
    // Stopping early is no failure.
    EXPECT_TRUE(host.readLines("table", [&](const std::string &line) {
                        lines.push_back(line);
                        return false;
                    }).ok());
    EXPECT_EQ(lines.size(), 1u);
}

TEST(LiveRead, ListingWholeOrSaysWhyNot)
{
    Folder f;
    for (const char *name : {"c", "a", "b", ".keep"})
        f.file(std::string("dir/") + name, "");
    kelvara::HostRoot host(f.root());
    kelvara::HostRoot::Listing all = host.listing("dir");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.entries.size(), 3u);
    EXPECT_EQ(all.entries[0].name, "a");
    EXPECT_EQ(all.entries[2].name, "c");
    kelvara::HostRoot::Listing cut = host.listing("dir", 2);
    EXPECT_EQ(cut.state, kelvara::ReadState::TooLarge);
    EXPECT_EQ(cut.failure(), "/dir cannot be read whole: more than 2 entries");
    EXPECT_EQ(host.listing("nothere").state, kelvara::ReadState::Missing);
    EXPECT_EQ(host.listing("dir/a").state, kelvara::ReadState::WrongType);
}

}  // namespace
