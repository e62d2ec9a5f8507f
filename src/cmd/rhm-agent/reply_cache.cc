/*
 * Keeps finished replies in a list ordered by use, with a hash index from key to list position for
 * direct lookup. store() appends and find() moves its hit to the back, so evictOne() takes from
 * the front. The list, the index and the byte total must change together.
 */
#include "reply_cache.h"

#include <iterator>

namespace kelvara {

ReplyCache::ReplyCache(std::size_t maxBytes, std::size_t maxEntries)
    : maxBytes_(maxBytes), maxEntries_(maxEntries)
{}

std::string ReplyCache::keyOf(unsigned long generation, const AgentRequest &request)
{
    // Fields apart by NUL, which no name holds: two requests never share a key.
    std::string key = std::to_string(generation);
    key += '\0';
    key += std::to_string(request.flags);
    key += '\0';
    key += request.domain;
    for (const std::string &board : request.boards) {
        key += '\0';
        key += board;
    }
    return key;
}

std::shared_ptr<const BuiltReply> ReplyCache::find(const std::string &key)
{
    auto found = index_.find(key);
    if (found == index_.end())
        return nullptr;
    // splice() relinks the node without copying it, so the iterator held in index_ stays valid.
    entries_.splice(entries_.end(), entries_, found->second);
    return found->second->reply;
}

void ReplyCache::store(const std::string &key, std::shared_ptr<const BuiltReply> reply)
{
    if (index_.count(key) != 0)
        return;
    bytes_ += reply->frame().size();
    entries_.push_back({key, std::move(reply)});
    index_[key] = std::prev(entries_.end());
    while (bytes_ > maxBytes_ || entries_.size() > maxEntries_)
        evictOne();
}

bool ReplyCache::evictOne()
{
    if (entries_.empty())
        return false;
    bytes_ -= entries_.front().reply->frame().size();
    // The key is read from the front entry, so this must come before pop_front().
    index_.erase(entries_.front().key);
    entries_.pop_front();
    return true;
}

void ReplyCache::clear()
{
    while (evictOne()) {
    }
}

}  // namespace kelvara
