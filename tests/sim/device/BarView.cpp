#include "tests/sim/device/BarView.h"

#include <byteswap.h>

#include <algorithm>
#include <cstring>

namespace ztk_sim {

BarView::BarView(std::shared_ptr<DeviceModel> device, uint64_t size, bool bigEndian)
    : device_(std::move(device)), size_(size), bigEndian_(bigEndian)
{
}

std::vector<uint8_t> BarView::Read(uint64_t offset, size_t size)
{
    std::lock_guard lock(mutex_);
    if (offset >= size_) {
        return {};
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size;) {
        uint64_t address = (offset + i) & ~uint64_t{3};
        // Fetching a page is no read of each of its words: nothing that acts
        // on a read (a semaphore, a mailbox) is set off.
        uint32_t word = device_->Peek(DeviceModel::kCrSpace, static_cast<uint32_t>(address));
        served_[static_cast<uint32_t>(address)] = word;
        uint32_t raw = bigEndian_ ? bswap_32(word) : word;
        size_t from = static_cast<size_t>(offset + i - address);
        size_t take = std::min<size_t>(4 - from, size - i);
        std::memcpy(bytes.data() + i, reinterpret_cast<const uint8_t*>(&raw) + from, take);
        i += take;
    }
    return bytes;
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
