/*
 * Keeps each address space as a sparse map of words, keyed by space and then by address, with the
 * space sizes held in a separate map. Read and Write check an access, then hand it to the first
 * attached range that covers the address; when no hook takes it, the stored word is used. Peek and
 * Poke bypass both the check and the hooks. Host memory is a set of byte vectors keyed by start
 * address. One recursive mutex guards all of this, so public methods can call one another, and
 * hooks can Peek and Poke, while it is held.
 */
#include "tests/sim/device/DeviceModel.h"

#include <algorithm>
#include <cstring>

namespace ztk_sim {

DeviceModel::DeviceModel(uint32_t hwIdWord, uint32_t crSpaceSize)
{
    AddSpace(kCrSpace, crSpaceSize);
    // The range attached below has no onRead, so reads return this stored word, and its onWrite
    // takes every write and discards it.
    Poke(kCrSpace, kHwIdAddress, hwIdWord);
    // The id word is read-only.
    AttachRange(kCrSpace, kHwIdAddress, kHwIdAddress, {nullptr, [](uint32_t, uint32_t) { return true; }});
}

DeviceModel::Status DeviceModel::Check(uint32_t space, uint32_t address) const
{
    auto size = spaceSizes_.find(space);
    if (size == spaceSizes_.end()) {
        return Status::kNoSuchSpace;
    }
    // Alignment is checked before range, so address 0x6 gives kUnaligned even in a tiny space.
    if (address % 4 != 0) {
        return Status::kUnaligned;
    }
    // Testing size < 4 first keeps size - 4 from wrapping; with the default size 0x1000000 the
    // last valid word is 0xfffffc.
    if (size->second < 4 || address > size->second - 4) {
        return Status::kOutOfRange;
    }
    return Status::kOk;
}

const DeviceModel::Range* DeviceModel::FindRange(uint32_t space, uint32_t address) const
{
    // A linear scan in attach order, so where ranges overlap the earliest attached one wins.
    for (const auto& range : ranges_) {
        if (range.space == space && range.first <= address && address <= range.last) {
            return &range;
        }
    }
    return nullptr;
}

DeviceModel::Status DeviceModel::Read(uint32_t space, uint32_t address, uint32_t& value)
{
    std::lock_guard lock(mutex_);
    Status status = Check(space, address);
    if (status != Status::kOk) {
        return status;
    }
    // A word never written reads as 0.
    uint32_t stored = Peek(space, address);
    const Range* range = FindRange(space, address);
    value = range != nullptr && range->hooks.onRead ? range->hooks.onRead(address, stored) : stored;
    return Status::kOk;
}

DeviceModel::Status DeviceModel::Write(uint32_t space, uint32_t address, uint32_t value)
{
    std::lock_guard lock(mutex_);
    Status status = Check(space, address);
    if (status != Status::kOk) {
        return status;
    }
    const Range* range = FindRange(space, address);
    // The value is stored when there is no range, no onWrite, or an onWrite that returns false.
    if (range == nullptr || !range->hooks.onWrite || !range->hooks.onWrite(address, value)) {
        Poke(space, address, value);
    }
    return Status::kOk;
}

void DeviceModel::AddSpace(uint32_t space, uint32_t size)
{
    std::lock_guard lock(mutex_);
    // Resizing a space keeps its stored words; any now out of range stay in the map, but Check
    // rejects access to them.
    spaceSizes_[space] = size;
}

bool DeviceModel::HasSpace(uint32_t space) const
{
    std::lock_guard lock(mutex_);
    return spaceSizes_.count(space) != 0;
}

uint32_t DeviceModel::SpaceSize(uint32_t space) const
{
    std::lock_guard lock(mutex_);
    auto size = spaceSizes_.find(space);
    // An unknown space reports size 0.
    return size == spaceSizes_.end() ? 0 : size->second;
}

std::vector<uint32_t> DeviceModel::Spaces() const
{
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> spaces;
    // std::map iteration gives the spaces in ascending order.
    for (const auto& [space, size] : spaceSizes_) {
        spaces.push_back(space);
    }
    return spaces;
}

uint32_t DeviceModel::Peek(uint32_t space, uint32_t address) const
{
    std::lock_guard lock(mutex_);
    auto words = words_.find(space);
    if (words == words_.end()) {
        return 0;
    }
    auto word = words->second.find(address);
    return word == words->second.end() ? 0 : word->second;
}

void DeviceModel::Poke(uint32_t space, uint32_t address, uint32_t value)
{
    std::lock_guard lock(mutex_);
    // Checks neither size nor alignment, and creates the space's word map if it is missing.
    words_[space][address] = value;
}

int DeviceModel::AttachRange(uint32_t space, uint32_t first, uint32_t last, RangeHooks hooks)
{
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so a detached id is never reused.
    int id = nextRangeId_++;
    ranges_.push_back({id, space, first, last, std::move(hooks)});
    return id;
}

void DeviceModel::DetachRange(int id)
{
    std::lock_guard lock(mutex_);
    // An unknown id leaves the ranges unchanged.
    std::erase_if(ranges_, [id](const Range& range) { return range.id == id; });
}

void DeviceModel::AddHostMemory(uint64_t address, uint32_t size)
{
    std::lock_guard lock(mutex_);
    // Adding a region at an existing start address zeroes it and resizes it.
    hostMemory_[address].assign(size, 0);
}

// Takes no lock; both callers already hold the mutex.
uint8_t* DeviceModel::HostBytes(uint64_t address, uint32_t size)
{
    // upper_bound finds the first region starting after the address, so the region just before it
    // is the only one that can contain the address.
    auto region = hostMemory_.upper_bound(address);
    if (region == hostMemory_.begin()) {
        return nullptr;
    }
    --region;
    uint64_t offset = address - region->first;
    // Written to avoid overflow: for a region at 0x1000 of 0x100 bytes, address 0x1080 fits 0x80
    // bytes but not 0x81.
    if (offset > region->second.size() || size > region->second.size() - offset) {
        return nullptr;
    }
    return region->second.data() + offset;
}

bool DeviceModel::ReadHostMemory(uint64_t address, void* data, uint32_t size) const
{
    std::lock_guard lock(mutex_);
    // HostBytes is non-const, but only reading happens through the pointer it returns here.
    const uint8_t* bytes = const_cast<DeviceModel*>(this)->HostBytes(address, size);
    if (bytes == nullptr) {
        return false;
    }
    std::memcpy(data, bytes, size);
    return true;
}

bool DeviceModel::WriteHostMemory(uint64_t address, const void* data, uint32_t size)
{
    std::lock_guard lock(mutex_);
    uint8_t* bytes = HostBytes(address, size);
    if (bytes == nullptr) {
        return false;
    }
    std::memcpy(bytes, data, size);
    return true;
}

}  // namespace ztk_sim
