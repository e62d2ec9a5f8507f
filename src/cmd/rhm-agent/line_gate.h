// How many lines of one kind (refusals, requests answered) reach the log: some lines of each
// peer in a window of time, and fewer of all peers together than a log could not hold; what is
// left out is counted, and each peer's count logged once its window ends. So a client that is
// refused, or answered, a million times a minute costs the log a bounded number of lines.
#ifndef KELVARA_RHM_AGENT_LINE_GATE_H
#define KELVARA_RHM_AGENT_LINE_GATE_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

struct LineBounds {
    std::chrono::seconds window{10};
    std::size_t perPeer = 5;      // lines of one peer in a window
    std::size_t inAll = 50;       // lines of all peers in a window
    std::size_t peers = 64;       // peers counted apart; the lines of others go together
    std::size_t lineBytes = 512;  // a longer line is cut
    // What a line tells of, as the count of those left out names it.
    std::string noun = "refusal";

    // perPeer lines of one peer in a window and ten times as many of all peers.
    void setPerPeer(std::size_t lines)
    {
        perPeer = lines;
        inAll = lines * 10;
    }
};

// The bounds of the lines of requests answered: far more of them than of refusals, so that
// every request of ordinary use is logged.
inline LineBounds requestLineBounds()
{
    LineBounds bounds;
    bounds.setPerPeer(500);
    bounds.noun = "request";
    return bounds;
}

class LineGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineGate(LineBounds bounds = {}) : bounds_(std::move(bounds)) {}

    // The lines to log for one line of peer ("uid 1000", "127.0.0.1") at now: first the
    // counts of the windows that have ended, then the line itself unless its peer or all
    // peers have had their lines of this window.
    std::vector<std::string> admit(const std::string &peer, const std::string &line,
                                   Clock::time_point now);
    // The counts of the windows that have ended by now: "... and 10,412 more refusals from
    // uid 1000 in 10 s".
    std::vector<std::string> expire(Clock::time_point now);
    // When the next window ends; Clock::time_point::max() while none is open.
    Clock::time_point nextExpiry() const;

private:
    struct Window {
        Clock::time_point start;
        std::size_t shown = 0;
        unsigned long long left = 0;  // lines not logged
    };

    LineBounds bounds_;
    std::map<std::string, Window> peers_;
    bool allOpen_ = false;
    Clock::time_point allStart_{};
    std::size_t allShown_ = 0;
};

// 10412 as "10,412".
std::string groupedNumber(unsigned long long number);

}  // namespace kelvara

#endif
