/*
 * kelvara: reports the CPUs, memory units and I/O devices of system boards, and the clients in
 * each domain that use them, as the domains' RHM agents describe them.
 *
 * Declarations shared by the program's four parts: the command line (kelvara.cc), the domain
 * and board list (createDomainBrdList.cc), the retrieval (retrieveResourceInfo.cc) and the
 * report (displayResourceInfo.cc).
 */
#ifndef KELVARA_KELVARA_H
#define KELVARA_KELVARA_H

#include <libintl.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/agent_client.h"
#include "platform/resource_info.h"

#define KELVARA_TEXT_DOMAIN "ORVL_QMX"

/*
 * A text of the message catalogue, looked up once per run at each place that prints it:
 * MSG("CPU\n") is the catalogue's text for "CPU\n", as gettext() gives it, kept in a slot of
 * that call site's own after the first lookup. The catalogue is chosen before anything is
 * printed and never changes, so a later lookup would give the same text. catalogueText() carries
 * format_arg, so the compiler checks the arguments of printf(MSG(...), ...) against the message
 * as it does for gettext(); xgettext knows MSG as a keyword.
 *
 * The slots are a translation unit's own (static), one per use of __COUNTER__; a file with more
 * call sites than slots does not compile (the array size in MSG_SLOT turns negative).
 */
#define MSG_SLOTS 256
[[maybe_unused]] static const char *msgSlots[MSG_SLOTS];
#define MSG_SLOT(n) (&msgSlots[(n) + 0 * sizeof (char[(n) < MSG_SLOTS ? 1 : -1])])
/* "" msgid: only a string literal compiles, so that one call site always has one message. */
#define MSG_AT(n, msgid) catalogueText(MSG_SLOT(n), "" msgid)
#define MSG(msgid) MSG_AT(__COUNTER__, msgid)

static inline const char *catalogueText(const char **slot, const char *msgid)
    __attribute__((format_arg(2)));

static inline const char *
catalogueText(const char **slot, const char *msgid)
{
	if (*slot == NULL)
		*slot = gettext(msgid);
	return (*slot);
}

/* Exit statuses. */
#define EXIT_REPORTED    0  /* the report was produced */
#define EXIT_NO_DOMAIN   1  /* no configuration, or -d: a generation that cannot be reported */
#define EXIT_USAGE       2  /* command-line error */
#define EXIT_AGENT_COMM  5  /* communication or socket error of the agent client */
#define EXIT_BAD_ANSWER  6  /* request refused, or an answer that cannot be reported */
#define EXIT_INTERNAL    7  /* null-pointer guard or allocation failure */

/* Report types held in displayControl. */
#define DISPLAY_BY_DEVICE 1
#define DISPLAY_BY_BOARD  2
#define DISPLAY_QUERY     3

/*
 * Bits of the reportFlags word. The word travels to the agent unchanged, so its bits are the
 * agent client's.
 */
#define REPORT_FLAG_QUERY   RI_REQ_QUERY
#define REPORT_FLAG_VERBOSE RI_REQ_VERBOSE
#define REPORT_FLAG_FORCE   RI_REQ_FORCE

/*
 * A domain entry goes to the agent client as it is (RiInitRequest.domainEntry) and its board
 * names are copied into the request's buffers, so the entry's bounds are the request's.
 */
#define DOMAIN_ID_SIZE       132  /* the -d argument and its NUL */
#define BOARD_ID_NAME_SIZE   8    /* a board id as typed and its NUL */
#define MAX_DOMAIN_ENTRIES   16
#define MAX_ENTRY_BOARDS     RI_REQ_MAX_BOARDS
#define DOMAIN_NAME_SIZE     RI_REQ_DOMAIN_NAME_SIZE  /* an entry's domain name and its NUL */
#define BOARD_NAME_SIZE      RI_REQ_BOARD_NAME_SIZE   /* an entry's board name ("SB15"), NUL */
#define MAX_BOARD_NUMBER     15

/* One board id of the command line; arrays of them end with an element whose name is empty. */
typedef struct BoardId {
	int32_t number;
	char    name[BOARD_ID_NAME_SIZE];
} BoardId;

/* One domain to report and the names of its boards. */
typedef struct DomainBrdEntry {
	char    domainName[DOMAIN_NAME_SIZE];
	int32_t boardCount;
	char    boardNames[MAX_ENTRY_BOARDS][BOARD_NAME_SIZE];
} DomainBrdEntry;

/* The agent client reads the domain name at the start of the entry it is handed. */
static_assert(offsetof(DomainBrdEntry, domainName) == 0, "domain name first");

/* One line of a collated table; a list ends with a node whose text is NULL. */
typedef struct PrintDataNode {
	char                 *text;
	struct PrintDataNode *next;
} PrintDataNode;

/* Command line (kelvara.cc). */
extern int32_t displayControl;
extern char domain_id[DOMAIN_ID_SIZE];
void printUsage(void);
/*
 * Sets standard output's buffering before anything is printed: large blocks to a file or a
 * pipe, the line buffering of a terminal left as it is. main() calls it; so may a harness that
 * runs the program's work without main().
 */
void setOutputBuffer(void);
/* main() itself, under the name it is compiled with; the program's main() calls it. */
int kelvaraMain(int argc, char **argv);
int parseCommandLine(int argc, char **argv, BoardId **boardIds, int *reportFlags);
/*
 * What parseCommandLine() does with one -p argument and one board id, for a front end with a
 * command line of its own: 0, or -1 for an unknown report type or an id that is not valid.
 */
int setReportType(const char *type, int *reportFlags);
int setBoardId(BoardId *board, const char *arg);
/* Results of parseCommandLine(). */
#define PARSE_OK        0
#define PARSE_EXPLAINED (-1)  /* a message says what is wrong; no usage */
#define PARSE_USAGE     (-3)  /* the usage text follows */
/*
 * Registered with atexit(): ends the run with EXIT_INTERNAL when standard output could not be
 * written, whatever status it was ending with.
 */
void checkStandardOutput(void);

/* Domain and board list (createDomainBrdList.cc). */
extern DomainBrdEntry domainBrdList[MAX_DOMAIN_ENTRIES];
extern int32_t domainBrdListCnt;
void createDomainBrdList(const char *domainName, BoardId *boardIds);
void saveDomainAndBoard(const char *domainName, BoardId *board);

/* Retrieval (retrieveResourceInfo.cc). */
/* Tells the agent client every request that the retrieval of domainBrdList will make. */
void planResourceRequests(int reportFlags);
void retrieveResourceInfo(int reportFlags);

/* Report (displayResourceInfo.cc). */
extern PrintDataNode CpuPrintData;
extern PrintDataNode MemPrintData;
extern PrintDataNode IoPrintData;
extern int drainOccurred;
const char *getQstate(int state);
void saveResourceInfoData(const char *text, PrintDataNode **tail);
void bufferCollateCpuText(const char *text);
void bufferCollateMemText(const char *text);
void bufferCollateIoText(const char *text);
void printData(const PrintDataNode *head);
void printBufferCollateCpuText(void);
void printBufferCollateMemText(void);
void printBufferCollateIoText(void);
/* 1 when the lines go to the collated lists: by device or query, over more than one domain. */
int reportIsCollated(void);
/* The end of a collated run: the three collated tables; nothing when the report did not collate. */
void printCollatedTables(void);
int extractCPUMemInfo(DomainBrdEntry *entry, ri_hdl_t *handle, int firstRequest, int collate);
void generateCPUText(const char *domainName, ri_dev_t *cpu, const char *apReqId, int collate);
void generateMemText(const char *domainName, ri_dev_t *mem, const char *apReqId, int collate);
int extractIOInfo(DomainBrdEntry *entry, ri_hdl_t *handle, int collate);
int generateIOText(const char *domainName, ri_dev_t *io, const char *apReqId, int collate);

#endif
