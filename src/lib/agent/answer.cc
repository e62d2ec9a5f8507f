// What the simulated RHM agent answers: the APs of the requested boards (or the scripted APs),
// packed into the layout of answer.h, with the faults the platform file sets for the domain.
#include "answer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <libnvpair.h>

#include "agent.h"
#include "frame_codec.h"
#include "live_host.h"
#include "nvlist_util.h"
#include "platform_file.h"

namespace kelvara {

namespace {

using List = NvlistPtr;

bool addEachProperty(nvlist_t *list, const Properties &properties)
{
    for (const Property &property : properties) {
        int error = 0;
        switch (property.type) {
        case Property::Type::Int32:
            error = nvlist_add_int32(list, property.key.c_str(), property.int32Value);
            break;
        case Property::Type::Uint64:
            error = nvlist_add_uint64(list, property.key.c_str(), property.uint64Value);
            break;
        case Property::Type::String:
            error = nvlist_add_string(list, property.key.c_str(), property.stringValue.c_str());
            break;
        }
        if (error != 0)
            return false;
    }
    return true;
}

List propertyList(const Properties &properties)
{
    List list = newNvlist();
    if (!list || !addEachProperty(list.get(), properties))
        return nullptr;
    return list;
}

bool addProperties(nvlist_t *parent, const char *name, const Properties &properties)
{
    List list = propertyList(properties);
    return list && nvlist_add_nvlist(parent, name, list.get()) == 0;
}

// Adds the elements, each made into a list by make(), as one list array. The array holds copies,
// so the lists made here are freed on return.
template <class T>
bool addEach(nvlist_t *parent, const char *name, const std::vector<T> &elements,
             List (*make)(const T &))
{
    std::vector<List> lists;
    std::vector<nvlist_t *> raw;
    for (const T &element : elements) {
        lists.push_back(make(element));
        if (!lists.back())
            return false;
        raw.push_back(lists.back().get());
    }
    return nvlist_add_nvlist_array(parent, name, raw.empty() ? nullptr : raw.data(),
                                   static_cast<uint_t>(raw.size())) == 0;
}

// A device's clients: each one's usage list, an empty list for a client without one, and the
// positions of those in "bare".
bool addClients(nvlist_t *device, const std::vector<Client> &clients)
{
    static const Properties kNone;
    std::vector<List> lists;
    std::vector<nvlist_t *> raw;
    std::vector<uint32_t> bare;
    for (const Client &client : clients) {
        if (!client.usage)
            bare.push_back(static_cast<uint32_t>(lists.size()));
        lists.push_back(propertyList(client.usage ? *client.usage : kNone));
        if (!lists.back())
            return false;
        raw.push_back(lists.back().get());
    }
    if (nvlist_add_nvlist_array(device, "clients", raw.empty() ? nullptr : raw.data(),
                                static_cast<uint_t>(raw.size())) != 0)
        return false;
    return bare.empty() ||
           nvlist_add_uint32_array(device, "bare", bare.data(), static_cast<uint_t>(bare.size())) == 0;
}

// A device is its configuration list, with its clients beside the properties; a property that
// took one of their names would be lost, so such a device is not packed.
List deviceList(const Device &device)
{
    List list = newNvlist();
    if (!list)
        return nullptr;
    if (device.conf()) {
        for (const Property &property : *device.conf())
            if (property.key == "clients" || property.key == "bare" || property.key == "noconf")
                return nullptr;
        if (!addEachProperty(list.get(), *device.conf()))
            return nullptr;
    } else if (nvlist_add_boolean(list.get(), "noconf") != 0) {
        return nullptr;
    }
    if (!addClients(list.get(), device.clients()))
        return nullptr;
    return list;
}

List apList(const AnswerAp &ap)
{
    static const Devices kNone;
    const Devices &devices = ap.devices != nullptr ? *ap.devices : kNone;
    List list = newNvlist();
    if (!list || !addProperties(list.get(), "conf", ap.conf) ||
        !addEach(list.get(), "cpus", devices.cpus, deviceList) ||
        !addEach(list.get(), "mems", devices.mems, deviceList) ||
        !addEach(list.get(), "ios", devices.ios, deviceList))
        return nullptr;
    return list;
}

// The board an AP name stands for: the number atoi() reads after its first two characters.
// strtol() reads the same digits and, unlike atoi(), says when they overflow. Nothing for a
// name too short to hold a number or one whose number does not fit.
std::optional<int> boardOfName(const std::string &name)
{
    if (name.size() < 2)
        return std::nullopt;
    errno = 0;
    long number = std::strtol(name.c_str() + 2, nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}

const Devices *devicesOfBoard(const std::map<int, Devices> &boards, int number)
{
    auto board = boards.find(number);
    return board == boards.end() ? nullptr : &board->second;
}

// Whether some record of the domain holds the board: an agent answers for its own boards only.
bool domainHoldsBoard(const Platform &platform, const std::string &domain, int board)
{
    if (!platform.domains)
        return false;
    for (const DomainRecord &record : *platform.domains) {
        if (record.name == domain &&
            std::find(record.boards.begin(), record.boards.end(), board) != record.boards.end())
            return true;
    }
    return false;
}

Property apId(const std::string &name)
{
    Property id;
    id.key = "ri.ap_req_id";
    id.type = Property::Type::String;
    id.stringValue = name;
    return id;
}

// The requestError that refuses the request, or 0: the domain's configured refusal first, then
// any board name that stands for no board of the domain. A request that a failing lower layer
// (result) never brings to the agent is not checked.
int32_t refusalOf(const Platform &platform, const Agent &agent, const AgentRequest &request)
{
    if (agent.requestError != 0 || agent.result != 0)
        return agent.requestError;
    for (const std::string &name : request.boards) {
        std::optional<int> board = boardOfName(name);
        if (!board || !domainHoldsBoard(platform, request.domain, *board))
            return kRequestErrorNotDomainBoard;
    }
    return 0;
}

std::size_t packedSize(const std::vector<AnswerAp> &aps)
{
    return packAnswer(aps).size();
}

// The fewest bytes a device packs into: its list's header and end and its "clients" pair, with
// an empty configuration list and no client.
constexpr std::size_t kLeastDevicePacked = 44;

std::size_t deviceCount(const Devices &devices)
{
    return devices.cpus.size() + devices.mems.size() + devices.ios.size();
}

// What the devices pack into at the least, when that is past beyond; else 0.
std::size_t leastPastBeyond(std::size_t devices, std::size_t beyond)
{
    return devices > beyond / kLeastDevicePacked ? devices * kLeastDevicePacked : 0;
}


}  // namespace

std::vector<char> packAnswer(const std::vector<AnswerAp> &aps)
{
    List answer = newNvlist();
    if (!answer || nvlist_add_int32(answer.get(), "version", kAnswerVersion) != 0 ||
        !addEach(answer.get(), "aps", aps, apList))
        return {};
    char *buffer = nullptr;
    size_t size = 0;
    if (nvlist_pack(answer.get(), &buffer, &size, NV_ENCODE_XDR, 0) != 0)
        return {};
    std::vector<char> packed(buffer, buffer + size);
    std::free(buffer);
    return packed;
}

AgentReply answerRequest(const Platform &platform, const AgentRequest &request)
{
    const Agent &agent = agentOf(platform, request.domain);
    AgentReply reply;
    reply.result = agent.result;
    reply.requestError = refusalOf(platform, agent, request);
    if (reply.result != 0 || reply.requestError != 0)
        return reply;

    std::vector<AnswerAp> aps;
    // The devices of a live host, read once for the whole request.
    std::map<int, Devices> live;
    if (agent.source == Agent::Source::Live && !agent.answer && !request.boards.empty()) {
        HostRoot host(agent.root);
        if (!host.ok()) {
            reply.requestError = kLiveNoRoot;
            return reply;
        }
        std::string refusal;
        live = readLiveHost(host, request.flags, &refusal);
        if (!refusal.empty()) {
            reply.requestError = kLiveNoBoards;
            return reply;
        }
    }
    if (agent.answer) {
        for (const ScriptedAp &ap : *agent.answer)
            aps.push_back(AnswerAp{ap.conf(), &ap.devices()});
    } else {
        // Every name stands for a board of the domain: refusalOf() has checked.
        for (const std::string &name : request.boards) {
            int board = *boardOfName(name);
            const Devices *devices = agent.source == Agent::Source::Live
                                         ? devicesOfBoard(live, board)
                                         : devicesOfBoard(platform.boards, board);
            aps.push_back(AnswerAp{{apId(name)}, devices});
        }
    }
    // An answer that no reply frame could carry is refused as the daemon refuses it, before it
    // is built: the lists of a board of millions of devices would take gigabytes.
    std::size_t devices = 0;
    for (const AnswerAp &ap : aps)
        devices += ap.devices != nullptr ? deviceCount(*ap.devices) : 0;
    if (leastPastBeyond(devices, frame::kMaxReplyBody) != 0) {
        reply.result = kResultAnswerTooLarge;
        return reply;
    }
    reply.packed = packAnswer(aps);
    // Cut to half: the end marks of the lists are lost with the second half, so the answer
    // cannot unpack.
    if (agent.corruptAnswer)
        reply.packed.resize(reply.packed.size() / 2);
    return reply;
}


AnswerSizes::AnswerSizes(const Platform &platform, std::size_t beyond) : platform_(platform)
{
    // The longest name a request may give, so that the size of any AP is at most this.
    const std::string longest(255, 'x');
    for (const auto &[number, devices] : platform.boards) {
        std::size_t least = leastPastBeyond(deviceCount(devices), beyond);
        boards_[number] = least != 0 ? least : packedSize({AnswerAp{{apId(longest)}, &devices}});
    }
    emptyAp_ = packedSize({AnswerAp{{apId(longest)}, nullptr}});
    for (const auto &[domain, agent] : platform.agents) {
        if (agent.answer) {
            std::vector<AnswerAp> aps;
            std::size_t devices = 0;
            for (const ScriptedAp &ap : *agent.answer) {
                aps.push_back(AnswerAp{ap.conf(), &ap.devices()});
                devices += deviceCount(ap.devices());
            }
            std::size_t least = leastPastBeyond(devices, beyond);
            scripted_[domain] = least != 0 ? least : packedSize(aps);
        }
    }
}

std::size_t AnswerSizes::estimate(const AgentRequest &request) const
{
    const Agent &agent = agentOf(platform_, request.domain);
    if (agent.result != 0 || refusalOf(platform_, agent, request) != 0)
        return 0;
    auto scripted = scripted_.find(request.domain);
    if (scripted != scripted_.end())
        return scripted->second;
    // Each AP packed alone carries a list header that the whole answer has once: the sum is
    // never below the answer's size.
    std::size_t total = emptyAp_;
    for (const std::string &name : request.boards) {
        auto board = boards_.find(*boardOfName(name));
        total += board == boards_.end() ? emptyAp_ : board->second;
    }
    return total;
}

}  // namespace kelvara
