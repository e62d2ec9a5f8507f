/*
 * Limits log lines with fixed windows that start at a peer's first line, not at clock boundaries.
 * admit() first runs expire(), so a line is never charged to a window that has ended. The caller
 * passes the time and writes out the returned lines; nextExpiry() tells it when to call expire()
 * if no line comes.
 */
#include "line_gate.h"

#include <algorithm>

namespace kelvara {

namespace {

// The lines of the peers past the table's bound, counted as one.
const char kOtherPeers[] = "other peers";

}  // namespace

std::string groupedNumber(unsigned long long number)
{
    std::string digits = std::to_string(number);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i++) {
        // A comma goes where a multiple of three digits remains: for 10412, before index 2, with 3
        // left.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::vector<std::string> LineGate::admit(const std::string &peer, const std::string &line,
                                         Clock::time_point now)
{
    std::vector<std::string> out = expire(now);
    auto found = peers_.find(peer);
    if (found == peers_.end()) {
        // The shared entry comes on top of the bound, so the map holds at most bounds_.peers + 1
        // windows.
        bool room = peers_.size() < bounds_.peers && peer != kOtherPeers;
        std::string key = room ? peer : std::string(kOtherPeers);
        found = peers_.find(key);
        if (found == peers_.end())
            found = peers_.emplace(key, Window{now}).first;
    }
    if (!allOpen_) {
        allOpen_ = true;
        allStart_ = now;
        allShown_ = 0;
    }
    Window &window = found->second;
    if (window.shown < bounds_.perPeer && allShown_ < bounds_.inAll) {
        window.shown++;
        allShown_++;
        if (line.size() <= bounds_.lineBytes)
            out.push_back(line);
        else
            out.push_back(line.substr(0, bounds_.lineBytes) + "... (" +
                          std::to_string(line.size() - bounds_.lineBytes) + " bytes more)");
    } else {
        // Also reached when the total is used up, even if this peer has had no line shown.
        window.left++;
    }
    return out;
}

std::vector<std::string> LineGate::expire(Clock::time_point now)
{
    std::vector<std::string> out;
    for (auto it = peers_.begin(); it != peers_.end();) {
        // A window has ended at exactly start + window, so waking at nextExpiry() finds it
        // expired.
        if (now < it->second.start + bounds_.window) {
            ++it;
            continue;
        }
        if (it->second.left > 0)
            out.push_back("... and " + groupedNumber(it->second.left) + " more " + bounds_.noun +
                          (it->second.left == 1 ? "" : "s") + " from " + it->first + " in " +
                          std::to_string(bounds_.window.count()) + " s");
        it = peers_.erase(it);
    }
    // Runs apart from the peers' windows and has no count to report.
    if (allOpen_ && now >= allStart_ + bounds_.window)
        allOpen_ = false;
    return out;
}

LineGate::Clock::time_point LineGate::nextExpiry() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const auto &[peer, window] : peers_)
        next = std::min(next, window.start + bounds_.window);
    return next;
}

}  // namespace kelvara
