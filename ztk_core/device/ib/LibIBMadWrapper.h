#pragma once

// The in-band device's binding of the InfiniBand MAD library, loaded at run
// time: one local port, one resolved destination and its two keys, and the
// MAD primitives the senders stand on. Shared by the device and every MAD
// object made for it.

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/ib/MadLibraryAbi.h"
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"

namespace ztk_core {

class MadBuffer;

class LibIBMadWrapper {
public:
    // The library's names, in the order they are tried.
    static constexpr const char* kLibraryNames[] = {"libibmad.so.5", "libibmad.so.12"};
    // Statuses the binding gives itself, without a MAD.
    static constexpr int32_t kStatusDirectedRouteRefused = 11;
    static constexpr int32_t kStatusClassRefused = 263;

    // Loads and binds the library; throws ZtkGeneralException.
    LibIBMadWrapper();
    virtual ~LibIBMadWrapper();
    LibIBMadWrapper(const LibIBMadWrapper&) = delete;
    LibIBMadWrapper& operator=(const LibIBMadWrapper&) = delete;

    void LoadLibIBMad();
    void BindFunctions();

    // Throws when the port cannot be opened.
    void RPCOpenPort(const char* caName, int32_t portNumber, int32_t* classes, int32_t classCount);
    void RPCClosePort();
    void RPCSetRetries(int32_t retries);
    void RPCSetTimeout(int32_t milliseconds);
    void SetTimeout(int32_t milliseconds) { RPCSetTimeout(milliseconds); }
    // type: 0 LID, 1 directed route. Throws when it does not resolve.
    void ResolvePortId(const std::string& destination, int32_t type);
    void LoadKeys();

    uint8_t* IBVendorCallVia(MadBuffer& buffer, mad_abi::VendorCall& call);
    uint8_t* IBVendorCallStatusVia(MadBuffer& buffer, mad_abi::VendorCall& call, int32_t& status);
    uint8_t* ClassARegAccess(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier,
                             int32_t& status);
    uint8_t* SMPQueryStatusVia(MadBuffer& buffer, uint32_t attributeId, uint32_t attributeModifier,
                               uint32_t timeout, int32_t& status);
    uint8_t* SMPSetStatusVia(MadBuffer& buffer, uint32_t attributeId, uint32_t attributeModifier, uint32_t timeout,
                             int32_t& status);

    static int32_t TranslateMadStatus(int32_t status);
    static int32_t MadStatusToRegisterStatus(uint32_t status);

    const mad_abi::PortId& Destination() const { return destination_; }
    uint64_t VSKeyValue() const { return vsKey_; }
    uint64_t MKeyValue() const { return mKey_; }

private:
    bool RefuseDirectedRoute(int32_t& status) const;

    mad_abi::MadRpcOpenPort madRpcOpenPort_ = nullptr;
    mad_abi::MadRpcClosePort madRpcClosePort_ = nullptr;
    mad_abi::MadRpcSetRetries madRpcSetRetries_ = nullptr;
    mad_abi::MadRpcSetTimeout madRpcSetTimeout_ = nullptr;
    mad_abi::MadRpc madRpc_ = nullptr;
    mad_abi::SmpQueryVia smpQueryVia_ = nullptr;
    mad_abi::ResolvePortIdStrVia resolvePortIdStrVia_ = nullptr;
    mad_abi::VendorCallVia vendorCallVia_ = nullptr;
    mad_abi::SmpStatusVia smpQueryStatusVia_ = nullptr;
    mad_abi::SmpSetVia smpSetVia_ = nullptr;
    mad_abi::SmpStatusVia smpSetStatusVia_ = nullptr;
    mad_abi::MadRpcRmpp madRpcRmpp_ = nullptr;
    mad_abi::SmpMkeySet smpMkeySet_ = nullptr;

    std::unique_ptr<DynamicLinking> loader_;
    mad_abi::PortId destination_{};
    mad_abi::Port* port_ = nullptr;
    uint64_t vsKey_ = 0;
    uint64_t mKey_ = 0;
};

}  // namespace ztk_core
