// Text from outside (a platform file, an agent's answer, a client's frame, a host's files) made
// safe to print or log: every character that a terminal would act on or hide is shown as an
// escape, and the rest as it is. One function does it for every program, its flags saying what a
// caller escapes beyond what is always escaped.
#ifndef KELVARA_UTIL_ESCAPE_TEXT_H
#define KELVARA_UTIL_ESCAPE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

// Always escaped: the C0 controls (tab and newline among them), DEL, the C1 controls
// (U+0080 to U+009F), every byte that is not part of well-formed UTF-8 (overlong forms,
// surrogates and anything past U+10FFFF included), and the characters that are invisible or
// reorder what follows them: U+200B to U+200F, U+2028 to U+202E, U+2066 to U+2069 and U+FEFF.
// An escape is \xNN of each byte of what it stands for.
inline constexpr unsigned kEscapeBackslash = 1u << 0;  // the backslash too, so escapes read back
inline constexpr unsigned kEscapeNonAscii = 1u << 1;   // every byte above 0x7e: ASCII out
inline constexpr unsigned kKeepNewline = 1u << 2;      // a newline stays: text laid out already
inline constexpr unsigned kKeepInvisible = 1u << 3;    // the invisible characters stay
// The form of an escape in place of \xNN: '?' for each byte, or a JSON escape \uXXXX of the
// character (\ufffd for a byte that is not UTF-8), for text that is a JSON document already.
inline constexpr unsigned kEscapeAsQuestionMark = 1u << 4;
inline constexpr unsigned kEscapeAsJsonUnicode = 1u << 5;

// Writes the escaped form of the length bytes at text to out, when out is not null, and returns
// its length, so that a first call without out measures what a second one writes. An escape is
// longer than what it stands for except in kEscapeAsQuestionMark's form: there the length comes
// back unchanged exactly when nothing needed escaping.
std::size_t escapeText(const char *text, std::size_t length, unsigned flags, char *out);

// escapeText() into a string.
std::string escapedText(std::string_view text, unsigned flags);

// The length of the well-formed UTF-8 sequence at p, of at most left bytes, with the character
// it encodes in *codePoint; 0 when the bytes there are not one (nothing past left is read).
std::size_t decodeUtf8(const unsigned char *p, std::size_t left, char32_t *codePoint);

}  // namespace kelvara

#endif
