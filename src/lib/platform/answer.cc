// What the simulated RHM agent answers: the APs of the requested boards (or the scripted APs),
// packed into the layout of answer.h, with the faults the platform file sets for the domain.
#include "answer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <libnvpair.h>

#include "agent.h"
#include "live_host.h"
#include "nvlist_util.h"

namespace kelvara {

namespace {

using List = NvlistPtr;

List propertyList(const Properties &properties)
{
    List list = newNvlist();
    if (!list)
        return nullptr;
    for (const Property &property : properties) {
        int error = 0;
        switch (property.type) {
        case Property::Type::Int32:
            error = nvlist_add_int32(list.get(), property.key.c_str(), property.int32Value);
            break;
        case Property::Type::Uint64:
            error = nvlist_add_uint64(list.get(), property.key.c_str(), property.uint64Value);
            break;
        case Property::Type::String:
            error = nvlist_add_string(list.get(), property.key.c_str(), property.stringValue.c_str());
            break;
        }
        if (error != 0)
            return nullptr;
    }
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

List clientList(const Client &client)
{
    List list = newNvlist();
    if (!list || (client.usage && !addProperties(list.get(), "usage", *client.usage)))
        return nullptr;
    return list;
}

List deviceList(const Device &device)
{
    List list = newNvlist();
    if (!list || (device.conf && !addProperties(list.get(), "conf", *device.conf)) ||
        !addEach(list.get(), "clients", device.clients, clientList))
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
// strtol() reads the same digits and, unlike atoi(), says when they overflow.
const Devices *devicesOfBoardName(const std::map<int, Devices> &boards, const std::string &name)
{
    if (name.size() < 2)
        return nullptr;
    errno = 0;
    long number = std::strtol(name.c_str() + 2, nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return nullptr;
    auto board = boards.find(static_cast<int>(number));
    return board == boards.end() ? nullptr : &board->second;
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
    reply.requestError = agent.requestError;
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
        live = readLiveHost(host, request.flags);
    }
    if (agent.answer) {
        for (const ScriptedAp &ap : *agent.answer)
            aps.push_back(AnswerAp{ap.conf, &ap.devices});
    } else {
        for (const std::string &name : request.boards) {
            Property id;
            id.key = "ri.ap_req_id";
            id.type = Property::Type::String;
            id.stringValue = name;
            const Devices *devices = devicesOfBoardName(platform.boards, name);
            if (agent.source == Agent::Source::Live)
                devices = devicesOfBoardName(live, name);
            aps.push_back(AnswerAp{{id}, devices});
        }
    }
    reply.packed = packAnswer(aps);
    // Cut to half: the end marks of the lists are lost with the second half, so the answer
    // cannot unpack.
    if (agent.corruptAnswer)
        reply.packed.resize(reply.packed.size() / 2);
    return reply;
}

}  // namespace kelvara
