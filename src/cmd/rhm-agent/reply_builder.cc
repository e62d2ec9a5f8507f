/*
 * Turns agent requests into encoded reply frames on detached worker threads, so that the thread
 * that submits them need not wait for a build. submit() queues a job as small or large, a worker
 * runs buildReply on it without the lock, and the result goes onto the done list with a byte
 * written to a pipe. The owner polls fd() and collects with takeDone(). Queues, results and the
 * stopping flag sit in one Shared block under one mutex.
 */
#include "reply_builder.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "frame_codec.h"
#include "live_host.h"

namespace kelvara {

// Sum of the frame bytes held by all BuiltReply objects; setFrame and the destructor keep it in
// step, so a frame must not be changed any other way.
std::atomic<std::size_t> BuiltReply::live_{0};

BuiltReply::~BuiltReply()
{
    live_ -= frame_.size();
}

void BuiltReply::setFrame(std::vector<unsigned char> frame)
{
    // The old size comes off before the move and the new one goes on after it: replacing 100 bytes
    // by 300 raises the total by 200.
    live_ -= frame_.size();
    frame_ = std::move(frame);
    live_ += frame_.size();
}

std::string describeOutcome(const BuiltReply &reply)
{
    std::string outcome = "result=" + std::to_string(reply.result) +
                          " requestError=" + std::to_string(reply.requestError) +
                          " answer=" + std::to_string(reply.answerBytes) + " bytes";
    if (!reply.note.empty())
        outcome += "; " + reply.note;
    return outcome;
}

bool fitsReplyFrame(std::size_t answerBytes)
{
    // Room in a reply body for the list around the answer.
    constexpr std::size_t kReplyListRoom = 4096;
    // The margin is taken from the limit, not added to answerBytes, so a huge count cannot wrap
    // round and seem to fit.
    return answerBytes <= frame::kMaxReplyBody - kReplyListRoom;
}

namespace {

// On failure the frame stays empty and the reason goes into failure.
void encodeInto(BuiltReply &built, const AgentReply &reply)
{
    std::vector<unsigned char> frame;
    std::string why;
    if (frame::encodeReplyFrame(reply, frame, why))
        built.setFrame(std::move(frame));
    else
        built.failure = why;
}

}  // namespace

std::shared_ptr<const BuiltReply> answerTooLargeReply(std::size_t answerBytes)
{
    auto built = std::make_shared<BuiltReply>();
    AgentReply reply;
    reply.result = kResultAnswerTooLarge;
    built->result = reply.result;
    built->note = "the answer of " + std::to_string(answerBytes) +
                  " bytes does not fit a reply frame";
    encodeInto(*built, reply);
    return built;
}

// A live agent reads its host, whose state can change between two equal requests.
bool ServedPlatform::cacheable(const AgentRequest &request) const
{
    return agentOf(platform, request.domain).source != Agent::Source::Live;
}

std::shared_ptr<const BuiltReply> buildReply(const ServedPlatform &served,
                                             const AgentRequest &request)
{
    // The estimate refuses an oversized answer before any memory is spent on building it; the real
    // size is checked again afterwards.
    std::size_t estimate = served.sizes.estimate(request);
    if (!fitsReplyFrame(estimate))
        return answerTooLargeReply(estimate);
    AgentReply reply;
    if (!served.onlyDomain.empty() && request.domain != served.onlyDomain)
        reply.requestError = kLiveOtherDomain;
    else
        reply = answerRequest(served.platform, request);
    if (!fitsReplyFrame(reply.packed.size()))
        return answerTooLargeReply(reply.packed.size());
    auto built = std::make_shared<BuiltReply>();
    built->result = reply.result;
    built->requestError = reply.requestError;
    built->answerBytes = reply.packed.size();
    encodeInto(*built, reply);
    return built;
}

std::atomic<std::size_t> ReplyBuilder::abandoned_{0};

// Each worker holds a shared_ptr to this, so the mutex and the pipe outlive the builder while a
// detached worker still uses them.
struct ReplyBuilder::Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> small;
    std::deque<Job> large;
    std::vector<Done> done;
    std::size_t busy = 0;  // workers building
    bool stopping = false;
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

ReplyBuilder::ReplyBuilder(std::size_t workers) : shared_(std::make_shared<Shared>())
{
    int fds[2];
    // Non-blocking, because workers write while holding the lock and takeDone() reads until the
    // pipe is empty.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    shared_->readEnd.reset(fds[0]);
    shared_->writeEnd.reset(fds[1]);
    // The first worker takes small jobs only, so with a single one no large job would ever be
    // built.
    if (workers < 2)
        workers = 2;
    for (std::size_t i = 0; i < workers; i++) {
        std::thread worker(work, shared_, i == 0);
        // Named before detach(), after which the std::thread no longer has a usable handle.
        pthread_setname_np(worker.native_handle(), "rhm-build");
        worker.detach();
    }
}

// Joins nobody: queued jobs are dropped, idle workers wake and leave, and those in the middle of a
// build are counted as abandoned.
ReplyBuilder::~ReplyBuilder()
{
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
    shared_->small.clear();
    shared_->large.clear();
    abandoned_ += shared_->busy;
    shared_->wake.notify_all();
}

int ReplyBuilder::fd() const
{
    return shared_->readEnd.get();
}

void ReplyBuilder::submit(Job job)
{
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        (job.small ? shared_->small : shared_->large).push_back(std::move(job));
    }
    // Wakes all, since a single wake-up for a large job could go to the small-only worker, which
    // would just sleep again.
    shared_->wake.notify_all();
}

std::vector<ReplyBuilder::Done> ReplyBuilder::takeDone()
{
    unsigned char sink[256];
    // Drained before the list is taken: a build that ends in between leaves a byte and at worst an
    // empty extra round. The other way round, its byte could be swallowed while its reply stayed
    // behind.
    while (read(shared_->readEnd.get(), sink, sizeof sink) > 0) {
    }
    std::lock_guard<std::mutex> hold(shared_->lock);
    std::vector<Done> taken;
    taken.swap(shared_->done);
    return taken;
}

void ReplyBuilder::work(const std::shared_ptr<Shared> &shared, bool smallOnly)
{
    Shared &s = *shared;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.wake.wait(hold, [&] {
            return s.stopping || !s.small.empty() || (!smallOnly && !s.large.empty());
        });
        if (s.stopping)
            return;
        // Small jobs go first on every worker. The small-only worker never gets to the large queue
        // here, as its wait ends only on a small job or on stopping.
        std::deque<Job> &from = !s.small.empty() ? s.small : s.large;
        Job job = std::move(from.front());
        from.pop_front();
        s.busy++;
        hold.unlock();
        Done done{std::move(job.key), nullptr};
        // An exception leaving the thread function would end the process, so it becomes a reply
        // that carries only a failure text.
        try {
            done.reply = buildReply(*job.served, job.request);
        } catch (const std::exception &e) {
            auto failed = std::make_shared<BuiltReply>();
            failed->failure = std::string("the agent failed: ") + e.what();
            done.reply = failed;
        }
        // Released while the lock is free, so that if this is the last reference, freeing the
        // platform holds up no other worker.
        job.served.reset();
        // A large build leaves its thread's malloc arena holding freed memory that the next
        // large build, on another thread, would not reuse: it goes back to the system.
        if (!job.small)
            malloc_trim(0);
        hold.lock();
        s.busy--;
        // Nobody takes what is built once the builder has gone.
        if (s.stopping)
            return;
        s.done.push_back(std::move(done));
        unsigned char byte = 1;
        // A full pipe already says that builds are done.
        if (write(s.writeEnd.get(), &byte, 1) < 0) {
        }
    }
}

}  // namespace kelvara
