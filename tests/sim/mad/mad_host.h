#pragma once

/* Between the stand-in MAD library and the simulated fabric that serves it.
 * The stand-in keeps the library's behaviour (ports, retries, time-outs, the
 * layout of MADs); the fabric that a test process installs answers each MAD
 * as the devices on it would. Without an installed fabric no port opens. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZTK_SIM_MAD_SIZE 256
#define ZTK_SIM_MAD_MAX_HOPS 64

struct ztk_sim_mad_route {
    int lid; /* 0: directed route */
    int hops;
    uint8_t path[ZTK_SIM_MAD_MAX_HOPS];
};

/* One MAD on the wire: sent as it is, answered in place. */
struct ztk_sim_mad_exchange {
    struct ztk_sim_mad_route route;
    uint32_t qp;
    uint32_t qkey;
    int timeout_ms; /* what the sender waits for the answer */
    uint8_t mad[ZTK_SIM_MAD_SIZE];
};

struct ztk_sim_mad_host_calls {
    /* A port handle, or null when the CA cannot be opened for the classes. */
    void* (*open_port)(const char* ca_name, int port_number, const int* classes, int class_count);
    void (*close_port)(void* port);
    void (*set_retries)(void* port, int retries);
    void (*set_timeout)(void* port, int milliseconds);
    /* 0 when the exchange was answered (mad holds the answer), -1 when no
     * answer came. */
    int (*exchange)(void* port, struct ztk_sim_mad_exchange* exchange);
    /* Nonzero: the library still copies out and returns the answer of a MAD
     * that completed with an error status, reporting the status beside it
     * (library builds differ here); zero: such a MAD returns null. */
    int answer_despite_status;
};

void ztk_sim_mad_set_host(const struct ztk_sim_mad_host_calls* calls);
const struct ztk_sim_mad_host_calls* ztk_sim_mad_host(void);

#ifdef __cplusplus
}
#endif
