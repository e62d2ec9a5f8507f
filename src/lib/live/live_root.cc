/*
 * Reads files, directories and links below one root directory as a process chrooted there would
 * see them. Each path is opened through HostRoot::open, which asks the kernel to keep the lookup
 * inside the root, or walks the path by hand where openat2 is absent. Whole-file and line reads
 * share one route, readChunked, so the size limit, the resulting state and the recording are
 * handled in one place. While recording is on, const methods note what was found in three sets,
 * and captureList later turns these into lines naming real paths and links. Separate helpers parse
 * and format id lists and pass each distinct read failure on once.
 */
#include "live_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bounded_file.h"
#include "escape_text.h"
#include "platform_text.h"

namespace kelvara {

namespace {

// Joins the first count parts with slashes and no leading slash, so {"a", "b", "c"} with count 2
// gives "a/b". No parts give an empty string, which captureList takes to mean the root itself.
std::string joined(const std::vector<std::string> &parts, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i)
        path += (i == 0 ? "" : "/") + parts[i];
    return path;
}

}  // namespace

// Splits on slashes and drops empty and "." parts, so "/a//./b/" gives {"a", "b"}. A ".." is kept,
// because what it means depends on the links before it and only a walk can settle that.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size() because the last part ends there; start then becomes size + 1
    // and the loop stops.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

HostRoot::HostRoot(const std::string &root) : root_(root.empty() ? "/" : root)
{
    // A failure is not reported here: rootFd_ stays empty and each later open returns -1.
    rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

namespace {

// Without openat2 (kernels before 5.6, valgrind): the same resolution a component at a time,
// each opened without following links and every link's text resolved again from the root or
// the directory that holds it, so that a tree that changes under the walk cannot lead out.
int openInRootByHand(int rootFd, const std::string &path, int flags)
{
    std::vector<UniqueFd> dirs;  // the directories walked into, below the root
    // Kept reversed as a stack, so the next component is at the back and a link's target can be
    // pushed on top of what is left. With "a/b" where a links to "/x/y", rest goes from [b, a] to
    // [b, y, x], and the walk continues x, y, b.
    std::vector<std::string> rest = components(path);
    std::reverse(rest.begin(), rest.end());
    int hops = 0;
    // Calculated afresh at each use, since dirs grows, shrinks and is cleared during the walk. The
    // descriptor it gives belongs to dirs or to the caller and must not be closed here.
    auto current = [&] { return dirs.empty() ? rootFd : dirs.back().get(); };
    while (!rest.empty()) {
        std::string part = rest.back();
        rest.pop_back();
        if (part == "..") {
            // At the root ".." has nothing to pop and stays there, as in a chroot. Going up by
            // dropping a descriptor, rather than opening "..", returns to the directory really
            // walked through even if it has been moved since.
            if (!dirs.empty())
                dirs.pop_back();
            continue;
        }
        // O_PATH with O_NOFOLLOW opens a link itself, so the fstat below and the readlinkat with
        // an empty name both act on this one object, not on whatever the name refers to by then.
        UniqueFd fd(openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!fd || fstat(fd.get(), &info) != 0)
            return -1;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            ssize_t length = readlinkat(fd.get(), "", target, sizeof target);
            // A length equal to the buffer may mean a cut target, so it is refused. The hop count
            // ends loops: 40 links are followed and the 41st fails with ELOOP.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++hops > 40) {
                errno = ELOOP;
                return -1;
            }
            std::string text(target, static_cast<std::size_t>(length));
            // An absolute target starts again from the root; a relative one goes on from the
            // directory holding the link, which is still the current one because the link was
            // never pushed.
            if (text[0] == '/')
                dirs.clear();
            std::vector<std::string> more = components(text);
            rest.insert(rest.end(), more.rbegin(), more.rend());
            continue;
        }
        if (rest.empty()) {
            // An O_PATH descriptor is what the caller asked for, so the one already checked is
            // handed over. Other flags need a second open by name.
            if (flags & O_PATH)
                return fd.release();
            // O_NOFOLLOW: a link put in its place since the check is refused.
            return openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        }
        // More components follow, so anything but a directory ends the walk here.
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        dirs.push_back(std::move(fd));
    }
    // Reached when no named component is left to open, as for "", "/", a path ending in ".." or a
    // link to "/". The directory the walk stands in is then opened itself.
    return openat(current(), ".", flags | O_CLOEXEC);
}

}  // namespace

namespace {

// Cleared at the first ENOSYS, for the whole process.
std::atomic<bool> haveOpenat2{true};

}  // namespace

// The switch is shared by the whole process, so it changes every HostRoot, not one object. Passing
// false lets openat2 be tried again.
void HostRoot::resolveByHandForTesting(bool byHand)
{
    haveOpenat2 = !byHand;
}

// Returns a descriptor the caller must close, or -1. O_CLOEXEC is added on both routes, and
// O_NOCTTY unless O_PATH is asked for, so callers need not pass either.
int HostRoot::open(const std::string &path, int flags) const
{
    if (!rootFd_)
        return -1;
    if (!haveOpenat2)
        return openInRootByHand(rootFd_.get(), path, flags | ((flags & O_PATH) ? 0 : O_NOCTTY));
    struct open_how how {};
    // openat2 refuses O_PATH with any flag but O_CLOEXEC, O_DIRECTORY and O_NOFOLLOW.
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    // RESOLVE_IN_ROOT: "..", and links that name absolute paths, stay inside the root, as they
    // would for a process chrooted there. Magic links of /proc/PID/fd lead anywhere; none is
    // followed.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd;
    // With RESOLVE_IN_ROOT the kernel gives EAGAIN when a rename or mount elsewhere kept it from
    // proving that ".." stayed inside. That is a passing state, so the call is repeated.
    do {
        fd = static_cast<int>(syscall(SYS_openat2, rootFd_.get(), path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);
    if (fd < 0 && errno == ENOSYS) {
        haveOpenat2 = false;
        // The flag is now false, so this second call takes the walk by hand instead of the system
        // call.
        return open(path, flags);
    }
    return fd;
}

// Turns a state into a message for the user, empty for Read. The error number matters only for
// Unreadable and the limit only for TooLarge, where it counts entries for a directory and bytes
// for a file.
std::string readFailure(const std::string &path, ReadState state, int error, std::size_t limit,
                        bool directory)
{
    std::string shown = "/" + printableText(path, 256);
    switch (state) {
    case ReadState::Read:
        return std::string();
    case ReadState::Missing:
        return formatText(platformText("%s cannot be read: it is missing"), shown.c_str());
    case ReadState::WrongType:
        return formatText(directory ? platformText("%s cannot be read: it is not a directory")
                                    : platformText("%s cannot be read: it is not a regular file"),
                          shown.c_str());
    case ReadState::TooLarge: {
        if (directory)
            return formatText(platformText("%s cannot be read whole: more than %zu entries"),
                              shown.c_str(), limit);
        // Whole multiples of 1 MiB are shown in that unit: 2097152 becomes "2 MiB", while 65536
        // stays "65536 bytes".
        std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                  : std::to_string(limit) + " bytes";
        return formatText(platformText("%s cannot be read whole: larger than %s"), shown.c_str(),
                          size.c_str());
    }
    case ReadState::Unreadable:
        break;
    }
    return formatText(platformText("%s cannot be read: %s"), shown.c_str(), std::strerror(error));
}

// On failure the descriptor comes back empty with the state already filled in. On success the
// state is left for readChunked to set once the reading is over.
UniqueFd HostRoot::openRegular(const std::string &path, FileRead &result) const
{
    result.path = path;
    // O_NONBLOCK: a FIFO planted in a captured tree must not hang the reader.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK));
    if (!fd) {
        result.error = errno;
        // ENOTDIR means that a parent in the path is no directory, so the file cannot exist and
        // counts as missing. In listing the same error is a wrong type, since there O_DIRECTORY
        // also raises it for the last component.
        result.state = errno == ENOENT || errno == ENOTDIR ? ReadState::Missing : ReadState::Unreadable;
        return fd;
    }
    struct stat info {};
    // The type is checked on the open descriptor, so the file checked is the one read.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.state = ReadState::WrongType;
        fd.reset(-1);
    }
    return fd;
}

// Hands the content to the callback piece by piece. A callback that has run does not prove a whole
// file: callers must look at the returned state before they use what they gathered. Only a
// complete read is recorded.
FileRead HostRoot::readChunked(const std::string &path, std::size_t limit,
                               const std::function<void(const char *, std::size_t)> &each) const
{
    FileRead result;
    result.limit = limit;
    UniqueFd fd = openRegular(path, result);
    if (!fd)
        return result;
    // ESRCH and ENODEV from a read: a process that exited, a device that went, between open
    // and read; like any read error, the file is unreadable.
    switch (readChunks(fd.get(), limit, result.error, each)) {
    case BoundedRead::Read:
        result.state = ReadState::Read;
        break;
    case BoundedRead::TooLarge:
        result.state = ReadState::TooLarge;
        break;
    default:
        result.state = ReadState::Unreadable;
        break;
    }
    if (result.ok() && recording_)
        files_.insert(path);
    return result;
}

// Calls back with each line, without its newline. The line buffer lives outside the lambda so that
// a line split between two chunks is joined again.
FileRead HostRoot::readLines(const std::string &path,
                             const std::function<bool(const std::string &)> &each,
                             std::size_t limit) const
{
    std::string line;
    bool going = true;
    FileRead result = readChunked(path, limit, [&](const char *data, std::size_t size) {
        // Once the callback returns false no more lines are delivered, but the file is still read
        // on, so the state and the recording cover all of it.
        for (std::size_t i = 0; i < size && going; ++i) {
            if (data[i] != '\n') {
                line += data[i];
                continue;
            }
            going = each(line);
            line.clear();
        }
    });
    // A last line without a newline is delivered here, after a complete read. "a\nb" gives "a" and
    // "b"; "a\n\n" gives "a" and an empty line, and nothing further.
    if (result.ok() && going && !line.empty())
        each(line);
    return result;
}

FileRead HostRoot::read(const std::string &path, std::size_t limit) const
{
    std::string text;
    FileRead result =
        readChunked(path, limit, [&](const char *data, std::size_t size) { text.append(data, size); });
    // Text gathered before a failure is dropped, so result.text is filled only for a whole file.
    if (result.ok())
        result.text = std::move(text);
    return result;
}

std::optional<std::string> HostRoot::readFile(const std::string &path, std::size_t limit) const
{
    FileRead result = read(path, limit);
    if (!result.ok())
        return std::nullopt;
    return std::move(result.text);
}

// Gives the first line without surrounding blanks. No value means that the file could not be read
// whole within 65536 bytes, however short its first line; an empty string means that the line was
// blank.
std::optional<std::string> HostRoot::readLine(const std::string &path) const
{
    std::optional<std::string> text = readFile(path, 65536);
    if (!text)
        return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    std::size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// Drops the state, so a missing or unreadable directory looks like an empty one. Callers that must
// tell these apart use listing.
std::vector<HostRoot::Entry> HostRoot::list(const std::string &path) const
{
    Listing found = listing(path, kLiveDirectoryLimit);
    if (found.state == ReadState::TooLarge) {
        // As before: the first entries by the directory's order, sorted.
        found.entries.resize(std::min(found.entries.size(), kLiveDirectoryLimit));
        return found.entries;
    }
    return found.entries;
}

HostRoot::Listing HostRoot::listing(const std::string &path, std::size_t limit) const
{
    Listing result;
    result.path = path;
    result.limit = limit;
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        result.error = errno;
        result.state = errno == ENOENT ? ReadState::Missing
                       : errno == ENOTDIR ? ReadState::WrongType
                                          : ReadState::Unreadable;
        return result;
    }
    // From here on the stream owns fd and closedir closes it. When fdopendir fails, ownership
    // stays here and fd must be closed directly.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        result.error = errno;
        result.state = ReadState::Unreadable;
        ::close(fd);
        return result;
    }
    std::vector<Entry> &entries = result.entries;
    result.state = ReadState::Read;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        dirent *item = readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                result.error = errno;
                result.state = ReadState::Unreadable;
            }
            break;
        }
        // The kernel names nothing with a leading dot; a capture keeps an empty directory
        // with a ".keep" file, since git keeps no empty ones.
        if (item->d_name[0] == '.')
            continue;
        // Checked before adding, so a directory with exactly limit entries is still Read. One more
        // makes it TooLarge and keeps the first limit entries in directory order, which are sorted
        // afterwards.
        if (entries.size() >= limit) {
            result.state = ReadState::TooLarge;
            break;
        }
        Entry entry;
        entry.name = item->d_name;
        // Some file systems give no type in the directory entry, so it is asked for separately.
        // Links are not followed: a link to a directory is not marked as a directory in either
        // branch.
        if (item->d_type == DT_UNKNOWN) {
            struct stat info {};
            entry.directory = fstatat(dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISDIR(info.st_mode);
        } else {
            entry.directory = item->d_type == DT_DIR;
        }
        if (recording_ && item->d_type == DT_LNK)
            links_.insert(path + "/" + entry.name);
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    // The directories and links in it are facts too: an interrupt's handlers are named by
    // directories, a node's memory blocks by links.
    if (recording_) {
        directories_.insert(path);
        for (const Entry &entry : entries)
            if (entry.directory)
                directories_.insert(path + "/" + entry.name);
    }
    // After a read error the partial list is dropped, while TooLarge keeps its entries because
    // list returns them.
    if (result.state != ReadState::Read && result.state != ReadState::TooLarge)
        entries.clear();
    return result;
}

std::optional<std::string> HostRoot::readLink(const std::string &path) const
{
    // The link itself is read, so only the directory that holds it is resolved in the root.
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd dir(open(parent, O_PATH | O_DIRECTORY));
    // An empty name comes from a path ending in a slash. That and the dot names cannot name a
    // link.
    if (!dir || name.empty() || name == "." || name == "..")
        return std::nullopt;
    char target[4096];
    ssize_t length = readlinkat(dir.get(), name.c_str(), target, sizeof target);
    // readlinkat cuts long targets without an error and adds no terminator, so a full buffer is
    // refused and the length is passed on below.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return std::nullopt;
    if (recording_)
        links_.insert(path);
    return std::string(target, static_cast<std::size_t>(length));
}

// O_PATH needs no read permission on the file and does not wait on a FIFO. Links are followed, so
// a dangling link counts as absent.
bool HostRoot::exists(const std::string &path) const
{
    UniqueFd fd(open(path, O_PATH));
    if (fd && recording_) {
        struct stat info {};
        if (fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
            directories_.insert(path);
        else
            files_.insert(path);
    }
    return static_cast<bool>(fd);
}

namespace {

// A path or link text as one word of a line: every byte that is a blank, a control byte, a
// backslash or outside ASCII written as \0ooo, which printf's %b turns back into the byte.
std::string listed(const std::string &text)
{
    std::string word;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\0%03o", byte);
            word += escape;
        } else {
            word += c;
        }
    }
    return word;
}

}  // namespace

// Turns the recorded paths into "d", "f" and "l" lines, with links in the named paths replaced by
// where they lead. If "sys/a" links to "../b", the recorded file "sys/a/f" gives "l sys/a ../b"
// and then "f b/f". The tree is looked at again here, so the links are those present at this call,
// not at the time of recording.
std::vector<std::string> HostRoot::captureList() const
{
    std::vector<std::string> lines;
    std::set<std::string> linksSeen;
    // Follows the path a component at a time, as the kernel would inside the root, and gives
    // the path it really names. Every link on the way becomes an "l" line.
    auto resolve = [&](const std::string &path, bool keepLastLink) -> std::optional<std::string> {
        std::vector<std::string> rest = components(path);
        std::vector<std::string> done;
        int hops = 0;
        while (!rest.empty()) {
            std::string part = rest.front();
            rest.erase(rest.begin());
            if (part == "..") {
                if (!done.empty())
                    done.pop_back();
                continue;
            }
            done.push_back(part);
            // For a recorded link the last component must stay the link's own name, since
            // following it would give the target instead.
            if (rest.empty() && keepLastLink)
                break;
            std::string here = joined(done, done.size());
            std::optional<std::string> target;
            {
                std::size_t slash = here.rfind('/');
                // The components before this one are already resolved, so only the last one needs
                // testing as a link.
                UniqueFd dir(open(slash == std::string::npos ? "." : here.substr(0, slash),
                                  O_PATH | O_DIRECTORY));
                char text[4096];
                ssize_t length = dir ? readlinkat(dir.get(), part.c_str(), text, sizeof text) : -1;
                if (length > 0 && static_cast<std::size_t>(length) < sizeof text)
                    target = std::string(text, static_cast<std::size_t>(length));
            }
            // Not a link, or not readable as one: the component stays in done as it is.
            if (!target)
                continue;
            // The same bound as in the walk by hand; a path caught in a loop gets no line of its
            // own.
            if (++hops > 40)
                return std::nullopt;
            if (linksSeen.insert(here).second)
                lines.push_back("l " + listed(here) + " " + listed(*target));
            // The link's name makes way for its target, which is read from the directory holding
            // it, or from the root if absolute.
            done.pop_back();
            if (!target->empty() && (*target)[0] == '/')
                done.clear();
            std::vector<std::string> more = components(*target);
            rest.insert(rest.begin(), more.begin(), more.end());
        }
        return joined(done, done.size());
    };
    for (const std::string &path : directories_) {
        std::optional<std::string> real = resolve(path, false);
        // An empty path is the root itself, which needs no line.
        if (real && !real->empty())
            lines.push_back("d " + listed(*real));
    }
    for (const std::string &path : files_) {
        std::optional<std::string> real = resolve(path, false);
        if (real && !real->empty())
            lines.push_back("f " + listed(*real));
    }
    for (const std::string &path : links_) {
        std::optional<std::string> real = resolve(path, true);
        // readLink may insert into links_ while this loop walks it, so links_ must be a container
        // whose iterators survive insertion, as those of std::set do.
        std::optional<std::string> target = real ? readLink(*real) : std::nullopt;
        // Links already listed while resolving directories and files are skipped.
        if (real && target && linksSeen.insert(*real).second)
            lines.push_back("l " + listed(*real) + " " + listed(*target));
    }
    return lines;
}

namespace {

// The lock guards both the callback and the set of failures already told.
struct UnreadableReport {
    std::mutex lock;
    std::function<void(const std::string &)> report;
    std::set<std::string> told;
};

UnreadableReport &unreadableReport()
{
    static UnreadableReport shared;
    return shared;
}

}  // namespace

// The failures already told are kept, so a new callback does not hear them again. An empty
// function turns reporting off.
void setUnreadableReport(std::function<void(const std::string &)> report)
{
    UnreadableReport &shared = unreadableReport();
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.report = std::move(report);
}

void reportUnreadable(const std::string &failure)
{
    UnreadableReport &shared = unreadableReport();
    std::lock_guard<std::mutex> hold(shared.lock);
    // Bounded: a host whose failures differ at every reading (a process's files) is still told,
    // up to a number no real host reaches.
    if (!shared.report || shared.told.size() >= 4096 || !shared.told.insert(failure).second)
        return;
    // The callback runs with the lock held, so it must not call reportUnreadable or
    // setUnreadableReport itself.
    shared.report(failure);
}

// The limit counts bytes of the input before escaping, not characters of the result.
std::string printableText(const std::string &text, std::size_t limit)
{
    return escapedText(std::string_view(text).substr(0, limit),
                       kEscapeNonAscii | kEscapeAsQuestionMark);
}

std::optional<long long> parseNumber(const std::string &text)
{
    std::size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return std::nullopt;
    std::size_t last = text.find_last_not_of(" \t\n");
    std::string digits = text.substr(first, last - first + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    std::string body = negative ? digits.substr(1) : digits;
    // Eighteen digits always fit in a long long, so strtoll cannot overflow. A "+", a lone "-" or
    // a blank after the sign is refused.
    if (body.empty() || body.size() > 18 || body.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long long value = std::strtoll(body.c_str(), nullptr, 10);
    return negative ? -value : value;
}

// Reads the first line as ids and ranges: "0-2,5" gives 0, 1, 2, 5. An empty line gives an empty
// list, while a malformed piece, as in "1,,2", refuses the whole text.
std::optional<std::vector<int>> parseIdList(const std::string &text)
{
    constexpr long long kIdLimit = 1 << 20;
    std::vector<int> ids;
    std::string list = text.substr(0, text.find('\n'));
    while (!list.empty() && (list.back() == ' ' || list.back() == '\t' || list.back() == '\r'))
        list.pop_back();
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string range = list.substr(start, comma - start);
        std::size_t dash = range.find('-');
        std::optional<long long> low = parseNumber(range.substr(0, dash));
        std::optional<long long> high =
            dash == std::string::npos ? low : parseNumber(range.substr(dash + 1));
        // Tested before any id is added, so a huge range cannot fill memory. The bound on high
        // also makes the casts to int exact. The total of 65536 counts repeats, which are removed
        // only at the end.
        if (!low || !high || *low < 0 || *high < *low || *high >= kIdLimit ||
            ids.size() + static_cast<std::size_t>(*high - *low + 1) > 65536)
            return std::nullopt;
        for (long long id = *low; id <= *high; ++id)
            ids.push_back(static_cast<int>(id));
        start = comma + 1;
    }
    // Ranges may overlap or come in any order: "3,1-3" gives 1, 2, 3.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Writes runs of consecutive ids as ranges, so {0, 1, 2, 5} gives "0-2,5". Runs are found between
// neighbours, so the ids should be ascending and without repeats, as parseIdList returns them.
std::string formatIdList(const std::vector<int> &ids)
{
    std::string text;
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(ids[i]);
        if (j > i)
            text += "-" + std::to_string(ids[j]);
        i = j + 1;
    }
    return text;
}

}  // namespace kelvara
