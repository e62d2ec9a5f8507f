// Printing a fixed printf format whose conversions are all texts ("%s", "%-10s", "%7s") without
// the cost of reading the format at every call. A report prints each of its few row formats
// tens of thousands of times; the format is read once into a plan, and each call then copies
// the texts and their padding into place.
//
// The output is printf's, byte for byte: a width counts bytes, "-" pads on the right, a null
// text prints as "(null)". A format with anything else in it (another conversion, a
// precision, "*", an argument position, a flag other than "-", a huge width) gets a plan that
// says so, and its caller prints it with printf itself.
#ifndef KELVARA_PRINT_PRINT_PLAN_H
#define KELVARA_PRINT_PRINT_PLAN_H

#include <cstdarg>
#include <cstddef>

namespace kelvara {

// Conversions a plan holds, less one for each "%%" in the format; a format with more is left to
// printf.
constexpr int kPlanTexts = 15;

// A piece of the format: literal bytes, then, when it has one, a text conversion.
struct PlanPiece {
    const char *literal;  // into the format, which outlives the plan
    unsigned short literalLength;
    unsigned short width;
    bool left;  // "-": the padding follows the text
    bool text;  // a conversion ends the piece
};

struct PrintPlan {
    enum State : unsigned char { Unread, Planned, UsePrintf };
    State state;
    unsigned char pieces;
    PlanPiece piece[kPlanTexts + 1];
};

// Reads format into plan. A plan is read once; its format must stay where it is.
void planFormat(PrintPlan *plan, const char *format);

// Reads format into plan at the plan's first use; whether the plan carries the format (else the
// caller prints it with printf).
inline bool planned(PrintPlan *plan, const char *format)
{
    if (plan->state == PrintPlan::Unread)
        planFormat(plan, format);
    return plan->state == PrintPlan::Planned;
}

// The length of the output for args, one text argument per conversion taken in order.
std::size_t plannedLength(const PrintPlan *plan, va_list args);

// Writes the output for args at out, no further than end, and no NUL; returns the output's end,
// or nullptr when it does not fit (what was written then is not the output).
char *writePlanned(const PrintPlan *plan, va_list args, char *out, char *end);

}  // namespace kelvara

#endif
