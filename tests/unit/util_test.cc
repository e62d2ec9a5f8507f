// The utility library: the escaping of outside text, reading and writing within a deadline, and
// the bounded reading of a file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bounded_file.h"
#include "deadline_io.h"
#include "escape_text.h"
#include "temp_files.h"
#include "unique_fd.h"

namespace kelvara {
namespace {

using testing::TempDir;

// Every caller's flags over the texts that matter: what is always escaped, what each flag adds or
// keeps, the forms of an escape, and the bytes that are not UTF-8.
TEST(EscapeText, ShowsWhatATerminalWouldObeyOrHideAsEscapes)
{
    constexpr unsigned kLog = kEscapeBackslash | kEscapeNonAscii;
    constexpr unsigned kHost = kEscapeNonAscii | kEscapeAsQuestionMark;
    constexpr unsigned kJson = kKeepNewline | kKeepInvisible | kEscapeAsJsonUnicode;
    struct Case {
        const char *what;
        // A std::string rather than a C string, so that a row can hold a NUL with an explicit
        // length. Literals are split before a letter such as "b" because a \x escape would
        // otherwise swallow it as another hex digit.
        std::string text;
        unsigned flags;
        std::string shown;
    } cases[] = {
        {"printable ASCII", "SB3 pset 1 ~", 0, "SB3 pset 1 ~"},
        {"a backslash", "a\\x41", 0, "a\\x41"},
        {"a backslash where escapes must read back", "a\\x41", kEscapeBackslash, "a\\x5cx41"},
        {"a backslash past a word of ASCII", "abcdefgh\\i", kEscapeBackslash, "abcdefgh\\x5ci"},
        {"C0, tab, newline and DEL", "\x01\t\n\x1b]0;x\x07\x7f", 0,
         "\\x01\\x09\\x0a\\x1b]0;x\\x07\\x7f"},
        {"a control past a word of ASCII", "abcdefghijk\rz", 0, "abcdefghijk\\x0dz"},
        {"a newline kept, a tab not", "a\n\tb", kKeepNewline, "a\n\\x09b"},
        {"printable UTF-8 of 2, 3 and 4 bytes, U+00A0 and U+10FFFF",
         "na\xc3\xafve \xe6\xbc\xa2 \xf0\x9f\x99\x82 \xc2\xa0 \xf4\x8f\xbf\xbf", 0,
         "na\xc3\xafve \xe6\xbc\xa2 \xf0\x9f\x99\x82 \xc2\xa0 \xf4\x8f\xbf\xbf"},
        {"C1 controls, both bytes", "a\xc2\x80\xc2\x9b\xc2\x9fz", 0,
         "a\\xc2\\x80\\xc2\\x9b\\xc2\\x9fz"},
        {"a lone C1 byte and a lone continuation", "\x9b[2J\xbf", 0, "\\x9b[2J\\xbf"},
        {"overlong forms", "\xc0\x80\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf", 0,
         "\\xc0\\x80\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"a surrogate and a code point past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", 0,
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"bytes that never start a character", "\xf5\xfe\xff", 0, "\\xf5\\xfe\\xff"},
        {"a sequence cut short by the end", "ok\xe6\xbc", 0, "ok\\xe6\\xbc"},
        {"a NUL inside the text", std::string("a\0b", 3), 0, "a\\x00b"},
        {"zero-width space, marks, line and paragraph separators, overrides",
         "\xe2\x80\x8b|\xe2\x80\x8f|\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xae", 0,
         "\\xe2\\x80\\x8b|\\xe2\\x80\\x8f|\\xe2\\x80\\xa8|\\xe2\\x80\\xa9|\\xe2\\x80\\xae"},
        {"isolates and the byte order mark", "\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf", 0,
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xef\\xbb\\xbf"},
        {"their neighbours print", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 0,
         "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"invisible characters kept", "a\xe2\x80\xae" "b", kKeepInvisible, "a\xe2\x80\xae" "b"},
        {"a log line: ASCII out", "d\xc3\xb6m\\\n", kLog, "d\\xc3\\xb6m\\x5c\\x0a"},
        {"a host's name: each byte a question mark", "a\x1b\xc3\xb6\x7f" "b", kHost, "a????b"},
        {"a JSON document: DEL, C1 and a byte that is not UTF-8", "{\n \"\x7f\xc2\x85\xff\"\n}",
         kJson, "{\n \"\\u007f\\u0085\\ufffd\"\n}"},
        {"a JSON document: U+202E when not kept, and past U+FFFF",
         "\xe2\x80\xae\xf0\x9f\x99\x82", kEscapeAsJsonUnicode | kEscapeNonAscii,
         "\\u202e\\ud83d\\ude42"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escapedText(c.text, c.flags), c.shown) << c.what;
        // With a null output pointer the function only measures, and the size it returns must
        // equal the length of the text really produced, or a buffer sized from it would not fit.
        EXPECT_EQ(escapeText(c.text.data(), c.text.size(), c.flags, nullptr), c.shown.size())
            << c.what << ": measured";
    }
}

struct SocketPair {
    SocketPair()
    {
        int ends[2];
        // Throws because the fatal gtest assertions cannot be used in a constructor. Neither
        // descriptor has been taken over yet at this point.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair failed");
        ours.reset(ends[0]);
        theirs.reset(ends[1]);
    }
    UniqueFd ours, theirs;
};

// Every way a transfer ends, on a non-blocking socket and on a pipe.
TEST(DeadlineIo, EndsDoneClosedLateOrFailed)
{
    // 8 MiB is meant to exceed what the socket pair buffers, so that a write with no reader has to
    // stop partway.
    const std::vector<unsigned char> big(8 << 20, 'x');
    {
        SCOPED_TRACE("a peer that reads nothing: the deadline");
        SocketPair pair;
        std::size_t done = 0;
        EXPECT_EQ(writeBefore(pair.ours.get(), big.data(), big.size(), done, Deadline(50)),
                  IoStatus::Late);
        // A late write still reports the bytes that went, which is what makes resuming possible.
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, big.size());
        // Resumed with what went so far, the rest goes once the peer reads.
        std::size_t got = 0;
        std::vector<unsigned char> into(big.size());
        // One thread plays both ends, so neither call may wait for the other to act. The round
        // limit turns a transfer that makes no progress into a failed test instead of an endless
        // loop.
        for (int round = 0; round < 100000 && done < big.size(); round++) {
            // The final false accepts whatever has arrived. Waiting for the full buffer here would
            // run into the deadline, as the rest has not been written yet. The count in got
            // carries over, so each read appends after the last.
            readBefore(pair.theirs.get(), into.data(), into.size(), got, Deadline(1000), false);
            // A deadline already passed means writing what fits now without waiting for room,
            // which only the read above can make.
            writeBefore(pair.ours.get(), big.data(), big.size(), done, Deadline::passed());
        }
        // The loop ends once the last byte is written, which may still be unread, so this read
        // waits for the whole buffer to fill.
        EXPECT_EQ(readBefore(pair.theirs.get(), into.data(), into.size(), got, Deadline(1000)),
                  IoStatus::Done);
        EXPECT_EQ(into, big);
    }
    {
        SCOPED_TRACE("a peer that has gone: no SIGPIPE, a failure with EPIPE");
        SocketPair pair;
        pair.theirs.reset();
        std::size_t done = 0;
        // Writing to a closed peer raises SIGPIPE by default, which would kill the test process,
        // so reaching the next line is part of the check.
        EXPECT_EQ(writeBefore(pair.ours.get(), "abc", 3, done, Deadline(1000)), IoStatus::Failed);
        EXPECT_EQ(errno, EPIPE);
        unsigned char byte;
        std::size_t got = 0;
        // The same closed peer is an orderly end of stream to a reader, hence Closed and not
        // Failed.
        EXPECT_EQ(readBefore(pair.ours.get(), &byte, 1, got, Deadline(1000)), IoStatus::Closed);
    }
    {
        SCOPED_TRACE("some bytes of more that are wanted");
        SocketPair pair;
        std::size_t done = 0, got = 0;
        ASSERT_EQ(writeBefore(pair.theirs.get(), "abc", 3, done, Deadline(1000)), IoStatus::Done);
        unsigned char into[8];
        EXPECT_EQ(readBefore(pair.ours.get(), into, sizeof into, got, Deadline(1000), false),
                  IoStatus::Done);
        EXPECT_EQ(got, 3u);
        // Resumes at got = 3 and now wants all 8 bytes. The peer is still open but sends nothing
        // more, so the outcome is Late rather than Closed.
        EXPECT_EQ(readBefore(pair.ours.get(), into, sizeof into, got, Deadline(20)),
                  IoStatus::Late);
    }
    {
        SCOPED_TRACE("a pipe, which is written with write()");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        // send() fails on a pipe with ENOTSOCK, so this passes only if the write goes another way.
        EXPECT_TRUE(writeAll(writeEnd.get(), "line\n", 5));
        char into[5];
        std::size_t got = 0;
        EXPECT_EQ(readBefore(readEnd.get(), into, sizeof into, got, Deadline(1000)), IoStatus::Done);
        EXPECT_EQ(std::string(into, got), "line\n");
    }
}

TEST(BoundedFile, ReadsOnlyARegularFileUpToItsLimit)
{
    TempDir dir;
    testing::writeFile(dir.file("small"), "0123456789");
    // Opening a FIFO to read normally blocks until a writer opens it, and none does here, so a
    // reader that waited would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
        // The limit is inclusive: the ten-byte file is read at 10 and refused at 9, with no
        // partial text handed back.
        std::size_t limit;
        BoundedRead read;
        std::string text;
    } cases[] = {
        {"within the limit", dir.file("small"), 64, BoundedRead::Read, "0123456789"},
        {"exactly the limit", dir.file("small"), 10, BoundedRead::Read, "0123456789"},
        {"one byte over", dir.file("small"), 9, BoundedRead::TooLarge, ""},
        {"a folder", dir.path(), 64, BoundedRead::IsDirectory, ""},
        {"a FIFO that nobody writes: refused, not waited on", dir.file("fifo"), 64,
         BoundedRead::NotRegular, ""},
        {"nothing there", dir.file("missing"), 64, BoundedRead::Failed, ""},
    };
    for (const Case &c : cases) {
        // Both outputs start with values no row expects, so a call that leaves either one
        // untouched fails.
        std::string text = "left over";
        int error = -1;
        EXPECT_EQ(readBoundedFile(c.path, c.limit, text, error), c.read) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        // Only a failed system call carries an errno value. A refusal for size or file type is an
        // answer in itself and sets the error to 0.
        EXPECT_EQ(error, c.read == BoundedRead::Failed ? ENOENT : 0) << c.what;
    }
}

}  // namespace
}  // namespace kelvara
