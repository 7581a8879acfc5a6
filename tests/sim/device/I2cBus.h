#pragma once

// The I2C bus behind a device's I2C master: targets at 7-bit secondary
// addresses, each a byte memory (an EEPROM, a register file) with an address
// pointer. A transfer first sends 0 to 4 register-address bytes, most
// significant first, which set the pointer; the data then moves at the
// pointer, which advances and wraps at the end of the memory, as an EEPROM's
// does. A transfer to an address where no target answers is not
// acknowledged. Every call is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ztk_sim {

class I2cBus {
public:
    static constexpr int kSecondaryCount = 128;

    // A target of memory.size() bytes (at least 1) at a secondary address.
    void AddTarget(uint8_t secondary, std::vector<uint8_t> memory);
    std::vector<uint8_t> Secondaries() const;
    std::vector<uint8_t> Memory(uint8_t secondary) const;

    // addressBytes: 0 (transfer at the pointer), 1, 2 or 4. False when no
    // target acknowledges or the address width is none of these.
    bool Read(uint8_t secondary, int addressBytes, uint32_t offset, uint8_t* data, size_t length);
    bool Write(uint8_t secondary, int addressBytes, uint32_t offset, const uint8_t* data, size_t length);

private:
    struct Target {
        std::vector<uint8_t> memory;
        size_t pointer = 0;
    };
    Target* Address(uint8_t secondary, int addressBytes, uint32_t offset);

    mutable std::mutex mutex_;
    std::map<uint8_t, Target> targets_;
};

}  // namespace ztk_sim
