#include "escape_text.h"

#include <cstdint>
#include <cstring>

namespace kelvara {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether one of the eight bytes of word is not printable ASCII: below 0x20, DEL, or with its
// high bit set; with backslash, a backslash counts too. Each term sets the high bit of some byte
// when such a byte is there, and of none when none is (a borrow reaches a higher byte only past
// a byte that already counts).
bool wordNeedsLook(uint64_t word, bool backslash)
{
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t del = word ^ (0x7f * ones);
    uint64_t found = word | ((word - 0x20 * ones) & ~word) | ((del - ones) & ~del);
    if (backslash) {
        uint64_t slash = word ^ (0x5c * ones);
        found |= (slash - ones) & ~slash;
    }
    return (found & highs) != 0;
}

bool isInvisible(char32_t c)
{
    return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Writes the escape of the length bytes at p, which encode codePoint (or are one byte that
// encodes nothing, codePoint then being ~0), and returns its length.
std::size_t writeEscape(const unsigned char *p, std::size_t length, char32_t codePoint,
                        unsigned flags, char *out)
{
    if ((flags & kEscapeAsQuestionMark) != 0) {
        if (out != nullptr)
            std::memset(out, '?', length);
        return length;
    }
    if ((flags & kEscapeAsJsonUnicode) != 0) {
        if (codePoint == ~char32_t(0))
            codePoint = 0xfffd;
        // Past U+FFFF, JSON writes the UTF-16 surrogate pair.
        char32_t units[2] = {codePoint, 0};
        std::size_t count = 1;
        if (codePoint > 0xffff) {
            units[0] = 0xd800 + ((codePoint - 0x10000) >> 10);
            units[1] = 0xdc00 + ((codePoint - 0x10000) & 0x3ff);
            count = 2;
        }
        for (std::size_t i = 0; i < count && out != nullptr; i++) {
            const char escape[6] = {'\\', 'u', kHexDigits[(units[i] >> 12) & 0xf],
                                    kHexDigits[(units[i] >> 8) & 0xf],
                                    kHexDigits[(units[i] >> 4) & 0xf], kHexDigits[units[i] & 0xf]};
            std::memcpy(out + 6 * i, escape, sizeof escape);
        }
        return 6 * count;
    }
    if (out != nullptr) {
        for (std::size_t i = 0; i < length; i++) {
            out[4 * i] = '\\';
            out[4 * i + 1] = 'x';
            out[4 * i + 2] = kHexDigits[p[i] >> 4];
            out[4 * i + 3] = kHexDigits[p[i] & 0xf];
        }
    }
    return 4 * length;
}

}  // namespace

std::size_t decodeUtf8(const unsigned char *p, std::size_t left, char32_t *codePoint)
{
    if (left == 0)
        return 0;
    if (p[0] < 0x80) {
        *codePoint = p[0];
        return 1;
    }
    unsigned char low = 0x80, high = 0xbf;
    std::size_t length;
    char32_t c;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        length = 2;
        c = p[0] & 0x1f;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        length = 3;
        c = p[0] & 0x0f;
        if (p[0] == 0xe0)
            low = 0xa0;  // shorter forms are overlong
        else if (p[0] == 0xed)
            high = 0x9f;  // the surrogates
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        length = 4;
        c = p[0] & 0x07;
        if (p[0] == 0xf0)
            low = 0x90;
        else if (p[0] == 0xf4)
            high = 0x8f;  // past U+10FFFF
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 1; i < length; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
        c = (c << 6) | (p[i] & 0x3f);
    }
    *codePoint = c;
    return length;
}

std::size_t escapeText(const char *text, std::size_t length, unsigned flags, char *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const bool backslash = (flags & kEscapeBackslash) != 0;
    std::size_t at = 0, shown = 0;
    while (at < length) {
        // Eight bytes at a time while they are printable ASCII, as nearly all texts are.
        uint64_t word;
        if (length - at >= sizeof word) {
            std::memcpy(&word, p + at, sizeof word);
            if (!wordNeedsLook(word, backslash)) {
                if (out != nullptr)
                    std::memcpy(out + shown, p + at, sizeof word);
                at += sizeof word;
                shown += sizeof word;
                continue;
            }
        }
        char32_t c = ~char32_t(0);
        std::size_t n = decodeUtf8(p + at, length - at, &c);
        bool escape;
        if (n == 0) {
            n = 1;
            c = ~char32_t(0);
            escape = true;
        } else if (c < 0x80) {
            escape = c < 0x20 ? !(c == '\n' && (flags & kKeepNewline) != 0)
                              : c == 0x7f || (c == '\\' && backslash);
        } else {
            escape = (flags & kEscapeNonAscii) != 0 || c <= 0x9f ||
                     (isInvisible(c) && (flags & kKeepInvisible) == 0);
        }
        if (escape) {
            shown += writeEscape(p + at, n, c, flags, out != nullptr ? out + shown : nullptr);
        } else {
            if (out != nullptr)
                std::memcpy(out + shown, p + at, n);
            shown += n;
        }
        at += n;
    }
    return shown;
}

std::string escapedText(std::string_view text, unsigned flags)
{
    std::string out(escapeText(text.data(), text.size(), flags, nullptr), '\0');
    escapeText(text.data(), text.size(), flags, out.data());
    return out;
}

}  // namespace kelvara
