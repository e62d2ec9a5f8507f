// The JSON document of kelvara-export. Keys keep the order written here (ordered_json), so the
// document reads like the tables: domain, board, CPUs, memory, I/O devices.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "escape_text.h"
#include "export_model.h"

namespace kelvara_export {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json orNull(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json errorJson(const std::optional<DomainError> &error)
{
    if (!error)
        return nullptr;
    return {{"class", error->errorClass}, {"message", error->message}};
}

const char *stateName(QueryState state)
{
    switch (state) {
    case QueryState::kOk:
        return "ok";
    case QueryState::kFail:
        return "fail";
    case QueryState::kUnknown:
        break;
    }
    return "unknown";
}

Json clientsJson(const std::vector<Client> &clients, bool withQuery)
{
    Json list = Json::array();
    for (const Client &client : clients) {
        Json j = {{"resource", orNull(client.resource)},
                  {"usage", orNull(client.usage)},
                  {"reason", orNull(client.reason)}};
        if (withQuery)
            j["state"] = stateName(client.state);
        list.push_back(std::move(j));
    }
    return list;
}

Json boardJson(const Board &board, bool withQuery)
{
    Json cpus = Json::array();
    for (const Cpu &cpu : board.cpus)
        cpus.push_back({{"id", orNull(cpu.id)},
                        {"state", orNull(cpu.state)},
                        {"speed", orNull(cpu.speed)},
                        {"ecache", orNull(cpu.ecache)},
                        {"clients", clientsJson(cpu.clients, withQuery)}});

    Json memory = Json::array();
    for (const MemoryUnit &unit : board.memory) {
        Json drain = nullptr;
        if (unit.drain)
            drain = {{"target", unit.drain->target},
                     {"deleted_mb", orNull(unit.drain->deletedMb)},
                     {"remaining_mb", orNull(unit.drain->remainingMb)}};
        // An address may exceed 2^53, beyond which a reader that takes numbers as doubles
        // rounds; the text beside it, as the tables show it, is exact for every reader.
        Json addressText = nullptr;
        if (unit.baseAddress) {
            char text[sizeof "0x" + 16];
            std::snprintf(text, sizeof text, "0x%llx",
                          static_cast<unsigned long long>(*unit.baseAddress));
            addressText = text;
        }
        memory.push_back({{"board_mb", orNull(unit.boardMb)},
                          {"permanent_mb", orNull(unit.permanentMb)},
                          {"base_address", orNull(unit.baseAddress)},
                          {"base_address_text", std::move(addressText)},
                          {"domain_mb", orNull(unit.domainMb)},
                          {"drain", std::move(drain)},
                          {"clients", clientsJson(unit.clients, withQuery)}});
    }

    Json io = Json::array();
    for (const IoDevice &device : board.ioDevices)
        io.push_back({{"driver_instance", orNull(device.driverInstance)},
                      {"clients", clientsJson(device.clients, withQuery)}});

    return {{"board", board.name},
            {"request", board.request},
            {"request_id", orNull(board.requestId)},
            {"cpus", std::move(cpus)},
            {"memory", std::move(memory)},
            {"io_devices", std::move(io)}};
}

}  // namespace

std::string renderDocument(const Document &document)
{
    Json domains = Json::array();
    for (const Domain &domain : document.domains) {
        Json boards = Json::array();
        for (const Board &board : domain.boards)
            boards.push_back(boardJson(board, document.withQuery));
        domains.push_back({{"name", domain.name},
                           {"requests", domain.requests},
                           {"error", errorJson(domain.error)},
                           {"boards", std::move(boards)}});
    }
    Json notReported = Json::array();
    for (const BoardNotReported &board : document.boardsNotReported)
        notReported.push_back({{"board", board.board},
                               {"reason", board.reason},
                               {"message", board.message}});

    Json j = {{"format_version", kFormatVersion},
              {"error", errorJson(document.error)},
              {"report", orNull(document.report)},
              {"request_flags", orNull(document.requestFlags)},
              {"domains", std::move(domains)},
              {"boards_not_reported", std::move(notReported)}};
    // The agent's texts are outside input and need not be UTF-8: a byte that is not becomes
    // U+FFFD rather than an exception, so that one bad text cannot cost the whole document.
    // nlohmann-json escapes the C0 controls; DEL and the C1 controls (U+0080 to U+009F, which
    // some terminals act on) become JSON escapes as well, so that no control character of an
    // agent's text reaches a terminal raw. The layout's newlines stay, and the invisible
    // characters too: a JSON reader takes them as the characters they are.
    return kelvara::escapedText(j.dump(2, ' ', false, Json::error_handler_t::replace),
                                kelvara::kKeepNewline | kelvara::kKeepInvisible |
                                    kelvara::kEscapeAsJsonUnicode) +
           "\n";
}

}  // namespace kelvara_export
