// kelvara-export: kelvara's report as one JSON document for scripts.
//
// The domain list is kelvara's own code (createDomainBrdList), and so are the checks of a report
// type and a board id; the requests are the same as kelvara's. The command line is this
// program's own, with long options and --help, as scripts and their authors expect of a tool
// that feeds a pipe. Where kelvara ends the run at a domain that fails, kelvara-export records
// the failure in that domain and goes on, and says so in its exit status. Every run but --help
// and --version writes a document, also one that fails before any domain is asked: the error is
// then the document's own, so that a reader at the other end of the pipe always gets JSON.
#include <getopt.h>
#include <libintl.h>
#include <locale.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "export_retrieval.h"
#include "platform/domain_config.h"
#include "program_platform.h"

namespace {

// Exit status when the document was written but some domain carries an error; kelvara's own
// statuses keep their meaning (1 no configuration, 2 command line, 7 internal or output).
constexpr int kExitPartial = 3;

const char *const kProgram = "kelvara-export";

void printHelp()
{
    std::printf(gettext("Usage:\n"
                        " kelvara-export [options] <board_id>...\n"
                        " kelvara-export [options] --domain <domain_id>\n"
                        "\n"
                        "Write kelvara's report of the boards, or of every board of the domain,\n"
                        "as one JSON document.\n"
                        "\n"
                        "Options:\n"
                        " -d, --domain <domain_id>  report every board of the domain\n"
                        " -p, --report <type>       bydevice (the default), byboard, query or force\n"
                        " -v, --verbose             add the verbose flag to every request\n"
                        "\n"
                        " -h, --help                display this help\n"
                        " -V, --version             display version\n"
                        "\n"
                        "Board ids are sb0 to sb15, in any case.\n"
                        "For more details see kelvara-export(1).\n"));
}

[[noreturn]] void allocationFailed()
{
    std::fprintf(stderr, gettext("Unable to allocate memory\n"));
    std::exit(EXIT_INTERNAL);
}

// The document is written in one piece and flushed at once, so that the reason of a failed
// write is still in errno. A reader that went away (EPIPE) is not a failure, as for kelvara.
[[noreturn]] void writeFailed()
{
    if (errno == EPIPE)
        _exit(EXIT_REPORTED);
    std::fprintf(stderr, gettext("Unable to write standard output: %s\n"), std::strerror(errno));
    _exit(EXIT_INTERNAL);
}

void writeDocument(const kelvara_export::Document &document)
{
    std::string text = kelvara_export::renderDocument(document);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0)
        writeFailed();
}

// Ends a run that reports nothing: the message went to standard error, the document says it too.
// The report type and flags are given once the command line was read.
[[noreturn]] void failRun(const char *errorClass, const std::string &message, int status,
    std::optional<int> reportFlags = std::nullopt)
{
    kelvara_export::Document document;
    if (reportFlags) {
        document.report = kelvara_export::reportName(*reportFlags);
        document.requestFlags = *reportFlags;
    }
    document.error = kelvara_export::DomainError{errorClass, message};
    writeDocument(document);
    std::exit(status);
}

// A command-line error, in the manner of the usual tools: the program's name, what is wrong and
// where to read more; the document carries what is wrong.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::fprintf(stderr, gettext("Try '%s --help' for more information.\n"), kProgram);
    failRun("usage", message, EXIT_USAGE);
}

// Reads the command line into kelvara's globals (displayControl, domain_id) and the flag word;
// the board-id array is handed back in boardIds (null with --domain).
void parseExportCommandLine(int argc, char **argv, std::vector<BoardId> &boardIds,
    int &reportFlags, bool &domainGiven)
{
    static const struct option kOptions[] = {
        {"domain", required_argument, nullptr, 'd'},
        {"report", required_argument, nullptr, 'p'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    reportFlags = 0;
    domain_id[0] = '\0';
    domainGiven = false;
    opterr = 0;
    int opt;
    // "+": the first board id ends the options, as for kelvara.
    while ((opt = getopt_long(argc, argv, "+:d:p:vhV", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            if (optarg[0] == '\0')
                usageError(kelvara_export::formatMessage(gettext("the domain id is empty")));
            // What a domain list entry holds of a domain name, as for kelvara's -d.
            if (std::strlen(optarg) > DOMAIN_NAME_SIZE - 1)
                usageError(kelvara_export::formatMessage(
                    gettext("the domain id is longer than %d characters"), DOMAIN_NAME_SIZE - 1));
            std::strcpy(domain_id, optarg);
            domainGiven = true;
            break;
        case 'p':
            if (setReportType(optarg, &reportFlags) != 0)
                usageError(kelvara_export::formatMessage(gettext("unknown report type '%s'"),
                                                         optarg));
            break;
        case 'v':
            reportFlags |= REPORT_FLAG_VERBOSE;
            break;
        case 'h':
            printHelp();
            std::exit(EXIT_REPORTED);
        case 'V':
            std::printf("%s (kelvara) %s\n", kProgram, KELVARA_VERSION);
            std::exit(EXIT_REPORTED);
        case ':':
            if (std::strncmp(argv[optind - 1], "--", 2) != 0)
                usageError(kelvara_export::formatMessage(
                    gettext("option requires an argument -- '%c'"), optopt));
            usageError(kelvara_export::formatMessage(
                gettext("option '%s' requires an argument"), argv[optind - 1]));
        default:
            if (optopt != 0)
                usageError(kelvara_export::formatMessage(gettext("invalid option -- '%c'"),
                                                         optopt));
            usageError(kelvara_export::formatMessage(gettext("unrecognized option '%s'"),
                                                     argv[optind - 1]));
        }
    }

    int n = argc - optind;
    if (domainGiven && n > 0)
        usageError(kelvara_export::formatMessage(
            gettext("board ids cannot be given with --domain")));
    if (!domainGiven && n == 0)
        usageError(kelvara_export::formatMessage(gettext("no board id or domain given")));
    if (displayControl == DISPLAY_QUERY && (domainGiven || n > 1))
        usageError(kelvara_export::formatMessage(
            gettext("the query and force reports take exactly one board id")));
    boardIds.resize(size_t(n) + 1);
    boardIds[size_t(n)].name[0] = '\0';
    for (int i = 0; i < n; i++)
        if (setBoardId(&boardIds[size_t(i)], argv[optind + i]) != 0)
            usageError(kelvara_export::formatMessage(gettext("invalid board id '%s'"),
                                                     argv[optind + i]));
}

// What would end kelvara's domain list with status 1, asked first, so that the document can say
// it: no configuration at all, or a -d domain of a generation that cannot be reported. The
// platform layer has already named a platform file that it refused.
void checkConfiguration(bool domainGiven, int reportFlags)
{
    int count = 0;
    domain_config_t *records = get_domain_config(&count);
    if (records == nullptr) {
        const char *message = domainGiven ? gettext("Invalid domain specified\n")
                                          : gettext("No domain configuration available\n");
        std::fputs(message, stderr);
        failRun("configuration", kelvara_export::formatMessage("%s", message), EXIT_NO_DOMAIN, reportFlags);
    }
    std::free(records);
    if (domainGiven && get_domain_gen(domain_id) != DR_VER_NGDR) {
        std::string message = kelvara_export::formatMessage(
            gettext("kelvara is not supported for %s; use velsum\n"), domain_id);
        std::fprintf(stderr, "%s\n", message.c_str());
        failRun("unsupported", message, EXIT_NO_DOMAIN, reportFlags);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    (void) setlocale(LC_ALL, "");
    (void) textdomain(KELVARA_TEXT_DOMAIN);
    // The platform layer reports a refused platform file under this program's name.
    kelvara::setPlatformProgramName(kProgram);
    (void) std::atexit(checkStandardOutput);

    bool partial = false;
    try {
        std::vector<BoardId> boardIds;
        int reportFlags = 0;
        bool domainGiven = false;
        parseExportCommandLine(argc, argv, boardIds, reportFlags, domainGiven);
        checkConfiguration(domainGiven, reportFlags);
        BoardId *boards = domainGiven ? nullptr : boardIds.data();
        createDomainBrdList(domain_id, boards);

        kelvara_export::Document document = kelvara_export::gatherDocument(reportFlags, boards);
        for (const kelvara_export::Domain &domain : document.domains)
            partial = partial || domain.error.has_value();
        writeDocument(document);
    } catch (const std::bad_alloc &) {
        allocationFailed();
    }
    std::exit(partial ? kExitPartial : EXIT_REPORTED);
}
