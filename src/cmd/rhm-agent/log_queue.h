// rhm-agent's log: lines go into a bounded queue that a thread of its own writes to standard
// error, so that a reader who stops reading never stalls the serving loop. Lines that find the
// queue full are counted and the count is logged once there is room again.
#ifndef KELVARA_RHM_AGENT_LOG_QUEUE_H
#define KELVARA_RHM_AGENT_LOG_QUEUE_H

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvara {

// Writes "rhm-agent: TEXT" as one line: queued while a LogWriter runs, else written at once.
void logLine(const std::string &text);

// Text from a client, made safe for a one-line log: bytes outside printable ASCII, and the
// backslash itself, as \xNN. Every client-supplied text goes through this before logLine().
std::string printable(const std::string &text);

// The same for a text of the operator's that may be translated (why the platform file was
// refused, in the locale's words): well-formed UTF-8 of characters that print is kept, and
// every other byte (controls, C1 controls, malformed sequences, the invisible and reordering
// characters, the backslash) becomes \xNN.
std::string printableUtf8(const std::string &text);

// Runs the writer thread for as long as it lives. One at a time.
class LogWriter {
public:
    explicit LogWriter(std::size_t maxQueuedLines = 4096);
    // Waits up to drainFor for the queued lines to be written, then leaves the rest.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    static constexpr std::chrono::seconds drainFor{2};
};

}  // namespace kelvara

#endif
