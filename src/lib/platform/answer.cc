// What the simulated RHM agent answers: the APs of the requested boards (or the scripted APs),
// packed into the layout of answer.h, with the faults the platform file sets for the domain.
#include "answer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <libnvpair.h>

#include "agent.h"

namespace kelvara {

namespace {

struct NvlistFree {
    void operator()(nvlist_t *list) const { nvlist_free(list); }
};
using List = std::unique_ptr<nvlist_t, NvlistFree>;

List newList()
{
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    return List(list);
}

List propertyList(const Properties &properties)
{
    List list = newList();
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

// nvlist_add_nvlist_array() copies the elements, so the lists built here are freed after it.
bool addListArray(nvlist_t *parent, const char *name, const std::vector<List> &lists)
{
    std::vector<nvlist_t *> raw;
    for (const List &list : lists)
        raw.push_back(list.get());
    return nvlist_add_nvlist_array(parent, name, raw.empty() ? nullptr : raw.data(),
                                   static_cast<uint_t>(raw.size())) == 0;
}

List clientList(const Client &client)
{
    List list = newList();
    if (!list)
        return nullptr;
    if (client.usage) {
        List usage = propertyList(*client.usage);
        if (!usage || nvlist_add_nvlist(list.get(), "usage", usage.get()) != 0)
            return nullptr;
    }
    return list;
}

List deviceList(const Device &device)
{
    List list = newList();
    if (!list)
        return nullptr;
    if (device.conf) {
        List conf = propertyList(*device.conf);
        if (!conf || nvlist_add_nvlist(list.get(), "conf", conf.get()) != 0)
            return nullptr;
    }
    std::vector<List> clients;
    for (const Client &client : device.clients) {
        clients.push_back(clientList(client));
        if (!clients.back())
            return nullptr;
    }
    if (!addListArray(list.get(), "clients", clients))
        return nullptr;
    return list;
}

List apList(const AnswerAp &ap)
{
    static const Devices none;
    const Devices &devices = ap.devices != nullptr ? *ap.devices : none;
    List list = newList();
    List conf = propertyList(ap.conf);
    if (!list || !conf || nvlist_add_nvlist(list.get(), "conf", conf.get()) != 0)
        return nullptr;
    const std::pair<const char *, const std::vector<Device> *> kinds[] = {
        {"cpus", &devices.cpus}, {"mems", &devices.mems}, {"ios", &devices.ios}};
    for (const auto &[name, kind] : kinds) {
        std::vector<List> lists;
        for (const Device &device : *kind) {
            lists.push_back(deviceList(device));
            if (!lists.back())
                return nullptr;
        }
        if (!addListArray(list.get(), name, lists))
            return nullptr;
    }
    return list;
}

// The board an AP name stands for: the number atoi() reads after its first two characters.
// strtol() reads the same digits and, unlike atoi(), says when they overflow.
const Devices *devicesOfBoardName(const Platform &platform, const std::string &name)
{
    if (name.size() < 2)
        return nullptr;
    errno = 0;
    long number = std::strtol(name.c_str() + 2, nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return nullptr;
    auto board = platform.boards.find(static_cast<int>(number));
    return board == platform.boards.end() ? nullptr : &board->second;
}

}  // namespace

std::vector<char> packAnswer(const std::vector<AnswerAp> &aps)
{
    List answer = newList();
    if (!answer || nvlist_add_int32(answer.get(), "version", ANSWER_VERSION) != 0)
        return {};
    std::vector<List> lists;
    for (const AnswerAp &ap : aps) {
        lists.push_back(apList(ap));
        if (!lists.back())
            return {};
    }
    if (!addListArray(answer.get(), "aps", lists))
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
    if (agent.answer) {
        for (const ScriptedAp &ap : *agent.answer)
            aps.push_back(AnswerAp{ap.conf, &ap.devices});
    } else {
        for (const std::string &name : request.boards) {
            Property id;
            id.key = "ri.ap_req_id";
            id.type = Property::Type::String;
            id.stringValue = name;
            aps.push_back(AnswerAp{{id}, devicesOfBoardName(platform, name)});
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
