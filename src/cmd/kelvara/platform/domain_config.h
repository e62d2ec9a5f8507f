/*
 * Domain configuration library of the service processor: which domains exist, which boards
 * each one owns, and which generation of dynamic reconfiguration each domain runs.
 */
#ifndef KELVARA_PLATFORM_DOMAIN_CONFIG_H
#define KELVARA_PLATFORM_DOMAIN_CONFIG_H

#include <stdint.h>

/* Generations returned by get_domain_gen(); only DR_VER_NGDR domains can be reported. */
#define GETHOST_FAIL   (-3)
#define SOCKET_FAIL    (-2)
#define DR_VER_UNKNOWN (-1)
#define DR_VER_LGDR    0
#define DR_VER_NGDR    1

#define DOMAIN_CONFIG_NAME_SIZE   256
#define DOMAIN_CONFIG_MAX_BOARDS  209   /* board numbers one record holds before its -1 end */
#define DOMAIN_CONFIG_RECORD_SIZE 1096

/* One configuration record: the domain name, then its board numbers ended by -1. */
typedef struct domain_config {
	char    dc_name[DOMAIN_CONFIG_NAME_SIZE];
	int32_t dc_boards[DOMAIN_CONFIG_MAX_BOARDS + 1];
} domain_config_t;

#ifdef __cplusplus
static_assert(sizeof(domain_config_t) == DOMAIN_CONFIG_RECORD_SIZE, "record layout");
extern "C" {
#endif

/* A malloc()ed array of *count records, or NULL when no configuration is available. */
domain_config_t *get_domain_config(int *count);

/* The generation of the named domain, one of the DR_VER_* values or a failure code. */
int get_domain_gen(const char *domain_name);

/* A malloc()ed copy of the name of the domain that owns the board, or NULL. */
char *ADR_board_to_domain(int board);

#ifdef __cplusplus
}
#endif

#endif
