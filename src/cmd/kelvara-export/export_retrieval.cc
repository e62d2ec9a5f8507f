// kelvara-export's retrieval: the same requests as kelvara's, over kelvara's domain list, but a
// failed request or an answer that kelvara cannot report ends only that domain: its error is
// recorded, its message goes to standard error as kelvara prints it, and the next domain is asked.
#include <libintl.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export_retrieval.h"
#include "platform/domain_config.h"

namespace kelvara_export {
namespace {

// Prints the message at once, newline included, and keeps it without the newline for the document.
// Callers return the result directly, so each failure is printed once.
DomainError failure(const char *errorClass, const char *message)
{
    std::fputs(message, stderr);
    std::string text(message);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return {errorClass, text};
}

// Nothing comes back for a null list, a missing key or a value of another type, so callers need
// not tell these apart. The null test has to come before the lookup.
std::optional<int32_t> lookupInt32(nvlist_t *props, const char *key)
{
    int32_t value;
    if (props == nullptr || nvlist_lookup_int32(props, key, &value) != 0)
        return std::nullopt;
    return value;
}

std::optional<uint64_t> lookupUint64(nvlist_t *props, const char *key)
{
    uint64_t value;
    if (props == nullptr || nvlist_lookup_uint64(props, key, &value) != 0)
        return std::nullopt;
    return value;
}

// The lookup yields a pointer into the list's own memory; the copy lets the text outlive the
// answer it came from.
std::optional<std::string> lookupString(nvlist_t *props, const char *key)
{
    char *value = nullptr;
    if (props == nullptr || nvlist_lookup_string(props, key, &value) != 0 || value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Works for CPUs, memory units and I/O devices alike. A null client asks for the first one, and
// each client then leads to the next.
std::vector<Client> readClients(ri_dev_t *device)
{
    std::vector<Client> clients;
    for (ri_client_t *c = ri_client_next(device, nullptr); c != nullptr;
         c = ri_client_next(device, c)) {
        nvlist_t *usage = ri_client_usage_props(c);
        if (usage == nullptr)
            continue;
        Client client;
        client.resource = lookupString(usage, RI_CLIENT_RSRC);
        client.usage = lookupString(usage, RI_CLIENT_USAGE);
        client.reason = lookupString(usage, RI_QUERY_ERR);
        std::optional<int32_t> state = lookupInt32(usage, RI_QUERY_STATE);
        // An empty optional equals no number, so a client without a state, or with one that is
        // neither of these two, stays kUnknown.
        if (state == RI_QUERY_OK)
            client.state = QueryState::kOk;
        else if (state == RI_QUERY_FAIL)
            client.state = QueryState::kFail;
        clients.push_back(std::move(client));
    }
    return clients;
}

// Reads one unpacked answer into boards, pairing its APs in order with the entry's boards from
// boardIndex on, and checking what kelvara's report checks in the order it checks it: the APs
// and their CPUs first, then the memory units. A failed answer adds no board.
std::optional<DomainError> readAnswer(ri_hdl_t *handle, const DomainBrdEntry &entry, int request,
    int &boardIndex, std::vector<Board> &boards)
{
    // Boards are gathered here and moved to the caller's list only at the end, so that an early
    // return leaves that list as it was.
    std::vector<Board> answer;

    for (ri_ap_t *ap = ri_ap_next(handle, nullptr); ap != nullptr; ap = ri_ap_next(handle, ap)) {
        // Both bounds are tested before boardNames is indexed. With two boards in the entry, a
        // third AP arrives with boardIndex 2 and fails here.
        if (boardIndex >= entry.boardCount || boardIndex >= MAX_ENTRY_BOARDS)
            return failure("answer", gettext("More board data than domain boards.\n"));
        if (entry.boardNames[boardIndex][0] == '\0')
            return failure("answer", gettext("Board name does not exist in board list.\n"));
        Board board;
        board.name = entry.boardNames[boardIndex];
        board.request = request;
        board.requestId = lookupString(ri_ap_conf_props(ap), RI_AP_REQ_ID);
        for (ri_dev_t *dev = ri_cpu_next(ap, nullptr); dev != nullptr; dev = ri_cpu_next(ap, dev)) {
            nvlist_t *props = ri_dev_conf_props(dev);
            if (props == nullptr)
                return failure("answer", gettext("No data from ri_dev_conf_props(cpu)\n"));
            Cpu cpu;
            cpu.id = lookupInt32(props, RI_CPU_ID);
            cpu.state = lookupString(props, RI_CPU_STATE);
            cpu.speed = lookupInt32(props, RI_CPU_SPEED);
            cpu.ecache = lookupInt32(props, RI_CPU_ECACHE);
            cpu.clients = readClients(dev);
            board.cpus.push_back(std::move(cpu));
        }
        answer.push_back(std::move(board));
        // The caller keeps this index between requests: in a by-board report, the second answer's
        // first AP pairs with the entry's second board.
        boardIndex++;
    }

    // The second pass walks the same APs beside the boards made from them, one for one. Being
    // separate, it lets a missing CPU list on the second AP be reported before a missing memory
    // list on the first.
    auto board = answer.begin();
    for (ri_ap_t *ap = ri_ap_next(handle, nullptr); ap != nullptr && board != answer.end();
         ap = ri_ap_next(handle, ap), ++board) {
        for (ri_dev_t *dev = ri_mem_next(ap, nullptr); dev != nullptr; dev = ri_mem_next(ap, dev)) {
            nvlist_t *props = ri_dev_conf_props(dev);
            if (props == nullptr)
                return failure("answer", gettext("No data from ri_dev_conf_props(mem)\n"));
            MemoryUnit unit;
            unit.boardMb = lookupInt32(props, RI_MEM_BRD);
            unit.permanentMb = lookupInt32(props, RI_MEM_PERM);
            unit.baseAddress = lookupUint64(props, RI_MEM_ADDR);
            unit.domainMb = lookupInt32(props, RI_MEM_DOMAIN);
            // Without a target the unit is not being drained, and the deleted and remaining
            // amounts are not looked up.
            if (std::optional<std::string> target = lookupString(props, RI_MEM_TARG))
                unit.drain = Drain{*target, lookupInt32(props, RI_MEM_DEL),
                                   lookupInt32(props, RI_MEM_REMAINING)};
            unit.clients = readClients(dev);
            board->memory.push_back(std::move(unit));
        }
        // The tables stop at a device without a driver instance; the document shows it as such.
        for (ri_dev_t *dev = ri_io_next(ap, nullptr); dev != nullptr; dev = ri_io_next(ap, dev)) {
            IoDevice device;
            // lookupString() accepts a null list, so a device without configuration properties is
            // still recorded with its clients, where a CPU or memory unit would fail the answer.
            device.driverInstance = lookupString(ri_dev_conf_props(dev), RI_IO_DRV_INST);
            device.clients = readClients(dev);
            board->ioDevices.push_back(std::move(device));
        }
    }

    boards.insert(boards.end(), std::make_move_iterator(answer.begin()),
        std::make_move_iterator(answer.end()));
    return std::nullopt;
}

// Sends one request of the domain and reads its answer.
std::optional<DomainError> ask(RiInitRequest &request, const DomainBrdEntry &entry,
    Domain &domain, int &boardIndex)
{
    // The function is called through a table of symbols, so the slot must hold one with exactly
    // this signature.
    ri_unpack_fn unpack = reinterpret_cast<ri_unpack_fn>(g_libzemi_syms[RI_UNPACK_SLOT]);
    uint32_t answerSize = 0;
    char *packedAnswer = nullptr;
    int requestError = 0;
    ri_hdl_t *handle = nullptr;
    // Numbers start at 0 within a domain. The count rises before the request is sent, so a request
    // that fails is counted too.
    int requestNumber = domain.requests++;

    int rc = RHMApp_handleRiInitRequest(&request, &answerSize, &packedAnswer, &requestError);
    // The return code and the request error are judged together. Only an answer goes on to be
    // unpacked; the other outcomes end the domain with their own error class.
    switch (RHMApp_outcomeOf(rc, requestError)) {
    case RHM_OUTCOME_REFUSED:
        return failure("refused", gettext("handleRiInit request error.\n"));
    case RHM_OUTCOME_COMM_ERROR:
        return failure("communication", gettext("RHM communication error.\n"));
    case RHM_OUTCOME_SOCKET_ERROR:
        return failure("socket", gettext("libqtp socket error.\n"));
    case RHM_OUTCOME_ANSWER:
        break;
    }
    if (unpack(packedAnswer, answerSize, &handle) != 0)
        return failure("unpack", gettext("ri_unpack() failed\n"));
    return readAnswer(handle, entry, requestNumber, boardIndex, domain.boards);
}

// The buffer must hold RI_REQ_BOARD_NAME_SIZE bytes. A longer name is cut to one byte less, which
// leaves room for the terminating null.
void setBoardName(char *buffer, const char *name)
{
    size_t length = strnlen(name, RI_REQ_BOARD_NAME_SIZE - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
}

// Names must match exactly. gatherDocument() uses this to find the boards of the command line that
// no entry holds.
bool listed(const char *boardName)
{
    for (int i = 0; i < domainBrdListCnt; i++)
        for (int k = 0; k < domainBrdList[i].boardCount; k++)
            if (std::strcmp(domainBrdList[i].boardNames[k], boardName) == 0)
                return true;
    return false;
}

}  // namespace

// The display mode decides first; the force flag changes the name only in a query report.
std::string reportName(int reportFlags)
{
    if (displayControl == DISPLAY_BY_BOARD)
        return "byboard";
    if (displayControl == DISPLAY_QUERY)
        return (reportFlags & REPORT_FLAG_FORCE) != 0 ? "force" : "query";
    return "bydevice";
}

std::string formatMessage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The first vsnprintf() only measures and uses up args, so the second, which writes, needs its
    // own copy.
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The string is sized without the terminating null, which the second call writes in the place
    // std::string keeps for it. A failed measurement gives a negative length and an empty text.
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

namespace {

// Why the domain list left out a board: asked again as createDomainBrdList() asked, in the same
// order, so that the message is the one it printed for the board.
BoardNotReported whyNotReported(const BoardId &board)
{
    // The name belongs to this function once it is returned, and is freed at the end. The messages
    // copy what they need from it before that.
    char *domain = ADR_board_to_domain(board.number);
    if (domain == nullptr)
        return {board.name, "no_domain", formatMessage(gettext("No domain for %s\n"), board.name)};
    BoardNotReported result;
    result.board = board.name;
    if (get_domain_gen(domain) != DR_VER_NGDR) {
        result.reason = "unsupported";
        result.message = formatMessage(gettext("kelvara is not supported for %s; use velsum\n"),
                                       board.name);
    } else if (std::strlen(domain) >= DOMAIN_NAME_SIZE) {
        // DOMAIN_NAME_SIZE counts the terminating null, so the longest name that fits, and the
        // number in the message, is one less.
        result.reason = "long_domain_name";
        result.message = formatMessage(gettext("Domain name of %s is longer than %d characters; "
                                               "board left out\n"),
                                       board.name, DOMAIN_NAME_SIZE - 1);
    } else {
        result.reason = "left_out";
        result.message = formatMessage(gettext("Too many domains; %s left out\n"), board.name);
        // If the domain has an entry, it was the entry's board list that had no room. If it has
        // none, the message about too many domains stands.
        for (int i = 0; i < domainBrdListCnt; i++)
            if (std::strcmp(domainBrdList[i].domainName, domain) == 0)
                result.message = formatMessage(
                    gettext("Too many board names for domain %s; %s left out\n"), domain,
                    board.name);
    }
    std::free(domain);
    return result;
}

}  // namespace

// Reads the global domain list and display mode, which must be set up before the call. Each domain
// of the list is asked in turn and recorded, then the boards that no entry holds are explained.
Document gatherDocument(int reportFlags, const BoardId *boardIds)
{
    std::array<std::array<char, RI_REQ_BOARD_NAME_SIZE>, RI_REQ_MAX_BOARDS> buffers{};
    std::array<char *, RI_REQ_MAX_BOARDS> names;
    // The request takes an array of char pointers, so each is pointed at its own fixed buffer. The
    // buffers must outlive every ask() below.
    for (size_t i = 0; i < names.size(); i++)
        names[i] = buffers[i].data();

    Document document;
    document.report = reportName(reportFlags);
    document.requestFlags = reportFlags;
    document.withQuery = displayControl == DISPLAY_QUERY;

    // kelvara's own plan: the agents on other hosts are asked at once, as kelvara asks them.
    planResourceRequests(reportFlags);
    RiInitRequest request{};
    request.boardNames = names.data();
    for (int i = 0; i < domainBrdListCnt; i++) {
        DomainBrdEntry &entry = domainBrdList[i];
        Domain domain;
        domain.name = entry.domainName;
        request.domainEntry = &entry;
        // One request object serves all domains, and a by-board round leaves its count at 1, so
        // the count is set afresh for each entry.
        request.boardCount = entry.boardCount;
        request.reportFlags = reportFlags;
        // As in kelvara's report, the pairing of APs with boards runs on over the by-board
        // requests of one domain.
        int boardIndex = 0;

        if (displayControl == DISPLAY_BY_BOARD) {
            // One request per board, each reusing the first name buffer. The first error ends the
            // domain, but boards from its earlier answers stay in the document.
            for (int k = 0; k < entry.boardCount && !domain.error; k++) {
                request.boardCount = 1;
                setBoardName(names[0], entry.boardNames[k]);
                domain.error = ask(request, entry, domain, boardIndex);
            }
        } else {
            // The second bound keeps the copying within the RI_REQ_MAX_BOARDS buffers.
            for (int k = 0; k < entry.boardCount && k < RI_REQ_MAX_BOARDS; k++)
                setBoardName(names[k], entry.boardNames[k]);
            domain.error = ask(request, entry, domain, boardIndex);
        }
        // A domain that failed is added as well, with its error, so the document keeps the order
        // and length of the domain list.
        document.domains.push_back(std::move(domain));
    }

    // The list ends at an entry with an empty name; a null list means no boards were named and
    // adds nothing.
    for (const BoardId *board = boardIds; board != nullptr && board->name[0] != '\0'; board++)
        if (!listed(board->name))
            document.boardsNotReported.push_back(whyNotReported(*board));
    return document;
}

}  // namespace kelvara_export
