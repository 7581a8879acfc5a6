#pragma once

// The records and entry points of the InfiniBand MAD library (libibmad) that
// the in-band device passes across its boundary. The library is loaded at
// run time, so the program declares them itself; MadLibraryAbiCheck.cpp holds
// them against the library's own development headers.

#include <cstdint>

namespace ztk_core::mad_abi {

constexpr int kPathHopsMax = 64;

struct DrPath {
    int cnt;
    uint8_t p[kPathHopsMax];
    uint16_t drslid;
    uint16_t drdlid;
};

struct PortId {
    int lid; // 0 for a directed-route destination
    DrPath drpath;
    int grh_present;
    uint8_t gid[16];
    uint32_t qp;
    uint32_t qkey;
    uint8_t sl;
    unsigned pkey_idx;
};

struct Attribute {
    unsigned id;
    unsigned mod;
};

// The version-1 RPC record: the plain record followed by the error number,
// selected by kRpcVersion1 in the management class.
struct RpcV1 {
    int mgtclass;
    int method;
    Attribute attr;
    uint32_t rstatus;
    int dataoffs;
    int datasz;
    uint64_t mkey;
    uint64_t trid;
    uint64_t mask;
    unsigned recsz;
    int timeout;
    uint32_t oui;
    int error;
};

struct RmppHeader {
    int type;
    int flags;
    int status;
    uint32_t d1;
    uint32_t d2;
};

struct VendorCall {
    unsigned method;
    unsigned mgmt_class;
    unsigned attrid;
    unsigned mod;
    uint32_t oui;
    unsigned timeout;
    RmppHeader rmpp;
};

// Destination types of the resolve call.
enum Destination : int { kDestinationLid = 0, kDestinationDirectedRoute = 1 };

constexpr int kRpcVersion1 = 1 << 8;
constexpr uint32_t kDefaultQp1Qkey = 0x80010000;

struct Port; // the library's opened local port

using MadRpcOpenPort = Port* (*)(char* caName, int portNumber, int* classes, int classCount);
using MadRpcClosePort = void (*)(Port* port);
using MadRpcSetRetries = void (*)(Port* port, int retries);
using MadRpcSetTimeout = void (*)(Port* port, int milliseconds);
using MadRpc = void* (*)(const Port* port, RpcV1* rpc, PortId* destination, void* payload, void* receive);
using SmpQueryVia = uint8_t* (*)(void* buffer, PortId* destination, unsigned attributeId, unsigned modifier,
                                 unsigned timeout, const Port* port);
using ResolvePortIdStrVia = int (*)(PortId* destination, char* text, int type, PortId* smPortId, const Port* port);
using VendorCallVia = uint8_t* (*)(void* data, PortId* destination, VendorCall* call, Port* port);
using SmpStatusVia = uint8_t* (*)(void* buffer, PortId* destination, unsigned attributeId, unsigned modifier,
                                  unsigned timeout, int* status, const Port* port);
using SmpSetVia = SmpQueryVia;
using MadRpcRmpp = void* (*)(const Port* port, RpcV1* rpc, PortId* destination, RmppHeader* rmpp, void* data);
using SmpMkeySet = void (*)(Port* port, uint64_t mkey);

}  // namespace ztk_core::mad_abi
