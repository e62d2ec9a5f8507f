/*
 * Resource-information library: unpacks the answer of an RHM agent into a tree of APs, their
 * CPUs, memory units and I/O devices, and the clients of each device, with libnvpair
 * name-value lists for their properties.
 */
#ifndef KELVARA_PLATFORM_RESOURCE_INFO_H
#define KELVARA_PLATFORM_RESOURCE_INFO_H

#include <stddef.h>
#include <libnvpair.h>

typedef struct ri_hdl    ri_hdl_t;
typedef struct ri_ap     ri_ap_t;
typedef struct ri_dev    ri_dev_t;
typedef struct ri_client ri_client_t;

/* Property keys, with the type each is stored as. */
#define RI_AP_REQ_ID     "ri.ap_req_id"     /* string, AP */
#define RI_CPU_ID        "ri.cpu_id"        /* int32, CPU */
#define RI_CPU_STATE     "ri.cpu_state"     /* string, CPU */
#define RI_CPU_SPEED     "ri.cpu_speed"     /* int32, CPU */
#define RI_CPU_ECACHE    "ri.cpu_ecache"    /* int32, CPU */
#define RI_MEM_BRD       "ri.mem_brd"       /* int32, memory unit */
#define RI_MEM_PERM      "ri.mem_perm"      /* int32, memory unit */
#define RI_MEM_ADDR      "ri.mem_addr"      /* uint64, memory unit */
#define RI_MEM_DOMAIN    "ri.mem_domain"    /* int32, memory unit */
#define RI_MEM_TARG      "ri.mem_targ"      /* string, memory unit */
#define RI_MEM_DEL       "ri.mem_del"       /* int32, memory unit */
#define RI_MEM_REMAINING "ri.mem_rem"       /* int32, memory unit */
#define RI_IO_DRV_INST   "ri.io_drv_inst"   /* string, I/O device */
#define RI_CLIENT_RSRC   "ri.client_rsrc"   /* string, client */
#define RI_CLIENT_USAGE  "ri.client_usage"  /* string, client */
#define RI_QUERY_STATE   "ri.query_state"   /* int32, client */
#define RI_QUERY_ERR     "ri.query_err"     /* string, client */

/* Query states of a client. */
#define RI_QUERY_OK   0
#define RI_QUERY_FAIL 1

/*
 * The library's entry-point table. Programs reach ri_unpack() only through its slot, which they
 * cast to ri_unpack_fn.
 */
#define RI_SYMS_COUNT  34
#define RI_UNPACK_SLOT 31

typedef void (*ri_sym_t)(void);
typedef int (*ri_unpack_fn)(char *packed, size_t size, ri_hdl_t **hdlp);

#ifdef __cplusplus
extern "C" {
#endif

extern ri_sym_t g_libzemi_syms[RI_SYMS_COUNT];

/* 0 with *hdlp set, or nonzero when the answer does not unpack or is not shaped like one. */
int ri_unpack(char *packed, size_t size, ri_hdl_t **hdlp);

/* Walks: NULL gives the first element, an element the next one; NULL after the last. */
ri_ap_t     *ri_ap_next(ri_hdl_t *hdl, ri_ap_t *ap);
ri_dev_t    *ri_cpu_next(ri_ap_t *ap, ri_dev_t *cpu);
ri_dev_t    *ri_mem_next(ri_ap_t *ap, ri_dev_t *mem);
ri_dev_t    *ri_io_next(ri_ap_t *ap, ri_dev_t *io);
ri_client_t *ri_client_next(ri_dev_t *dev, ri_client_t *client);

/* Property lists; a device or client may have none (NULL). */
nvlist_t *ri_ap_conf_props(ri_ap_t *ap);
nvlist_t *ri_dev_conf_props(ri_dev_t *dev);
nvlist_t *ri_client_usage_props(ri_client_t *client);

#ifdef __cplusplus
}
#endif

#endif
