#pragma once

// The simulated device: its CR space in address spaces, as the hardware
// answers them. Front ends (the kernel module's node files, the remote
// server, the PCI configuration space) reach the same model; engines (the
// command mailboxes, the I2C gateway, ...) attach behaviour to ranges of
// addresses. Every call is safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tests/sim/device/I2cBus.h"

namespace ztk_sim {

class DeviceModel {
public:
    // Plain CR space: the space the BAR shows and address space 2 of the
    // vendor-specific capability.
    static constexpr uint32_t kCrSpace = 2;
    static constexpr uint32_t kHwIdAddress = 0xf0014;
    static constexpr uint32_t kDefaultCrSpaceSize = 0x1000000;

    enum class Status { kOk, kNoSuchSpace, kOutOfRange, kUnaligned };

    // hwIdWord: the hardware id in bits 0-15, the revision in bits 16-19.
    explicit DeviceModel(uint32_t hwIdWord, uint32_t crSpaceSize = kDefaultCrSpaceSize);

    // One 32-bit word of an address space, as the device answers an access.
    Status Read(uint32_t space, uint32_t address, uint32_t& value);
    Status Write(uint32_t space, uint32_t address, uint32_t value);

    // Address spaces beyond the CR space (ICMD, semaphore, recovery, ...).
    void AddSpace(uint32_t space, uint32_t size);
    bool HasSpace(uint32_t space) const;
    uint32_t SpaceSize(uint32_t space) const;
    std::vector<uint32_t> Spaces() const;

    // The stored word, without any attached behaviour: for setting a device
    // up and for looking at it afterwards.
    uint32_t Peek(uint32_t space, uint32_t address) const;
    void Poke(uint32_t space, uint32_t address, uint32_t value);

    // Behaviour of the words first..last of a space. onRead receives the
    // stored word and gives the answer; onWrite returns true when it took
    // the write itself (nothing is then stored). Hooks run under the model's
    // lock and may Peek and Poke.
    struct RangeHooks {
        std::function<uint32_t(uint32_t address, uint32_t stored)> onRead;
        std::function<bool(uint32_t address, uint32_t value)> onWrite;
    };
    int AttachRange(uint32_t space, uint32_t first, uint32_t last, RangeHooks hooks);
    void DetachRange(int id);

    // Host memory the device reaches by DMA (a page its driver gave it).
    // Reads and writes must lie inside one region; false otherwise.
    void AddHostMemory(uint64_t address, uint32_t size);
    bool ReadHostMemory(uint64_t address, void* data, uint32_t size) const;
    bool WriteHostMemory(uint64_t address, const void* data, uint32_t size);

    // The lock of the whole model, for engines that act on their own threads.
    std::recursive_mutex& Mutex() const { return mutex_; }

    // The bus behind the device's I2C master.
    I2cBus& I2c() { return i2c_; }

private:
    struct Range {
        int id;
        uint32_t space;
        uint32_t first;
        uint32_t last;
        RangeHooks hooks;
    };

    Status Check(uint32_t space, uint32_t address) const;
    const Range* FindRange(uint32_t space, uint32_t address) const;
    uint8_t* HostBytes(uint64_t address, uint32_t size);

    mutable std::recursive_mutex mutex_;
    std::map<uint32_t, uint32_t> spaceSizes_;
    std::map<uint32_t, std::unordered_map<uint32_t, uint32_t>> words_;
    std::vector<Range> ranges_;
    std::map<uint64_t, std::vector<uint8_t>> hostMemory_; // by start address
    int nextRangeId_ = 1;
    I2cBus i2c_;
};

}  // namespace ztk_sim
