#include "tests/sim/device/BarView.h"

#include <byteswap.h>

#include <cstring>

#include "tests/sim/device/WordBytes.h"

namespace ztk_sim {

BarView::BarView(std::shared_ptr<DeviceModel> device, uint64_t size, bool bigEndian)
    : device_(std::move(device)), size_(size), bigEndian_(bigEndian)
{
}

std::vector<uint8_t> BarView::Read(uint64_t offset, size_t size)
{
    std::lock_guard lock(mutex_);
    return ReadBytesByWord(offset, size, size_, [this](uint64_t address) {
        // Fetching a page is no read of each of its words: nothing that acts
        // on a read (a semaphore, a mailbox) is set off.
        uint32_t word = device_->Peek(DeviceModel::kCrSpace, static_cast<uint32_t>(address));
        served_[static_cast<uint32_t>(address)] = word;
        return bigEndian_ ? bswap_32(word) : word;
    });
}

void BarView::Write(uint64_t offset, const uint8_t* data, size_t size)
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i + 4 <= size && offset + i + 4 <= size_; i += 4) {
        auto address = static_cast<uint32_t>(offset + i);
        uint32_t word;
        std::memcpy(&word, data + i, 4);
        word = bigEndian_ ? bswap_32(word) : word;
        auto served = served_.find(address);
        if (served != served_.end() && served->second == word) {
            continue; // written back unchanged
        }
        served_[address] = word;
        device_->Write(DeviceModel::kCrSpace, address, word);
    }
}

}  // namespace ztk_sim
