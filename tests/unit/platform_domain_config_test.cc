// The domain configuration library: the records as the program reads them byte by byte, board
// ownership and generations.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "domain_config.h"
#include "platform_file.h"

namespace {

// Runs the domain configuration functions on fixture platform files and checks what they hand out:
// raw records, owner names and generations. useFixture points KELVARA_PLATFORM at a file and then
// drops the loaded platform, because a loaded one is kept and the new file would not be read.
// TearDown undoes both, so nothing reaches the next test. Records and names that are handed out
// belong to the caller, who frees them.
class DomainConfigTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("KELVARA_PLATFORM");
        kelvara::resetLoadedPlatform();
    }

    static void useFixture(const char *name)
    {
        std::string path = std::string(KELVARA_TEST_DATA_DIR) + "/platform/" + name;
        setenv("KELVARA_PLATFORM", path.c_str(), 1);
        kelvara::resetLoadedPlatform();
    }

    // A record is a 256-byte name followed by 4-byte board numbers, so number 2 is at offset 264.
    // memcpy reads it without asking for alignment.
    static int32_t boardAt(const unsigned char *record, int index)
    {
        int32_t number;
        std::memcpy(&number, record + 256 + 4 * index, sizeof number);
        return number;
    }

    // Turns a null result into "(none)" and frees the name once it is copied; free accepts null.
    static std::string ownerOf(int board)
    {
        char *name = ADR_board_to_domain(board);
        std::string copy = name == nullptr ? "(none)" : name;
        std::free(name);
        return copy;
    }
};

TEST_F(DomainConfigTest, RecordsAreNulPaddedNamesAndMinusOneEndedBoards)
{
    useFixture("domains.json");
    int count = -1;
    domain_config_t *config = get_domain_config(&count);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(count, 5);
    const auto *bytes = reinterpret_cast<const unsigned char *>(config);

    const unsigned char *first = bytes;
    EXPECT_STREQ(reinterpret_cast<const char *>(first), "dom1");
    for (int i = 4; i < 256; ++i)
        ASSERT_EQ(first[i], 0) << "byte " << i;
    EXPECT_EQ(boardAt(first, 0), 3);
    EXPECT_EQ(boardAt(first, 1), 5);
    EXPECT_EQ(boardAt(first, 2), -1);

    // A record takes 256 + 4 * 210 = 1096 bytes: 209 boards and the closing -1. This one is full:
    // the name leaves room for a single NUL, and the -1 at index 209 fills the last four bytes.
    const unsigned char *longest = bytes + 1096;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(longest)), std::string(255, 'd'));
    for (int i = 0; i < 209; ++i)
        ASSERT_EQ(boardAt(longest, i), 1000 + i);
    EXPECT_EQ(boardAt(longest, 209), -1);

    const unsigned char *odd = bytes + 3 * 1096;
    EXPECT_STREQ(reinterpret_cast<const char *>(odd), "odd");
    EXPECT_EQ(boardAt(odd, 0), INT_MIN);
    EXPECT_EQ(boardAt(odd, 1), INT_MAX);
    EXPECT_EQ(boardAt(odd, 2), 16);
    EXPECT_EQ(boardAt(odd, 4), -1);

    const unsigned char *bare = bytes + 4 * 1096;
    EXPECT_STREQ(reinterpret_cast<const char *>(bare), "bare");
    EXPECT_EQ(boardAt(bare, 0), -1);
    std::free(config);
}

TEST_F(DomainConfigTest, BoardBelongsToTheFirstRecordThatHoldsIt)
{
    // Board 1208 is the last number of the full record, 1000 + 208. Asking for -1 must not match
    // the -1 that ends each list.
    useFixture("domains.json");
    EXPECT_EQ(ownerOf(5), "dom1");  // "odd" holds 5 too, later
    EXPECT_EQ(ownerOf(7), "dom1");  // a second record of the same name
    EXPECT_EQ(ownerOf(16), "odd");
    EXPECT_EQ(ownerOf(1208), std::string(255, 'd'));
    EXPECT_EQ(ownerOf(4), "(none)");
    EXPECT_EQ(ownerOf(-1), "(none)");

    char *once = ADR_board_to_domain(3);
    char *again = ADR_board_to_domain(3);
    ASSERT_NE(once, nullptr);
    EXPECT_NE(once, again) << "each call hands out its own copy";
    std::free(once);
    std::free(again);
}

TEST_F(DomainConfigTest, GenerationsOverRecords)
{
    useFixture("domains.json");
    EXPECT_EQ(get_domain_gen("dom1"), DR_VER_NGDR);
    EXPECT_EQ(get_domain_gen("bare"), DR_VER_NGDR);  // a record, no generation given
    EXPECT_EQ(get_domain_gen("legacy"), DR_VER_LGDR);
    EXPECT_EQ(get_domain_gen("odd"), GETHOST_FAIL);
    EXPECT_EQ(get_domain_gen("nowhere"), INT_MAX);
    EXPECT_EQ(get_domain_gen("Dom1"), DR_VER_UNKNOWN);
    EXPECT_EQ(get_domain_gen(""), DR_VER_UNKNOWN);
    EXPECT_EQ(get_domain_gen(nullptr), DR_VER_UNKNOWN);
}

// Generations do not depend on the domains: "legacy" still has its own.
TEST_F(DomainConfigTest, AbsentOrNullDomainsAreNoConfiguration)
{
    for (const char *fixture : {"no-domains.json", "null-domains.json"}) {
        SCOPED_TRACE(fixture);
        useFixture(fixture);
        int count = -1;
        EXPECT_EQ(get_domain_config(&count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(ownerOf(0), "(none)");
        EXPECT_EQ(get_domain_gen("legacy"), DR_VER_LGDR);
        EXPECT_EQ(get_domain_gen("dom1"), DR_VER_UNKNOWN);
    }
}

// The count is 0 here as well as without a configuration, so only the pointer tells the two apart.
TEST_F(DomainConfigTest, EmptyDomainsAreAConfigurationWithoutRecords)
{
    useFixture("empty-domains.json");
    int count = -1;
    domain_config_t *config = get_domain_config(&count);
    EXPECT_NE(config, nullptr);
    EXPECT_EQ(count, 0);
    std::free(config);
}

}  // namespace
