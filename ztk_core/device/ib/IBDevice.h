/*
 * Declares the in-band device: its name fields, the flags chosen while the port is opened and
 * probed, and the transport objects that do the sending. The constructor fills destination_,
 * caName_ and portNumber_ from the name, then sets smpUsable_ and maxBlockSize_ from what the port
 * and the probe allow. Read and Write pass straight to configSpace_; register calls go through
 * AccessRegister, which uses smpRegisters_, classARegisters_ and gmpRegisters_ in that order.
 * gmpRegisters_ also answers both capability questions, so IsGmpSupported and IsClassASupported
 * share one cached General Info answer.
 */
#pragma once

// A device reached in-band over InfiniBand management datagrams: names
// "lid-<lid>[,<CA>]", "tql-<lid>[,<CA>]" and "ibdr-<path>[,<CA>[,<port>]]"
// (hops separated by '.'). CR space travels in config-space MADs; registers
// over SMP, class 0x0A or GMP register MADs, whichever the request and the
// destination allow.

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/ib/AccessRegisterMad.h"
#include "ztk_core/device/ib/ConfigSpaceAccessMad.h"
#include "ztk_core/device/ib/LibIBMadWrapper.h"

namespace ztk_core {

class IBDevice : public Device, public InbandMadDevice {
public:
    // These values only select a case in SendAccessRegister's switch.
    enum Transport : int32_t { kSmp = 0, kGmp = 1, kClassA = 2 };

    IBDevice(const std::string& deviceName, eCommunicationType type);
    ~IBDevice() override;

    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                               int32_t& registerStatus) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                              int32_t& registerStatus) override;

    bool IsGmpSupported(int32_t method) override;
    bool IsClassASupported(int32_t method) override;
    // 224 when the GMP probe worked, otherwise 56.
    int32_t GetMaxBlockSize() override { return maxBlockSize_; }
    // Throws when the destination is not sent SMPs.
    int32_t SendSmpMad(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method) override;

    // Returns 0 only when some transport gave MAD result and register status both zero.
    int32_t AccessRegister(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus,
                           int32_t method);
    int32_t SendAccessRegister(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus,
                               int32_t method, int32_t transport);

    const std::string& Destination() const { return destination_; }
    const std::string& CaName() const { return caName_; }
    int32_t PortNumber() const { return portNumber_; }
    int32_t DestinationType() const { return destinationType_; }
    bool SmpUsable() const { return smpUsable_; }

private:
    void ParseDeviceName(const std::string& name);
    void OpenPort();
    void InitConfigSpaceAccessInterface();
    void InitAccessRegister();

    // For a directed route the '.' separators are already replaced by ','.
    std::string destination_;
    std::string caName_;
    // Set only from the third field of an ibdr name.
    int32_t portNumber_ = 0;
    // Stays -1 when no marker is found, and the constructor then throws.
    int32_t destinationType_ = -1;
    int32_t maxBlockSize_ = 56;
    // Cleared either when the port opened for class 0x0A only or when GMP config access worked.
    bool smpUsable_ = true;
    // Shared by every access object here, so a timeout set by one holds for the others.
    std::shared_ptr<LibIBMadWrapper> wrapper_;
    // GMP or SMP, chosen once by the constructor's probe.
    std::unique_ptr<ConfigSpaceAccessMad> configSpace_;
    std::unique_ptr<AccessRegisterMadSmp> smpRegisters_;
    std::unique_ptr<AccessRegisterMadGmp> gmpRegisters_;
    std::unique_ptr<AccessRegisterMadClassA> classARegisters_;
};

}  // namespace ztk_core
