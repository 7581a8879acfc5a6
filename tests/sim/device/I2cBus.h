#pragma once

// The I2C bus behind an I2C master, modelled transfer by transfer as the
// wire carries it: START, the target's address with the write bit and the
// bytes written, optionally a repeated START with the read bit and the bytes
// read, STOP. A target acknowledges its address or not (NAK), and a target
// may hold the clock low (stretching) so that the transfer never ends, as a
// hung device does. What the written bytes mean is the target's own: an
// EEPROM takes its first 1 or 2 bytes as its address pointer; a chip's CR
// space takes 4. Every call is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ztk_sim {

class DeviceModel;

// One device on the bus.
class I2cTarget {
public:
    enum class Answer {
        kAck,  // the transfer completed
        kNak,  // the target did not acknowledge; nothing moved
        kHold, // the target holds the clock: the transfer never completes
    };
    virtual ~I2cTarget() = default;
    // The address phase alone: whether the target acknowledges its address.
    virtual Answer Address() { return Answer::kAck; }
    // One transfer, address phase included: written bytes (may be none), then readLength bytes into read.
    virtual Answer Transfer(const uint8_t* written, size_t writtenLength, uint8_t* read, size_t readLength) = 0;
};

// An EEPROM (or a register file): a byte memory with an address pointer. The
// first addressBytes written bytes (most significant first) set the pointer,
// modulo the memory size; the data then moves at the pointer, which advances
// and wraps. After a write that stored data the EEPROM runs its internal
// write cycle and does not acknowledge its address for writeCycleTransfers
// transfers (a master polls it until it answers again).
class I2cMemoryTarget : public I2cTarget {
public:
    I2cMemoryTarget(std::vector<uint8_t> memory, int addressBytes, int writeCycleTransfers = 0);
    Answer Address() override;
    Answer Transfer(const uint8_t* written, size_t writtenLength, uint8_t* read, size_t readLength) override;
    const std::vector<uint8_t>& Memory() const { return memory_; }

private:
    std::vector<uint8_t> memory_;
    int addressBytes_;
    int writeCycleTransfers_;
    int busyFor_ = 0;
    size_t pointer_ = 0;
};

// A chip's CR space behind its I2C port: a 4-byte register address, most
// significant byte first, then 32-bit words most significant byte first. A
// read whose address is not word-aligned starts at the byte it names.
class I2cCrSpaceTarget : public I2cTarget {
public:
    explicit I2cCrSpaceTarget(std::shared_ptr<DeviceModel> device) : device_(std::move(device)) {}
    Answer Transfer(const uint8_t* written, size_t writtenLength, uint8_t* read, size_t readLength) override;

private:
    std::shared_ptr<DeviceModel> device_;
    uint32_t address_ = 0;
};

// A device that stays busy: it acknowledges nothing and holds the clock.
class I2cHungTarget : public I2cTarget {
public:
    Answer Address() override { return Answer::kHold; }
    Answer Transfer(const uint8_t*, size_t, uint8_t*, size_t) override { return Answer::kHold; }
};

class I2cBus {
public:
    static constexpr int kSecondaryCount = 128;

    // One transfer as a master put it on the wire.
    struct Wire {
        uint8_t secondary = 0;
        std::vector<uint8_t> written;
        size_t readLength = 0;
        I2cTarget::Answer answer = I2cTarget::Answer::kNak;

        bool operator==(const Wire&) const = default;
    };

    // An EEPROM of memory.size() bytes (at least 1) at a secondary address,
    // addressed with addressBytes (1 or 2) bytes.
    void AddTarget(uint8_t secondary, std::vector<uint8_t> memory, int addressBytes = 1, int writeCycleTransfers = 0);
    // Any other device at a secondary address.
    void AddDevice(uint8_t secondary, std::shared_ptr<I2cTarget> target);
    std::vector<uint8_t> Secondaries() const;
    // The memory of an EEPROM target; empty for any other.
    std::vector<uint8_t> Memory(uint8_t secondary) const;

    // One transfer on the wire; kNak where no target sits.
    I2cTarget::Answer Transfer(uint8_t secondary, const uint8_t* written, size_t writtenLength, uint8_t* read,
                               size_t readLength);

    // The address phase of a master that learns whether the target answers
    // before it moves any byte; an address that is not acknowledged is
    // logged as a transfer of nothing.
    I2cTarget::Answer Address(uint8_t secondary);

    // A master that sends addressBytes (0, 1, 2 or 4) bytes of offset, most
    // significant first, before the data. False when the target does not
    // complete the transfer or the address width is none of these.
    bool Read(uint8_t secondary, int addressBytes, uint32_t offset, uint8_t* data, size_t length);
    bool Write(uint8_t secondary, int addressBytes, uint32_t offset, const uint8_t* data, size_t length);

    // The transfers so far, oldest first (kept up to a bound).
    std::vector<Wire> Transfers() const;
    void ClearTransfers();

private:
    static constexpr size_t kWireLogLimit = 4096;

    mutable std::mutex mutex_;
    std::map<uint8_t, std::shared_ptr<I2cTarget>> targets_;
    std::vector<Wire> wires_;
};

}  // namespace ztk_sim
