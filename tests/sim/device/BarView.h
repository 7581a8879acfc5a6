#pragma once

// A device's CR space as its memory BAR shows it to a program that maps the
// BAR through the page cache: a page shows the device's stored words as they
// were when the page was read (fetching it sets off nothing a read of a word
// would, such as taking a semaphore), and what the program stored reaches
// the device when the page is written back. Only words that changed since they were read are written to
// the device, as a write-back of an unchanged word must not repeat a write
// that has side effects.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/fuse/SimFs.h"

namespace ztk_sim {

class BarView {
public:
    // bigEndian: CR words appear byte-swapped in the BAR.
    BarView(std::shared_ptr<DeviceModel> device, uint64_t size, bool bigEndian);

    uint64_t Size() const { return size_; }
    std::vector<uint8_t> Read(uint64_t offset, size_t size);
    void Write(uint64_t offset, const uint8_t* data, size_t size);

private:
    std::shared_ptr<DeviceModel> device_;
    uint64_t size_;
    bool bigEndian_;
    std::mutex mutex_;
    std::map<uint32_t, uint32_t> served_; // what the pages showed, by word address
};

// The BAR as a file that a program maps.
class BarFile : public SimFile {
public:
    explicit BarFile(std::shared_ptr<BarView> bar) : bar_(std::move(bar)) {}
    uint64_t Size() override { return bar_->Size(); }
    bool Cached() override { return true; }
    int Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes) override
    {
        bytes = bar_->Read(offset, size);
        return 0;
    }
    int Write(uint64_t offset, const uint8_t* data, size_t size) override
    {
        bar_->Write(offset, data, size);
        return static_cast<int>(size);
    }

private:
    std::shared_ptr<BarView> bar_;
};

}  // namespace ztk_sim
