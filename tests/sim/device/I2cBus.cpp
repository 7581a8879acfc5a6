#include "tests/sim/device/I2cBus.h"

#include <stdexcept>

namespace ztk_sim {

void I2cBus::AddTarget(uint8_t secondary, std::vector<uint8_t> memory)
{
    if (secondary >= kSecondaryCount || memory.empty()) {
        throw std::invalid_argument("an I2C target needs a 7-bit address and a memory");
    }
    std::lock_guard lock(mutex_);
    targets_[secondary] = Target{std::move(memory), 0};
}

std::vector<uint8_t> I2cBus::Secondaries() const
{
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> secondaries;
    for (const auto& [secondary, target] : targets_) {
        secondaries.push_back(secondary);
    }
    return secondaries;
}

std::vector<uint8_t> I2cBus::Memory(uint8_t secondary) const
{
    std::lock_guard lock(mutex_);
    auto target = targets_.find(secondary);
    return target == targets_.end() ? std::vector<uint8_t>() : target->second.memory;
}

I2cBus::Target* I2cBus::Address(uint8_t secondary, int addressBytes, uint32_t offset)
{
    auto found = targets_.find(secondary);
    if (found == targets_.end() || (addressBytes != 0 && addressBytes != 1 && addressBytes != 2 && addressBytes != 4)) {
        return nullptr;
    }
    Target& target = found->second;
    if (addressBytes > 0) {
        uint64_t mask = (uint64_t{1} << (8 * addressBytes)) - 1;
        target.pointer = static_cast<size_t>((offset & mask) % target.memory.size());
    }
    return &target;
}

bool I2cBus::Read(uint8_t secondary, int addressBytes, uint32_t offset, uint8_t* data, size_t length)
{
    std::lock_guard lock(mutex_);
    Target* target = Address(secondary, addressBytes, offset);
    if (target == nullptr) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        data[i] = target->memory[target->pointer];
        target->pointer = (target->pointer + 1) % target->memory.size();
    }
    return true;
}

bool I2cBus::Write(uint8_t secondary, int addressBytes, uint32_t offset, const uint8_t* data, size_t length)
{
    std::lock_guard lock(mutex_);
    Target* target = Address(secondary, addressBytes, offset);
    if (target == nullptr) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        target->memory[target->pointer] = data[i];
        target->pointer = (target->pointer + 1) % target->memory.size();
    }
    return true;
}

}  // namespace ztk_sim
