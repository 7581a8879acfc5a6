#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/Device.h"
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"

namespace ztk_core {

// A device reached through a JTAG adapter: one 32-bit CR word per call
// through the vendor's JTAG SDK, addressed by the adapter index that follows
// the first '_' of the name ("tqjtag_2", "tqjtag_0x10"). Register access is
// not offered.
class TQJTAGDevice : public Device {
public:
    static constexpr const char* kSdkPath = "/usr/lib64/ztk/python_tools/tqjtag/TQJTAGSDK.so";

    TQJTAGDevice(const std::string& deviceName, eCommunicationType type);
    ~TQJTAGDevice() override;

    // One word, whatever the length; the result is the SDK's.
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;

    uint32_t GetAdapterIndex() const { return adapterIndex_; }

    // The number after the first '_' of a name (the whole name without one),
    // base from its prefix; 0 when it is no number.
    static uint32_t ParseAdapterIndex(const std::string& deviceName);

private:
    void LoadSDK();

    using InitFunction = int (*)();
    using DeleteFunction = int (*)();
    using ReadFunction = int (*)(uint32_t adapter, uint32_t address, uint32_t* word);
    using WriteFunction = int (*)(uint32_t adapter, uint32_t address, uint32_t word);

    std::unique_ptr<DynamicLinking> linking_;
    uint32_t adapterIndex_ = 0;
    InitFunction init_ = nullptr;
    DeleteFunction delete_ = nullptr;
    ReadFunction read_ = nullptr;
    WriteFunction write_ = nullptr;
};

}  // namespace ztk_core
