#include "log_queue.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "deadline_io.h"
#include "escape_text.h"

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

std::string printable(const std::string &text)
{
    return escapedText(text, kEscapeBackslash | kEscapeNonAscii);
}

std::string printableUtf8(const std::string &text)
{
    return escapedText(text, kEscapeBackslash);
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
