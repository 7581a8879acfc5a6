#pragma once

// The tools HCR of a simulated device's firmware: seven command words in CR
// space from 0x80780 (in_param high and low, input modifier, out_param high
// and low, token, and word 6 with the opcode in bits 0-11, its modifier in
// bits 12-15, the event bit 22, the go bit 23 and the status in bits 24-31),
// a 288-byte mailbox from 0xe0000 read and written as big-endian words, and
// a semaphore at 0xf03bc that is taken by reading 0 and freed by writing 0.
//
// Opcode 0x70 puts the 8 bytes of in_param into the mailbox at input
// modifier * 4 (bytes 0-3 from the low word), 0x71 gives 8 mailbox bytes in
// out_param (bytes 0-3 in the low word), 0x3b runs a register access on the
// mailbox through the handler; other opcodes fail with status 2. Some
// devices take no block writes into the mailbox: they drop CR writes there
// and fill it through opcode 0x70 only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/CommandEngine.h"

namespace ztk_sim {

struct ToolsHcrOptions {
    bool blockWritable = true; // false: CR writes into the mailbox are dropped
};

class ToolsHcrEngine : public CommandEngine {
public:
    static constexpr uint32_t kHcrAddress = 0x80780;
    static constexpr uint32_t kMailboxAddress = 0xe0000;
    static constexpr uint32_t kMailboxSize = 288;
    static constexpr uint32_t kSemaphoreAddress = 0xf03bc;

    using Options = ToolsHcrOptions;

    // A register access on the mailbox, answered in place; gives the status.
    using Handler = std::function<uint8_t(std::vector<uint8_t>& mailbox)>;

    explicit ToolsHcrEngine(std::shared_ptr<DeviceModel> device, Options options = {});
    ~ToolsHcrEngine() override;

    void SetRegisterAccessHandler(Handler handler);

    void HoldSemaphore();
    bool SemaphoreFree() const;

    uint64_t Commands() const;
    // Commands by opcode, oldest first.
    std::vector<uint16_t> Opcodes() const;

private:
    uint32_t ReadWord(uint32_t index);
    void WriteWord(uint32_t index, uint32_t value);
    void Execute() override;
    void RaiseGoBit() override;
    uint8_t Run(uint16_t opcode, uint32_t inputModifier);

    Options options_;

    // State, guarded by the device model's lock.
    Handler handler_;
    uint32_t words_[7] = {};
    std::vector<uint8_t> mailbox_;
    bool semaphoreTaken_ = false;
    std::vector<uint16_t> opcodes_;
};

}  // namespace ztk_sim
