#pragma once

#include <cstdint>

#include "ztk_core/device/dastrion_os/BaseDastrionOS.h"
#include "ztk_core/device/dastrion_os/DastrionOSRecords.h"

namespace ztk_core {

// Register SET and GET through the switch operating system's register
// library.
class DastrionOSRegAccess : public BaseDastrionOS {
public:
    // Registers of switches whose library does not tell its limit.
    static constexpr int32_t kDefaultMaximumSize = 44;

    explicit DastrionOSRegAccess(uint8_t deviceNumber);
    ~DastrionOSRegAccess() override;

    // 0; a refused access throws with the register status set first.
    virtual int32_t Write(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& status);
    virtual int32_t Read(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& status);
    virtual int32_t GetRegisterMaximumSize();

    int32_t SendRegister(uint32_t command, uint32_t* data, uint32_t size, uint32_t registerId, int32_t& status);
    void SetRegisterMessage(uint32_t command, uint32_t* data, uint32_t size, tnd_reg_message& message,
                            tnd_reg_buffer& buffer);
    void ParseErrorCode(int32_t rc, int32_t& status);

protected:
    void ResolveSymbols() override;

private:
    using RawFunction = int (*)(tnd_reg_buffer* buffer, tnd_reg_message* message, int count, uint16_t registerId,
                                int, int);
    using InitFunction = int (*)(int mode, void*, void*);
    using DeinitFunction = int (*)();
    using MaxSizeFunction = int (*)(uint8_t device, uint32_t* words);

    RawFunction raw_ = nullptr;
    InitFunction init_ = nullptr;
    DeinitFunction deinit_ = nullptr;
    MaxSizeFunction maxSize_ = nullptr;
};

}  // namespace ztk_core
