// Reading a whole file that must stay small: only a regular file is read, opened without
// blocking (a FIFO or a device named by mistake cannot hang the reader), and never past a limit,
// also while it grows under the reader.
#ifndef KELVARA_UTIL_BOUNDED_FILE_H
#define KELVARA_UTIL_BOUNDED_FILE_H

#include <cstddef>
#include <functional>
#include <string>

namespace kelvara {

enum class BoundedRead {
    Read,           // text holds the whole file
    Failed,         // open(), fstat() or read() failed: error holds its errno
    IsDirectory,
    NotRegular,     // a FIFO, a device, a socket
    TooLarge,       // more than limit bytes
};

// Reads the file at path into text (which it replaces); error is set when it returns Failed.
BoundedRead readBoundedFile(const std::string &path, std::size_t limit, std::string &text,
                            int &error);

// Reads an open descriptor to its end, handing each chunk to each as it comes, and never more
// than limit bytes in all: Read, TooLarge once more would come, or Failed (errno in error).
// For readers that open a file their own way (the live reader, inside a host's root) or that
// take a file a line at a time.
BoundedRead readChunks(int fd, std::size_t limit, int &error,
                       const std::function<void(const char *, std::size_t)> &each);

}  // namespace kelvara

#endif
