// The planned printing of text-only formats must give printf's bytes for every format it plans,
// and leave every other format to printf.
#include "print_plan.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvara::PrintPlan;

// The plan's output for the arguments: measured, then written into exactly that room, which
// must take it whole while one byte less must not. The plan comes by pointer: va_start on a
// reference parameter is undefined.
std::string planned(const PrintPlan *plan, ...)
{
    va_list args, again;
    va_start(args, plan);
    va_copy(again, args);
    std::size_t length = kelvara::plannedLength(plan, again);
    va_end(again);
    std::string out(length, '?');
    if (length > 0) {
        va_copy(again, args);
        EXPECT_EQ(kelvara::writePlanned(plan, again, out.data(), out.data() + length - 1),
                  nullptr);
        va_end(again);
    }
    char *end = kelvara::writePlanned(plan, args, out.data(), out.data() + length);
    va_end(args);
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[8192];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer, static_cast<std::size_t>(n));
}

PrintPlan planOf(const char *format)
{
    PrintPlan plan{};
    kelvara::planFormat(&plan, format);
    return plan;
}

// Three texts as the rows pass them: short, past the widths, empty, with UTF-8 and a null one.
struct Case {
    const char *format;
    const char *a, *b, *c;
};

TEST(PrintPlan, GivesPrintfsBytes)
{
    const char *utf8 = "Ger\xc3\xa4t ist belegt";  // a width counts its bytes, as printf does
    const Case cases[] = {
        {"", "", "", ""},
        {"no conversion\n", "", "", ""},
        {"%s", "dom1", "", ""},
        {"%s%s%s", "a", "", "c"},
        {"%-10s%-7s%-11s", "dom1", "SB0", "qlc0"},
        {"%-10s%-7s%-11s", "a-domain-longer-than-ten", "SB12345", utf8},
        {"%10s|%7s|%1s", "right", "", "wide"},
        {"%-23s%s\n", "", utf8, ""},
        {"%--5s<%-s>", "x", "y", ""},
        {"100%% %s %%%-4s%%", "done", "a", ""},
        {"%-7s\n", nullptr, "", ""},
        {"[%12s]", nullptr, "", ""},
        {"\tBoard %s - Domain %s\n", "SB0", "dom1", ""},
    };
    for (const Case &c : cases) {
        PrintPlan plan = planOf(c.format);
        ASSERT_EQ(plan.state, PrintPlan::Planned) << c.format;
        // printf takes unused arguments too; the plan takes as many as it has conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
        EXPECT_EQ(planned(&plan, c.a, c.b, c.c), printed(c.format, c.a, c.b, c.c)) << c.format;
#pragma GCC diagnostic pop
    }
}

TEST(PrintPlan, LeavesOtherFormatsToPrintf)
{
    const char *formats[] = {
        "%d", "%-10d", "%5.2s", "%.3s", "%*s", "%-*s", "%1$s", "%2$s %1$s", "%ls", "%05s",
        "% s", "%+s", "%#s", "%'s", "trailing %", "%-", "%10", "%c", "%x", "%zu", "%hs",
        "%-0s", "%5000s", "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s",
    };
    for (const char *format : formats)
        EXPECT_EQ(planOf(format).state, PrintPlan::UsePrintf) << format;
    EXPECT_EQ(planOf("%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s").state, PrintPlan::Planned);
    EXPECT_EQ(planOf(std::string(70000, 'x').c_str()).state, PrintPlan::UsePrintf);
}

// Formats of literal pieces and text conversions, and texts, drawn at random against printf.
TEST(PrintPlan, MatchesPrintfOnRandomFormats)
{
    std::mt19937 random(20261225);
    const char *pieces[] = {"", " ", "-", "%%", "\n", "\t", "ab", "\xc3\xa4", "%%s"};
    const char *texts[] = {"", "x", "dom1", "pset 1 (batch)", "\xc3\xa4\xc3\xb6", "%s", nullptr,
                           "a text longer than any of the widths here"};
    for (int round = 0; round < 2000; round++) {
        std::string format;
        int conversions = static_cast<int>(random() % 4);
        for (int i = 0; i < conversions; i++) {
            format += pieces[random() % std::size(pieces)];
            format += '%';
            if (random() % 2)
                format += '-';
            if (random() % 2)
                format += std::to_string(1 + random() % 30);
            format += 's';
        }
        format += pieces[random() % std::size(pieces)];
        const char *a = texts[random() % std::size(texts)];
        const char *b = texts[random() % std::size(texts)];
        const char *c = texts[random() % std::size(texts)];
        PrintPlan plan = planOf(format.c_str());
        ASSERT_EQ(plan.state, PrintPlan::Planned) << format;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        ASSERT_EQ(planned(&plan, a, b, c), printed(format.c_str(), a, b, c)) << format;
#pragma GCC diagnostic pop
    }
}

}  // namespace
