/*
 * The report: renders the CPU, memory and I/O tables of each unpacked answer, by device, by
 * board or as a query report, and keeps the collated lines of a by-device report over several
 * domains until main() prints them under one heading per table.
 *
 * Everything read from an answer comes from the domain, which the service processor does not
 * trust: its texts are printed whole, however long, with their control characters shown as
 * \xNN, and a value the answer leaves out is shown as "-" rather than as whatever the variable
 * happened to hold.
 */
#include <new>
#include <libintl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block_arena.h"
#include "escape_text.h"
#include "kelvara.h"
#include "print_plan.h"
#include "test_hooks.h"

PrintDataNode CpuPrintData = {NULL, NULL};
PrintDataNode MemPrintData = {NULL, NULL};
PrintDataNode IoPrintData = {NULL, NULL};

/* Set once a collated memory line has a drain target; it chooses the collated memory heading. */
int drainOccurred = 0;

/* Each list's final empty node, so that an append never walks the list from its head. */
static PrintDataNode *cpuPrintTail = &CpuPrintData;
static PrintDataNode *memPrintTail = &MemPrintData;
static PrintDataNode *ioPrintTail = &IoPrintData;

/*
 * The position in the domain's board list that the CPU walk has reached. The by-board report
 * sends one request per board, so the index carries over from one request of a domain to the
 * next and the banner of each answer names the board it stands for.
 */
static int32_t cpuBoardIndex = 0;

/* The by-device and query reports print one memory heading per run, whatever the domains. */
static int32_t memHeaderPrinted = 0;

/*
 * Puts the statics above back as they are when the program starts, for tests that run many
 * reports in one process. The nodes of the lists are not freed: whoever allocated the run's
 * memory releases it.
 */
void
resetReportState(void)
{
	CpuPrintData.text = NULL;
	CpuPrintData.next = NULL;
	MemPrintData.text = NULL;
	MemPrintData.next = NULL;
	IoPrintData.text = NULL;
	IoPrintData.next = NULL;
	cpuPrintTail = &CpuPrintData;
	memPrintTail = &MemPrintData;
	ioPrintTail = &IoPrintData;
	drainOccurred = 0;
	cpuBoardIndex = 0;
	memHeaderPrinted = 0;
}

/* Shown in a column whose value the answer left out. */
static const char unsetText[] = "-";

/* Room for any int32 in decimal, and for any uint64 in hexadecimal after "0x". */
#define INT32_TEXT_SIZE  12
#define UINT64_TEXT_SIZE 19

static void allocationFailed(void) __attribute__((noreturn));

static void
allocationFailed(void)
{
	fprintf(stderr, MSG("Unable to allocate memory\n"));
	exit(EXIT_INTERNAL);
}

/*
 * A collated line or a board banner being built: in the line's own buffer while it fits, which
 * is nearly always, and on the heap when the agent's texts make it longer, so that a line is
 * stored whole and no buffer can be overrun.
 */
#define LINE_BUFFER_SIZE 256

typedef struct LineBuffer {
	char   *text;
	size_t  length;
	size_t  size;
	char    local[LINE_BUFFER_SIZE];
} LineBuffer;

static void
lineStart(LineBuffer *line)
{
	line->text = line->local;
	line->length = 0;
	line->size = sizeof (line->local);
	line->text[0] = '\0';
}

/* Makes room in line for size more bytes and the NUL after them. */
static void
lineReserve(LineBuffer *line, size_t size)
{
	size_t needed, bigger;
	char *text;

	if (size < line->size - line->length)
		return;
	needed = line->length + size + 1;
	bigger = needed > 2 * line->size ? needed : 2 * line->size;
	text = (char *)malloc(bigger);
	if (text == NULL)
		allocationFailed();
	memcpy(text, line->text, line->length);
	if (line->text != line->local)
		free(line->text);
	line->text = text;
	line->size = bigger;
}

static void lineAppendV(LineBuffer *line, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

static void
lineAppendV(LineBuffer *line, const char *format, va_list args)
{
	va_list again;
	int n;

	va_copy(again, args);
	n = vsnprintf(line->text + line->length, line->size - line->length, format, args);
	if (n < 0)
		allocationFailed();
	if ((size_t)n >= line->size - line->length) {
		lineReserve(line, (size_t)n);
		(void) vsnprintf(line->text + line->length, line->size - line->length, format, again);
	}
	va_end(again);
	line->length += (size_t)n;
}

static void lineAppend(LineBuffer *line, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static void
lineAppend(LineBuffer *line, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	lineAppendV(line, format, args);
	va_end(args);
}

static void
lineEnd(LineBuffer *line)
{
	if (line->text != line->local)
		free(line->text);
}

/*
 * A row format's call site: the catalogue's text of its format, looked up once, and the plans of
 * that text (for a row that is printed) and of the format as it stands (for a collated row),
 * each read at its first use. A row format is printed for every device and client of a report,
 * so reading it once saves what printf() spends reading it at every call.
 */
typedef struct PrintSlot {
	const char         *text;
	kelvara::PrintPlan  printed;
	kelvara::PrintPlan  collated;
} PrintSlot;

static PrintSlot printSlots[MSG_SLOTS];
#define PRINT_SLOT(n) (&printSlots[(n) + 0 * sizeof (char[(n) < MSG_SLOTS ? 1 : -1])])

static void lineAppendPlannedV(LineBuffer *line, kelvara::PrintPlan *plan, const char *format,
    va_list args) __attribute__((format(printf, 3, 0)));

/* lineAppendV(line, format, ...), with format's plan. */
static void
lineAppendPlannedV(LineBuffer *line, kelvara::PrintPlan *plan, const char *format, va_list args)
{
	char *end;
	va_list taken;

	if (!kelvara::planned(plan, format)) {
		lineAppendV(line, format, args);
		return;
	}
	/* The room the line has nearly always takes the part; else it grows to what it needs. */
	va_copy(taken, args);
	end = kelvara::writePlanned(plan, taken, line->text + line->length,
	    line->text + line->size - 1);
	va_end(taken);
	if (end == NULL) {
		va_copy(taken, args);
		lineReserve(line, kelvara::plannedLength(plan, taken));
		va_end(taken);
		end = kelvara::writePlanned(plan, args, line->text + line->length,
		    line->text + line->size - 1);
	}
	*end = '\0';
	line->length = (size_t)(end - line->text);
}

/*
 * One table row being put together, part by part, in its line: for a row that is printed with
 * each part's format as the message catalogue gives it, for a collated table with the format as
 * it stands. A printed row goes out whole, one write for its line; a collated one goes to its
 * collated list, which the caller does with the finished line.
 */
typedef struct RowSink {
	int        collating;
	LineBuffer line;
} RowSink;

static void
rowStart(RowSink *row, int collating)
{
	row->collating = collating;
	lineStart(&row->line);
}

static void rowPutAt(RowSink *row, PrintSlot *slot, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void
rowPutAt(RowSink *row, PrintSlot *slot, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	if (row->collating)
		lineAppendPlannedV(&row->line, &slot->collated, format, args);
	else
		lineAppendPlannedV(&row->line, &slot->printed, catalogueText(&slot->text, format),
		    args);
	va_end(args);
}

/*
 * rowPut(row, format, ...) puts one part of a row. Each call site keeps its own slot for the
 * catalogue's text of its format and the plans of both, and its format must be a string literal:
 * the "" before the arguments, of which the format is the first, joins only with a literal.
 */
#define rowPut(row, ...) rowPutAt(row, PRINT_SLOT(__COUNTER__), "" __VA_ARGS__)

/*
 * Ends the row's current line, which goes out when the row is printed, and starts its next line
 * with the first keep bytes of it: the part that every line of the row begins with.
 */
static void
rowNextLine(RowSink *row, size_t keep)
{
	if (!row->collating && row->line.length > 0)
		(void) fwrite(row->line.text, 1, row->line.length, stdout);
	row->line.length = keep;
	row->line.text[keep] = '\0';
}

static void
rowEnd(RowSink *row)
{
	rowNextLine(row, 0);
	lineEnd(&row->line);
}

/*
 * The copies of an answer's texts that had to be escaped. Like the answers they come from they
 * are kept until the program exits; the chain keeps them reachable.
 */
typedef struct ShownText {
	struct ShownText *next;
	/* The text follows the node in the same allocation. */
} ShownText;

static ShownText *shownTexts = NULL;

/*
 * A text from outside (an answer, the platform's domain names) as it may reach a terminal, which
 * obeys the control characters it is sent: every control character (C0 with tab and newline,
 * which would also break a table's rows, DEL and C1), every character that is invisible or
 * reorders the text after it, and every byte that is not part of well-formed UTF-8 is shown as
 * \xNN (escape_text.h). Printable text is shown as it is, backslashes included, so a \x in the
 * answer's own text reads like an escape. A text with nothing to escape, nearly every one, is
 * not copied.
 */
static const char *
shownText(const char *text)
{
	size_t length = strlen(text), shown;
	ShownText *node;
	char *out;

	shown = kelvara::escapeText(text, length, 0, NULL);
	if (shown == length)
		return (text);

	node = (ShownText *)malloc(sizeof (ShownText) + shown + 1);
	if (node == NULL)
		allocationFailed();
	node->next = shownTexts;
	shownTexts = node;
	out = (char *)(node + 1);
	(void) kelvara::escapeText(text, length, 0, out);
	out[shown] = '\0';
	return (out);
}

/* A key that a row reads, and the type it is stored as (platform/resource_info.h). */
typedef struct RowKey {
	const char  *name;
	size_t       length;
	data_type_t  type;
} RowKey;

#define ROW_KEY(key, type) {key, sizeof (key) - 1, type}

/*
 * Finds the pairs of count keys in props in one walk over the list: found[i] is the pair that
 * nvlist_lookup_*() of keys[i] and its type would find, or NULL. A lookup hashes its key and
 * searches the list's table; a row reads nearly every pair of its few lists, for every device
 * and client of a report, and one walk over them costs a fraction of that. As for a lookup, a
 * list that does not declare its names unique has none to find.
 */
static void
findProperties(nvlist_t *props, const RowKey *keys, int count, nvpair_t **found)
{
	nvpair_t *pair;
	const char *name;
	size_t length;
	int i, left = count;

	for (i = 0; i < count; i++)
		found[i] = NULL;
	if (props == NULL || (nvlist_nvflag(props) & (NV_UNIQUE_NAME | NV_UNIQUE_NAME_TYPE)) == 0)
		return;
	for (pair = nvlist_next_nvpair(props, NULL); pair != NULL && left > 0;
	    pair = nvlist_next_nvpair(props, pair)) {
		/* Unpacking checked that a pair's recorded name size is its name and the NUL. */
		name = nvpair_name(pair);
		length = (size_t)pair->nvp_name_sz - 1;
		for (i = 0; i < count; i++) {
			if (found[i] == NULL && keys[i].length == length &&
			    memcmp(keys[i].name, name, length) == 0 && keys[i].type == nvpair_type(pair)) {
				found[i] = pair;
				left--;
				break;
			}
		}
	}
}

/* Fills text with the decimal int32 of pair, or "-" when there is none. */
static void
pairInt32Text(nvpair_t *pair, char text[INT32_TEXT_SIZE])
{
	int32_t value;

	if (pair != NULL && nvpair_value_int32(pair, &value) == 0)
		(void) snprintf(text, INT32_TEXT_SIZE, "%d", value);
	else
		(void) snprintf(text, INT32_TEXT_SIZE, "%s", unsetText);
}

/* Sets *value to the int32 of pair; leaves it as it was when there is none. */
static void
pairInt32(nvpair_t *pair, int32_t *value)
{
	if (pair != NULL)
		(void) nvpair_value_int32(pair, value);
}

/*
 * The string of pair as it is shown, or NULL when there is none. Every text the report takes
 * from an answer comes through here.
 */
static const char *
pairString(nvpair_t *pair)
{
	char *value = NULL;

	if (pair == NULL || nvpair_value_string(pair, &value) != 0 || value == NULL)
		return (NULL);
	return (shownText(value));
}

/* The string of pair, or "-" when there is none. */
static const char *
pairShownString(nvpair_t *pair)
{
	const char *value = pairString(pair);

	return (value != NULL ? value : unsetText);
}

/* The string under key as it is shown, or NULL when the list has none. */
static const char *
lookupString(nvlist_t *props, const char *key)
{
	char *value = NULL;

	if (nvlist_lookup_string(props, key, &value) != 0)
		return (NULL);
	return (shownText(value));
}

/*
 * The request id of an AP: the board column of the by-device, query and collated lines. A failed
 * lookup keeps the id of the previous AP, so an AP without one is shown under the board before it.
 */
static void
lookupApReqId(ri_ap_t *ap, const char **apReqId)
{
	const char *id = lookupString(ri_ap_conf_props(ap), RI_AP_REQ_ID);

	if (id != NULL)
		*apReqId = id;
}

/*
 * The query result of one client: its state and, for a failed query, the reason. The state is -1
 * (shown as "-") when the client gives none.
 */
static void
lookupQueryResult(nvlist_t *usage, int32_t *state, const char **reason)
{
	*state = -1;
	*reason = NULL;
	(void) nvlist_lookup_int32(usage, RI_QUERY_STATE, state);
	if (*state == RI_QUERY_FAIL)
		*reason = lookupString(usage, RI_QUERY_ERR);
}

/* The query column and the reason, ending the line. */
static void
putQueryResult(RowSink *row, int32_t state, const char *reason)
{
	if (reason != NULL)
		rowPut(row, "%-7s%s\n", getQstate(state), reason);
	else
		rowPut(row, "%-7s\n", getQstate(state));
}

const char *
getQstate(int state)
{
	if (state == RI_QUERY_OK)
		return ("ok");
	if (state == RI_QUERY_FAIL)
		return ("fail");
	return ("-");
}

/*
 * Memory for the collated lists, which are kept until the program exits: cut from blocks that
 * double in size, so that the many lines of a large report fault in large pages rather than a
 * small page at a time. The arena is never destroyed, so that what it holds stays reachable.
 */
static void *
collatedLineMemory(size_t size)
{
	static kelvara::BlockArena *lines = NULL;

	if (lines == NULL) {
		lines = new (std::nothrow) kelvara::BlockArena;
		if (lines == NULL)
			return (NULL);
		lines->doubleEachBlock();
	}
	return (lines->allocate(size));
}

void
saveResourceInfoData(const char *text, PrintDataNode **tail)
{
	PrintDataNode *node;
	size_t size;
	char *copy;

	if (text == NULL || tail == NULL || *tail == NULL) {
		fprintf(stderr, MSG("saveResourceInfoData(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	/* The list's next empty node and the copy of this line are one piece. */
	size = strlen(text) + 1;
	node = (PrintDataNode *)collatedLineMemory(sizeof (PrintDataNode) + size);
	if (node == NULL)
		allocationFailed();
	copy = (char *)(node + 1);
	memcpy(copy, text, size);
	(*tail)->text = copy;

	node->text = NULL;
	node->next = NULL;
	(*tail)->next = node;
	*tail = node;
}

void
bufferCollateCpuText(const char *text)
{
	if (text == NULL) {
		fprintf(stderr, MSG("bufferCollateCpuText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	saveResourceInfoData(text, &cpuPrintTail);
}

void
bufferCollateMemText(const char *text)
{
	if (text == NULL) {
		fprintf(stderr, MSG("bufferCollateMemText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	saveResourceInfoData(text, &memPrintTail);
}

void
bufferCollateIoText(const char *text)
{
	if (text == NULL) {
		fprintf(stderr, MSG("bufferCollateIoText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	saveResourceInfoData(text, &ioPrintTail);
}

void
printData(const PrintDataNode *head)
{
	PrintSlot *slot = PRINT_SLOT(__COUNTER__);
	const PrintDataNode *node;
	RowSink row;

	if (head == NULL) {
		fprintf(stderr, MSG("printData(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	/* Each line is printed with the catalogue's "%s". */
	rowStart(&row, 0);
	for (node = head; node != NULL && node->text != NULL; node = node->next) {
		rowPutAt(&row, slot, "%s", node->text);
		rowNextLine(&row, 0);
	}
	rowEnd(&row);
}

void
printBufferCollateCpuText(void)
{
	printf(MSG("CPU\n"));
	printf(MSG("---\n"));
	printf(MSG("domain    board  id     state    speed  ecache  usage\n"));
	printData(&CpuPrintData);
	printf(MSG("\n"));
}

void
printBufferCollateMemText(void)
{
	printf(MSG("Memory\n"));
	if (drainOccurred) {
		printf(MSG("drain in progress:\n"));
		printf(MSG("-----------------\n"));
		printf(MSG("                 board  perm   base          domain  target  deleted  remaining\n"));
		printf(MSG("domain    board  memMB  memMB  address       memMB   board   memMB    memMB\n"));
	} else {
		printf(MSG("------\n"));
		printf(MSG("                 board  perm   base          domain\n"));
		printf(MSG("domain    board  memMB  memMB  address       memMB\n"));
	}
	printData(&MemPrintData);
	printf(MSG("\n"));
}

void
printBufferCollateIoText(void)
{
	printf(MSG("IO Devices\n"));
	printf(MSG("----------\n"));
	printf(MSG("domain    board  device     resource               usage\n"));
	printData(&IoPrintData);
}

int
reportIsCollated(void)
{
	return ((displayControl == DISPLAY_BY_DEVICE || displayControl == DISPLAY_QUERY) &&
	    domainBrdListCnt > 1);
}

void
printCollatedTables(void)
{
	if (!reportIsCollated())
		return;
	printBufferCollateCpuText();
	printBufferCollateMemText();
	printBufferCollateIoText();
}

/* The banner that opens a board's section of the by-board report, underlined to its length. */
static void
printBoardBanner(const char *boardName, const char *domainName)
{
	LineBuffer banner;
	size_t i;

	lineStart(&banner);
	lineAppend(&banner, "\tBoard %s - Domain %s\n", boardName, domainName);
	printf(MSG("%s"), banner.text);

	/* The leading tab and the newline are not underlined. */
	printf(MSG("\t"));
	for (i = 2; i < banner.length; i++)
		printf(MSG("="));
	printf(MSG("\n"));
	lineEnd(&banner);
}

static void
printCpuHeading(void)
{
	printf(MSG("CPU\n"));
	printf(MSG("---\n"));
	if (displayControl == DISPLAY_BY_BOARD)
		printf(MSG("id     state    speed  ecache  usage\n"));
	else if (displayControl == DISPLAY_QUERY)
		printf(MSG("domain    board  id     state    speed  ecache  query  usage:reason\n"));
	else
		printf(MSG("domain    board  id     state    speed  ecache  usage\n"));
}

int
extractCPUMemInfo(DomainBrdEntry *entry, ri_hdl_t *handle, int firstRequest, int collate)
{
	const char *apReqId = NULL, *domainName;
	int headingPrinted = 0;
	ri_ap_t *ap;
	ri_dev_t *cpu, *mem;

	if (entry == NULL || handle == NULL) {
		fprintf(stderr, MSG("extractCPUMemInfo(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	/* The domain's name is the platform's: shown as the answers' texts are. */
	domainName = shownText(entry->domainName);

	if (displayControl != DISPLAY_BY_BOARD || firstRequest == 1)
		cpuBoardIndex = 0;

	for (ap = ri_ap_next(handle, NULL); ap != NULL; ap = ri_ap_next(handle, ap)) {
		/* The APs pair with the entry's boards in order; a surplus AP cannot be placed. */
		if (cpuBoardIndex >= entry->boardCount || cpuBoardIndex >= MAX_ENTRY_BOARDS) {
			fprintf(stderr, MSG("More board data than domain boards.\n"));
			exit(EXIT_BAD_ANSWER);
		}
		if (entry->boardNames[cpuBoardIndex][0] == '\0') {
			fprintf(stderr, MSG("Board name does not exist in board list.\n"));
			exit(EXIT_BAD_ANSWER);
		}
		lookupApReqId(ap, &apReqId);

		if (displayControl == DISPLAY_BY_BOARD) {
			printBoardBanner(entry->boardNames[cpuBoardIndex], domainName);
			printCpuHeading();
		} else if (!headingPrinted && collate == 0) {
			printCpuHeading();
			headingPrinted = 1;
		}

		for (cpu = ri_cpu_next(ap, NULL); cpu != NULL; cpu = ri_cpu_next(ap, cpu))
			generateCPUText(domainName, cpu, apReqId, collate);
		cpuBoardIndex++;
	}
	if (collate == 0)
		printf(MSG("\n"));

	/* The memory table follows the whole CPU table; the APs were checked by the first walk. */
	for (ap = ri_ap_next(handle, NULL); ap != NULL; ap = ri_ap_next(handle, ap)) {
		lookupApReqId(ap, &apReqId);
		for (mem = ri_mem_next(ap, NULL); mem != NULL; mem = ri_mem_next(ap, mem))
			generateMemText(domainName, mem, apReqId, collate);
	}
	if (collate == 0)
		printf(MSG("\n"));
	return (0);
}

/* The keys of a CPU's configuration list. */
enum { CPU_ID, CPU_STATE, CPU_SPEED, CPU_ECACHE, CPU_KEYS };
static const RowKey cpuKeys[CPU_KEYS] = {
	ROW_KEY(RI_CPU_ID, DATA_TYPE_INT32), ROW_KEY(RI_CPU_STATE, DATA_TYPE_STRING),
	ROW_KEY(RI_CPU_SPEED, DATA_TYPE_INT32), ROW_KEY(RI_CPU_ECACHE, DATA_TYPE_INT32),
};

void
generateCPUText(const char *domainName, ri_dev_t *cpu, const char *apReqId, int collate)
{
	nvpair_t *found[CPU_KEYS];
	char id[INT32_TEXT_SIZE], speed[INT32_TEXT_SIZE], ecache[INT32_TEXT_SIZE];
	nvlist_t *props, *usageProps;
	ri_client_t *client;
	const char *state, *usage, *reason;
	int32_t queryState;
	int clientSeen = 0;
	RowSink row;

	if (domainName == NULL || cpu == NULL || apReqId == NULL) {
		fprintf(stderr, MSG("generateCPUText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	props = ri_dev_conf_props(cpu);
	if (props == NULL) {
		fprintf(stderr, MSG("No data from ri_dev_conf_props(cpu)\n"));
		exit(EXIT_BAD_ANSWER);
	}
	findProperties(props, cpuKeys, CPU_KEYS, found);
	pairInt32Text(found[CPU_ID], id);
	state = pairShownString(found[CPU_STATE]);
	pairInt32Text(found[CPU_SPEED], speed);
	pairInt32Text(found[CPU_ECACHE], ecache);

	/* The by-board report is never collated: it prints each board's section as it comes. */
	rowStart(&row, collate == 1 && displayControl != DISPLAY_BY_BOARD);
	if (displayControl == DISPLAY_BY_BOARD)
		rowPut(&row, "%-7s%-9s%-7s%-8s", id, state, speed, ecache);
	else
		rowPut(&row, "%-10s%-7s%-7s%-9s%-7s%-8s", domainName, apReqId, id, state, speed, ecache);

	for (client = ri_client_next(cpu, NULL); client != NULL; client = ri_client_next(cpu, client)) {
		usageProps = ri_client_usage_props(client);
		if (usageProps == NULL)
			continue;
		clientSeen = 1;
		usage = lookupString(usageProps, RI_CLIENT_USAGE);
		if (usage == NULL)
			usage = "";

		if (displayControl == DISPLAY_BY_BOARD || row.collating) {
			/* The usage texts run together after the ecache column. */
			rowPut(&row, "%s", usage);
		} else if (displayControl == DISPLAY_QUERY) {
			lookupQueryResult(usageProps, &queryState, &reason);
			putQueryResult(&row, queryState, reason);
		} else {
			/* The first usage ends the row, each further one stands on a line of its own. */
			rowPut(&row, "%s\n", usage);
		}
	}

	if (row.collating || !clientSeen || displayControl == DISPLAY_BY_BOARD)
		rowPut(&row, "\n");
	if (row.collating)
		bufferCollateCpuText(row.line.text);
	rowEnd(&row);
}

/* The memory heading before a drain row, where one is due. */
static void
printMemDrainHeading(void)
{
	printf(MSG("Memory\n"));
	printf(MSG("drain in progress:\n"));
	printf(MSG("-----------------\n"));
	if (displayControl == DISPLAY_BY_BOARD) {
		/* Left unset so that the board's plain rows still get their own heading. */
		printf(MSG("board  perm   base          domain  target  deleted  remaining\n"));
		printf(MSG("memMB  memMB  address       mem MB  board   mem MB   mem MB\n"));
	} else {
		memHeaderPrinted = 1;
		printf(MSG("                 board  perm   base          domain  target  deleted  remaining\n"));
		printf(MSG("domain    board  memMB  memMB  address       mem MB  board   mem MB   mem MB\n"));
	}
}

/* The memory heading before a plain row. */
static void
printMemPlainHeading(void)
{
	printf(MSG("Memory\n"));
	printf(MSG("------\n"));
	if (displayControl == DISPLAY_BY_BOARD) {
		printf(MSG("board  perm   base          domain\n"));
		printf(MSG("memMB  memMB  address       memMB\n"));
	} else if (displayControl == DISPLAY_BY_DEVICE) {
		printf(MSG("                 board  perm   base          domain\n"));
		printf(MSG("domain    board  memMB  memMB  address       memMB\n"));
	} else {
		printf(MSG("                 board  perm   base          domain\n"));
		printf(MSG("domain    board  memMB  memMB  address       memMB   query  usage:reason\n"));
	}
}

/* A plain memory row of the query report ends with its clients' query results. */
static void
putMemQueryResults(RowSink *row, ri_dev_t *mem)
{
	ri_client_t *client;
	nvlist_t *usageProps;
	const char *reason;
	int32_t queryState;
	int clientSeen = 0;

	for (client = ri_client_next(mem, NULL); client != NULL; client = ri_client_next(mem, client)) {
		usageProps = ri_client_usage_props(client);
		if (usageProps == NULL)
			continue;
		clientSeen = 1;
		lookupQueryResult(usageProps, &queryState, &reason);
		putQueryResult(row, queryState, reason);
	}
	if (!clientSeen)
		rowPut(row, "\n");
}

/* The keys of a memory unit's configuration list. */
enum { MEM_BRD, MEM_DOMAIN, MEM_ADDR, MEM_TARG, MEM_DEL, MEM_REMAINING, MEM_PERM, MEM_KEYS };
static const RowKey memKeys[MEM_KEYS] = {
	ROW_KEY(RI_MEM_BRD, DATA_TYPE_INT32), ROW_KEY(RI_MEM_DOMAIN, DATA_TYPE_INT32),
	ROW_KEY(RI_MEM_ADDR, DATA_TYPE_UINT64), ROW_KEY(RI_MEM_TARG, DATA_TYPE_STRING),
	ROW_KEY(RI_MEM_DEL, DATA_TYPE_INT32), ROW_KEY(RI_MEM_REMAINING, DATA_TYPE_INT32),
	ROW_KEY(RI_MEM_PERM, DATA_TYPE_INT32),
};

void
generateMemText(const char *domainName, ri_dev_t *mem, const char *apReqId, int collate)
{
	nvpair_t *found[MEM_KEYS];
	char board[INT32_TEXT_SIZE], domain[INT32_TEXT_SIZE], deleted[INT32_TEXT_SIZE];
	char remaining[INT32_TEXT_SIZE], perm[INT32_TEXT_SIZE], address[UINT64_TEXT_SIZE];
	uint64_t addressValue;
	int32_t permValue = 0;
	nvlist_t *props;
	const char *target;
	RowSink row;

	if (domainName == NULL || mem == NULL || apReqId == NULL) {
		fprintf(stderr, MSG("generateMemText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	props = ri_dev_conf_props(mem);
	if (props == NULL) {
		fprintf(stderr, MSG("No data from ri_dev_conf_props(mem)\n"));
		exit(EXIT_BAD_ANSWER);
	}
	findProperties(props, memKeys, MEM_KEYS, found);
	pairInt32Text(found[MEM_BRD], board);
	pairInt32Text(found[MEM_DOMAIN], domain);
	if (found[MEM_ADDR] != NULL && nvpair_value_uint64(found[MEM_ADDR], &addressValue) == 0)
		(void) snprintf(address, sizeof (address), "0x%llx", (unsigned long long)addressValue);
	else
		(void) snprintf(address, sizeof (address), "%s", unsetText);
	target = pairString(found[MEM_TARG]);
	pairInt32Text(found[MEM_DEL], deleted);
	pairInt32Text(found[MEM_REMAINING], remaining);
	if (found[MEM_PERM] == NULL || nvpair_value_int32(found[MEM_PERM], &permValue) != 0)
		permValue = 0;
	(void) snprintf(perm, sizeof (perm), "%d", permValue);

	/* The by-board report is never collated: it prints each board's section as it comes. */
	rowStart(&row, collate == 1 && displayControl != DISPLAY_BY_BOARD);
	if (target != NULL) {
		/* A unit being drained: nine columns, and never query results. */
		if (memHeaderPrinted == 0 && collate == 0)
			printMemDrainHeading();
		if (row.collating)
			drainOccurred = 1;
		if (displayControl == DISPLAY_BY_BOARD)
			rowPut(&row, "%-7s%-7s%-14s%-8s%-8s%-9s%-7s\n", board, perm, address, domain,
			    target, deleted, remaining);
		else
			rowPut(&row, "%-10s%-7s%-7s%-7s%-14s%-8s%-8s%-9s%-7s\n", domainName, apReqId,
			    board, perm, address, domain, target, deleted, remaining);
	} else {
		if (memHeaderPrinted == 0 || displayControl == DISPLAY_BY_BOARD) {
			memHeaderPrinted = 1;
			if (collate == 0)
				printMemPlainHeading();
		}
		if (displayControl == DISPLAY_BY_BOARD) {
			rowPut(&row, "%-7s%-7s%-14s%-8s\n", board, perm, address, domain);
		} else if (row.collating || displayControl != DISPLAY_QUERY) {
			rowPut(&row, "%-10s%-7s%-7s%-7s%-14s%-8s\n", domainName, apReqId, board, perm,
			    address, domain);
		} else {
			/* The first client's result completes the row, later ones stand alone. */
			rowPut(&row, "%-10s%-7s%-7s%-7s%-14s%-8s", domainName, apReqId, board, perm,
			    address, domain);
			putMemQueryResults(&row, mem);
		}
	}
	if (row.collating)
		bufferCollateMemText(row.line.text);
	rowEnd(&row);
}

int
extractIOInfo(DomainBrdEntry *entry, ri_hdl_t *handle, int collate)
{
	int apIndex = 0;
	int sectionHeadingPrinted = 0;
	int columnHeadingPrinted = 0;
	const char *apReqId = NULL, *domainName;
	ri_ap_t *ap;
	ri_dev_t *io;

	if (entry == NULL || handle == NULL)
		return (0);
	domainName = shownText(entry->domainName);

	for (ap = ri_ap_next(handle, NULL); ap != NULL; ap = ri_ap_next(handle, ap)) {
		/* An answer that does not fit the board list ends only this I/O table. */
		if (apIndex >= entry->boardCount || apIndex >= MAX_ENTRY_BOARDS) {
			fprintf(stderr, MSG("More board data than domain boards.\n"));
			return (-1);
		}
		if (entry->boardNames[apIndex][0] == '\0') {
			fprintf(stderr, MSG("Board name does not exist in board list.\n"));
			return (-1);
		}

		if (!sectionHeadingPrinted && collate == 0) {
			printf(MSG("IO Devices\n"));
			printf(MSG("----------\n"));
			sectionHeadingPrinted = 1;
		}
		lookupApReqId(ap, &apReqId);

		for (io = ri_io_next(ap, NULL); io != NULL; io = ri_io_next(ap, io)) {
			if (!columnHeadingPrinted) {
				columnHeadingPrinted = 1;
				if (displayControl == DISPLAY_BY_BOARD)
					printf(MSG("device     resource               usage\n"));
				else if (collate == 0 && displayControl == DISPLAY_QUERY)
					printf(MSG("domain    board  device     resource               query  usage:reason\n"));
				else if (collate == 0)
					printf(MSG("domain    board  device     resource               usage\n"));
			}
			if (generateIOText(domainName, io, apReqId, collate) == -1)
				return (-1);
		}
		apIndex++;
	}
	if (collate == 0)
		printf(MSG("\n"));
	return (0);
}

/* The device part that begins every line of an I/O device. */
static void
putIoDevicePart(RowSink *row, const char *domainName, const char *apReqId, const char *drvInst)
{
	if (displayControl == DISPLAY_BY_BOARD)
		rowPut(row, "%-11s", drvInst);
	else
		rowPut(row, "%-10s%-7s%-11s", domainName, apReqId, drvInst);
}

/* The keys of an I/O device's client. */
enum { IO_CLIENT_RSRC, IO_CLIENT_USAGE, IO_QUERY_STATE, IO_QUERY_ERR, IO_CLIENT_KEYS };
static const RowKey ioClientKeys[IO_CLIENT_KEYS] = {
	ROW_KEY(RI_CLIENT_RSRC, DATA_TYPE_STRING), ROW_KEY(RI_CLIENT_USAGE, DATA_TYPE_STRING),
	ROW_KEY(RI_QUERY_STATE, DATA_TYPE_INT32), ROW_KEY(RI_QUERY_ERR, DATA_TYPE_STRING),
};

int
generateIOText(const char *domainName, ri_dev_t *io, const char *apReqId, int collate)
{
	nvpair_t *found[IO_CLIENT_KEYS];
	nvlist_t *props, *usageProps;
	ri_client_t *client;
	const char *drvInst, *resource, *usage, *reason, *shown;
	int32_t queryState;
	int clientsCounted = 0;
	size_t devicePart;
	RowSink row;

	if (domainName == NULL || io == NULL || apReqId == NULL) {
		fprintf(stderr, MSG("generateIOText(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	props = ri_dev_conf_props(io);
	if (props == NULL)
		return (-1);
	drvInst = lookupString(props, RI_IO_DRV_INST);
	if (drvInst == NULL)
		return (-1);

	/* The by-board report is never collated: it prints each board's section as it comes. */
	rowStart(&row, collate == 1 && displayControl != DISPLAY_BY_BOARD);
	putIoDevicePart(&row, domainName, apReqId, drvInst);
	devicePart = row.line.length;

	for (client = ri_client_next(io, NULL); client != NULL; client = ri_client_next(io, client)) {
		usageProps = ri_client_usage_props(client);
		if (usageProps == NULL)
			continue;
		findProperties(usageProps, ioClientKeys, IO_CLIENT_KEYS, found);
		resource = pairShownString(found[IO_CLIENT_RSRC]);
		usage = pairString(found[IO_CLIENT_USAGE]);
		queryState = -1;
		pairInt32(found[IO_QUERY_STATE], &queryState);
		reason = pairString(found[IO_QUERY_ERR]);

		/* Every client line begins with the device part, as the first one has it. */
		if (clientsCounted > 0)
			rowNextLine(&row, devicePart);
		clientsCounted++;

		if (!row.collating && displayControl == DISPLAY_QUERY) {
			if (reason != NULL)
				rowPut(&row, "%-23s%-7s%s\n", resource, getQstate(queryState), reason);
			else
				rowPut(&row, "%-23s%-7s\n", resource, getQstate(queryState));
		} else {
			/* The collated table shows the usage, never the reason. */
			shown = row.collating || reason == NULL ? usage : reason;
			if (shown != NULL)
				rowPut(&row, "%-23s%s\n", resource, shown);
			else
				rowPut(&row, "%-23s\n", resource);
		}
		if (row.collating)
			bufferCollateIoText(row.line.text);
	}

	/* A device without a client that has usage properties gets one line, the device part alone. */
	if (clientsCounted == 0) {
		rowPut(&row, "\n");
		if (row.collating)
			bufferCollateIoText(row.line.text);
	}
	rowEnd(&row);
	return (0);
}
