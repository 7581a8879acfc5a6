/* A stand-in for the InfiniBand MAD library, with its soname and the entry
 * points the in-band device calls, declared by the library's own header. It
 * behaves as the library does towards its caller (ports, retries and
 * time-outs, MAD layout, statuses, where answers land) and hands each MAD to
 * the simulated fabric that the loading process installed (mad_host.h).
 * STAND_IN_PARTIAL leaves smp_set_via out. */

#include <infiniband/mad.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/sim/mad/mad_host.h"

/* Wraps the fabric's port handle together with the per-port settings that do_rpc reads. */
struct ibmad_port {
    void* host_port;
    int retries;
    int timeout;
    /* Written by smp_mkey_set and put into every SMP sent through this port; calloc starts it at
       0, which sends no key. */
    uint64_t smp_mkey;
};

enum { DEFAULT_RETRIES = 3, DEFAULT_TIMEOUT_MS = 1000, SMP_MKEY_OFFSET = 24, GENERAL_KEY_OFFSET = 24 };

/* Transaction IDs are shared by every port and start at 1. A retry resends the same ID, since it
   is copied from the snapshot. */
static uint64_t next_tid = 1;

static void put16(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static void put32(uint8_t* at, uint32_t value)
{
    put16(at, value >> 16);
    put16(at + 2, value);
}

static void put64(uint8_t* at, uint64_t value)
{
    put32(at, (uint32_t)(value >> 32));
    put32(at + 4, (uint32_t)value);
}

static uint32_t get16(const uint8_t* at)
{
    return (uint32_t)at[0] << 8 | at[1];
}

/* One request and its answer; the library's rpc path. */
struct rpc_call {
    int mgtclass; /* without the version marker */
    int method;
    unsigned attr_id;
    unsigned attr_mod;
    int timeout;
    uint64_t mkey;
    /* The window of the MAD that the payload is copied into and that the answer is copied back out
       of. */
    int dataoffs;
    int datasz;
    uint32_t oui;
};

static void* do_rpc(const struct ibmad_port* port, const struct rpc_call* call, ib_portid_t* dport,
                    const void* payload, void* rcvdata, uint32_t* rstatus, int* error)
{
    const struct ztk_sim_mad_host_calls* host = ztk_sim_mad_host();
    struct ztk_sim_mad_exchange exchange;
    uint8_t* mad = exchange.mad;
    /* Retries of 0 or less still make one attempt. */
    int attempts = port->retries > 0 ? port->retries : 1;
    int answered = -1;
    uint32_t status;

    *error = 0;
    /* The data window must fit inside the MAD; for example, offset 64 with size 200 exceeds 256
       when ZTK_SIM_MAD_SIZE is 256. */
    if (host == NULL || port == NULL || dport == NULL || call->dataoffs < 0 || call->datasz < 0 ||
        call->dataoffs + call->datasz > ZTK_SIM_MAD_SIZE) {
        *error = EINVAL;
        errno = EINVAL;
        return NULL;
    }
    memset(&exchange, 0, sizeof(exchange));
    exchange.route.lid = dport->lid;
    /* A positive LID routes by LID alone; otherwise the directed path and hop count are sent. */
    if (dport->lid <= 0) {
        exchange.route.hops = dport->drpath.cnt;
        memcpy(exchange.route.path, dport->drpath.p, sizeof(exchange.route.path));
    }
    exchange.qp = dport->qp;
    exchange.qkey = dport->qkey;
    /* A per-call timeout wins; 0 or less falls back to the port's timeout. */
    exchange.timeout_ms = call->timeout > 0 ? call->timeout : port->timeout;
    /* Base version 1 and class version 1. */
    mad[0] = 1;
    mad[1] = (uint8_t)call->mgtclass;
    mad[2] = 1;
    mad[3] = (uint8_t)call->method;
    /* Directed-route SMPs carry the hop count in byte 7. */
    if (call->mgtclass == 0x81) {
        mad[7] = (uint8_t)dport->drpath.cnt;
    }
    put64(mad + 8, next_tid++);
    put16(mad + 16, call->attr_id);
    put32(mad + 20, call->attr_mod);
    /* SMPs and other classes both place the key at offset 24; a key of 0 leaves the field zero. */
    if (call->mkey != 0) {
        put64(mad + (call->mgtclass == 0x01 || call->mgtclass == 0x81 ? SMP_MKEY_OFFSET : GENERAL_KEY_OFFSET),
              call->mkey);
    }
    /* The OUI goes into bytes 37-39 only for the range 2 vendor classes 0x30-0x4f. */
    if (call->oui != 0 && call->mgtclass >= 0x30 && call->mgtclass <= 0x4f) {
        mad[37] = (uint8_t)(call->oui >> 16);
        mad[38] = (uint8_t)(call->oui >> 8);
        mad[39] = (uint8_t)call->oui;
    }
    if (payload != NULL && call->datasz > 0) {
        memcpy(mad + call->dataoffs, payload, (size_t)call->datasz);
    }

    /* The host answers in place, so each attempt restores the original request from this copy. */
    uint8_t sent[ZTK_SIM_MAD_SIZE];
    memcpy(sent, mad, sizeof(sent));
    for (int attempt = 0; attempt < attempts && answered != 0; ++attempt) {
        memcpy(mad, sent, sizeof(sent));
        answered = host->exchange(port->host_port, &exchange);
    }
    /* Every attempt lost: both error and errno become ETIMEDOUT. */
    if (answered != 0) {
        *error = ETIMEDOUT;
        errno = ETIMEDOUT;
        return NULL;
    }
    status = get16(mad + 4);
    /* Bit 15 of a directed-route status is stripped before callers see it. */
    if (call->mgtclass == 0x81) {
        status &= 0x7fff;
    }
    *rstatus = status;
    /* A non-zero status fails with errno EIO but leaves *error at 0, unless the host asks for
       answers despite status. */
    if (status != 0 && !host->answer_despite_status) {
        errno = EIO;
        return NULL;
    }
    /* Only the data window of the answer is copied out. */
    if (rcvdata != NULL && call->datasz > 0) {
        memcpy(rcvdata, mad + call->dataoffs, (size_t)call->datasz);
    }
    /* With no receive buffer the result is NULL even on success. */
    return rcvdata;
}

struct ibmad_port* mad_rpc_open_port(char* dev_name, int dev_port, int* mgmt_classes, int num_classes)
{
    const struct ztk_sim_mad_host_calls* host = ztk_sim_mad_host();
    if (host == NULL || num_classes < 0 || (num_classes > 0 && mgmt_classes == NULL)) {
        errno = ENODEV;
        return NULL;
    }
    /* The fabric refuses unknown CA names and classes it cannot open. */
    void* host_port = host->open_port(dev_name, dev_port, mgmt_classes, num_classes);
    if (host_port == NULL) {
        /* The library reports its failures on standard error. */
        fprintf(stderr, "stand-in MAD library: cannot open port %d of %s\n", dev_port, dev_name ? dev_name : "(any)");
        errno = ENODEV;
        return NULL;
    }
    /* If allocation fails, the fabric port is closed again so it does not stay open with no owner. */
    struct ibmad_port* port = calloc(1, sizeof(*port));
    if (port == NULL) {
        host->close_port(host_port);
        return NULL;
    }
    port->host_port = host_port;
    port->retries = DEFAULT_RETRIES;
    port->timeout = DEFAULT_TIMEOUT_MS;
    return port;
}

void mad_rpc_close_port(struct ibmad_port* srcport)
{
    const struct ztk_sim_mad_host_calls* host = ztk_sim_mad_host();
    if (srcport == NULL) {
        return;
    }
    if (host != NULL) {
        host->close_port(srcport->host_port);
    }
    free(srcport);
}

void mad_rpc_set_retries(struct ibmad_port* port, int retries)
{
    const struct ztk_sim_mad_host_calls* host = ztk_sim_mad_host();
    /* The local copy drives do_rpc's attempts; the host copy is only recorded. */
    port->retries = retries;
    if (host != NULL) {
        host->set_retries(port->host_port, retries);
    }
}

void mad_rpc_set_timeout(struct ibmad_port* port, int timeout)
{
    const struct ztk_sim_mad_host_calls* host = ztk_sim_mad_host();
    port->timeout = timeout;
    if (host != NULL) {
        host->set_timeout(port->host_port, timeout);
    }
}

static void* versioned_rpc(const struct ibmad_port* port, ib_rpc_t* rpc, ib_portid_t* dport, const void* payload,
                           void* rcvdata)
{
    /* The version marker lives in the upper bits of mgtclass; only a version 1 rpc struct has an
       error field to fill. */
    const int version1 = (rpc->mgtclass & IB_MAD_RPC_VERSION_MASK) == IB_MAD_RPC_VERSION1;
    struct rpc_call call = {rpc->mgtclass & 0xff, rpc->method, rpc->attr.id, rpc->attr.mod, rpc->timeout,
                            rpc->mkey, rpc->dataoffs, rpc->datasz, rpc->oui};
    int error = 0;
    void* result = do_rpc(port, &call, dport, payload, rcvdata, &rpc->rstatus, &error);
    if (version1) {
        ((ib_rpc_v1_t*)rpc)->error = error;
    }
    return result;
}

void* mad_rpc(const struct ibmad_port* port, ib_rpc_t* rpc, ib_portid_t* dport, void* payload, void* rcvdata)
{
    return versioned_rpc(port, rpc, dport, payload, rcvdata);
}

void* mad_rpc_rmpp(const struct ibmad_port* port, ib_rpc_t* rpc, ib_portid_t* dport, ib_rmpp_hdr_t* rmpp, void* data)
{
    (void)rmpp;
    /* The RMPP header is ignored, and data serves as both payload and receive buffer, so only one
       MAD travels. */
    return versioned_rpc(port, rpc, dport, data, data);
}

static uint8_t* smp_via(void* data, ib_portid_t* portid, int method, unsigned attrid, unsigned mod, unsigned timeout,
                        int* rstatus, const struct ibmad_port* port)
{
    struct rpc_call call = {0};
    uint32_t status = 0;
    int error = 0;
    /* LID 0 or below selects directed-route class 0x81; a positive LID selects LID-routed 0x01. */
    call.mgtclass = portid->lid <= 0 ? 0x81 : 0x01;
    call.method = method;
    call.attr_id = attrid;
    call.attr_mod = mod;
    call.timeout = (int)timeout;
    call.mkey = port != NULL ? port->smp_mkey : 0;
    call.dataoffs = IB_SMP_DATA_OFFS;
    call.datasz = IB_SMP_DATA_SIZE;
    /* The caller's port ID is modified: SL and QP become 0. */
    portid->sl = 0;
    portid->qp = 0;
    uint8_t* result = do_rpc(port, &call, portid, data, data, &status, &error);
    if (rstatus != NULL) {
        *rstatus = (int)status;
    }
    return result;
}

uint8_t* smp_query_via(void* buf, ib_portid_t* id, unsigned attrid, unsigned mod, unsigned timeout,
                       const struct ibmad_port* srcport)
{
    return smp_via(buf, id, IB_MAD_METHOD_GET, attrid, mod, timeout, NULL, srcport);
}

#ifndef STAND_IN_PARTIAL
uint8_t* smp_set_via(void* buf, ib_portid_t* id, unsigned attrid, unsigned mod, unsigned timeout,
                     const struct ibmad_port* srcport)
{
    return smp_via(buf, id, IB_MAD_METHOD_SET, attrid, mod, timeout, NULL, srcport);
}
#endif

uint8_t* smp_query_status_via(void* rcvbuf, ib_portid_t* portid, unsigned attrid, unsigned mod, unsigned timeout,
                              int* rstatus, const struct ibmad_port* srcport)
{
    return smp_via(rcvbuf, portid, IB_MAD_METHOD_GET, attrid, mod, timeout, rstatus, srcport);
}

uint8_t* smp_set_status_via(void* data, ib_portid_t* portid, unsigned attrid, unsigned mod, unsigned timeout,
                            int* rstatus, const struct ibmad_port* srcport)
{
    return smp_via(data, portid, IB_MAD_METHOD_SET, attrid, mod, timeout, rstatus, srcport);
}

void smp_mkey_set(struct ibmad_port* srcport, uint64_t mkey)
{
    srcport->smp_mkey = mkey;
}

uint8_t* ib_vendor_call_via(void* data, ib_portid_t* portid, ib_vendor_call_t* call, struct ibmad_port* srcport)
{
    int range1 = call->mgmt_class >= 0x09 && call->mgmt_class <= 0x0f;
    int range2 = call->mgmt_class >= 0x30 && call->mgmt_class <= 0x4f;
    struct rpc_call rpc = {0};
    uint32_t status = 0;
    int error = 0;
    /* Vendor calls need a positive LID and a vendor class; otherwise NULL is returned without
       touching errno. */
    if (portid->lid <= 0 || (!range1 && !range2)) {
        return NULL;
    }
    rpc.mgtclass = (int)call->mgmt_class;
    rpc.method = (int)call->method;
    rpc.attr_id = call->attrid;
    rpc.attr_mod = call->mod;
    rpc.timeout = (int)call->timeout;
    /* Range 1 classes send no OUI, even if the call carries one. */
    rpc.dataoffs = range1 ? IB_VENDOR_RANGE1_DATA_OFFS : IB_VENDOR_RANGE2_DATA_OFFS;
    rpc.datasz = range1 ? IB_VENDOR_RANGE1_DATA_SIZE : IB_VENDOR_RANGE2_DATA_SIZE;
    rpc.oui = range1 ? 0 : call->oui;
    /* QP 1 and, when unset, the default QP1 Q_Key are written into the caller's port ID. */
    portid->qp = 1;
    if (portid->qkey == 0) {
        portid->qkey = IB_DEFAULT_QP1_QKEY;
    }
    uint8_t* result = do_rpc(srcport, &rpc, portid, data, data, &status, &error);
    /* errno is overwritten only when do_rpc reported an error; a status failure keeps the EIO that
       do_rpc set. */
    errno = error != 0 ? error : errno;
    return result;
}

/* "0,1,3": hops from the local port, the first one 0. */
static int parse_path(const char* text, ib_dr_path_t* path)
{
    /* "0,1,3" gives p = {0, 1, 3} and cnt 2. An empty string, a trailing comma, a non-number, a
       hop above 255 or too many hops return -1. */
    const char* at = text;
    int count = 0;
    memset(path, 0, sizeof(*path));
    while (*at != '\0') {
        char* end = NULL;
        long hop = strtol(at, &end, 10);
        if (end == at || hop < 0 || hop > 255 || count >= IB_SUBNET_PATH_HOPS_MAX) {
            return -1;
        }
        path->p[count++] = (uint8_t)hop;
        at = end;
        if (*at == ',') {
            ++at;
            if (*at == '\0') {
                return -1;
            }
        } else if (*at != '\0') {
            return -1;
        }
    }
    if (count == 0) {
        return -1;
    }
    path->cnt = count - 1;
    /* Both DR LIDs are set to 0xffff, meaning permissive. */
    path->drslid = 0xffff;
    path->drdlid = 0xffff;
    return 0;
}

int ib_resolve_portid_str_via(ib_portid_t* portid, char* addr_str, enum MAD_DEST dest, ib_portid_t* sm_id,
                              const struct ibmad_port* srcport)
{
    (void)sm_id;
    (void)srcport;
    if (portid == NULL || addr_str == NULL) {
        return -1;
    }
    /* The LID stays 0 for a directed path, which makes do_rpc send along the path. */
    memset(portid, 0, sizeof(*portid));
    if (dest == IB_DEST_LID) {
        char* end = NULL;
        errno = 0;
        /* Base 0 accepts hex and octal too, so "0x10" resolves to LID 16. */
        long lid = strtol(addr_str, &end, 0);
        if (end == addr_str || *end != '\0' || errno != 0 || lid <= 0 || lid > 0xffff) {
            return -1;
        }
        portid->lid = (int)lid;
        return 0;
    }
    if (dest == IB_DEST_DRPATH) {
        return parse_path(addr_str, &portid->drpath);
    }
    /* Any other destination type is unsupported. */
    return -1;
}
