/*
 * The list of domains to report and, for each, the names of its boards: the one domain of -d
 * with every board the configuration gives it, or every domain that owns one of the boards named
 * on the command line, with those boards.
 */
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvara.h"
#include "platform/domain_config.h"

DomainBrdEntry domainBrdList[MAX_DOMAIN_ENTRIES];
int32_t domainBrdListCnt;

/*
 * Copies a name into a field of the domain list. The command line and the checks below let only
 * names through that fit, so the bound only keeps a misuse from overrunning the field.
 */
static void
copyName(char *field, size_t size, const char *name)
{
	size_t len = strnlen(name, size - 1);

	memcpy(field, name, len);
	field[len] = '\0';
}

/*
 * Domain path: entry 0 names the domain, with the boards of the last configuration record that
 * carries its name, or with none when no record does.
 */
static void
listDomainBoards(const char *domainName)
{
	domain_config_t *records;
	int count = 0, i, k, n = 0;

	records = get_domain_config(&count);
	if (records == NULL) {
		fprintf(stderr, MSG("Invalid domain specified\n"));
		exit(EXIT_NO_DOMAIN);
	}
	if (get_domain_gen(domainName) != DR_VER_NGDR) {
		fprintf(stderr, MSG("kelvara is not supported for %s; use velsum\n"), domainName);
		free(records);
		exit(EXIT_NO_DOMAIN);
	}

	domainBrdListCnt = 1;
	copyName(domainBrdList[0].domainName, sizeof (domainBrdList[0].domainName), domainName);

	for (i = 0; i < count; i++) {
		const domain_config_t *rec = &records[i];

		if (memchr(rec->dc_name, '\0', sizeof (rec->dc_name)) == NULL ||
		    strcmp(rec->dc_name, domainName) != 0)
			continue;
		n = 0;
		for (k = 0; k <= DOMAIN_CONFIG_MAX_BOARDS && rec->dc_boards[k] != -1 &&
		    n < MAX_ENTRY_BOARDS; k++) {
			char *slot = domainBrdList[0].boardNames[n];
			int len = snprintf(slot, BOARD_NAME_SIZE, "SB%d", rec->dc_boards[k]);

			/*
			 * Only a number of three or more characters gives a name that does not fit
			 * its slot; such a board cannot be named to the agent, so it is left out.
			 */
			if (len < 0 || len >= BOARD_NAME_SIZE) {
				slot[0] = '\0';
				fprintf(stderr, MSG("Board number %d of domain %s cannot be "
				    "reported; left out\n"), rec->dc_boards[k], domainName);
				continue;
			}
			n++;
		}
	}
	free(records);
	domainBrdList[0].boardCount = n;
}

/*
 * Board path: every domain that owns one of the boards, each with those of its boards. Without a
 * configuration (the platform file is missing, unreadable or refused, and the loader has said
 * why) no board has a domain; that ends the run as it ends the domain path, rather than calling
 * every board domainless and reporting success.
 */
static void
listBoardDomains(BoardId *boardIds)
{
	domain_config_t *records;
	BoardId *board;
	int count = 0;

	records = get_domain_config(&count);
	if (records == NULL) {
		fprintf(stderr, MSG("No domain configuration available\n"));
		exit(EXIT_NO_DOMAIN);
	}
	free(records);

	domainBrdListCnt = 0;
	for (board = boardIds; board->name[0] != '\0'; board++) {
		char *domain = ADR_board_to_domain(board->number);

		if (domain == NULL) {
			fprintf(stderr, MSG("No domain for %s\n"), board->name);
			continue;
		}
		if (get_domain_gen(domain) != DR_VER_NGDR) {
			fprintf(stderr, MSG("kelvara is not supported for %s; use velsum\n"),
			    board->name);
		} else if (strlen(domain) >= DOMAIN_NAME_SIZE) {
			/* A name cut to fit would name another domain to the agent. */
			fprintf(stderr, MSG("Domain name of %s is longer than %d characters; "
			    "board left out\n"), board->name, DOMAIN_NAME_SIZE - 1);
		} else {
			saveDomainAndBoard(domain, board);
		}
		free(domain);
	}
}

void
createDomainBrdList(const char *domainName, BoardId *boardIds)
{
	if (domainName == NULL) {
		fprintf(stderr, MSG("createDomainBrdList(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}
	if (domainName[0] != '\0')
		listDomainBoards(domainName);
	else if (boardIds != NULL)
		listBoardDomains(boardIds);
	else
		domainBrdListCnt = 0;
}

void
saveDomainAndBoard(const char *domainName, BoardId *board)
{
	DomainBrdEntry *entry;
	int i, k;

	if (domainName == NULL || board == NULL) {
		fprintf(stderr, MSG("saveDomainAndBoard(): Null pointer encountered.\n"));
		exit(EXIT_INTERNAL);
	}

	for (i = 0; i < domainBrdListCnt; i++) {
		entry = &domainBrdList[i];
		if (strcmp(entry->domainName, domainName) != 0)
			continue;
		for (k = 0; k < entry->boardCount; k++) {
			if (strcmp(entry->boardNames[k], board->name) == 0)
				return;
		}
		/*
		 * Sixteen names fill an entry; more can only be other spellings of the same
		 * boards (SB3, SB03, SB 3), which the entry cannot hold.
		 */
		if (entry->boardCount >= MAX_ENTRY_BOARDS) {
			fprintf(stderr, MSG("Too many board names for domain %s; %s left out\n"),
			    domainName, board->name);
			return;
		}
		copyName(entry->boardNames[entry->boardCount], BOARD_NAME_SIZE, board->name);
		entry->boardCount++;
		return;
	}

	/* The board path adds one domain per board number at most, so this is only a guard. */
	if (domainBrdListCnt >= MAX_DOMAIN_ENTRIES) {
		fprintf(stderr, MSG("Too many domains; %s left out\n"), board->name);
		return;
	}
	entry = &domainBrdList[domainBrdListCnt];
	copyName(entry->domainName, sizeof (entry->domainName), domainName);
	copyName(entry->boardNames[0], BOARD_NAME_SIZE, board->name);
	entry->boardCount = 1;
	domainBrdListCnt++;
}
