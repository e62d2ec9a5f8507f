/*
 * Retrieval: asks the RHM agent of every listed domain for its resources, one request per domain
 * or, in the by-board report, one per board, and hands each unpacked answer to the report before
 * the next answer is taken. The agent client is told every request beforehand, so that it can
 * ask the agents on other hosts at once; it hands the answers out in this order all the same.
 */
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvara.h"
#include "platform/agent_client.h"
#include "platform/resource_info.h"

/* Sends the request and unpacks the answer; any failure ends the run. */
static ri_hdl_t *
exchange(RiInitRequest *request)
{
	ri_unpack_fn unpack = (ri_unpack_fn)g_libzemi_syms[RI_UNPACK_SLOT];
	uint32_t answerSize = 0;
	char *packedAnswer = NULL;
	int requestError = 0;
	ri_hdl_t *handle = NULL;
	int rc;

	rc = RHMApp_handleRiInitRequest(request, &answerSize, &packedAnswer, &requestError);
	switch (RHMApp_outcomeOf(rc, requestError)) {
	case RHM_OUTCOME_REFUSED:
		fprintf(stderr, MSG("handleRiInit request error.\n"));
		exit(EXIT_BAD_ANSWER);
	case RHM_OUTCOME_COMM_ERROR:
		fprintf(stderr, MSG("RHM communication error.\n"));
		exit(EXIT_AGENT_COMM);
	case RHM_OUTCOME_SOCKET_ERROR:
		fprintf(stderr, MSG("libqtp socket error.\n"));
		exit(EXIT_AGENT_COMM);
	case RHM_OUTCOME_ANSWER:
		break;
	}
	if (unpack(packedAnswer, answerSize, &handle) != 0) {
		fprintf(stderr, MSG("ri_unpack() failed\n"));
		exit(EXIT_BAD_ANSWER);
	}
	return (handle);
}

/* Every request of the run, as many as the list holds boards at the most. */
static RiInitRequest plannedRequests[MAX_DOMAIN_ENTRIES * MAX_ENTRY_BOARDS];
static char *plannedNames[MAX_DOMAIN_ENTRIES][MAX_ENTRY_BOARDS];

void
planResourceRequests(int reportFlags)
{
	RiInitRequest *request;
	int i, k, count = 0;

	for (i = 0; i < domainBrdListCnt && i < MAX_DOMAIN_ENTRIES; i++) {
		DomainBrdEntry *entry = &domainBrdList[i];

		for (k = 0; k < entry->boardCount && k < MAX_ENTRY_BOARDS; k++)
			plannedNames[i][k] = entry->boardNames[k];
		if (displayControl == DISPLAY_BY_BOARD) {
			for (k = 0; k < entry->boardCount && k < MAX_ENTRY_BOARDS; k++) {
				request = &plannedRequests[count++];
				request->boardCount = 1;
				request->boardNames = &plannedNames[i][k];
				request->reportFlags = reportFlags;
				request->reserved = 0;
				request->domainEntry = entry;
			}
		} else if (displayControl == DISPLAY_BY_DEVICE || displayControl == DISPLAY_QUERY) {
			request = &plannedRequests[count++];
			request->boardCount = entry->boardCount;
			request->boardNames = plannedNames[i];
			request->reportFlags = reportFlags;
			request->reserved = 0;
			request->domainEntry = entry;
		}
	}
	RHMApp_planRiInitRequests(plannedRequests, count);
}

void
retrieveResourceInfo(int reportFlags)
{
	char *boardNames[RI_REQ_MAX_BOARDS];
	RiInitRequest request;
	ri_hdl_t *handle;
	int i, k, firstRequest, collate;

	for (i = 0; i < RI_REQ_MAX_BOARDS; i++) {
		boardNames[i] = (char *)malloc(RI_REQ_BOARD_NAME_SIZE);
		if (boardNames[i] == NULL) {
			fprintf(stderr, MSG("Unable to allocate memory\n"));
			exit(EXIT_INTERNAL);
		}
	}

	planResourceRequests(reportFlags);
	memset(&request, 0, sizeof (request));
	request.boardNames = boardNames;

	for (i = 0; i < domainBrdListCnt; i++) {
		DomainBrdEntry *entry = &domainBrdList[i];

		request.domainEntry = entry;
		request.boardCount = entry->boardCount;
		request.reportFlags = reportFlags;
		firstRequest = 1;

		for (k = 0; k < entry->boardCount; k++) {
			if (displayControl == DISPLAY_BY_BOARD) {
				request.boardCount = 1;
				strcpy(boardNames[0], entry->boardNames[k]);
				handle = exchange(&request);
				(void) extractCPUMemInfo(entry, handle, firstRequest, 0);
				(void) extractIOInfo(entry, handle, 0);
				firstRequest = 0;
			} else {
				strcpy(boardNames[k], entry->boardNames[k]);
			}
		}

		if (displayControl == DISPLAY_BY_DEVICE || displayControl == DISPLAY_QUERY) {
			handle = exchange(&request);
			collate = reportIsCollated();
			(void) extractCPUMemInfo(entry, handle, firstRequest, collate);
			(void) extractIOInfo(entry, handle, collate);
		}
	}

	for (i = 0; i < RI_REQ_MAX_BOARDS; i++)
		free(boardNames[i]);
}
