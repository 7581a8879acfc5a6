#pragma once

#include <cstdint>

#include "ztk_core/device/dastrion_os/BaseDastrionOS.h"

namespace ztk_core {

// CR-space reads and writes through the switch operating system's CR
// library, which carries the words big-endian.
class DastrionOSCRSpace : public BaseDastrionOS {
public:
    explicit DastrionOSCRSpace(uint8_t deviceNumber);
    ~DastrionOSCRSpace() override;

    // The length; a transfer the library refuses throws. The caller's words
    // are in host order on both sides.
    virtual int32_t Read(uint32_t address, uint32_t length, uint32_t* data);
    virtual int32_t Write(uint32_t address, uint32_t length, const uint32_t* data);

    void IsCRSpaceEnabled();

protected:
    void ResolveSymbols() override;

private:
    using TransferFunction = int (*)(uint8_t device, uint32_t address, uint32_t* words, uint32_t length);
    using InitFunction = int (*)();

    TransferFunction read_ = nullptr;
    TransferFunction write_ = nullptr;
    InitFunction init_ = nullptr;
    InitFunction deinit_ = nullptr;
};

}  // namespace ztk_core
