// Method sets of the second kernel driver's nodes and of mapped windows.

#include "zqcr/transports/access_methods.h"

#include <byteswap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

constexpr uint64_t kFlushPolls = 0x1000000;
constexpr size_t kProcfsWindowSize = 0x100000;

int DriverWord(mfile* mf, unsigned long request, unsigned int offset, uint32_t* value)
{
    kmod::Word word{static_cast<uint32_t>(mf->address_space), offset, value ? *value : 0};
    if (ioctl(mf->fd, request, &word) < 0) {
        return -1;
    }
    if (value != nullptr) {
        *value = word.data;
    }
    return 4;
}

// After a write, the device takes the next read only once a write of 0 to
// the flush word has read back as 0.
int DriverFlush(mfile* mf)
{
    uint32_t value = 0;
    if (DriverWord(mf, kmod::kDriverWrite4, mf->flush_addr, &value) != 4) {
        return -1;
    }
    for (uint64_t poll = 0; poll < kFlushPolls; ++poll) {
        if (DriverWord(mf, kmod::kDriverRead4, mf->flush_addr, &value) != 4) {
            return -1;
        }
        if (value == 0) {
            mf->methods->methods_flush_pending = 0;
            return 0;
        }
    }
    errno = EIO;
    return -1;
}

bool VsecConfigNode(const mfile* mf)
{
    return mf->access_type == ACCESS_PCI_CONFIG && mf->vsec_supported;
}

bool InsideWindow(const mfile* mf, unsigned int offset)
{
    return mf->bar != nullptr && mf->bar_size >= 4 && offset <= mf->bar_size - 4;
}

volatile uint32_t* WindowWord(mfile* mf, unsigned int offset)
{
    return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(mf->bar) + offset);
}

}  // namespace

int DriverRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return DriverWord(mf, kmod::kDriverRead4, offset, value);
}

int DriverRead4Flushed(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (mf->methods->methods_flush_pending && DriverFlush(mf) != 0) {
        return -1;
    }
    return DriverRead4(mf, offset, value);
}

int DriverWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (DriverWord(mf, kmod::kDriverWrite4, offset, &value) != 4) {
        return -1;
    }
    mf->methods->methods_flush_pending = mf->methods->flush_enabled;
    return 4;
}

int driver_mread4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    Debug("driver_mread4_block: mf->pxir_vsec_supp: 0x%x\n", mf->pxir_vsec_supp);
    auto* bytes = static_cast<uint8_t*>(data);
    for (int done = 0; done < length;) {
        int piece = std::min(length - done, kmod::kBlockDataSize);
        kmod::Block block{};
        block.address_space = static_cast<uint32_t>(mf->address_space);
        block.address = offset + static_cast<unsigned int>(done);
        block.size = static_cast<uint32_t>(piece);
        // A piece counts only when the driver moved all of it.
        bool moved = ioctl(mf->fd, kmod::kDriverRead4Block, &block) == piece ||
                     ioctl(mf->fd, kmod::kDriverRead4Block, &block) == piece ||
                     ioctl(mf->fd, kmod::kDriverRead4BlockOld, &block) == piece;
        if (!moved) {
            return -1;
        }
        std::memcpy(bytes + done, block.data, static_cast<size_t>(piece));
        done += piece;
    }
    return length;
}

int DriverRead4Block(mfile* mf, unsigned int offset, void* data, int length)
{
    return VsecConfigNode(mf) ? driver_mread4_block(mf, offset, data, length) : mread4_words(mf, offset, data, length);
}

int DriverWrite4Block(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!VsecConfigNode(mf)) {
        return mwrite4_words(mf, offset, data, length);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int done = 0; done < length;) {
        int piece = std::min(length - done, kmod::kBlockDataSize);
        kmod::Block block{};
        block.address_space = static_cast<uint32_t>(mf->address_space);
        block.address = offset + static_cast<unsigned int>(done);
        block.size = static_cast<uint32_t>(piece);
        std::memcpy(block.data, bytes + done, static_cast<size_t>(piece));
        if (ioctl(mf->fd, kmod::kDriverWrite4Block, &block) != piece) {
            return -1;
        }
        done += piece;
    }
    return length;
}

int DriverClose(mfile* mf)
{
    if (mf->bar != nullptr) {
        munmap(mf->bar, kProcfsWindowSize);
        mf->bar = nullptr;
    }
    if (mf->fd > 0) {
        close(mf->fd);
        mf->fd = -1;
    }
    if (mf->alt_fd > 0) {
        close(mf->alt_fd);
        mf->alt_fd = -1;
    }
    return 0;
}

int WindowRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (!InsideWindow(mf, offset)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t raw = *WindowWord(mf, offset);
    *value = mf->bar_little_endian ? raw : bswap_32(raw);
    return 4;
}

int WindowWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (!InsideWindow(mf, offset)) {
        errno = EINVAL;
        return -1;
    }
    *WindowWord(mf, offset) = mf->bar_little_endian ? value : bswap_32(value);
    return 4;
}

int WindowClose(mfile* mf)
{
    if (mf->bar != nullptr) {
        munmap(mf->bar, mf->bar_size);
        mf->bar = nullptr;
    }
    return 0;
}

int ProcfsWindowWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (offset > kProcfsWindowSize - 4 || mf->bar == nullptr) {
        errno = EINVAL;
        return 0;
    }
    *WindowWord(mf, offset) = bswap_32(value);
    mf->methods->methods_flush_pending = mf->methods->flush_enabled;
    return 4;
}

}  // namespace zqcr
