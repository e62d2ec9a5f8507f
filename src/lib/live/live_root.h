// Reading a Linux host's /sys and /proc under a root directory that stands for "/": the real
// machine (root "/") or a host captured into a folder. Every path is opened relative to the root
// and resolved inside it (openat2 with RESOLVE_IN_ROOT), so neither ".." nor a symbolic link in a
// captured tree can lead outside it. Every read is bounded. read() and listing() say why a file
// or directory could not be read whole, for the inputs an answer rests on; readFile(), readLine()
// and list() give nothing for a file that is gone or cannot be read, for the many small facts
// that may be absent (/proc/PID vanishes while it is read).
#ifndef KELVARA_LIVE_LIVE_ROOT_H
#define KELVARA_LIVE_LIVE_ROOT_H

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kelvara {

// Bounds on what one reading of a host takes in.
constexpr std::size_t kLiveFileLimit = 1 << 20;       // bytes of one file
constexpr std::size_t kLiveDirectoryLimit = 65536;    // entries of one directory
constexpr std::size_t kLiveNameLimit = 64;            // bytes of a name used in a report
// Bytes of one input read whole (a mount or route table), and entries of a directory listed
// whole: far above what a real host has, so that only a hostile or broken tree reaches them.
constexpr std::size_t kLiveInputLimit = std::size_t(64) << 20;
constexpr std::size_t kLiveListingLimit = 1 << 20;

// How a reading of one file or directory ended.
enum class ReadState {
    Read,        // whole
    Missing,     // no such file or directory
    Unreadable,  // open or read refused (error says why)
    TooLarge,    // longer than the limit
    WrongType,   // not a regular file (or not a directory)
};

// What a file or directory that could not be read whole gives as the reason: the path as the
// host names it, and why ("/proc/self/mountinfo: larger than 64 MiB"). Texts of the
// kelvara-platform domain.
// limit counts entries for a directory (directory true), bytes for a file.
std::string readFailure(const std::string &path, ReadState state, int error, std::size_t limit,
                        bool directory = false);

struct FileRead {
    ReadState state = ReadState::Missing;
    int error = 0;     // errno, for Unreadable
    std::string text;  // the whole file, when Read
    std::string path;  // as asked, relative to the root
    std::size_t limit = 0;

    bool ok() const { return state == ReadState::Read; }
    // "/proc/swaps: Permission denied"; empty when read.
    std::string failure() const { return ok() ? std::string() : readFailure(path, state, error, limit); }
};

class HostRoot {
public:
    struct Entry {
        std::string name;
        bool directory = false;  // a directory itself, not a link to one
    };

    // Opens ROOT. An empty root is "/". Check ok() before reading.
    explicit HostRoot(const std::string &root);

    bool ok() const { return static_cast<bool>(rootFd_); }
    const std::string &root() const { return root_; }

    // The contents of a regular file, at most limit bytes; nothing when it is missing, not a
    // regular file, unreadable or longer than the limit.
    std::optional<std::string> readFile(const std::string &path,
                                        std::size_t limit = kLiveFileLimit) const;
    // The whole file, or why not.
    FileRead read(const std::string &path, std::size_t limit = kLiveInputLimit) const;
    // The file line by line (without the newline) to each, or why not: for tables that need not
    // be held whole. A line cut short by the limit is not given. each returns false to stop.
    FileRead readLines(const std::string &path, const std::function<bool(const std::string &)> &each,
                       std::size_t limit = kLiveInputLimit) const;
    // The first line of a file, without its newline and surrounding blanks.
    std::optional<std::string> readLine(const std::string &path) const;
    // The entries of a directory whose names do not begin with a dot, in name order; at most
    // kLiveDirectoryLimit of them. Empty when the directory is missing.
    std::vector<Entry> list(const std::string &path) const;
    struct Listing {
        ReadState state = ReadState::Missing;
        int error = 0;
        std::vector<Entry> entries;  // in name order, when Read
        std::string path;
        std::size_t limit = 0;

        bool ok() const { return state == ReadState::Read; }
        std::string failure() const
        {
            return ok() ? std::string() : readFailure(path, state, error, limit, true);
        }
    };
    // The whole directory (names without a leading dot), or why not.
    Listing listing(const std::string &path, std::size_t limit = kLiveListingLimit) const;
    // The text of a symbolic link; nothing when the path is not one.
    std::optional<std::string> readLink(const std::string &path) const;
    bool exists(const std::string &path) const;

    // While recording, every path that gave an answer is kept, so that a capture copies exactly
    // what the reader uses.
    void startRecording() { recording_ = true; }
    const std::set<std::string> &recordedFiles() const { return files_; }
    const std::set<std::string> &recordedDirectories() const { return directories_; }
    const std::set<std::string> &recordedLinks() const { return links_; }

    // The recorded paths as lines for a capture: "l PATH TARGET" for every link met on the way
    // (each link once), "d PATH" for a directory and "f PATH" for a file at the path it really
    // has. Paths are relative to the root; in a path or target every blank, control byte,
    // backslash and byte outside ASCII is written \0ooo (octal, as printf's %b reads it), so
    // that any name but one with a NUL is one word of one line.
    std::vector<std::string> captureList() const;

    // Tests take the path of kernels without openat2, which resolves a component at a time.
    static void resolveByHandForTesting(bool byHand);

private:
    int open(const std::string &path, int flags) const;
    // The path opened for reading when it is a regular file; else an empty descriptor, with
    // result's state and error saying why.
    UniqueFd openRegular(const std::string &path, FileRead &result) const;
    // The regular file at path a chunk at a time to each, at most limit bytes.
    FileRead readChunked(const std::string &path, std::size_t limit,
                         const std::function<void(const char *, std::size_t)> &each) const;

    std::string root_;
    UniqueFd rootFd_;
    bool recording_ = false;
    mutable std::set<std::string> files_, directories_, links_;
};

// Where the reader reports an input it could not read whole (a daemon's log): each text once
// in the process, so that a host asked every few seconds does not fill the log. None: nothing.
void setUnreadableReport(std::function<void(const std::string &)> report);
void reportUnreadable(const std::string &failure);

// A name or text from the host made fit for a report: at most limit bytes, and every byte
// outside printable ASCII (a terminal escape in a process name, say) replaced by '?'.
std::string printableText(const std::string &text, std::size_t limit = kLiveNameLimit);

// A Linux CPU or node list ("0-3,8,10-11") as numbers, in order; nothing when it is not one.
// At most 65536 numbers, each below 1 << 20, so that a hostile list stays small.
std::optional<std::vector<int>> parseIdList(const std::string &text);

// A list as Linux writes it: "0-3,8".
std::string formatIdList(const std::vector<int> &ids);

// Splits "a/b//c" into its components, dropping empty ones and ".".
std::vector<std::string> components(const std::string &path);

// A decimal number below 2^63 and nothing else (blanks around it allowed).
std::optional<long long> parseNumber(const std::string &text);

}  // namespace kelvara

#endif
