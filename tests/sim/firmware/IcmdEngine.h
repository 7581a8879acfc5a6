#pragma once

// The ICMD mailbox of a simulated device's firmware, as the tools meet it.
//
// In CR space, at the addresses the device-information database gives the
// device's id: a word pointing at the command area (the bits above the
// pointer's width hold other things), a version word, the static-config word
// and a semaphore word that is taken by reading it (0 read: taken; writing 0
// gives it back). The command area holds the mailbox from its start, the
// syndrome word at +0x3f8 and the control word at +0x3fc: bit 0 go (set by
// the tool, cleared by the firmware when the command is done), bit 1 DMA,
// bits 8-15 the status of the finished command, bits 16-31 the opcode.
//
// Through the kernel module's vendor-specific capability the same firmware
// shows in address space 3 (control word at 0, DMA address at 8 and 12,
// mailbox size at 0x1000, syndrome at 0x1008, mailbox at 0x100000) and its
// semaphore in space 10 at 0: a tool writes its ticket there and owns the
// semaphore when the word then reads back as its ticket; writing 0 frees it.
//
// With the DMA bit set the firmware takes the command image from host memory
// at the DMA address and puts the answer back there. Opcode 0x8400 asks
// whether the firmware does so (bit 8 of the 8-byte answer); every other
// opcode goes to the command handler, and without one fails with status 1.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/CommandEngine.h"

namespace ztk_sim {

struct IcmdOptions {
    uint32_t commandArea = 0x3f0000; // in CR space
    uint32_t mailboxSize = 832;
    bool capabilitySpaces = true;    // also serve address spaces 3 and 10
    bool dmaCapable = false;
};

class IcmdEngine : public CommandEngine {
public:
    // The ICMD traits of one device id in the device-information database.
    struct Addresses {
        uint32_t cmdPtrAddress = 0;
        uint32_t cmdPtrBitlen = 0;
        uint32_t semaphoreAddress = 0;
        uint32_t staticCfgNotDoneAddress = 0;
        uint32_t staticCfgNotDoneOffset = 0;
        uint32_t versionAddress = 0;
        uint32_t versionBitOffset = 0;
        uint32_t versionBitlen = 0;
    };
    // Throws std::runtime_error when the database has no ICMD traits for it.
    static Addresses AddressesOf(uint16_t hwDeviceId);

    using Options = IcmdOptions;

    // One command: the opcode and the mailbox image, answered in place;
    // gives the status and may set the syndrome.
    using Handler = std::function<uint8_t(uint16_t opcode, std::vector<uint8_t>& image, uint32_t& syndrome)>;

    static constexpr uint32_t kForeignTicket = 0x7ffe0001;

    // The addresses come from the database entry of the device's id word.
    explicit IcmdEngine(std::shared_ptr<DeviceModel> device, Options options = {});
    ~IcmdEngine() override;

    void SetHandler(Handler handler);

    // How the firmware behaves, besides the timing and failures of every engine.
    void SetStaticConfigDone(bool done);
    void SetVersion(uint32_t version);
    // Another client takes the semaphore (and keeps it).
    void HoldSemaphore(uint32_t ticket = kForeignTicket);
    void ReleaseSemaphore();
    bool SemaphoreFree() const;

    // One command as a device server runs it for a client, through the
    // device's own driver on the server's host: the library's result code
    // (0, or the code of the ICMD status, the semaphore, the busy bit ...)
    // and the syndrome. With readOnly the firmware works on the mailbox as it
    // is; the image receives the mailbox afterwards (up to its size).
    struct HostResult {
        uint32_t code = 0;
        uint32_t syndrome = 0;
    };
    HostResult RunForServer(uint16_t opcode, std::vector<uint8_t>& image, bool readOnly);

    // What the firmware saw.
    uint64_t Commands() const;
    uint16_t LastOpcode() const;
    bool LastCommandUsedDma() const;
    const Addresses& addresses() const { return addresses_; }

private:
    static constexpr uint32_t kReadTicket = 0x80000000; // taken by a read in CR space

    uint32_t ReadCommandArea(uint32_t offset, uint32_t stored);
    bool WriteCommandArea(uint32_t offset, uint32_t value);
    uint32_t ReadIcmdSpace(uint32_t address, uint32_t stored);
    bool WriteIcmdSpace(uint32_t address, uint32_t value);
    void WriteControl(uint32_t value);
    void Execute() override;
    void RaiseGoBit() override;
    uint8_t Run(uint16_t opcode, std::vector<uint8_t>& image, uint32_t& syndrome);

    Options options_;
    Addresses addresses_;

    // State, guarded by the device model's lock.
    Handler handler_;
    std::vector<uint8_t> mailbox_;
    uint32_t control_ = 0;
    uint32_t syndrome_ = 0;
    uint64_t dmaAddress_ = 0;
    uint32_t semaphoreOwner_ = 0; // 0 free
    uint64_t commands_ = 0;
    uint16_t lastOpcode_ = 0;
    bool lastDma_ = false;
};

}  // namespace ztk_sim
