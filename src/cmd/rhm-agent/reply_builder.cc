#include "reply_builder.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "frame_codec.h"
#include "live_host.h"

namespace kelvara {

std::atomic<std::size_t> BuiltReply::live_{0};

BuiltReply::~BuiltReply()
{
    live_ -= frame_.size();
}

void BuiltReply::setFrame(std::vector<unsigned char> frame)
{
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
    return answerBytes <= frame::kMaxReplyBody - kReplyListRoom;
}

namespace {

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

bool ServedPlatform::cacheable(const AgentRequest &request) const
{
    return agentOf(platform, request.domain).source != Agent::Source::Live;
}

std::shared_ptr<const BuiltReply> buildReply(const ServedPlatform &served,
                                             const AgentRequest &request)
{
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

ReplyBuilder::ReplyBuilder(std::size_t workers)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    if (workers < 2)
        workers = 2;
    for (std::size_t i = 0; i < workers; i++)
        threads_.emplace_back([this, i] { work(i == 0); });
}

ReplyBuilder::~ReplyBuilder()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        small_.clear();
        large_.clear();
    }
    wake_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

void ReplyBuilder::submit(Job job)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        (job.small ? small_ : large_).push_back(std::move(job));
    }
    wake_.notify_all();
}

std::vector<ReplyBuilder::Done> ReplyBuilder::takeDone()
{
    unsigned char sink[256];
    while (read(readEnd_.get(), sink, sizeof sink) > 0) {
    }
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Done> taken;
    taken.swap(done_);
    return taken;
}

void ReplyBuilder::work(bool smallOnly)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] {
            return stopping_ || !small_.empty() || (!smallOnly && !large_.empty());
        });
        if (stopping_)
            return;
        std::deque<Job> &from = !small_.empty() ? small_ : large_;
        Job job = std::move(from.front());
        from.pop_front();
        hold.unlock();
        Done done{std::move(job.key), nullptr};
        try {
            done.reply = buildReply(*job.served, job.request);
        } catch (const std::exception &e) {
            auto failed = std::make_shared<BuiltReply>();
            failed->failure = std::string("the agent failed: ") + e.what();
            done.reply = failed;
        }
        job.served.reset();
        // A large build leaves its thread's malloc arena holding freed memory that the next
        // large build, on another thread, would not reuse: it goes back to the system.
        if (!job.small)
            malloc_trim(0);
        hold.lock();
        done_.push_back(std::move(done));
        unsigned char byte = 1;
        // A full pipe already says that builds are done.
        if (write(writeEnd_.get(), &byte, 1) < 0) {
        }
    }
}

}  // namespace kelvara
