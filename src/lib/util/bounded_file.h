// Reading a whole file that must stay small: only a regular file is read, opened without
// blocking (a FIFO or a device named by mistake cannot hang the reader), and never past a limit,
// also while it grows under the reader.
#ifndef KELVARA_UTIL_BOUNDED_FILE_H
#define KELVARA_UTIL_BOUNDED_FILE_H

#include <cstddef>
#include <string>

namespace kelvara {

enum class FileRead {
    Read,           // text holds the whole file
    Failed,         // open(), fstat() or read() failed: error holds its errno
    IsDirectory,
    NotRegular,     // a FIFO, a device, a socket
    TooLarge,       // more than limit bytes
};

// Reads the file at path into text (which it replaces); error is set when it returns Failed.
FileRead readBoundedFile(const std::string &path, std::size_t limit, std::string &text,
                         int &error);

}  // namespace kelvara

#endif
