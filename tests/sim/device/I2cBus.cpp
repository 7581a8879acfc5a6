/*
 * Simulates an I2C bus as a map from 7-bit secondary address to target objects, with one mutex
 * serialising every registration, transfer and log access. A master's Transfer or Address call is
 * routed to the target at that secondary, or answered kNak where none sits, and the outcome is
 * appended to a bounded wire log. Read and Write put an offset of 0, 1, 2 or 4 bytes, most
 * significant first, ahead of the data and reduce the answer to a bool. Memory targets keep an
 * address pointer and a busy countdown across transfers. CR-space targets turn bytes into word
 * reads and writes on a DeviceModel.
 */
#include "tests/sim/device/I2cBus.h"

#include <stdexcept>

#include "tests/sim/device/DeviceModel.h"

namespace ztk_sim {

using Answer = I2cTarget::Answer;

I2cMemoryTarget::I2cMemoryTarget(std::vector<uint8_t> memory, int addressBytes, int writeCycleTransfers)
    : memory_(std::move(memory)), addressBytes_(addressBytes), writeCycleTransfers_(writeCycleTransfers)
{
    // The empty check keeps the modulo in Transfer from dividing by zero. Other widths are refused
    // because Transfer only assembles one or two pointer bytes.
    if (memory_.empty() || (addressBytes != 1 && addressBytes != 2)) {
        throw std::invalid_argument("an EEPROM needs a memory and 1 or 2 address bytes");
    }
}

Answer I2cMemoryTarget::Address()
{
    // Each address phase during the write cycle uses up one count. With writeCycleTransfers 2, the
    // next two transfers are NAKed and the third is acknowledged.
    if (busyFor_ > 0) {
        --busyFor_;
        return Answer::kNak;
    }
    return Answer::kAck;
}

Answer I2cMemoryTarget::Transfer(const uint8_t* written, size_t writtenLength, uint8_t* read, size_t readLength)
{
    // The address phase runs first, so a NAKed transfer still counts down the write cycle and
    // leaves the pointer and memory untouched.
    if (Address() != Answer::kAck) {
        return Answer::kNak;
    }
    size_t used = 0;
    if (writtenLength > 0) {
        // A write shorter than the address moves the pointer by what came.
        uint32_t pointer = 0;
        // For example, with 2 address bytes, written {0x01, 0x02, 0xAA} on a 256-byte memory gives
        // pointer 0x0102 = 258. That becomes 258 % 256 = 2, then 0xAA is stored at 2 and the
        // pointer moves to 3.
        for (; used < writtenLength && used < static_cast<size_t>(addressBytes_); ++used) {
            pointer = pointer << 8 | written[used];
        }
        pointer_ = pointer % memory_.size();
    }
    // A write that only sets the pointer stores nothing and so starts no write cycle. This allows
    // a pointer-setting write followed by a read.
    bool stored = used < writtenLength;
    for (; used < writtenLength; ++used) {
        memory_[pointer_] = written[used];
        pointer_ = (pointer_ + 1) % memory_.size();
    }
    // Reading continues from wherever the written bytes left the pointer, so one transfer can set
    // the address and then read from it.
    for (size_t i = 0; i < readLength; ++i) {
        read[i] = memory_[pointer_];
        pointer_ = (pointer_ + 1) % memory_.size();
    }
    if (stored) {
        // The busy count is set only after this transfer is acknowledged, so it affects the
        // following transfers.
        busyFor_ = writeCycleTransfers_;
    }
    return Answer::kAck;
}

Answer I2cCrSpaceTarget::Transfer(const uint8_t* written, size_t writtenLength, uint8_t* read, size_t readLength)
{
    size_t used = 0;
    if (writtenLength > 0) {
        // The transfer is refused before anything moves, and address_ keeps its value from the
        // previous transfer. A transfer with no written bytes therefore reads on from where the
        // last one stopped.
        if (writtenLength < 4) {
            return Answer::kNak; // the port takes whole addresses only
        }
        // Big-endian assembly: {0x00, 0x0f, 0x00, 0x10} gives 0x000f0010.
        address_ = static_cast<uint32_t>(written[0]) << 24 | written[1] << 16 | written[2] << 8 | written[3];
        used = 4;
    }
    // Byte 0 of a word is its bits 24-31. For example, address 0x1002 reads the word at 0x1000 and
    // returns bits 8-15.
    auto byteAt = [this](uint32_t address) {
        uint32_t word = 0;
        device_->Read(DeviceModel::kCrSpace, address & ~3u, word);
        return static_cast<uint8_t>(word >> (8 * (3 - (address & 3))));
    };
    // Writes go word by word; a partial word merges with what is stored.
    for (; used < writtenLength; ++used, ++address_) {
        uint32_t word = 0;
        uint32_t aligned = address_ & ~3u;
        device_->Read(DeviceModel::kCrSpace, aligned, word);
        int shift = 8 * (3 - (address_ & 3));
        // For example, address_ & 3 == 1 gives shift 16, so only bits 16-23 of the stored word are
        // replaced.
        word = (word & ~(0xffu << shift)) | static_cast<uint32_t>(written[used]) << shift;
        device_->Write(DeviceModel::kCrSpace, aligned, word);
    }
    // address_ keeps advancing past the transfer's end, so the next transfer without an address
    // continues from here.
    for (size_t i = 0; i < readLength; ++i, ++address_) {
        read[i] = byteAt(address_);
    }
    return Answer::kAck;
}

void I2cBus::AddTarget(uint8_t secondary, std::vector<uint8_t> memory, int addressBytes, int writeCycleTransfers)
{
    AddDevice(secondary, std::make_shared<I2cMemoryTarget>(std::move(memory), addressBytes, writeCycleTransfers));
}

void I2cBus::AddDevice(uint8_t secondary, std::shared_ptr<I2cTarget> target)
{
    // Only secondaries 0-127 are accepted. Adding at an occupied secondary replaces the earlier
    // target.
    if (secondary >= kSecondaryCount || target == nullptr) {
        throw std::invalid_argument("an I2C target needs a 7-bit address");
    }
    std::lock_guard lock(mutex_);
    targets_[secondary] = std::move(target);
}

std::vector<uint8_t> I2cBus::Secondaries() const
{
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> secondaries;
    // Secondaries come out in ascending order because targets_ is a std::map.
    for (const auto& [secondary, target] : targets_) {
        secondaries.push_back(secondary);
    }
    return secondaries;
}

std::vector<uint8_t> I2cBus::Memory(uint8_t secondary) const
{
    std::lock_guard lock(mutex_);
    auto found = targets_.find(secondary);
    // Only I2cMemoryTarget instances have a memory. The copy is taken while the lock is held, so
    // it cannot interleave with a transfer.
    auto* memory = found == targets_.end() ? nullptr : dynamic_cast<I2cMemoryTarget*>(found->second.get());
    return memory == nullptr ? std::vector<uint8_t>() : memory->Memory();
}

Answer I2cBus::Transfer(uint8_t secondary, const uint8_t* written, size_t writtenLength, uint8_t* read,
                        size_t readLength)
{
    std::lock_guard lock(mutex_);
    auto found = targets_.find(secondary);
    // The target's own Transfer runs under the bus lock, so calls made through this bus never
    // reach a target concurrently.
    Answer answer = found == targets_.end() ? Answer::kNak
                                            : found->second->Transfer(written, writtenLength, read, readLength);
    // Once kWireLogLimit entries are logged, later transfers still run but go unrecorded until
    // ClearTransfers.
    if (wires_.size() < kWireLogLimit) {
        wires_.push_back(Wire{secondary, std::vector<uint8_t>(written, written + writtenLength), readLength, answer});
    }
    return answer;
}

Answer I2cBus::Address(uint8_t secondary)
{
    std::lock_guard lock(mutex_);
    auto found = targets_.find(secondary);
    Answer answer = found == targets_.end() ? Answer::kNak : found->second->Address();
    // Acknowledged address phases are left out of the log because the Transfer that follows
    // records the whole transfer.
    if (answer != Answer::kAck && wires_.size() < kWireLogLimit) {
        wires_.push_back(Wire{secondary, {}, 0, answer});
    }
    return answer;
}

bool I2cBus::Read(uint8_t secondary, int addressBytes, uint32_t offset, uint8_t* data, size_t length)
{
    if (addressBytes != 0 && addressBytes != 1 && addressBytes != 2 && addressBytes != 4) {
        return false;
    }
    uint8_t address[4];
    // For example, offset 0x1234 with 2 address bytes sends {0x12, 0x34}; with 1 byte it sends
    // {0x34}; with 0 bytes only the data goes out.
    for (int i = 0; i < addressBytes; ++i) {
        address[i] = static_cast<uint8_t>(offset >> (8 * (addressBytes - 1 - i)));
    }
    return Transfer(secondary, address, static_cast<size_t>(addressBytes), data, length) == Answer::kAck;
}

bool I2cBus::Write(uint8_t secondary, int addressBytes, uint32_t offset, const uint8_t* data, size_t length)
{
    if (addressBytes != 0 && addressBytes != 1 && addressBytes != 2 && addressBytes != 4) {
        return false;
    }
    std::vector<uint8_t> bytes;
    for (int i = 0; i < addressBytes; ++i) {
        bytes.push_back(static_cast<uint8_t>(offset >> (8 * (addressBytes - 1 - i))));
    }
    // Address and data go out as one write-only transfer, which matches how a memory target parses
    // them.
    bytes.insert(bytes.end(), data, data + length);
    return Transfer(secondary, bytes.data(), bytes.size(), nullptr, 0) == Answer::kAck;
}

std::vector<I2cBus::Wire> I2cBus::Transfers() const
{
    std::lock_guard lock(mutex_);
    return wires_;
}

void I2cBus::ClearTransfers()
{
    std::lock_guard lock(mutex_);
    wires_.clear();
}

}  // namespace ztk_sim
