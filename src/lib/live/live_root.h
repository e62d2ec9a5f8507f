// Reading a Linux host's /sys and /proc under a root directory that stands for "/": the real
// machine (root "/") or a host captured into a folder. Every path is opened relative to the root
// and resolved inside it (openat2 with RESOLVE_IN_ROOT), so neither ".." nor a symbolic link in a
// captured tree can lead outside it. Every read is bounded, and a file that is gone or cannot be
// read is reported as missing, never as an error: /proc/PID vanishes while it is read.
#ifndef KELVARA_LIVE_LIVE_ROOT_H
#define KELVARA_LIVE_LIVE_ROOT_H

#include <cstddef>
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
    // The first line of a file, without its newline and surrounding blanks.
    std::optional<std::string> readLine(const std::string &path) const;
    // The entries of a directory whose names do not begin with a dot, in name order; at most
    // kLiveDirectoryLimit of them. Empty when the directory is missing.
    std::vector<Entry> list(const std::string &path) const;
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
    // has. Paths are relative to the root.
    std::vector<std::string> captureList() const;

    // Tests take the path of kernels without openat2, which resolves a component at a time.
    static void resolveByHandForTesting(bool byHand);

private:
    int open(const std::string &path, int flags) const;

    std::string root_;
    UniqueFd rootFd_;
    bool recording_ = false;
    mutable std::set<std::string> files_, directories_, links_;
};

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
