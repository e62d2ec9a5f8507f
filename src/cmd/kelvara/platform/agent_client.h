/*
 * Agent client: carries a resource-information request to the RHM agent of a domain and
 * hands back the agent's packed answer.
 */
#ifndef KELVARA_PLATFORM_AGENT_CLIENT_H
#define KELVARA_PLATFORM_AGENT_CLIENT_H

#include <stdint.h>

#define RI_REQ_MAX_BOARDS       16
#define RI_REQ_BOARD_NAME_SIZE  5    /* "SB15" and its NUL */
#define RI_REQ_DOMAIN_NAME_SIZE 128  /* the domain name that begins a domain entry */

/* Flag bits of reportFlags, passed to the agent unchanged. */
#define RI_REQ_QUERY   1
#define RI_REQ_VERBOSE 2
#define RI_REQ_FORCE   4

/* Result codes of RHMApp_handleRiInitRequest() besides 0 and the agent's own. */
#define RHM_SOCKET_ERROR  (-1)
#define RHM_COMM_MALFORMED 507
#define RHM_COMM_TIMEOUT   508
/* Nonzero results up to this are socket errors, those above it communication errors. */
#define RHM_LAST_SOCKET_RESULT 506

/* What a result of RHMApp_handleRiInitRequest() means to its caller. */
typedef enum RhmOutcome {
	RHM_OUTCOME_ANSWER,        /* an answer to unpack */
	RHM_OUTCOME_REFUSED,       /* the agent refused the request, whatever the result */
	RHM_OUTCOME_COMM_ERROR,    /* a result above RHM_LAST_SOCKET_RESULT */
	RHM_OUTCOME_SOCKET_ERROR   /* any other nonzero result */
} RhmOutcome;

typedef struct RiInitRequest {
	int32_t     boardCount;   /* board names in use in boardNames */
	char      **boardNames;   /* RI_REQ_MAX_BOARDS buffers of RI_REQ_BOARD_NAME_SIZE bytes */
	int32_t     reportFlags;
	int32_t     reserved;     /* not read by the agent client */
	const void *domainEntry;  /* begins with the NUL-terminated domain name */
} RiInitRequest;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends the request to the domain's agent and waits for its answer. On a zero result with a
 * zero *requestError, *packedAnswer holds *answerSize bytes of packed answer that live until the
 * process ends. *requestError is set on every return.
 */
int RHMApp_handleRiInitRequest(RiInitRequest *request, uint32_t *answerSize,
    char **packedAnswer, int *requestError);

/* The outcome of an exchange that returned result and set requestError. */
RhmOutcome RHMApp_outcomeOf(int result, int requestError);

/*
 * Tells the agent client, once and before the first request, the count requests the run will
 * make, in the order it will make them. The agents reached over a socket or through ssh are
 * then asked at once: each domain's requests in order, in one session of its own, every domain
 * at the same time. RHMApp_handleRiInitRequest() hands out each answer when the same request is
 * made; agents served in-process are asked then, as without a plan. The records and their
 * board names are read before this returns. Exchanges still running when the process exits
 * are ended, and their processes reaped, before it ends.
 */
void RHMApp_planRiInitRequests(const RiInitRequest *requests, int count);

#ifdef __cplusplus
}
#endif

#endif
