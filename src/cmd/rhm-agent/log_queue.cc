#include "log_queue.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "write_all.h"

namespace kelvara {

namespace {

// One write for whole lines, so that they never interleave with another writer's. A standard
// error that is gone has nothing else to be told.
void writeLine(const std::string &line)
{
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

struct Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t maxLines = 0;
    unsigned long dropped = 0;
    bool running = false;
    bool stopping = false;
    bool writerDone = false;
};

// Reached from detached writers too: never destroyed.
Queue &queue()
{
    static Queue *q = new Queue;
    return *q;
}

// Takes every queued line at once and writes them in one go, so that a busy server costs the
// writer one write per batch, not per line.
void writerLoop()
{
    Queue &q = queue();
    std::deque<std::string> taken;
    std::string batch;
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        q.changed.wait(hold, [&] { return !q.lines.empty() || q.dropped > 0 || q.stopping; });
        if (q.lines.empty() && q.dropped > 0) {
            q.lines.push_back("rhm-agent: " + std::to_string(q.dropped) +
                              " log lines dropped: standard error did not keep up\n");
            q.dropped = 0;
        }
        if (q.lines.empty() && q.stopping)
            break;
        taken.swap(q.lines);
        hold.unlock();
        batch.clear();
        for (const std::string &line : taken)
            batch += line;
        taken.clear();
        writeLine(batch);
        hold.lock();
    }
    q.writerDone = true;
    q.changed.notify_all();
}

}  // namespace

void logLine(const std::string &text)
{
    std::string line = "rhm-agent: " + text + "\n";
    Queue &q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    if (!q.running) {
        hold.unlock();
        writeLine(line);
        return;
    }
    if (q.lines.size() >= q.maxLines) {
        q.dropped++;
        return;
    }
    q.lines.push_back(std::move(line));
    // A writer that has lines already is not waiting.
    if (q.lines.size() == 1)
        q.changed.notify_all();
}

namespace {

void appendEscaped(std::string &out, unsigned char c)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
}

bool printsAsAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x7f && c != '\\';
}

// The length of the well-formed UTF-8 sequence of a character above U+009F at text[at], or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF, no C1 control.
std::size_t utf8Length(const std::string &text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    unsigned char second = byte(at + 1);
    if ((lead == 0xc2 && second < 0xa0) || (lead == 0xe0 && second < 0xa0) ||
        (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f))
        return 0;
    return length;
}

}  // namespace

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (printsAsAscii(c))
            out += static_cast<char>(c);
        else
            appendEscaped(out, c);
    }
    return out;
}

std::string printableUtf8(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t length = printsAsAscii(c) ? 1 : utf8Length(text, at);
        if (length == 0) {
            appendEscaped(out, c);
            at++;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

LogWriter::LogWriter(std::size_t maxQueuedLines)
{
    Queue &q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    q.maxLines = maxQueuedLines;
    q.running = true;
    q.stopping = false;
    q.writerDone = false;
    std::thread(writerLoop).detach();
}

LogWriter::~LogWriter()
{
    Queue &q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    q.stopping = true;
    q.changed.notify_all();
    // A writer blocked on a stalled standard error is left to the end of the process.
    if (q.changed.wait_for(hold, drainFor, [&] { return q.writerDone; }))
        q.running = false;
}

}  // namespace kelvara
