// Reading and checking the platform file. The whole file is checked before any of it is kept, so
// a mistake anywhere gives one message naming the offending key and no configuration at all.
#include "platform_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace kelvara {

// The built-in platform text, which readPlatform() parses when KELVARA_PLATFORM is unset or empty.
// It goes through the same checks as a file from disk, and its length comes separately, so nothing
// relies on a closing NUL.
extern const unsigned char builtinPlatformJson[];
extern const std::size_t builtinPlatformJsonSize;

namespace {

// ordered_json keeps the properties in the order the file writes them.
using Json = nlohmann::ordered_json;

// Thrown by fail() from any depth of the checks and caught in parsePlatform(), which turns it into
// the reason text. It does not derive from std::exception, so it needs its own catch clause there.
struct RuleBreak {
    std::string reason;
};

// An empty path stands for the root of the file, whose message then carries no "path: " prefix.
// Because it never returns, checks need no error result of their own, and addressOf() can end in a
// call to it.
[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw RuleBreak{path.empty() ? what : path + ": " + what};
}

// Extends a path by one object key: member("boards", "3") gives "boards.3", and at the root the
// key stands alone. An empty key is shown as two quotes so that the message still points at
// something visible.
std::string member(const std::string &path, const std::string &key)
{
    const std::string shown = key.empty() ? "\"\"" : key;
    return path.empty() ? shown : path + "." + shown;
}

std::string element(const std::string &path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

// The JSON parser keeps the last of two equal keys without a word; a platform file that names a
// board or a property twice is a typo, so the keys of every object are watched while parsing.
class DuplicateKeyWatch {
public:
    bool operator()(int, Json::parse_event_t event, Json &parsed)
    {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // The container is counted in its parent array before its own frame is pushed; the
            // other way round it would count itself.
            countElement();
            frames_.push_back(Frame{event == Json::parse_event_t::array_start, 0, {}, {}});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            frames_.pop_back();
            break;
        case Json::parse_event_t::key: {
            Frame &frame = frames_.back();
            frame.key = parsed.get<std::string>();
            // Only the first repeated key is kept, and parsing goes on. A syntax error further
            // down therefore throws first and is reported instead of the duplicate.
            if (!frame.keys.insert(frame.key).second && duplicate_.empty())
                duplicate_ = currentPath();
            break;
        }
        case Json::parse_event_t::value:
            countElement();
            break;
        }
        // True keeps the parsed element; the watch only observes and drops nothing from the tree.
        return true;
    }

    const std::string &duplicate() const { return duplicate_; }

private:
    // One open object or array. An array uses count, the number of elements begun so far; an
    // object uses key, the latest key read, and keys, all those seen in it.
    struct Frame {
        bool array;
        std::size_t count;
        std::string key;
        std::set<std::string> keys;
    };

    // Called for a scalar and for the start of a container alike, since both are elements when the
    // innermost frame is an array. Inside an object it does nothing.
    void countElement()
    {
        if (!frames_.empty() && frames_.back().array)
            ++frames_.back().count;
    }

    // Joins the open frames from the outside in. For {"a":[{"x":1},{"x":1,"x":2}]} the second x of
    // the second object finds key "a", count 2 and key "x", giving "a[1].x". An enclosing array
    // has already counted the element being read, so count - 1 cannot go below zero.
    std::string currentPath() const
    {
        std::string path;
        for (const Frame &frame : frames_)
            path = frame.array ? element(path, frame.count - 1) : member(path, frame.key);
        return path;
    }

    std::vector<Frame> frames_;
    std::string duplicate_;
};

void requireObject(const Json &value, const std::string &path)
{
    if (!value.is_object())
        fail(path, "must be an object");
}

void requireArray(const Json &value, const std::string &path)
{
    if (!value.is_array())
        fail(path, "must be an array");
}

// The caller must have checked that the value is an object. A misspelt optional key would
// otherwise pass as a key left out, and its setting would be ignored.
void refuseUnknownKeys(const Json &object, const std::string &path,
                       std::initializer_list<const char *> known)
{
    for (const auto &item : object.items()) {
        bool found = false;
        for (const char *key : known)
            found = found || item.key() == key;
        if (!found)
            fail(member(path, item.key()), "unknown key");
    }
}

bool fitsInt32(const Json &value)
{
    // Unsigned values also answer true to is_number_integer(), so they must be tested first:
    // 18446744073709551615 read as int64_t would become -1 and seem to fit.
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
        fail(path, "must be a 32-bit integer");
    return value.get<int32_t>();
}

int32_t nonzeroInt32Of(const Json &value, const std::string &path)
{
    if (!fitsInt32(value) || value.get<int32_t>() == 0)
        fail(path, "must be a nonzero 32-bit integer");
    return value.get<int32_t>();
}

// Every string of the file ends up as a C string, where a NUL would silently cut it.
std::string stringOf(const Json &value, const std::string &path)
{
    if (!value.is_string())
        fail(path, "must be a string");
    const std::string &text = value.get_ref<const std::string &>();
    if (text.find('\0') != std::string::npos)
        fail(path, "must not contain a NUL byte");
    return text;
}

// Takes a non-negative JSON integer or a string such as "0x1f", which gives 31. Negative numbers
// and fractions are refused, as are strings without the lower-case "0x".
uint64_t addressOf(const Json &value, const std::string &path)
{
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0))
        return value.get<uint64_t>();
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        // A size of 3 to 18 means one to sixteen digits after "0x", which is at most 64 bits, so
        // strtoull() below cannot overflow.
        bool hex = text.size() > 2 && text.size() <= 18 && text.compare(0, 2, "0x") == 0 &&
                   text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
        if (hex)
            return std::strtoull(text.c_str() + 2, nullptr, 16);
    }
    fail(path, "must be a 64-bit unsigned number or a \"0x\" hexadecimal string");
}

// Each key fixes the type its value must have, through propertyKeyType(), and only the matching
// value field is set. propertyList() in answer.cc later picks the field to pack by the same type.
Properties propertiesOf(const Json &value, const std::string &path)
{
    requireObject(value, path);
    Properties properties;
    for (const auto &item : value.items()) {
        std::string at = member(path, item.key());
        std::optional<Property::Type> type = propertyKeyType(item.key());
        if (!type)
            fail(at, "unknown key");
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

// Both keys are optional. A missing "conf" leaves device.conf unset, and deviceList() then packs
// no "conf" list, whereas an empty object gives a list without properties.
Device deviceOf(const Json &value, const std::string &path)
{
    requireObject(value, path);
    refuseUnknownKeys(value, path, {"conf", "clients"});
    Device device;
    // Indexing a const object with a key it does not hold is undefined in nlohmann::json, so
    // contains() has to come first, here and in the other readers of optional keys.
    if (value.contains("conf"))
        device.conf = propertiesOf(value["conf"], member(path, "conf"));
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
            device.clients.push_back(std::move(parsed));
        }
    }
    return device;
}

// cpus, mems and ios of a board or an AP; each may be left out when there is none.
Devices devicesOf(const Json &object, const std::string &path)
{
    Devices devices;
    // Pairs each key with the vector it fills, so one loop serves all three. A key written with
    // null is present and is refused as not an array.
    const std::pair<const char *, std::vector<Device> *> kinds[] = {
        {"cpus", &devices.cpus}, {"mems", &devices.mems}, {"ios", &devices.ios}};
    for (const auto &[key, list] : kinds) {
        if (!object.contains(key))
            continue;
        std::string at = member(path, key);
        requireArray(object[key], at);
        for (std::size_t i = 0; i < object[key].size(); ++i)
            list->push_back(deviceOf(object[key][i], element(at, i)));
    }
    return devices;
}

// Keeps the limits that get_domain_config() relies on when it copies names and board lists into
// its records without checking them again.
std::vector<DomainRecord> domainsOf(const Json &value)
{
    requireArray(value, "domains");
    std::vector<DomainRecord> records;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json &record = value[i];
        std::string at = element("domains", i);
        requireObject(record, at);
        refuseUnknownKeys(record, at, {"name", "boards"});
        // Both keys are required, and they are looked for before either is indexed below.
        for (const char *key : {"name", "boards"})
            if (!record.contains(key))
                fail(at, std::string("missing key \"") + key + "\"");
        DomainRecord parsed;
        parsed.name = stringOf(record["name"], member(at, "name"));
        if (parsed.name.empty() || parsed.name.size() > 255)
            fail(member(at, "name"), "must be 1 to 255 bytes long");
        std::string boardsAt = member(at, "boards");
        const Json &boards = record["boards"];
        requireArray(boards, boardsAt);
        if (boards.size() > 209)
            fail(boardsAt, "holds more than 209 board numbers");
        for (std::size_t k = 0; k < boards.size(); ++k) {
            // -1 is refused because get_domain_config() ends each board list with it; a -1 inside
            // the list would cut it short for the reader.
            if (!fitsInt32(boards[k]) || boards[k].get<int32_t>() == -1)
                fail(element(boardsAt, k), "must be a 32-bit integer other than -1");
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
    // At most two digits are left here, so atoi() cannot overflow; "16" to "99" are what this
    // comparison refuses.
    return std::atoi(key.c_str()) <= 15;
}

// Accepts "unix:" with a non-empty path, or "tcp:" with a host and a decimal port from 1 to 65535.
// Only the form is checked; nothing is opened or resolved.
bool isAddress(const std::string &address)
{
    if (address.compare(0, 5, "unix:") == 0)
        return address.size() > 5;
    if (address.compare(0, 4, "tcp:") != 0)
        return false;
    // The last colon starts the port, so a host may itself contain colons. In "tcp:80" that colon
    // is at 3 and in "tcp::80" at 4; both lack a host and fail the colon <= 4 test below.
    std::size_t colon = address.rfind(':');
    std::string port = address.substr(colon + 1);
    if (colon <= 4 || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long number = std::atol(port.c_str());
    return number >= 1 && number <= 65535;
}

// Keys left out keep the defaults of Agent. Zero is refused for "request_error" and "result"
// because answerRequest() reads zero as no fault and goes on to build an answer.
Agent agentOfJson(const Json &value, const std::string &path)
{
    requireObject(value, path);
    refuseUnknownKeys(value, path,
                      {"address", "timeout_ms", "request_error", "result", "corrupt_answer", "answer"});
    Agent agent;
    if (value.contains("address")) {
        std::string at = member(path, "address");
        agent.address = stringOf(value["address"], at);
        if (!isAddress(*agent.address))
            fail(at, "must be unix:PATH or tcp:HOST:PORT");
    }
    if (value.contains("timeout_ms")) {
        std::string at = member(path, "timeout_ms");
        if (!fitsInt32(value["timeout_ms"]) || value["timeout_ms"].get<int32_t>() <= 0)
            fail(at, "must be a positive 32-bit integer");
        agent.timeoutMs = value["timeout_ms"].get<int32_t>();
    }
    if (value.contains("request_error"))
        agent.requestError = nonzeroInt32Of(value["request_error"], member(path, "request_error"));
    if (value.contains("result"))
        agent.result = nonzeroInt32Of(value["result"], member(path, "result"));
    if (value.contains("corrupt_answer")) {
        if (!value["corrupt_answer"].is_boolean())
            fail(member(path, "corrupt_answer"), "must be true or false");
        agent.corruptAnswer = value["corrupt_answer"].get<bool>();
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
        // Set even for an empty array: answerRequest() then packs an answer with no APs instead of
        // looking at the requested boards.
        agent.answer = std::move(aps);
    }
    return agent;
}

// Fills a local Platform section by section. A failed check throws out of here, so the caller
// never sees a half-filled one.
Platform platformOf(const Json &root)
{
    if (!root.is_object())
        fail("", "must be a JSON object");
    refuseUnknownKeys(root, "", {"domains", "generations", "boards", "agents"});
    Platform platform;
    // A null "domains" counts as left out, and get_domain_config() then returns null. An empty
    // array is kept as a configuration without domains, for which it returns a non-null result.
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
                fail(at, "not a board number \"0\" to \"15\"");
            requireObject(item.value(), at);
            refuseUnknownKeys(item.value(), at, {"cpus", "mems", "ios"});
            // isBoardKey() allows one spelling per number, so two different keys cannot land on
            // the same map entry.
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

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error ..." becomes
// "line 1, column 7: syntax error ...".
std::string jsonProblem(const std::string &what)
{
    std::size_t at = what.find("parse error at ");
    if (at != std::string::npos)
        return what.substr(at + std::strlen("parse error at "));
    // Other library errors have no position; only the bracketed identifier is cut, so
    // "[json.exception.out_of_range.406] number overflow ..." becomes "number overflow ...".
    std::size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// On failure reason is set and text may hold the part already read, so the caller must not use it.
bool readFile(const std::string &path, std::string &text, std::string &reason)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reason = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    // fread() returns 0 both at the end and on an error, so ferror() tells them apart; on Linux a
    // directory opens but fails here. errno is saved before fclose(), which may change it.
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        reason = std::string("cannot read: ") + std::strerror(error);
        return false;
    }
    return true;
}

// Guards loaded and platformInUse. loaded records that a reading was tried, not that it succeeded;
// an empty platformInUse with loaded true means the file was refused.
std::mutex loadLock;
bool loaded = false;
std::optional<Platform> platformInUse;

}  // namespace

std::optional<Property::Type> propertyKeyType(std::string_view key)
{
    // The only list of property keys the platform file may use. std::less<> lets find() take the
    // string_view without building a std::string.
    static const std::map<std::string, Property::Type, std::less<>> keyTable = {
        {"ri.ap_req_id", Property::Type::String},    {"ri.cpu_id", Property::Type::Int32},
        {"ri.cpu_state", Property::Type::String},    {"ri.cpu_speed", Property::Type::Int32},
        {"ri.cpu_ecache", Property::Type::Int32},    {"ri.mem_brd", Property::Type::Int32},
        {"ri.mem_perm", Property::Type::Int32},      {"ri.mem_addr", Property::Type::Uint64},
        {"ri.mem_domain", Property::Type::Int32},    {"ri.mem_targ", Property::Type::String},
        {"ri.mem_del", Property::Type::Int32},       {"ri.mem_rem", Property::Type::Int32},
        {"ri.io_drv_inst", Property::Type::String},  {"ri.client_rsrc", Property::Type::String},
        {"ri.client_usage", Property::Type::String}, {"ri.query_state", Property::Type::Int32},
        {"ri.query_err", Property::Type::String},
    };
    auto found = keyTable.find(key);
    if (found == keyTable.end())
        return std::nullopt;
    return found->second;
}

// Returns the platform, or nothing with reason set. Syntax comes first, then duplicate keys, then
// the rules of platformOf().
std::optional<Platform> parsePlatform(const std::string &text, std::string &reason)
{
    try {
        DuplicateKeyWatch watch;
        // std::ref is needed because the parser stores its callback by value; a copied watch would
        // keep the duplicate to itself and this one would stay empty.
        Json root = Json::parse(text, std::ref(watch));
        if (!watch.duplicate().empty())
            fail(watch.duplicate(), "duplicate key");
        return platformOf(root);
    } catch (const RuleBreak &rule) {
        reason = rule.reason;
    } catch (const Json::parse_error &error) {
        // parse_error derives from Json::exception, so its handler has to stand before the general
        // one.
        reason = "invalid JSON at " + jsonProblem(error.what());
    } catch (const Json::exception &error) {
        reason = "invalid JSON: " + jsonProblem(error.what());
    }
    return std::nullopt;
}

std::optional<Platform> readPlatform(std::string &source, std::string &reason)
{
    const char *path = std::getenv("KELVARA_PLATFORM");
    std::string text;
    if (path == nullptr || *path == '\0') {
        source = "(built-in)";
        text.assign(reinterpret_cast<const char *>(builtinPlatformJson), builtinPlatformJsonSize);
    } else {
        // Set before the file is read, so that loadedPlatform() can name the file when reading
        // fails.
        source = path;
        if (!readFile(path, text, reason))
            return std::nullopt;
    }
    return parsePlatform(text, reason);
}

// Reads the platform on the first call and hands out the same object afterwards. The lock is held
// during the reading, so a second thread waits for its outcome instead of reading too.
const Platform *loadedPlatform()
{
    std::lock_guard<std::mutex> hold(loadLock);
    if (!loaded) {
        // Set before the outcome is known, so a refused file is reported once and later calls
        // return null without trying again.
        loaded = true;
        std::string source, reason;
        platformInUse = readPlatform(source, reason);
        if (!platformInUse)
            std::fprintf(stderr, "kelvara: platform file %s: %s\n", source.c_str(), reason.c_str());
    }
    return platformInUse ? &*platformInUse : nullptr;
}

// Makes the next loadedPlatform() read again, including the environment variable. Pointers it
// returned earlier, and references agentOf() took from that platform, dangle after this call.
void resetLoadedPlatform()
{
    std::lock_guard<std::mutex> hold(loadLock);
    loaded = false;
    platformInUse.reset();
}

// A domain without an entry gets a shared default Agent. It is static, so the returned reference
// stays valid; a found entry lives only as long as the platform passed in.
const Agent &agentOf(const Platform &platform, const std::string &domain)
{
    static const Agent inProcess;
    auto found = platform.agents.find(domain);
    return found == platform.agents.end() ? inProcess : found->second;
}

}  // namespace kelvara
