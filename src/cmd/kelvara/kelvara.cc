/*
 * kelvara: the command line and the order of one run.
 *
 * main() selects the message catalogue, has the command line parsed, the domain list built, every
 * listed domain asked and reported, and the collated tables printed when several domains were
 * reported together. Every failure after parsing ends the process where it is met.
 */
#include <ctype.h>
#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "kelvara.h"

/* Longest -d argument: what a domain list entry holds of a domain name. */
#define MAX_DOMAIN_ID_LEN (DOMAIN_NAME_SIZE - 1)
/* Longest board id: what a domain list entry holds of a board name. */
#define MAX_BOARD_ID_LEN  (BOARD_NAME_SIZE - 1)

int32_t displayControl = DISPLAY_BY_DEVICE;
char domain_id[DOMAIN_ID_SIZE];

/* Set once checkStandardOutput() has closed standard output, which is then flushed no more. */
static int stdoutClosed;

void
printUsage(void)
{
	printf(MSG("usage:\n"));
	printf(MSG("kelvara [-v] [ -p <bydevice|byboard|query|force> ]\n"));
	printf(MSG("\tboard_id...\n"));
	printf(MSG("kelvara [-v] [ -p <bydevice|byboard|query|force> ]\n"));
	printf(MSG("\t-d domain_id\n"));
	printf(MSG("kelvara -h\n"));
}

/* Sets the report type and flags that a -p argument names; 0, or -1 for an unknown type. */
int
setReportType(const char *type, int *reportFlags)
{
	if (strcasecmp(type, "bydevice") == 0) {
		displayControl = DISPLAY_BY_DEVICE;
	} else if (strcasecmp(type, "byboard") == 0) {
		displayControl = DISPLAY_BY_BOARD;
	} else if (strcasecmp(type, "query") == 0) {
		*reportFlags |= REPORT_FLAG_QUERY;
		displayControl = DISPLAY_QUERY;
	} else if (strcasecmp(type, "force") == 0) {
		*reportFlags |= REPORT_FLAG_QUERY | REPORT_FLAG_FORCE;
		displayControl = DISPLAY_QUERY;
	} else {
		return (-1);
	}
	return (0);
}

/* Fills one board-id element from a board id as typed; 0, or -1 when it is not a valid id. */
int
setBoardId(BoardId *board, const char *arg)
{
	int number;

	if (strncasecmp(arg, "sb", 2) != 0)
		return (-1);
	number = atoi(arg + 2);
	if (number < 0 || number > MAX_BOARD_NUMBER)
		return (-1);
	/*
	 * The name travels to the agent and into the report as typed, so a longer spelling such
	 * as sb015 would not fit a board name of the domain list; it is refused, never cut.
	 */
	if (strlen(arg) > MAX_BOARD_ID_LEN)
		return (-1);

	board->number = number;
	strcpy(board->name, arg);
	board->name[0] = (char)toupper((unsigned char)board->name[0]);
	board->name[1] = (char)toupper((unsigned char)board->name[1]);
	return (0);
}

int
parseCommandLine(int argc, char **argv, BoardId **boardIds, int *reportFlags)
{
	BoardId *boards;
	int opt, n, i;

	if (argv == NULL || boardIds == NULL || reportFlags == NULL) {
		fprintf(stderr, MSG("parseCommandLine(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	*reportFlags = 0;
	domain_id[0] = '\0';

	/* "+": scan in the POSIX way, so that every argument after the first board id is a board id. */
	while ((opt = getopt(argc, argv, "+hd:p:v")) != -1) {
		switch (opt) {
		case 'h':
			return (PARSE_USAGE);
		case 'd':
			if (strlen(optarg) > MAX_DOMAIN_ID_LEN) {
				fprintf(stderr, MSG("Domain id is longer than %d characters.\n"),
				    MAX_DOMAIN_ID_LEN);
				return (PARSE_USAGE);
			}
			strcpy(domain_id, optarg);
			break;
		case 'p':
			if (setReportType(optarg, reportFlags) != 0) {
				fprintf(stderr, MSG("Invalid report type.\n"));
				return (PARSE_USAGE);
			}
			break;
		case 'v':
			*reportFlags |= REPORT_FLAG_VERBOSE;
			break;
		default:
			/* getopt() has explained the unknown option or the missing argument. */
			return (PARSE_USAGE);
		}
	}

	n = argc - optind;
	if (domain_id[0] != '\0' && displayControl == DISPLAY_QUERY) {
		fprintf(stderr, MSG("The query or force report types apply to exactly one board.\n"));
		return (PARSE_EXPLAINED);
	}
	if (n == 0)
		return (domain_id[0] != '\0' ? PARSE_OK : PARSE_USAGE);
	if (domain_id[0] != '\0') {
		fprintf(stderr, MSG("Board ids are not specified with -d.\n"));
		return (PARSE_USAGE);
	}
	if (n > 1 && displayControl == DISPLAY_QUERY) {
		fprintf(stderr, MSG("The query or force report types apply to exactly one board.\n"));
		return (PARSE_EXPLAINED);
	}

	boards = (BoardId *)malloc(((size_t)n + 1) * sizeof (BoardId));
	if (boards == NULL) {
		fprintf(stderr, MSG("Memory allocation error of board_id.\n"));
		return (PARSE_EXPLAINED);
	}
	*boardIds = boards;
	boards[n].name[0] = '\0';

	for (i = 0; i < n; i++) {
		if (setBoardId(&boards[i], argv[optind + i]) != 0) {
			fprintf(stderr, MSG("Invalid Board id specified.\n"));
			return (PARSE_USAGE);
		}
	}
	return (PARSE_OK);
}

/*
 * Registered with atexit(): a report that did not reach standard output is a failure, whatever
 * status the run was ending with. A reader that went away (EPIPE, when SIGPIPE is ignored) is not
 * a failure, and neither is a closed standard output that was never written to.
 */
void
checkStandardOutput(void)
{
	int failed = ferror(stdout);
	int pending = __fpending(stdout) > 0;

	stdoutClosed = 1;
	errno = 0;
	if (fclose(stdout) != 0 && (failed || pending || errno != EBADF))
		failed = 1;
	if (!failed || errno == EPIPE)
		return;
	if (errno != 0)
		fprintf(stderr, MSG("Unable to write standard output: %s\n"), strerror(errno));
	else
		fprintf(stderr, MSG("Unable to write standard output.\n"));
	_exit(EXIT_INTERNAL);
}

/*
 * Standard output's buffer when it is a file or a pipe: a large report leaves in a few large
 * writes instead of one per 4 KiB block, and a small one in one write at exit, as before. A
 * terminal keeps the C library's line buffering, so that an operator sees each line as it is
 * finished and a message on standard error after the lines printed before it. The buffer is
 * static so that a small report touches only the pages it fills. 64 KiB, what a pipe passes at
 * a time whatever the write: the largest report (1.6 MB) is 25 writes, and the buffer adds
 * little to the peak memory of a report whose answer is small.
 */
#define OUTPUT_BUFFER_SIZE (64 * 1024)

static char outputBuffer[OUTPUT_BUFFER_SIZE];

/*
 * Writes of the standard error stream that standard output's buffer does not overtake: what is
 * buffered for standard output is written first, so that with both streams in one pipe or file
 * (kelvara ... 2>&1 | less) a message follows the lines printed before it, as on a terminal.
 * Neither stream's bytes change. The stream is unbuffered, so each message is one write.
 */
static ssize_t
writeErrorText(void *cookie, const char *text, size_t size)
{
	size_t done = 0;

	(void) cookie;
	if (!stdoutClosed)
		(void) fflush(stdout);
	while (done < size) {
		ssize_t n = write(STDERR_FILENO, text + done, size - done);

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return (done > 0 ? (ssize_t)done : -1);
		done += (size_t)n;
	}
	return ((ssize_t)done);
}

void
setOutputBuffer(void)
{
	static cookie_io_functions_t errorText = { NULL, writeErrorText, NULL, NULL };
	static FILE *orderedStderr;

	if (isatty(STDOUT_FILENO))
		return;
	(void) setvbuf(stdout, outputBuffer, _IOFBF, sizeof (outputBuffer));
	/* Once per process; a harness that runs the program again keeps the first stream. */
	if (orderedStderr == NULL) {
		orderedStderr = fopencookie(NULL, "w", errorText);
		if (orderedStderr == NULL)
			return;
		(void) setvbuf(orderedStderr, NULL, _IONBF, 0);
	}
	stderr = orderedStderr;
}

int
main(int argc, char **argv)
{
	BoardId *boardIds = NULL;
	int reportFlags = 0;
	int rc;

	(void) setlocale(LC_ALL, "");
	(void) textdomain(KELVARA_TEXT_DOMAIN);
	(void) atexit(checkStandardOutput);
	setOutputBuffer();

	if (argc == 1) {
		printUsage();
		exit(EXIT_USAGE);
	}

	rc = parseCommandLine(argc, argv, &boardIds, &reportFlags);
	if (rc < 0) {
		if (rc == PARSE_USAGE)
			printUsage();
		exit(EXIT_USAGE);
	}

	createDomainBrdList(domain_id, boardIds);
	retrieveResourceInfo(reportFlags);

	printCollatedTables();
	exit(EXIT_REPORTED);
}
