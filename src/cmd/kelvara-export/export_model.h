// What kelvara-export gathers from the domains' agents, as plain values: filled by the
// retrieval (export_retrieval.cc), written out as JSON by export_document.cc. The two halves
// meet only here because the retrieval sees libnvpair's headers and the writer sees
// nlohmann-json's, which do not build together.
#ifndef KELVARA_EXPORT_MODEL_H
#define KELVARA_EXPORT_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara_export {

// The format of the document; raised whenever a key changes meaning or goes away.
constexpr int kFormatVersion = 2;

// A query result as the tables show it: ri.query_state 0, 1, anything else or nothing.
enum class QueryState { kOk, kFail, kUnknown };

// One client of a device, from its usage list; a client without one is left out, as the
// tables leave it out.
struct Client {
    std::optional<std::string> resource;  // ri.client_rsrc
    std::optional<std::string> usage;     // ri.client_usage
    std::optional<std::string> reason;    // ri.query_err
    QueryState state = QueryState::kUnknown;  // ri.query_state
};

struct Cpu {
    std::optional<int32_t> id;           // ri.cpu_id
    std::optional<std::string> state;    // ri.cpu_state
    std::optional<int32_t> speed;        // ri.cpu_speed
    std::optional<int32_t> ecache;       // ri.cpu_ecache
    std::vector<Client> clients;
};

// A memory unit that names a target board is being drained to it.
struct Drain {
    std::string target;                  // ri.mem_targ
    std::optional<int32_t> deletedMb;    // ri.mem_del
    std::optional<int32_t> remainingMb;  // ri.mem_rem
};

struct MemoryUnit {
    std::optional<int32_t> boardMb;      // ri.mem_brd
    std::optional<int32_t> permanentMb;  // ri.mem_perm
    std::optional<uint64_t> baseAddress; // ri.mem_addr
    std::optional<int32_t> domainMb;     // ri.mem_domain
    std::optional<Drain> drain;
    std::vector<Client> clients;
};

// An I/O device; one without a configuration list or driver instance has no driver instance.
struct IoDevice {
    std::optional<std::string> driverInstance;  // ri.io_drv_inst
    std::vector<Client> clients;
};

// One AP of an answer: the board of the domain list it pairs with, in order, and its devices.
struct Board {
    std::string name;                       // the board name of the domain list
    int request = 0;                        // which of the domain's requests answered it
    std::optional<std::string> requestId;   // ri.ap_req_id
    std::vector<Cpu> cpus;
    std::vector<MemoryUnit> memory;
    std::vector<IoDevice> ioDevices;
};

// Why a domain could not be reported in full, or the run reported nothing: a class for scripts
// and the message printed for it.
struct DomainError {
    // A domain's: "socket", "communication", "refused", "unpack", "answer"; the run's: "usage"
    // (the command line), "configuration" (none available), "unsupported" (the -d domain).
    std::string errorClass;
    std::string message;     // as printed, in the locale's language, without newline
};

// A board id of the command line that no domain entry holds, and why.
struct BoardNotReported {
    std::string board;       // as kelvara names it (SB3)
    std::string reason;      // "no_domain", "unsupported", "long_domain_name", "left_out"
    std::string message;     // kelvara's message for it, without newline
};

struct Domain {
    std::string name;
    int requests = 0;              // requests sent to the domain's agent
    std::vector<Board> boards;     // the boards of the answers that could be reported
    std::optional<DomainError> error;
};

struct Document {
    std::optional<DomainError> error;   // set when the run reported nothing
    std::optional<std::string> report;  // "bydevice", "byboard", "query", "force"; none: usage
    std::optional<int> requestFlags;    // the flag word every request carried; none: usage
    bool withQuery = false;        // the clients carry query results
    std::vector<Domain> domains;   // in the order of the domain list
    std::vector<BoardNotReported> boardsNotReported;
};

// The document as JSON text, ending in a newline. Throws std::bad_alloc only.
std::string renderDocument(const Document &document);

}  // namespace kelvara_export

#endif
