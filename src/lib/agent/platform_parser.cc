// Checking a platform file and building the platform from it in one pass over the parser's
// events, with no document in between: a file of 16 MiB of small objects takes a few times its
// size and a fraction of a second.
//
// The file is refused for the first of its faults in this order: invalid JSON (or nesting too
// deep) wherever it is; then a key that its object repeats, the first in the file; then the
// first rule break in the order of the checks below, which is not the file's order. Each object
// is checked before what it holds (its type, then its unknown keys in the file's order, then its
// missing keys), and what it holds is checked member by member: the members of a record in their
// fixed order (domains before generations before boards before agents, whatever the file's order),
// those of a map and the elements of an array in the file's order.
//
// Each rule break is ranked by its place in that order: the path of places from the file's top
// down to the value, then the check's step at the value. The least rank wins. Once a rule break
// is known nothing more is built, and a value that cannot hold a rule break of lesser rank is only
// parsed, so a file with millions of faults costs no more than a good one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_file.h"
#include "platform_text.h"
#include "socket_address.h"

namespace kelvara {

namespace {

using Json = nlohmann::json;

// Raised where no later event can change the outcome: nesting too deep.
struct RuleBreak {
    std::string reason;
};

std::string member(const std::string &path, const std::string &key)
{
    const std::string shown = key.empty() ? "\"\"" : key;
    return path.empty() ? shown : path + "." + shown;
}

std::string element(const std::string &path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

std::string located(const std::string &path, const std::string &what)
{
    return path.empty() ? what : path + ": " + what;
}

// What a value of the file is to the platform.
enum class Node : uint8_t {
    Skip,  // a value that is only parsed: an unknown key's, or one after a rule break
    Root,
    Domains,
    Record,
    RecordName,
    RecordBoards,
    RecordBoard,
    Generations,
    Generation,
    Boards,
    Board,
    DeviceList,
    Device,
    Clients,
    Client,
    Properties,
    Property,
    Agents,
    Agent,
    Address,
    SshOptions,
    SshOption,
    RemoteCommand,
    TimeoutMs,
    RequestError,
    Result,
    CorruptAnswer,
    Source,
    LiveRoot,
    Nodes,
    NodeBoard,
    NodeNumber,
    Answer,
    Ap,
};

// The steps of the checks at one value, in their order; Child ranks what the value holds.
enum class Step : uint64_t { Pre, Own, Count, UnknownKey, Missing, Post, Child };

constexpr uint64_t at(Step step, uint64_t index = 0)
{
    return (static_cast<uint64_t>(step) << 56) | index;
}

struct Member {
    const char *key;
    Node node;
};

// The members of each record, in the order they are checked.
const Member kRootMembers[] = {{"domains", Node::Domains},
                               {"generations", Node::Generations},
                               {"boards", Node::Boards},
                               {"agents", Node::Agents}};
const Member kRecordMembers[] = {{"name", Node::RecordName}, {"boards", Node::RecordBoards}};
const Member kBoardMembers[] = {
    {"cpus", Node::DeviceList}, {"mems", Node::DeviceList}, {"ios", Node::DeviceList}};
const Member kDeviceMembers[] = {{"conf", Node::Properties}, {"clients", Node::Clients}};
const Member kClientMembers[] = {{"usage", Node::Properties}};
const Member kAgentMembers[] = {
    {"address", Node::Address},          {"ssh_options", Node::SshOptions},
    {"remote_command", Node::RemoteCommand}, {"timeout_ms", Node::TimeoutMs},
    {"request_error", Node::RequestError},   {"result", Node::Result},
    {"corrupt_answer", Node::CorruptAnswer}, {"source", Node::Source},
    {"root", Node::LiveRoot},                {"nodes", Node::Nodes},
    {"answer", Node::Answer}};
const Member kApMembers[] = {{"conf", Node::Properties},
                             {"cpus", Node::DeviceList},
                             {"mems", Node::DeviceList},
                             {"ios", Node::DeviceList}};
constexpr uint64_t kSshOptionsPlace = 1, kRemoteCommandPlace = 2, kRootPlace = 8;

struct Members {
    const Member *begin = nullptr, *end = nullptr;
};

template <std::size_t N>
Members membersOf(const Member (&table)[N])
{
    return {table, table + N};
}

Members recordMembers(Node node)
{
    switch (node) {
    case Node::Root: return membersOf(kRootMembers);
    case Node::Record: return membersOf(kRecordMembers);
    case Node::Board: return membersOf(kBoardMembers);
    case Node::Device: return membersOf(kDeviceMembers);
    case Node::Client: return membersOf(kClientMembers);
    case Node::Agent: return membersOf(kAgentMembers);
    case Node::Ap: return membersOf(kApMembers);
    default: return {};
    }
}

bool isObjectNode(Node node)
{
    switch (node) {
    case Node::Root: case Node::Record: case Node::Generations: case Node::Boards:
    case Node::Board: case Node::Device: case Node::Client: case Node::Properties:
    case Node::Agents: case Node::Agent: case Node::Nodes: case Node::Ap:
        return true;
    default:
        return false;
    }
}

bool isArrayNode(Node node)
{
    switch (node) {
    case Node::Domains: case Node::RecordBoards: case Node::DeviceList: case Node::Clients:
    case Node::SshOptions: case Node::NodeBoard: case Node::Answer:
        return true;
    default:
        return false;
    }
}

Node elementOf(Node array)
{
    switch (array) {
    case Node::Domains: return Node::Record;
    case Node::RecordBoards: return Node::RecordBoard;
    case Node::DeviceList: return Node::Device;
    case Node::Clients: return Node::Client;
    case Node::SshOptions: return Node::SshOption;
    case Node::NodeBoard: return Node::NodeNumber;
    case Node::Answer: return Node::Ap;
    default: return Node::Skip;
    }
}

// A scalar value of the file as the checks see it; a container given where a scalar belongs
// is only its kind.
struct Scalar {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Container } kind;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedValue = 0;
    std::string *text = nullptr;
};

bool fitsInt32(const Scalar &value)
{
    if (value.kind == Scalar::Kind::Unsigned)
        return value.unsignedValue <= uint64_t(std::numeric_limits<int32_t>::max());
    if (value.kind == Scalar::Kind::Integer)
        return value.integer >= std::numeric_limits<int32_t>::min() &&
               value.integer <= std::numeric_limits<int32_t>::max();
    return false;
}

int32_t int32Value(const Scalar &value)
{
    return value.kind == Scalar::Kind::Unsigned ? int32_t(value.unsignedValue)
                                                : int32_t(value.integer);
}

// Every string of the file ends up as a C string, where a NUL would silently cut it.
const char *stringProblem(const Scalar &value)
{
    if (value.kind != Scalar::Kind::String)
        return platformText("must be a string");
    if (value.text->find('\0') != std::string::npos)
        return platformText("must not contain a NUL byte");
    return nullptr;
}

bool addressValue(const Scalar &value, uint64_t &address)
{
    if (value.kind == Scalar::Kind::Unsigned) {
        address = value.unsignedValue;
        return true;
    }
    if (value.kind == Scalar::Kind::Integer && value.integer >= 0) {  // -0
        address = uint64_t(value.integer);
        return true;
    }
    if (value.kind == Scalar::Kind::String) {
        const std::string &text = *value.text;
        bool hex = text.size() > 2 && text.size() <= 18 && text.compare(0, 2, "0x") == 0 &&
                   text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
        if (hex) {
            address = std::strtoull(text.c_str() + 2, nullptr, 16);
            return true;
        }
    }
    return false;
}

// Board keys are written exactly "0" to "15", so that "03" and "3" cannot both name board 3.
bool isBoardKey(const std::string &key)
{
    if (key.empty() || key.size() > 2 || key.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (key.size() == 2 && key[0] == '0')
        return false;
    return std::atoi(key.c_str()) <= 15;
}

// An address the agent client can reach: what the transport parses, but never TCP port 0.
std::string addressProblem(const std::string &address)
{
    AgentAddress parsed;
    std::string why;
    const char *forms = platformText("must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]");
    // The forms say enough for the older two; an ssh address is refused for its one reason.
    if (!parseAgentAddress(address, parsed, why))
        return address.compare(0, 4, "ssh:") == 0 ? std::string(forms) + ": " + why : forms;
    if (parsed.kind == AgentAddress::Kind::Tcp && std::atol(parsed.port.c_str()) == 0)
        return forms;
    return {};
}

// What is wrong with a scalar at node, or nothing.
std::string scalarProblem(Node node, Property::Type type, const Scalar &value)
{
    switch (node) {
    case Node::RecordName:
        if (const char *problem = stringProblem(value))
            return problem;
        if (value.text->empty() || value.text->size() > 255)
            return platformText("must be 1 to 255 bytes long");
        return {};
    case Node::RecordBoard:
        if (!fitsInt32(value) || int32Value(value) == -1)
            return platformText("must be a 32-bit integer other than -1");
        return {};
    case Node::Generation:
    case Node::NodeNumber:
        return fitsInt32(value) ? std::string() : platformText("must be a 32-bit integer");
    case Node::Property: {
        uint64_t address = 0;
        switch (type) {
        case Property::Type::Int32:
            return fitsInt32(value) ? std::string() : platformText("must be a 32-bit integer");
        case Property::Type::Uint64:
            if (addressValue(value, address))
                return {};
            return platformText("must be a 64-bit unsigned number or a \"0x\" hexadecimal string");
        case Property::Type::String:
            break;
        }
        const char *problem = stringProblem(value);
        return problem != nullptr ? problem : std::string();
    }
    case Node::Address:
        if (const char *problem = stringProblem(value))
            return problem;
        return addressProblem(*value.text);
    case Node::SshOption: {
        const char *problem = stringProblem(value);
        return problem != nullptr ? problem : std::string();
    }
    case Node::RemoteCommand:
    case Node::LiveRoot:
        if (const char *problem = stringProblem(value))
            return problem;
        return value.text->empty() ? platformText("must not be empty") : std::string();
    case Node::TimeoutMs:
        if (!fitsInt32(value) || int32Value(value) <= 0)
            return platformText("must be a positive 32-bit integer");
        return {};
    case Node::RequestError:
    case Node::Result:
        if (!fitsInt32(value) || int32Value(value) == 0)
            return platformText("must be a nonzero 32-bit integer");
        return {};
    case Node::CorruptAnswer:
        return value.kind == Scalar::Kind::Boolean ? std::string() : platformText("must be true or false");
    case Node::Source:
        if (const char *problem = stringProblem(value))
            return problem;
        if (*value.text != "platform" && *value.text != "live")
            return platformText("must be \"platform\" or \"live\"");
        return {};
    default:
        return {};
    }
}

// What a container at node must be when it is something else.
const char *containerProblem(Node node)
{
    if (node == Node::Root)
        return platformText("must be a JSON object");
    return isArrayNode(node) ? platformText("must be an array") : platformText("must be an object");
}

// The part of the platform that a container's values go into; nothing once none is built.
using Target = std::variant<std::monostate, Platform *, std::vector<DomainRecord> *, DomainRecord *,
                            std::vector<int32_t> *, std::map<std::string, int32_t> *,
                            std::map<int, Devices> *, Devices *, std::vector<Device> *,
                            Device *, std::vector<Client> *, Client *,
                            Properties *, std::map<std::string, Agent> *,
                            Agent *, std::vector<std::string> *,
                            std::vector<ScriptedAp> *, ScriptedAp *, int32_t *>;

// A new last element of a list, which grows by half where the library's vector doubles: while a
// list of millions of devices grows, its old and new room are held at once.
template <class Element>
Element &appendTo(std::vector<Element> &list)
{
    if (list.size() == list.capacity())
        list.reserve(list.size() + list.size() / 2 + 4);
    return list.emplace_back();
}

// A list is kept at its size once it ends: grown by doubling, up to half of its room would stay
// unused for as long as the platform is served.
template <class Element>
void keepAtSize(std::vector<Element> &list)
{
    if (list.capacity() - list.size() > list.size() / 4)
        list.shrink_to_fit();
}

template <class Other>
void keepAtSize(Other &)
{
}

template <class T>
T *targetOf(const Target &target)
{
    T *const *held = std::get_if<T *>(&target);
    return held != nullptr ? *held : nullptr;
}

// What an agent or a record named, for the checks made when it ends.
enum Seen : uint32_t {
    kSeenName = 1,
    kSeenBoards = 2,
    kSeenSshOptions = 4,
    kSeenRemoteCommand = 8,
    kSeenRoot = 16,
    kOverSsh = 32,
    kLive = 64,
};

class PlatformBuilder {
public:
    PlatformBuilder() = default;
    PlatformBuilder(const PlatformBuilder &) = delete;
    PlatformBuilder &operator=(const PlatformBuilder &) = delete;

    bool null() { return scalar(Scalar{Scalar::Kind::Null}); }
    bool boolean(bool value)
    {
        Scalar scalar_{Scalar::Kind::Boolean};
        scalar_.boolean = value;
        return scalar(scalar_);
    }
    bool number_integer(Json::number_integer_t value)
    {
        Scalar scalar_{Scalar::Kind::Integer};
        scalar_.integer = value;
        return scalar(scalar_);
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        Scalar scalar_{Scalar::Kind::Unsigned};
        scalar_.unsignedValue = value;
        return scalar(scalar_);
    }
    bool number_float(Json::number_float_t, const Json::string_t &)
    {
        return scalar(Scalar{Scalar::Kind::Float});
    }
    bool string(Json::string_t &value)
    {
        Scalar scalar_{Scalar::Kind::String};
        scalar_.text = &value;
        return scalar(scalar_);
    }
    bool binary(Json::binary_t &) { return scalar(Scalar{Scalar::Kind::Null}); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t &key);

    // The parser's own exceptions, thrown as its document builder throws them, so that their
    // messages reach the reason unchanged.
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        throw error;
    }

    // The platform, or the reason the file is refused, once the parser has read it whole.
    std::optional<Platform> finish(std::string &reason);

private:
    struct Frame {
        Node node = Node::Skip;
        bool isArray = false;
        std::size_t count = 0;  // members or elements so far
        std::string key;        // of an object: the key being read
        Node childNode = Node::Skip;  // what the value being read is
        uint64_t childRank = 0;       // and its place among this container's checks
        Property::Type childType = Property::Type::Int32;
        uint32_t seen = 0;
        Target target;
        Target member;  // of generations and agents: the platform's entry for the key just read
        std::unordered_set<std::string> keys;  // of the other objects: their keys so far
    };

    bool scalar(const Scalar &value);
    bool open(bool isArray);
    bool close();
    void store(Node node, const Frame &parent, const Scalar &value);
    Target targetFor(Node node, const Frame &parent);
    void nextElement(Frame &frame);
    void memberNode(Frame &frame, std::size_t index);

    std::string pathTo(std::size_t depth) const;
    int rankOrder(std::size_t depth, std::initializer_list<uint64_t> steps = {}) const;
    // Whether the value that frames_[0, depth) lead to could hold a rule break that ranks
    // before the least so far.
    bool mayLead(std::size_t depth) const { return !broken_ || rankOrder(depth) <= 0; }
    // Whether a rule break at that value, at the steps given, ranks before the least so far.
    bool leads(std::size_t depth, std::initializer_list<uint64_t> steps) const
    {
        return !broken_ || rankOrder(depth, steps) < 0;
    }
    void breakRule(std::size_t depth, std::initializer_list<uint64_t> steps, const std::string &path,
                   const std::string &what);
    void breakRuleAtValue(std::size_t depth, uint64_t step, const std::string &what)
    {
        if (leads(depth, {step}))
            breakRule(depth, {step}, pathTo(depth), what);
    }

    Platform platform_;
    std::vector<Frame> frames_;  // frames_[0, depth_) are the open containers; the rest reused
    std::size_t depth_ = 0;
    bool started_ = false;
    std::string duplicate_;       // where the first repeated key is
    std::vector<uint64_t> best_;  // the rank of the least rule break so far
    std::string bestReason_;
    bool broken_ = false;
};

// The path of the value that frames_[0, depth) lead to: domains[2].boards[0].
std::string PlatformBuilder::pathTo(std::size_t depth) const
{
    std::string path;
    for (std::size_t i = 0; i < depth; ++i)
        path = frames_[i].isArray ? element(path, frames_[i].count - 1) : member(path, frames_[i].key);
    return path;
}

// How the places of the value that frames_[0, depth) lead to, followed by steps, compare with
// the rank of the least rule break so far: below 0 before it, 0 the beginning of it, above 0
// after it.
int PlatformBuilder::rankOrder(std::size_t depth, std::initializer_list<uint64_t> steps) const
{
    std::size_t i = 0;
    auto compare = [&](uint64_t place) {
        if (i == best_.size())
            return 1;
        if (place != best_[i])
            return place < best_[i] ? -1 : 1;
        ++i;
        return 0;
    };
    for (std::size_t d = 0; d < depth; ++d)
        if (int order = compare(frames_[d].childRank))
            return order;
    for (uint64_t step : steps)
        if (int order = compare(step))
            return order;
    return 0;
}

void PlatformBuilder::breakRule(std::size_t depth, std::initializer_list<uint64_t> steps,
                                const std::string &path, const std::string &what)
{
    if (!leads(depth, steps))
        return;
    best_.clear();
    for (std::size_t i = 0; i < depth; ++i)
        best_.push_back(frames_[i].childRank);
    best_.insert(best_.end(), steps);
    bestReason_ = located(path, what);
    broken_ = true;
}

// The next element of an array: its place and what it is.
void PlatformBuilder::nextElement(Frame &frame)
{
    frame.childRank = at(Step::Child, frame.count++);
    frame.childNode = elementOf(frame.node);
}

bool PlatformBuilder::key(Json::string_t &key)
{
    Frame &frame = frames_[depth_ - 1];
    frame.key = key;
    // The maps of generations and agents find a repeated key themselves: their keys are not
    // held twice. They go on doing so for the rest of their object after a rule break.
    bool repeated = false;
    if (auto *generations = targetOf<std::map<std::string, int32_t>>(frame.target)) {
        auto made = generations->try_emplace(key, 0);
        repeated = !made.second;
        frame.member = &made.first->second;
    } else if (auto *agents = targetOf<std::map<std::string, Agent>>(frame.target)) {
        auto made = agents->try_emplace(key);
        repeated = !made.second;
        frame.member = &made.first->second;
    } else {
        repeated = !frame.keys.insert(key).second;
    }
    if (repeated && duplicate_.empty())
        duplicate_ = pathTo(depth_);
    memberNode(frame, frame.count++);
    return true;
}

// What the value of the key just read is, and the rule breaks its key makes.
void PlatformBuilder::memberNode(Frame &frame, std::size_t index)
{
    const std::string &key = frame.key;
    frame.childRank = at(Step::Child, index);
    frame.childNode = Node::Skip;
    Members members = recordMembers(frame.node);
    if (members.begin != nullptr) {
        for (const Member *m = members.begin; m != members.end; ++m)
            if (key == m->key) {
                frame.childRank = at(Step::Child, uint64_t(m - members.begin));
                frame.childNode = m->node;
                break;
            }
        if (frame.childNode == Node::Skip) {
            frame.childRank = at(Step::UnknownKey, index);
            if (leads(depth_ - 1, {frame.childRank}))  // before the path is made
                breakRule(depth_ - 1, {frame.childRank}, pathTo(depth_), platformText("unknown key"));
            return;
        }
        if (frame.node == Node::Record)
            frame.seen |= frame.childNode == Node::RecordName ? kSeenName : kSeenBoards;
        if (frame.node == Node::Agent) {
            if (frame.childNode == Node::SshOptions)
                frame.seen |= kSeenSshOptions;
            if (frame.childNode == Node::RemoteCommand)
                frame.seen |= kSeenRemoteCommand;
            if (frame.childNode == Node::LiveRoot)
                frame.seen |= kSeenRoot;
        }
        return;
    }
    switch (frame.node) {
    case Node::Generations:
        frame.childNode = Node::Generation;
        break;
    case Node::Agents:
        frame.childNode = Node::Agent;
        break;
    case Node::Nodes:
        frame.childNode = Node::NodeBoard;
        break;
    case Node::Boards:
        if (isBoardKey(key))
            frame.childNode = Node::Board;
        else
            breakRuleAtValue(depth_, at(Step::Pre), platformText("not a board number \"0\" to \"15\""));
        break;
    case Node::Properties:
        if (std::optional<Property::Type> type = propertyKeyType(key)) {
            frame.childNode = Node::Property;
            frame.childType = *type;
        } else {
            breakRuleAtValue(depth_, at(Step::Pre), platformText("unknown key"));
        }
        break;
    default:
        break;
    }
}

bool PlatformBuilder::scalar(const Scalar &value)
{
    if (!started_) {
        started_ = true;
        breakRule(0, {at(Step::Own)}, "", containerProblem(Node::Root));
        return true;
    }
    Frame &parent = frames_[depth_ - 1];
    if (parent.isArray)
        nextElement(parent);
    Node node = parent.childNode;
    // Noted whatever comes of the checks: what the agent's end checks need.
    if (node == Node::Address && value.kind == Scalar::Kind::String && value.text->compare(0, 4, "ssh:") == 0)
        parent.seen |= kOverSsh;
    if (node == Node::Source && value.kind == Scalar::Kind::String && *value.text == "live")
        parent.seen |= kLive;
    if (node == Node::Skip || (node == Node::Domains && value.kind == Scalar::Kind::Null) ||
        !mayLead(depth_))
        return true;
    std::string problem = isObjectNode(node) || isArrayNode(node) ? containerProblem(node)
                                                                  : scalarProblem(node, parent.childType, value);
    if (!problem.empty())
        breakRuleAtValue(depth_, at(Step::Own), problem);
    else if (!broken_)
        store(node, parent, value);
    return true;
}

void PlatformBuilder::store(Node node, const Frame &parent, const Scalar &value)
{
    switch (node) {
    case Node::RecordName:
        targetOf<DomainRecord>(parent.target)->name = *value.text;
        break;
    case Node::RecordBoard:
        appendTo(*targetOf<std::vector<int32_t>>(parent.target)) = int32Value(value);
        break;
    case Node::Generation:
        *targetOf<int32_t>(parent.member) = int32Value(value);
        break;
    case Node::Property: {
        Property property;
        property.key = parent.key;
        property.type = parent.childType;
        if (property.type == Property::Type::Int32)
            property.int32Value = int32Value(value);
        else if (property.type == Property::Type::Uint64)
            addressValue(value, property.uint64Value);
        else
            property.stringValue = *value.text;
        appendTo(*targetOf<Properties>(parent.target)) = std::move(property);
        break;
    }
    case Node::SshOption:
        appendTo(*targetOf<std::vector<std::string>>(parent.target)) = *value.text;
        break;
    default:
        break;
    }
    // The rest are an agent's own settings.
    Agent *agent = targetOf<Agent>(parent.target);
    if (agent == nullptr)
        return;
    switch (node) {
    case Node::Address: agent->address = *value.text; break;
    case Node::RemoteCommand: agent->remoteCommand = *value.text; break;
    case Node::TimeoutMs: agent->timeoutMs = int32Value(value); break;
    case Node::RequestError: agent->requestError = int32Value(value); break;
    case Node::Result: agent->result = int32Value(value); break;
    case Node::CorruptAnswer: agent->corruptAnswer = value.boolean; break;
    case Node::Source:
        agent->source = *value.text == "live" ? Agent::Source::Live : Agent::Source::Platform;
        break;
    case Node::LiveRoot: agent->root = *value.text; break;
    default: break;
    }
}

// Where the values of a container at node go, made in its parent's part of the platform.
Target PlatformBuilder::targetFor(Node node, const Frame &parent)
{
    const std::string &key = parent.key;
    switch (node) {
    case Node::Domains:
        return &targetOf<Platform>(parent.target)->domains.emplace();
    case Node::Record:
        return &appendTo(*targetOf<std::vector<DomainRecord>>(parent.target));
    case Node::RecordBoards:
        return &targetOf<DomainRecord>(parent.target)->boards;
    case Node::Generations:
        return &targetOf<Platform>(parent.target)->generations;
    case Node::Boards:
        return &targetOf<Platform>(parent.target)->boards;
    case Node::Board:
        return &(*targetOf<std::map<int, Devices>>(parent.target))[std::atoi(key.c_str())];
    case Node::DeviceList: {
        Devices *devices = targetOf<Devices>(parent.target);
        if (devices == nullptr)
            devices = &targetOf<ScriptedAp>(parent.target)->devices();
        return key == "cpus" ? &devices->cpus : key == "mems" ? &devices->mems : &devices->ios;
    }
    case Node::Device:
        return &appendTo(*targetOf<std::vector<Device>>(parent.target));
    case Node::Clients:
        return &targetOf<Device>(parent.target)->clients();
    case Node::Client:
        return &appendTo(*targetOf<std::vector<Client>>(parent.target));
    case Node::Properties:
        if (Device *device = targetOf<Device>(parent.target))
            return &device->conf().emplace();
        if (Client *client = targetOf<Client>(parent.target))
            return &client->usage.emplace();
        return &targetOf<ScriptedAp>(parent.target)->conf();
    case Node::Agents:
        return &targetOf<Platform>(parent.target)->agents;
    case Node::Agent:
        return targetOf<Agent>(parent.member);
    case Node::SshOptions:
        return &targetOf<Agent>(parent.target)->sshOptions;
    case Node::Answer:
        return &targetOf<Agent>(parent.target)->answer.emplace();
    case Node::Ap:
        return &appendTo(*targetOf<std::vector<ScriptedAp>>(parent.target));
    default:
        return std::monostate();
    }
}

bool PlatformBuilder::open(bool isArray)
{
    // Refused as it is read: no platform nests near this deep, and what later walks the
    // platform or its answers need not be trusted with more.
    if (depth_ >= kMaxPlatformNesting)
        throw RuleBreak{formatText(platformText("nested more than %d levels deep"), kMaxPlatformNesting)};
    Node node = Node::Root;
    if (started_) {
        Frame &parent = frames_[depth_ - 1];
        if (parent.isArray)
            nextElement(parent);
        node = parent.childNode;
    }
    started_ = true;
    if (node != Node::Skip && !mayLead(depth_))
        node = Node::Skip;
    if (node != Node::Skip && (isArray ? !isArrayNode(node) : !isObjectNode(node))) {
        const bool container = isArrayNode(node) || isObjectNode(node);
        breakRuleAtValue(depth_, at(Step::Own),
                         container ? std::string(containerProblem(node))
                                   : scalarProblem(node, frames_[depth_ - 1].childType,
                                                   Scalar{Scalar::Kind::Container}));
        node = Node::Skip;
    }
    Target target;
    if (!broken_ && node != Node::Skip)
        target = depth_ == 0 ? Target(&platform_) : targetFor(node, frames_[depth_ - 1]);
    if (depth_ == frames_.size())
        frames_.emplace_back();
    Frame &frame = frames_[depth_++];
    frame.node = node;
    frame.isArray = isArray;
    frame.count = 0;
    frame.childNode = Node::Skip;
    frame.seen = 0;
    frame.target = target;
    if (!frame.keys.empty())
        frame.keys.clear();
    return true;
}

// The checks made when a container ends: what a record or an agent lacks, and how many board
// numbers a record holds.
bool PlatformBuilder::close()
{
    Frame &frame = frames_[depth_ - 1];
    const std::size_t depth = depth_ - 1;  // of the container's value
    switch (frame.node) {
    case Node::Record:
        if (!(frame.seen & kSeenName))
            breakRule(depth, {at(Step::Missing, 0)}, pathTo(depth),
                      formatText(platformText("missing key \"%s\""), "name"));
        else if (!(frame.seen & kSeenBoards))
            breakRule(depth, {at(Step::Missing, 1)}, pathTo(depth),
                      formatText(platformText("missing key \"%s\""), "boards"));
        break;
    case Node::RecordBoards:
        if (frame.count > 209)
            breakRule(depth, {at(Step::Count)}, pathTo(depth), platformText("holds more than 209 board numbers"));
        break;
    case Node::Agent: {
        const bool overSsh = (frame.seen & kOverSsh) != 0;
        if ((frame.seen & kSeenSshOptions) && !overSsh)
            breakRule(depth, {at(Step::Child, kSshOptionsPlace), at(Step::Pre)},
                      member(pathTo(depth), "ssh_options"), platformText("needs an ssh: address"));
        if ((frame.seen & kSeenRemoteCommand) && !overSsh)
            breakRule(depth, {at(Step::Child, kRemoteCommandPlace), at(Step::Pre)},
                      member(pathTo(depth), "remote_command"), platformText("needs an ssh: address"));
        if ((frame.seen & kSeenRoot) && !(frame.seen & kLive))
            breakRule(depth, {at(Step::Child, kRootPlace), at(Step::Post)}, member(pathTo(depth), "root"),
                      platformText("only a live agent (\"source\": \"live\") has a root"));
        break;
    }
    default:
        break;
    }
    if (!broken_)
        std::visit(
            [](auto held) {
                if constexpr (std::is_pointer_v<decltype(held)>)
                    keepAtSize(*held);
            },
            frame.target);
    if (frame.keys.size() > 4096)
        frame.keys = {};  // a large object's room is not kept for the frame's next object
    --depth_;
    return true;
}

std::optional<Platform> PlatformBuilder::finish(std::string &reason)
{
    if (!duplicate_.empty()) {
        reason = located(duplicate_, platformText("duplicate key"));
        return std::nullopt;
    }
    if (broken_) {
        reason = bestReason_;
        return std::nullopt;
    }
    return std::move(platform_);
}

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error ..." becomes
// "line 1, column 7: syntax error ...".
std::string jsonProblem(const std::string &what)
{
    std::size_t found = what.find("parse error at ");
    if (found != std::string::npos)
        return what.substr(found + std::strlen("parse error at "));
    std::size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// The parser's position in words of the catalogue; what it says about the text there is its own.
std::string parseErrorReason(const std::string &problem)
{
    unsigned long line = 0, column = 0;
    int detail = 0;
    if (std::sscanf(problem.c_str(), "line %lu, column %lu: %n", &line, &column, &detail) == 2 &&
        detail > 0)
        return formatText(platformText("invalid JSON at line %lu, column %lu: %s"), line, column,
                          problem.c_str() + detail);
    return formatText(platformText("invalid JSON at %s"), problem.c_str());
}

}  // namespace

std::optional<Platform> parsePlatform(const std::string &text, std::string &reason)
{
    PlatformBuilder builder;
    try {
        Json::sax_parse(text, &builder);
        return builder.finish(reason);
    } catch (const RuleBreak &rule) {
        reason = rule.reason;
    } catch (const Json::parse_error &error) {
        reason = parseErrorReason(jsonProblem(error.what()));
    } catch (const Json::exception &error) {
        reason = formatText(platformText("invalid JSON: %s"), jsonProblem(error.what()).c_str());
    }
    return std::nullopt;
}

}  // namespace kelvara
