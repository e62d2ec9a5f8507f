// The platform layer's own texts (the loader's reasons, its one-line messages, why an agent
// address is refused, what a live host's agent says about the host) come from a message catalogue
// of their own, the text domain kelvara-platform, looked up by dgettext(): the program's own
// domain, and whatever domain a process has chosen by textdomain(), stay untouched. Like the
// program's catalogue, it is found in the C library's own directory. Only the fixed words are
// translated; what they name (key paths, file names, the JSON parser's detail) is kept as it is.
// It is here, in the library that every layer below the program sees, so that the transport
// looks its texts up as the loader does.
#ifndef KELVARA_WIRE_PLATFORM_TEXT_H
#define KELVARA_WIRE_PLATFORM_TEXT_H

#include <libintl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelvara {

constexpr char kPlatformTextDomain[] = "kelvara-platform";

// The catalogue's text for text (text itself under the C locale, or when there is no catalogue);
// xgettext knows platformText as the keyword of this domain. format_arg: a format looked up here
// is still checked against the arguments of the printf-like call it goes to.
__attribute__((format_arg(1))) inline const char *platformText(const char *text)
{
    return dgettext(kPlatformTextDomain, text);
}

// printf into a std::string, for a reason whose translated format holds what it names.
__attribute__((format(printf, 1, 2))) inline std::string formatText(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (size > 0) {
        text.resize(std::size_t(size) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(std::size_t(size));
    }
    va_end(again);
    return text;
}

}  // namespace kelvara

#endif
