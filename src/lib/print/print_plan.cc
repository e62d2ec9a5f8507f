// Text-only printf formats read once (print_plan.h).
#include "print_plan.h"

#include <cstring>

namespace kelvara {

namespace {

// Widths past this are left to printf, so that a plan's field always fits its piece.
constexpr unsigned kWidestPlanned = 4096;
constexpr unsigned kLongestLiteral = 65535;

const char kNullText[] = "(null)";  // what printf prints for a null "%s"

}  // namespace

void planFormat(PrintPlan *plan, const char *format)
{
    plan->state = PrintPlan::UsePrintf;
    plan->pieces = 0;
    const char *p = format;
    while (true) {
        if (plan->pieces > kPlanTexts)
            return;
        PlanPiece &piece = plan->piece[plan->pieces];
        const char *percent = std::strchr(p, '%');
        const char *end = percent != nullptr ? percent : p + std::strlen(p);
        if (static_cast<std::size_t>(end - p) > kLongestLiteral)
            return;
        piece.literal = p;
        piece.literalLength = static_cast<unsigned short>(end - p);
        piece.width = 0;
        piece.left = false;
        piece.text = false;
        if (percent == nullptr) {
            plan->pieces++;
            break;
        }
        const char *c = percent + 1;
        if (*c == '%') {
            // The literal takes the first '%'; the next piece starts after the second.
            piece.literalLength++;
            plan->pieces++;
            p = c + 1;
            continue;
        }
        while (*c == '-') {
            piece.left = true;
            c++;
        }
        unsigned width = 0;
        if (*c == '0')
            return;  // a flag, or a leading zero printf reads as one
        while (*c >= '0' && *c <= '9') {
            width = width * 10 + static_cast<unsigned>(*c - '0');
            if (width > kWidestPlanned)
                return;
            c++;
        }
        if (*c != 's' || plan->pieces == kPlanTexts)
            return;
        piece.width = static_cast<unsigned short>(width);
        piece.text = true;
        plan->pieces++;
        p = c + 1;
    }
    plan->state = PrintPlan::Planned;
}

// The next text argument as printf prints it. A macro, not a function: where va_list is not an
// array (arm64), a va_list handed to a function is a copy, and the arguments taken there would
// not be taken here.
#define NEXT_TEXT(args) nonNullText(va_arg(args, const char *))

namespace {

const char *nonNullText(const char *text)
{
    return text != nullptr ? text : kNullText;
}

}  // namespace

std::size_t plannedLength(const PrintPlan *plan, va_list args)
{
    std::size_t total = 0;
    for (int i = 0; i < plan->pieces; i++) {
        const PlanPiece &piece = plan->piece[i];
        total += piece.literalLength;
        if (piece.text) {
            std::size_t length = std::strlen(NEXT_TEXT(args));
            total += length > piece.width ? length : piece.width;
        }
    }
    return total;
}

char *writePlanned(const PrintPlan *plan, va_list args, char *out, char *end)
{
    for (int i = 0; i < plan->pieces; i++) {
        const PlanPiece &piece = plan->piece[i];
        // Most pieces of a row's format have no literal, and many texts fill their field.
        if (piece.literalLength > 0) {
            if (piece.literalLength > static_cast<std::size_t>(end - out))
                return nullptr;
            std::memcpy(out, piece.literal, piece.literalLength);
            out += piece.literalLength;
        }
        if (!piece.text)
            continue;
        const char *text = NEXT_TEXT(args);
        std::size_t length = std::strlen(text);
        std::size_t pad = length < piece.width ? piece.width - length : 0;
        if (length + pad > static_cast<std::size_t>(end - out))
            return nullptr;
        if (pad > 0 && !piece.left) {
            std::memset(out, ' ', pad);
            out += pad;
        }
        std::memcpy(out, text, length);
        out += length;
        if (pad > 0 && piece.left) {
            std::memset(out, ' ', pad);
            out += pad;
        }
    }
    return out;
}

}  // namespace kelvara
