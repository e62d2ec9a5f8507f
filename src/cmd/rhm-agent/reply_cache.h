// The replies rhm-agent keeps for the next same request: least recently used first out, held
// within a byte budget and a count of entries, keyed by the platform's generation and the
// whole request, so that a reload makes every older entry unreachable.
#ifndef KELVARA_RHM_AGENT_REPLY_CACHE_H
#define KELVARA_RHM_AGENT_REPLY_CACHE_H

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent_messages.h"
#include "reply_builder.h"

namespace kelvara {

class ReplyCache {
public:
    // At most maxBytes of reply frames in at most maxEntries entries.
    ReplyCache(std::size_t maxBytes, std::size_t maxEntries);

    // The key of a request under the platform of that generation.
    static std::string keyOf(unsigned long generation, const AgentRequest &request);

    // The reply kept under key, now the most recently used; null when there is none.
    std::shared_ptr<const BuiltReply> find(const std::string &key);
    // Keeps the reply under key, unless one is kept there already, then drops the least
    // recently used until the cache is within its bounds again (a reply larger than the whole
    // budget is not kept at all).
    void store(const std::string &key, std::shared_ptr<const BuiltReply> reply);
    // Drops the least recently used reply; false when there is none.
    bool evictOne();
    void clear();

    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const BuiltReply> reply;
    };

    std::size_t maxBytes_;
    std::size_t maxEntries_;
    std::list<Entry> entries_;  // least recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace kelvara

#endif
