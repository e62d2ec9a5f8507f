// The fuzz harness's own checks: an input that returns with a block that nothing the program
// keeps points to is reported as a leak and ends the run; a block kept in a global (directly or
// through another block), a block freed, and blocks left by an input that ended in exit() are not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace {

void *volatile kept;

void leakOne(void *)
{
    void *volatile lost = std::malloc(24);
    (void)lost;
}

void keepTwoDeep(void *)
{
    auto **outer = static_cast<void **>(std::malloc(2 * sizeof(void *)));
    outer[0] = nullptr;
    outer[1] = static_cast<char *>(std::calloc(1, 40)) + 8;  // an interior pointer keeps it too
    kept = outer;
}

void freeWhatItTakes(void *)
{
    void *block = std::realloc(std::malloc(16), 64);
    std::free(block);
}

void exitHoldingABlock(void *)
{
    void *volatile held = std::malloc(32);
    (void)held;
    std::exit(3);
}

TEST(FuzzHarness, LeakOfAnInputThatReturnedEndsTheRun)
{
    EXPECT_DEATH(runProgramInput(leakOne, nullptr),
                 "fuzz harness: the input leaked 24 bytes in 1 blocks:\n  24 bytes allocated by ");
}

TEST(FuzzHarness, WhatTheProgramKeepsOrFreesIsNoLeak)
{
    EXPECT_EQ(runProgramInput(keepTwoDeep, nullptr), kReturned);
    EXPECT_EQ(runProgramInput(freeWhatItTakes, nullptr), kReturned);
    EXPECT_EQ(runProgramInput(exitHoldingABlock, nullptr), 3);
}

}  // namespace
