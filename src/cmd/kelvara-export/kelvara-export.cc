// kelvara-export: kelvara's report as one JSON document for scripts.
//
// The command line, its checks and messages, and the domain list are kelvara's own code
// (parseCommandLine, createDomainBrdList); the requests are the same as kelvara's. Where kelvara
// ends the run at a domain that fails, kelvara-export records the failure in that domain and goes
// on, and says so in its exit status.
#include <libintl.h>
#include <locale.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "export_retrieval.h"

namespace {

// Exit status when the document was written but some domain carries an error; kelvara's own
// statuses keep their meaning (1 no configuration, 2 command line, 7 internal or output).
constexpr int kExitPartial = 3;

void printExportUsage()
{
    std::printf(gettext("usage:\n"));
    std::printf(gettext("kelvara-export [-v] [ -p <bydevice|byboard|query|force> ]\n"));
    std::printf(gettext("\tboard_id...\n"));
    std::printf(gettext("kelvara-export [-v] [ -p <bydevice|byboard|query|force> ]\n"));
    std::printf(gettext("\t-d domain_id\n"));
    std::printf(gettext("kelvara-export -h\n"));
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

}  // namespace

int main(int argc, char **argv)
{
    BoardId *boardIds = nullptr;
    int reportFlags = 0;

    (void) setlocale(LC_ALL, "");
    (void) textdomain(KELVARA_TEXT_DOMAIN);
    (void) std::atexit(checkStandardOutput);

    if (argc == 1) {
        printExportUsage();
        std::exit(EXIT_USAGE);
    }
    int rc = parseCommandLine(argc, argv, &boardIds, &reportFlags);
    if (rc < 0) {
        if (rc == PARSE_USAGE)
            printExportUsage();
        std::exit(EXIT_USAGE);
    }
    createDomainBrdList(domain_id, boardIds);

    bool partial = false;
    try {
        kelvara_export::Document document = kelvara_export::gatherDocument(reportFlags, boardIds);
        for (const kelvara_export::Domain &domain : document.domains)
            partial = partial || domain.error.has_value();
        std::string text = kelvara_export::renderDocument(document);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            writeFailed();
    } catch (const std::bad_alloc &) {
        allocationFailed();
    }
    std::exit(partial ? kExitPartial : EXIT_REPORTED);
}
