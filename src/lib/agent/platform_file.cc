// Reading and checking the platform file. The whole file is checked before any of it is kept, so
// a mistake anywhere gives one message naming the offending key and no configuration at all.
#include "platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "bounded_file.h"
#include "escape_text.h"
#include "platform_text.h"
#include "property_keys.h"
#include "socket_address.h"

namespace kelvara {

namespace {

// ordered_json keeps the properties in the order the file writes them.
using Json = nlohmann::ordered_json;

struct RuleBreak {
    std::string reason;
};

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw RuleBreak{path.empty() ? what : path + ": " + what};
}

std::string member(const std::string &path, const std::string &key)
{
    const std::string shown = key.empty() ? "\"\"" : key;
    return path.empty() ? shown : path + "." + shown;
}

std::string element(const std::string &path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

// Builds the parsed document from the parser's events, in time linear in the text: every value
// is appended where it belongs, and the keys of each open object are watched in a hash set,
// because the parser keeps the last of two equal keys without a word and a platform file that
// names a board or a property twice is a typo. (A parse callback or the library's own document
// builder looks keys up by a scan of the object, and discarding values rescans the parent:
// quadratic for a large object or array.)
//
// The builder also takes the document apart when it goes (see dismantle()), so declare it after
// the document it builds.
class DocumentBuilder {
public:
    explicit DocumentBuilder(Json &root) : root_(root) { path_.reserve(1); }
    DocumentBuilder(const DocumentBuilder &) = delete;
    DocumentBuilder &operator=(const DocumentBuilder &) = delete;
    ~DocumentBuilder() { dismantle(); }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t &)
    {
        return scalar(Json(value));
    }
    bool string(Json::string_t &value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t &value) { return scalar(Json(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t &key)
    {
        Frame &frame = frames_.back();
        frame.key = key;
        if (!frame.keys.insert(key).second && duplicate_.empty())
            duplicate_ = currentPath();
        return true;
    }

    // The parser's own exceptions, thrown as its document builder throws them, so that their
    // messages reach the reason unchanged.
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        throw error;
    }

    // The first key that its object repeats, as a path; empty when there is none.
    const std::string &duplicate() const { return duplicate_; }

private:
    struct Frame {
        Json *value;
        std::size_t count;  // elements so far, of an array
        std::string key;    // the key being read, of an object
        std::unordered_set<std::string> keys;
    };

    // Appends a value to the innermost open array or object (or makes it the document) and
    // returns where it now lives. Values of an enclosing container do not move while an inner
    // one is open, so the frames' pointers stay valid.
    Json *place(Json &&value)
    {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame &frame = frames_.back();
        if (frame.value->is_array()) {
            ++frame.count;
            auto &array = frame.value->get_ref<Json::array_t &>();
            array.push_back(std::move(value));
            return &array.back();
        }
        // Appended without the ordered map's own lookup, which scans; a repeated key is refused
        // anyway, so whichever of the two values is kept does not matter.
        auto &object = membersOf(*frame.value);
        object.emplace_back(frame.key, std::move(value));
        return &object.back().second;
    }

    bool scalar(Json &&value)
    {
        place(std::move(value));
        return true;
    }

    static Json::object_t::Container &membersOf(Json &object)
    {
        return static_cast<Json::object_t::Container &>(object.get_ref<Json::object_t &>());
    }

    bool open(Json::value_t type)
    {
        // Refused as it is read, before any of it is kept: no platform nests near this deep,
        // and what later walks the document need not be trusted with more.
        if (frames_.size() >= kMaxPlatformNesting)
            throw RuleBreak{formatText(platformText("nested more than %d levels deep"),
                                       kMaxPlatformNesting)};
        // Room for dismantle()'s path to the deepest container, taken before the container is.
        if (path_.capacity() < frames_.size() + 2)
            path_.reserve(2 * (frames_.size() + 2));
        Json *value = place(Json(type));
        frames_.push_back(Frame{value, 0, {}, {}});
        return true;
    }

    bool close()
    {
        frames_.pop_back();
        return true;
    }

    std::string currentPath() const
    {
        std::string path;
        for (const Frame &frame : frames_)
            path = frame.value->is_array() ? element(path, frame.count - 1) : member(path, frame.key);
        return path;
    }

    // Takes the document apart from its last leaves up, holding the path to them in room that
    // open() reserved. The document's own destructor needs a heap stack as large as its largest
    // array, and ends the program when a load that ran out of memory cannot give it that. Each
    // value is visited once; only pop_back() frees, so the pointers on the path stay valid.
    void dismantle() noexcept
    {
        path_.clear();
        path_.push_back(&root_);
        while (!path_.empty()) {
            Json &top = *path_.back();
            if (!top.is_structured() || top.empty()) {
                path_.pop_back();
                continue;
            }
            Json &last = top.is_array() ? top.get_ref<Json::array_t &>().back() : membersOf(top).back().second;
            if (last.is_structured() && !last.empty())
                path_.push_back(&last);
            else if (top.is_array())
                top.get_ref<Json::array_t &>().pop_back();
            else
                membersOf(top).pop_back();
        }
    }

    Json &root_;
    std::vector<Frame> frames_;
    std::vector<Json *> path_;
    std::string duplicate_;
};

void requireObject(const Json &value, const std::string &path)
{
    if (!value.is_object())
        fail(path, platformText("must be an object"));
}

void requireArray(const Json &value, const std::string &path)
{
    if (!value.is_array())
        fail(path, platformText("must be an array"));
}

void refuseUnknownKeys(const Json &object, const std::string &path,
                       std::initializer_list<const char *> known)
{
    for (const auto &item : object.items()) {
        bool found = false;
        for (const char *key : known)
            found = found || item.key() == key;
        if (!found)
            fail(member(path, item.key()), platformText("unknown key"));
    }
}

bool fitsInt32(const Json &value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    }
    return false;
}

int32_t int32Of(const Json &value, const std::string &path)
{
    if (!fitsInt32(value))
        fail(path, platformText("must be a 32-bit integer"));
    return value.get<int32_t>();
}

int32_t nonzeroInt32Of(const Json &value, const std::string &path)
{
    if (!fitsInt32(value) || value.get<int32_t>() == 0)
        fail(path, platformText("must be a nonzero 32-bit integer"));
    return value.get<int32_t>();
}

// Every string of the file ends up as a C string, where a NUL would silently cut it.
std::string stringOf(const Json &value, const std::string &path)
{
    if (!value.is_string())
        fail(path, platformText("must be a string"));
    const std::string &text = value.get_ref<const std::string &>();
    if (text.find('\0') != std::string::npos)
        fail(path, platformText("must not contain a NUL byte"));
    return text;
}

uint64_t addressOf(const Json &value, const std::string &path)
{
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0))
        return value.get<uint64_t>();
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        bool hex = text.size() > 2 && text.size() <= 18 && text.compare(0, 2, "0x") == 0 &&
                   text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
        if (hex)
            return std::strtoull(text.c_str() + 2, nullptr, 16);
    }
    fail(path, platformText("must be a 64-bit unsigned number or a \"0x\" hexadecimal string"));
}

Properties propertiesOf(const Json &value, const std::string &path)
{
    requireObject(value, path);
    Properties properties;
    for (const auto &item : value.items()) {
        std::string at = member(path, item.key());
        std::optional<Property::Type> type = propertyKeyType(item.key());
        if (!type)
            fail(at, platformText("unknown key"));
        Property property;
        property.key = item.key();
        property.type = *type;
        switch (*type) {
        case Property::Type::Int32:
            property.int32Value = int32Of(item.value(), at);
            break;
        case Property::Type::Uint64:
            property.uint64Value = addressOf(item.value(), at);
            break;
        case Property::Type::String:
            property.stringValue = stringOf(item.value(), at);
            break;
        }
        properties.push_back(std::move(property));
    }
    return properties;
}

Device deviceOf(const Json &value, const std::string &path)
{
    requireObject(value, path);
    refuseUnknownKeys(value, path, {"conf", "clients"});
    Device device;
    if (value.contains("conf"))
        device.conf() = propertiesOf(value["conf"], member(path, "conf"));
    if (value.contains("clients")) {
        std::string at = member(path, "clients");
        requireArray(value["clients"], at);
        for (std::size_t i = 0; i < value["clients"].size(); ++i) {
            const Json &client = value["clients"][i];
            std::string clientAt = element(at, i);
            requireObject(client, clientAt);
            refuseUnknownKeys(client, clientAt, {"usage"});
            Client parsed;
            if (client.contains("usage"))
                parsed.usage = propertiesOf(client["usage"], member(clientAt, "usage"));
            device.clients().push_back(std::move(parsed));
        }
    }
    return device;
}

// cpus, mems and ios of a board or an AP; each may be left out when there is none.
Devices devicesOf(const Json &object, const std::string &path)
{
    Devices devices;
    const std::pair<const char *, std::vector<Device> *> kinds[] = {
        {"cpus", &devices.cpus}, {"mems", &devices.mems}, {"ios", &devices.ios}};
    for (const auto &[key, list] : kinds) {
        if (!object.contains(key))
            continue;
        std::string at = member(path, key);
        requireArray(object[key], at);
        // Taken at its size: growing by doubling would hold up to three times the devices at
        // once, for a board of millions of them.
        list->reserve(object[key].size());
        for (std::size_t i = 0; i < object[key].size(); ++i)
            list->push_back(deviceOf(object[key][i], element(at, i)));
    }
    return devices;
}

std::vector<DomainRecord> domainsOf(const Json &value)
{
    requireArray(value, "domains");
    std::vector<DomainRecord> records;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json &record = value[i];
        std::string at = element("domains", i);
        requireObject(record, at);
        refuseUnknownKeys(record, at, {"name", "boards"});
        for (const char *key : {"name", "boards"})
            if (!record.contains(key))
                fail(at, formatText(platformText("missing key \"%s\""), key));
        DomainRecord parsed;
        parsed.name = stringOf(record["name"], member(at, "name"));
        if (parsed.name.empty() || parsed.name.size() > 255)
            fail(member(at, "name"), platformText("must be 1 to 255 bytes long"));
        std::string boardsAt = member(at, "boards");
        const Json &boards = record["boards"];
        requireArray(boards, boardsAt);
        if (boards.size() > 209)
            fail(boardsAt, platformText("holds more than 209 board numbers"));
        for (std::size_t k = 0; k < boards.size(); ++k) {
            if (!fitsInt32(boards[k]) || boards[k].get<int32_t>() == -1)
                fail(element(boardsAt, k), platformText("must be a 32-bit integer other than -1"));
            parsed.boards.push_back(boards[k].get<int32_t>());
        }
        records.push_back(std::move(parsed));
    }
    return records;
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
void checkAddress(const std::string &address, const std::string &path)
{
    AgentAddress parsed;
    std::string why;
    const char *forms = platformText("must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]");
    // The forms say enough for the older two; an ssh address is refused for its one reason.
    if (!parseAgentAddress(address, parsed, why))
        fail(path, address.compare(0, 4, "ssh:") == 0 ? std::string(forms) + ": " + why : forms);
    if (parsed.kind == AgentAddress::Kind::Tcp && std::atol(parsed.port.c_str()) == 0)
        fail(path, forms);
}

Agent agentOfJson(const Json &value, const std::string &path)
{
    requireObject(value, path);
    refuseUnknownKeys(value, path,
                      {"address", "ssh_options", "remote_command", "timeout_ms", "request_error",
                       "result", "corrupt_answer", "answer", "source", "root", "nodes"});
    Agent agent;
    if (value.contains("address")) {
        std::string at = member(path, "address");
        agent.address = stringOf(value["address"], at);
        checkAddress(*agent.address, at);
    }
    const bool overSsh = agent.address && agent.address->compare(0, 4, "ssh:") == 0;
    if (value.contains("ssh_options")) {
        std::string at = member(path, "ssh_options");
        if (!overSsh)
            fail(at, platformText("needs an ssh: address"));
        requireArray(value["ssh_options"], at);
        for (std::size_t i = 0; i < value["ssh_options"].size(); ++i)
            agent.sshOptions.push_back(stringOf(value["ssh_options"][i], element(at, i)));
    }
    if (value.contains("remote_command")) {
        std::string at = member(path, "remote_command");
        if (!overSsh)
            fail(at, platformText("needs an ssh: address"));
        agent.remoteCommand = stringOf(value["remote_command"], at);
        if (agent.remoteCommand->empty())
            fail(at, platformText("must not be empty"));
    }
    if (value.contains("timeout_ms")) {
        std::string at = member(path, "timeout_ms");
        if (!fitsInt32(value["timeout_ms"]) || value["timeout_ms"].get<int32_t>() <= 0)
            fail(at, platformText("must be a positive 32-bit integer"));
        agent.timeoutMs = value["timeout_ms"].get<int32_t>();
    }
    if (value.contains("request_error"))
        agent.requestError = nonzeroInt32Of(value["request_error"], member(path, "request_error"));
    if (value.contains("result"))
        agent.result = nonzeroInt32Of(value["result"], member(path, "result"));
    if (value.contains("corrupt_answer")) {
        if (!value["corrupt_answer"].is_boolean())
            fail(member(path, "corrupt_answer"), platformText("must be true or false"));
        agent.corruptAnswer = value["corrupt_answer"].get<bool>();
    }
    if (value.contains("source")) {
        std::string at = member(path, "source");
        std::string source = stringOf(value["source"], at);
        if (source != "platform" && source != "live")
            fail(at, platformText("must be \"platform\" or \"live\""));
        agent.source = source == "live" ? Agent::Source::Live : Agent::Source::Platform;
    }
    if (value.contains("root")) {
        std::string at = member(path, "root");
        agent.root = stringOf(value["root"], at);
        if (agent.root.empty())
            fail(at, platformText("must not be empty"));
        if (agent.source != Agent::Source::Live)
            fail(at, platformText("only a live agent (\"source\": \"live\") has a root"));
    }
    if (value.contains("nodes")) {
        // What rhm-agent --live --describe wrote: the nodes of each board, as a note for the
        // reader of the file. The live agent maps the host afresh at every request.
        std::string at = member(path, "nodes");
        requireObject(value["nodes"], at);
        for (const auto &item : value["nodes"].items()) {
            std::string board = member(at, item.key());
            requireArray(item.value(), board);
            for (std::size_t i = 0; i < item.value().size(); ++i)
                int32Of(item.value()[i], element(board, i));
        }
    }
    if (value.contains("answer")) {
        std::string at = member(path, "answer");
        requireArray(value["answer"], at);
        std::vector<ScriptedAp> aps;
        for (std::size_t i = 0; i < value["answer"].size(); ++i) {
            const Json &ap = value["answer"][i];
            std::string apAt = element(at, i);
            requireObject(ap, apAt);
            refuseUnknownKeys(ap, apAt, {"conf", "cpus", "mems", "ios"});
            ScriptedAp parsed;
            if (ap.contains("conf"))
                parsed.conf = propertiesOf(ap["conf"], member(apAt, "conf"));
            parsed.devices = devicesOf(ap, apAt);
            aps.push_back(std::move(parsed));
        }
        agent.answer = std::move(aps);
    }
    return agent;
}

Platform platformOf(const Json &root)
{
    if (!root.is_object())
        fail("", platformText("must be a JSON object"));
    refuseUnknownKeys(root, "", {"domains", "generations", "boards", "agents"});
    Platform platform;
    if (root.contains("domains") && !root["domains"].is_null())
        platform.domains = domainsOf(root["domains"]);
    if (root.contains("generations")) {
        requireObject(root["generations"], "generations");
        for (const auto &item : root["generations"].items())
            platform.generations[item.key()] =
                int32Of(item.value(), member("generations", item.key()));
    }
    if (root.contains("boards")) {
        requireObject(root["boards"], "boards");
        for (const auto &item : root["boards"].items()) {
            std::string at = member("boards", item.key());
            if (!isBoardKey(item.key()))
                fail(at, platformText("not a board number \"0\" to \"15\""));
            requireObject(item.value(), at);
            refuseUnknownKeys(item.value(), at, {"cpus", "mems", "ios"});
            platform.boards[std::atoi(item.key().c_str())] = devicesOf(item.value(), at);
        }
    }
    if (root.contains("agents")) {
        requireObject(root["agents"], "agents");
        for (const auto &item : root["agents"].items())
            platform.agents[item.key()] = agentOfJson(item.value(), member("agents", item.key()));
    }
    return platform;
}

std::string cannotRead(const char *why)
{
    return formatText(platformText("cannot read: %s"), why);
}

std::string sizeLimitReason()
{
    return cannotRead(formatText(platformText("larger than %llu MiB"),
                                 static_cast<unsigned long long>(kMaxPlatformFileBytes >> 20))
                          .c_str());
}

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error ..." becomes
// "line 1, column 7: syntax error ...".
std::string jsonProblem(const std::string &what)
{
    std::size_t at = what.find("parse error at ");
    if (at != std::string::npos)
        return what.substr(at + std::strlen("parse error at "));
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

// Only a regular file is read, opened without blocking, so that a FIFO or a device named by
// mistake cannot hang the program, and at most up to the size limit (bounded_file.h).
bool readFile(const std::string &path, std::string &text, std::string &reason)
{
    int error = 0;
    switch (readBoundedFile(path, kMaxPlatformFileBytes, text, error)) {
    case BoundedRead::Read:
        return true;
    case BoundedRead::Failed:
        reason = cannotRead(std::strerror(error));
        break;
    case BoundedRead::IsDirectory:
        reason = cannotRead(std::strerror(EISDIR));
        break;
    case BoundedRead::NotRegular:
        reason = cannotRead(platformText("not a regular file"));
        break;
    case BoundedRead::TooLarge:
        reason = sizeLimitReason();
        break;
    }
    return false;
}

std::mutex loadLock;
bool loaded = false;
std::optional<Platform> platformInUse;
PlatformLoad load;
unsigned long loads = 0;

// Reads and checks the platform that KELVARA_PLATFORM names, or the built-in one, into
// platformInUse; a file that is refused leaves its reason in load.
void loadFromEnvironment()
{
    std::string source, reason;
    platformInUse = readPlatform(source, reason);
    if (!platformInUse)
        load.refusal = formatText(platformText("platform file %s: %s"),
                                  escapedText(source, kEscapeBackslash).c_str(),
                                  escapedText(reason, kEscapeBackslash).c_str());
}

}  // namespace

std::optional<Property::Type> propertyKeyType(std::string_view key)
{
    int index = propertyKeyIndex(key);
    if (index < 0)
        return std::nullopt;
    return kPropertyKeys[index].type;
}

std::optional<Platform> parsePlatform(const std::string &text, std::string &reason)
{
    Json root;
    DocumentBuilder builder(root);
    try {
        Json::sax_parse(text, &builder);
        if (!builder.duplicate().empty())
            fail(builder.duplicate(), platformText("duplicate key"));
        return platformOf(root);
    } catch (const RuleBreak &rule) {
        reason = rule.reason;
    } catch (const Json::parse_error &error) {
        reason = parseErrorReason(jsonProblem(error.what()));
    } catch (const Json::exception &error) {
        reason = formatText(platformText("invalid JSON: %s"), jsonProblem(error.what()).c_str());
    }
    return std::nullopt;
}

std::optional<Platform> readPlatform(std::string &source, std::string &reason)
{
    const char *path = std::getenv("KELVARA_PLATFORM");
    if (path == nullptr || *path == '\0') {
        // Checked by parsePlatform() when the program was built; its live roots, if it had any,
        // would stand as written, since it has no folder of its own.
        // TRANSLATORS: stands for the name of the platform file in "platform file %s: %s".
        source = platformText("(built-in)");
        return makeBuiltinPlatform();
    }
    source = path;
    std::string text;
    if (!readFile(path, text, reason))
        return std::nullopt;
    std::optional<Platform> platform = parsePlatform(text, reason);
    if (platform)
        anchorLiveRoots(*platform, source);
    return platform;
}

const PlatformLoad &platformLoad()
{
    std::lock_guard<std::mutex> hold(loadLock);
    if (!loaded) {
        loaded = true;
        try {
            loadFromEnvironment();
        } catch (const std::bad_alloc &) {
            platformInUse.reset();
            load.refusal.clear();
            load.outOfMemory = true;
        }
        load.platform = platformInUse ? &*platformInUse : nullptr;
        load.serial = ++loads;
    }
    return load;
}

const Platform *loadedPlatform()
{
    return platformLoad().platform;
}

void resetLoadedPlatform()
{
    std::lock_guard<std::mutex> hold(loadLock);
    loaded = false;
    platformInUse.reset();
    load = PlatformLoad{};
}

void anchorLiveRoots(Platform &platform, const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    std::string folder = path.substr(0, slash + 1);
    for (auto &item : platform.agents) {
        Agent &agent = item.second;
        if (agent.source == Agent::Source::Live && agent.root[0] != '/')
            agent.root = folder + agent.root;
        // A relative socket path too, so that the file and the agent's socket beside it move
        // together. One made too long by the folder fails at connect, as any unreachable agent.
        if (agent.address && agent.address->compare(0, 5, "unix:") == 0 &&
            (*agent.address)[5] != '/')
            agent.address = "unix:" + folder + agent.address->substr(5);
    }
}

const Agent &agentOf(const Platform &platform, const std::string &domain)
{
    static const Agent kInProcess;
    auto found = platform.agents.find(domain);
    return found == platform.agents.end() ? kInProcess : found->second;
}

}  // namespace kelvara
