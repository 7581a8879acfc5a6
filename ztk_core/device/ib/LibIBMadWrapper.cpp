/*
 * Loads the InfiniBand MAD library at run time, trying each name in kLibraryNames until one loads,
 * and binds its entry points to function-pointer members. Calls then need an order: RPCOpenPort
 * sets port_, which every library call takes; ResolvePortId fills destination_ through that port;
 * LoadKeys looks both keys up by its LID; the senders build on all three. The vendor and class
 * 0x0A paths fill version-1 RPC records themselves and copy back the error and status, while the
 * SMP paths let the library report status.
 */
#include "ztk_core/device/ib/LibIBMadWrapper.h"

#include <byteswap.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ztk_core/device/ib/MadBuffer.h"
#include "ztk_core/device/ib/ManagementKeys.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core {

namespace {

// Data windows in the 256-byte MAD: range 1 starts at byte 24 and range 2 at byte 40, and each
// runs to the end (24 + 232 = 40 + 216 = 256).
constexpr int kVendorRange1DataOffset = 24;
constexpr int kVendorRange1DataSize = 232;
constexpr int kVendorRange2DataOffset = 40;
constexpr int kVendorRange2DataSize = 216;
// The class 0x0A path always sends Set, with its data running from byte 32 to the end (32 + 224 =
// 256).
constexpr int kClassARegisterClass = 0x0A;
constexpr int kMethodSet = 2;
constexpr int kClassADataOffset = 32;
constexpr int kClassADataSize = 224;

bool VendorRange1(unsigned managementClass)
{
    return managementClass >= 0x09 && managementClass <= 0x0F;
}

bool VendorRange2(unsigned managementClass)
{
    return managementClass >= 0x30 && managementClass <= 0x4F;
}

// The key most significant byte first in the payload, whatever the host.
uint64_t BigEndianKey(uint64_t key)
{
    // For key 0x0102030405060708 the bytes 01 through 08 are laid out in that order. Read back on
    // a little-endian host this is 0x0807060504030201, which MadBuffer::SetKey copies byte for
    // byte into the payload.
    uint64_t value = 0;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    }
    std::memcpy(&value, bytes, 8);
    return value;
}

template <typename Function>
void Resolve(DynamicLinking& loader, const char* name, Function& slot)
{
    // A lookup failure reported as std::invalid_argument is rethrown as ZtkGeneralException, the
    // one type the constructor's callers are told to expect.
    try {
        slot = reinterpret_cast<Function>(loader.GetFunctionAddress(name, false));
    } catch (const std::invalid_argument& error) {
        throw ZtkGeneralException(error.what(), 0);
    }
}

}  // namespace

LibIBMadWrapper::LibIBMadWrapper()
{
    LoadLibIBMad();
    BindFunctions();
}

LibIBMadWrapper::~LibIBMadWrapper()
{
    if (loader_ != nullptr) {
        // Destructors are noexcept by default, so a throw here would terminate the program; unload
        // errors are therefore swallowed.
        try {
            loader_->FreeDynamicLibrary();
        } catch (const std::exception&) {
            // Nothing more can be done about a library that will not unload.
        }
    }
}

void LibIBMadWrapper::LoadLibIBMad()
{
    CreateDynamicLinking(loader_);
    // Only ZtkGeneralException moves on to the next name; any other exception leaves both the loop
    // and the constructor.
    for (const char* name : kLibraryNames) {
        try {
            loader_->LoadDynamicLibrary(name);
            return;
        } catch (const ZtkGeneralException&) {
            // Logged by the loader; the next name may load.
        }
    }
    throw ZtkGeneralException("Failed to Load LibIBMad shared object!", 0);
}

void LibIBMadWrapper::BindFunctions()
{
    Resolve(*loader_, "mad_rpc_open_port", madRpcOpenPort_);
    Resolve(*loader_, "mad_rpc_close_port", madRpcClosePort_);
    Resolve(*loader_, "mad_rpc_set_retries", madRpcSetRetries_);
    Resolve(*loader_, "mad_rpc_set_timeout", madRpcSetTimeout_);
    Resolve(*loader_, "mad_rpc", madRpc_);
    Resolve(*loader_, "smp_query_via", smpQueryVia_);
    Resolve(*loader_, "ib_resolve_portid_str_via", resolvePortIdStrVia_);
    Resolve(*loader_, "ib_vendor_call_via", vendorCallVia_);
    Resolve(*loader_, "smp_query_status_via", smpQueryStatusVia_);
    Resolve(*loader_, "smp_set_via", smpSetVia_);
    Resolve(*loader_, "smp_set_status_via", smpSetStatusVia_);
    Resolve(*loader_, "mad_rpc_rmpp", madRpcRmpp_);
    Resolve(*loader_, "smp_mkey_set", smpMkeySet_);
}

void LibIBMadWrapper::RPCOpenPort(const char* caName, int32_t portNumber, int32_t* classes, int32_t classCount)
{
    std::unique_ptr<OperatingSystemAPI> os;
    CreateOperatingSystemAPI(os);
    // The library reports its own failures on standard error; ours are logged.
    int saved = os->SuppressStderr();
    port_ = madRpcOpenPort_(const_cast<char*>(caName), portNumber, classes, classCount);
    // Standard error is restored before the null check, so a failed open does not leave it
    // suppressed after the throw.
    os->RestoreStderr(saved);
    if (port_ == nullptr) {
        ZTK_LOG_ERROR("mad_rpc_open_port function failed.");
        ZTK_THROW("Failed to open ib port.");
    }
}

void LibIBMadWrapper::RPCClosePort()
{
    if (port_ != nullptr) {
        madRpcClosePort_(port_);
        port_ = nullptr;
    }
}

void LibIBMadWrapper::RPCSetRetries(int32_t retries)
{
    ZTK_LOG_DEBUG("Retries number: " + std::to_string(retries));
    madRpcSetRetries_(port_, retries);
}

void LibIBMadWrapper::RPCSetTimeout(int32_t milliseconds)
{
    ZTK_LOG_DEBUG("TimeOut: " + std::to_string(milliseconds));
    madRpcSetTimeout_(port_, milliseconds);
}

void LibIBMadWrapper::ResolvePortId(const std::string& destination, int32_t type)
{
    // The library takes a mutable char*, hence the copy. On success it fills destination_, which
    // LoadKeys and every send read.
    std::string text = destination;
    if (resolvePortIdStrVia_(&destination_, text.data(), type, nullptr, port_) != 0) {
        throw ZtkGeneralException("ib_resolve_portid failed.", 0);
    }
}

void LibIBMadWrapper::LoadKeys()
{
    // Keys are looked up by the LID in decimal: LID 5 gives "5", and a directed-route destination
    // (LID 0) gives "0".
    const std::string lid = std::to_string(static_cast<uint32_t>(destination_.lid));
    mKey_ = MKey().GetKey(lid);
    vsKey_ = VSKey().GetKey(lid);
}

bool LibIBMadWrapper::RefuseDirectedRoute(int32_t& status) const
{
    // A LID that is not positive marks a directed-route destination. The vendor-status and class
    // 0x0A paths refuse it with status 11 and send no MAD.
    if (destination_.lid > 0) {
        return false;
    }
    ZTK_LOG_WARNING("Only lid routed is supported for this MAD");
    status = kStatusDirectedRouteRefused;
    return true;
}

uint8_t* LibIBMadWrapper::IBVendorCallVia(MadBuffer& buffer, mad_abi::VendorCall& call)
{
    buffer.SetKey(BigEndianKey(vsKey_));
    return vendorCallVia_(buffer.GetBuffer(), &destination_, &call, port_);
}

uint8_t* LibIBMadWrapper::IBVendorCallStatusVia(MadBuffer& buffer, mad_abi::VendorCall& call, int32_t& status)
{
    if (RefuseDirectedRoute(status)) {
        return nullptr;
    }
    // Example: class 0x0A is range 1, with data at byte 24 for 232 bytes and no OUI. Class 0x30 is
    // range 2, with data at byte 40 for 216 bytes and call.oui. Class 0x20 is in neither range and
    // gets status 263 without a MAD.
    const bool range1 = VendorRange1(call.mgmt_class);
    if (!range1 && !VendorRange2(call.mgmt_class)) {
        status = kStatusClassRefused;
        return nullptr;
    }
    buffer.SetKey(BigEndianKey(vsKey_));
    mad_abi::RpcV1 rpc{};
    // The version-1 flag makes the record carry the error field read back below; for class 0x0A
    // the value is 0x10A.
    rpc.mgtclass = static_cast<int>(call.mgmt_class) | mad_abi::kRpcVersion1;
    rpc.method = static_cast<int>(call.method);
    rpc.attr.id = call.attrid;
    rpc.attr.mod = call.mod;
    rpc.dataoffs = range1 ? kVendorRange1DataOffset : kVendorRange2DataOffset;
    rpc.datasz = range1 ? kVendorRange1DataSize : kVendorRange2DataSize;
    rpc.timeout = static_cast<int>(call.timeout);
    rpc.oui = range1 ? 0 : call.oui;
    // The queue pair is forced to 1 on the shared destination_, so later calls see it too; a zero
    // Q_Key becomes the default QP1 key.
    destination_.qp = 1;
    if (destination_.qkey == 0) {
        destination_.qkey = mad_abi::kDefaultQp1Qkey;
    }
    void* result = madRpcRmpp_(port_, &rpc, &destination_, nullptr, buffer.GetBuffer());
    errno = rpc.error;
    status = static_cast<int32_t>(rpc.rstatus);
    return static_cast<uint8_t*>(result);
}

uint8_t* LibIBMadWrapper::ClassARegAccess(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId,
                                          uint32_t attributeModifier, int32_t& status)
{
    if (RefuseDirectedRoute(status)) {
        return nullptr;
    }
    mad_abi::RpcV1 rpc{};
    rpc.mgtclass = kClassARegisterClass | mad_abi::kRpcVersion1;
    rpc.method = kMethodSet;
    rpc.attr.id = attributeId;
    rpc.attr.mod = attributeModifier;
    rpc.dataoffs = kClassADataOffset;
    rpc.datasz = kClassADataSize;
    rpc.mkey = vsKey_;
    rpc.timeout = static_cast<int>(timeout);
    if (destination_.qp == 0) {
        destination_.qp = 1;
    }
    if (destination_.qkey == 0) {
        destination_.qkey = mad_abi::kDefaultQp1Qkey;
    }
    // One buffer is both payload and receive area, so the reply overwrites the request bytes.
    void* result = madRpc_(port_, &rpc, &destination_, buffer.GetBuffer(), buffer.GetBuffer());
    errno = rpc.error;
    status = static_cast<int32_t>(rpc.rstatus);
    return static_cast<uint8_t*>(result);
}

uint8_t* LibIBMadWrapper::SMPQueryStatusVia(MadBuffer& buffer, uint32_t attributeId, uint32_t attributeModifier,
                                            uint32_t timeout, int32_t& status)
{
    // The M_Key is set on the port before each SMP, so the query carries the key loaded for the
    // current destination.
    smpMkeySet_(port_, mKey_);
    return smpQueryStatusVia_(buffer.GetBuffer(), &destination_, attributeId, attributeModifier, timeout, &status,
                              port_);
}

uint8_t* LibIBMadWrapper::SMPSetStatusVia(MadBuffer& buffer, uint32_t attributeId, uint32_t attributeModifier,
                                          uint32_t timeout, int32_t& status)
{
    smpMkeySet_(port_, mKey_);
    return smpSetStatusVia_(buffer.GetBuffer(), &destination_, attributeId, attributeModifier, timeout, &status,
                            port_);
}

int32_t LibIBMadWrapper::TranslateMadStatus(int32_t status)
{
    struct Row {
        int32_t code;
        const char* text;
    };
    static constexpr Row kByClassBits[8] = {
        {0, nullptr},
        {1026, "Mad Status: MAD_BAD_VER"},
        {1027, "Mad Status: MAD_METHOD_NOT_SUPP"},
        {1028, "Mad Status: MAD_METHOD_ATTR_COMB_NOT_SUPP"},
        {0, nullptr},
        {0, nullptr},
        {0, nullptr},
        {1029, "Mad Status: MAD_BAD_DATA"},
    };
    // Bits 2-4 choose the row: 0x1C gives row 7, MAD_BAD_DATA (1029); 0x0C gives row 3 (1028);
    // 0x04 gives row 1 (1026).
    Row row = kByClassBits[(static_cast<uint32_t>(status) >> 2) & 7];
    // Rows 0 and 4-6 fall back on the low bits: 0x01 gives busy (1024), 0x02 gives redirect
    // (1025), and 0x10 gives a general error (1030). Busy wins when both low bits are set.
    if (row.text == nullptr) {
        if (status & 1) {
            row = {1024, "Mad Status: MAD_BAD_BUSY"};
        } else if (status & 2) {
            row = {1025, "Mad Status: ME_MAD_REDIRECT"};
        } else {
            row = {1030, "Mad Status: MAD_GENERAL_ERR"};
        }
    }
    ZTK_LOG_WARNING(row.text);
    return row.code;
}

int32_t LibIBMadWrapper::MadStatusToRegisterStatus(uint32_t status)
{
    static constexpr int32_t kOther = 268;
    static constexpr int32_t kTable[29] = {
        0,      259,    kOther, kOther, 263,    kOther, kOther, kOther, kOther, kOther,
        kOther, kOther, 264,    kOther, kOther, kOther, kOther, kOther, kOther, kOther,
        262,    kOther, kOther, kOther, kOther, kOther, kOther, kOther, 265,
    };
    // The status itself is the index: 0 gives 0, 1 gives 259, 4 gives 263, 12 gives 264, 20 gives
    // 262 and 28 gives 265. Every other value, including anything from 29 up, gives 268.
    return status < std::size(kTable) ? kTable[status] : kOther;
}

}  // namespace ztk_core
