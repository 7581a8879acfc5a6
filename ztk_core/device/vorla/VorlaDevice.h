#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ztk_core/device/Device.h"

namespace ztk_core {

// A device another process on this machine serves through a shared 16-byte
// file: flag, operation, address and data words in host order. A client
// posts a one-word request and the server carries it out and clears the
// flag. Names holding "vorla". Register access is not offered.
class VorlaDevice : public Device {
public:
    static constexpr const char* kMailboxPath = "/ztk_vorla_com";
    static constexpr uint32_t kMailboxSize = 16;
    enum Operation : uint32_t { kRead = 0, kWrite = 1 };
    // How long a client waits for the mailbox, and then for the server's
    // answer, and how long it pauses between looks. The test setting
    // ZTK_TEST_VORLA_WAIT_MS (milliseconds), read at each wait, replaces the
    // limit, so that tests neither wait out a silent server nor race an
    // answering one.
    static constexpr std::chrono::milliseconds kWaitLimit{1000};
    static constexpr std::chrono::microseconds kPause{20};

    VorlaDevice(const std::string& deviceName, eCommunicationType type);

    // One word, whatever the length: 4.
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;

    // One request through the mailbox: 4. Throws when the mailbox cannot be
    // used or the server does not answer in time.
    int32_t SendTransaction(uint32_t address, uint32_t* data, uint32_t operation);
};

}  // namespace ztk_core
