// Building rhm-agent's replies off the serving loop: a small pool of worker threads turns
// requests into reply frames, and every frame alive is counted, so that the server can hold
// the memory of replies within a budget.
#ifndef KELVARA_RHM_AGENT_REPLY_BUILDER_H
#define KELVARA_RHM_AGENT_REPLY_BUILDER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "platform_file.h"
#include "unique_fd.h"

namespace kelvara {

// The platform being served, with what the server knows of its answers' sizes. A new one is
// made at each reload; builds still running keep the one they started with.
struct ServedPlatform {
    // onlyDomainName: for a live agent, the one domain it serves; a request for any other is
    // refused with kLiveOtherDomain.
    ServedPlatform(Platform loaded, unsigned long generationNumber,
                   std::string onlyDomainName = {})
        : platform(std::move(loaded)), sizes(platform, frame::kMaxReplyBody),
          generation(generationNumber),
          onlyDomain(std::move(onlyDomainName))
    {}
    ServedPlatform(const ServedPlatform &) = delete;
    ServedPlatform &operator=(const ServedPlatform &) = delete;

    // Whether the reply may be kept for the next same request: not when it is read from a
    // live host, whose state it tells at the moment of asking.
    bool cacheable(const AgentRequest &request) const;

    const Platform platform;
    const AnswerSizes sizes;
    const unsigned long generation;
    const std::string onlyDomain;
};

// A finished reply, shared by the cache and by every connection that sends it.
class BuiltReply {
public:
    BuiltReply() = default;
    ~BuiltReply();
    BuiltReply(const BuiltReply &) = delete;
    BuiltReply &operator=(const BuiltReply &) = delete;

    // Takes the frame and counts its bytes as alive.
    void setFrame(std::vector<unsigned char> frame);
    const std::vector<unsigned char> &frame() const { return frame_; }

    int32_t result = 0;
    int32_t requestError = 0;
    std::size_t answerBytes = 0;
    std::string note;     // said after the outcome in the log, or empty
    std::string failure;  // set when no frame could be made: the reason

    // Bytes of reply frames alive in this process.
    static std::size_t liveBytes() { return live_.load(); }

private:
    std::vector<unsigned char> frame_;
    static std::atomic<std::size_t> live_;
};

// "result=R requestError=E answer=N bytes", and the note after it: what a log line says of a
// reply.
std::string describeOutcome(const BuiltReply &reply);

// Whether an answer of that many packed bytes fits a reply frame with the list around it.
bool fitsReplyFrame(std::size_t answerBytes);

// Answers the request and makes its reply frame; an answer too large for a reply frame gets a
// reply of kResultAnswerTooLarge instead.
std::shared_ptr<const BuiltReply> buildReply(const ServedPlatform &served,
                                             const AgentRequest &request);

// A reply that is known before any answer is built: kResultAnswerTooLarge for an answer that
// could not fit a frame.
std::shared_ptr<const BuiltReply> answerTooLargeReply(std::size_t answerBytes);

class ReplyBuilder {
public:
    struct Job {
        std::string key;
        AgentRequest request;
        std::shared_ptr<const ServedPlatform> served;
        bool small = true;
    };
    struct Done {
        std::string key;
        std::shared_ptr<const BuiltReply> reply;
    };

    // workers of at least 2: one of them builds small answers only, so that a small answer
    // never waits for large ones.
    explicit ReplyBuilder(std::size_t workers);
    // Waits for no build: those not started are dropped, and those in progress are abandoned,
    // their workers left to end by themselves (see abandonedBuilds()).
    ~ReplyBuilder();
    ReplyBuilder(const ReplyBuilder &) = delete;
    ReplyBuilder &operator=(const ReplyBuilder &) = delete;

    void submit(Job job);
    // Readable while finished builds wait to be taken.
    int fd() const;
    std::vector<Done> takeDone();

    // Builds in progress that a builder gone left running. The process must then end with
    // _exit(), which does not run the destructors of what those builds may still use.
    static std::size_t abandonedBuilds() { return abandoned_.load(); }

private:
    // What the workers share with the builder, theirs for as long as any of them runs.
    struct Shared;
    static void work(const std::shared_ptr<Shared> &shared, bool smallOnly);

    std::shared_ptr<Shared> shared_;
    static std::atomic<std::size_t> abandoned_;
};

}  // namespace kelvara

#endif
