// Method sets of the second kernel driver's nodes and of mapped windows.

#include "zqcr/transports/access_methods.h"

#include <byteswap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ztk_core/device/DeviceNames.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr_gpu_id.h"

#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

// Defined elsewhere; inband_open installs it on the handle.
extern const Transport kInbandTransport;

namespace {

int DriverWord(mfile* mf, unsigned long request, unsigned int offset, uint32_t* value)
{
    // The current value is sent even for reads, which the driver overwrites. A success returns 4
    // as the byte count, and an ioctl failure returns -1 with the ioctl's errno.
    kmod::Word word{static_cast<uint32_t>(mf->address_space), offset, value ? *value : 0};
    if (ioctl(mf->fd, request, &word) < 0) {
        return -1;
    }
    if (value != nullptr) {
        *value = word.data;
    }
    return 4;
}

bool VsecConfigNode(const mfile* mf)
{
    return mf->access_type == ACCESS_PCI_CONFIG && mf->vsec_supported;
}

bool InsideWindow(const mfile* mf, unsigned int offset)
{
    // Checking bar_size >= 4 first keeps bar_size - 4 from wrapping around. With a 0x100000-byte
    // window, the highest accepted offset is 0xffffc.
    return mf->bar != nullptr && mf->bar_size >= 4 && offset <= mf->bar_size - 4;
}

}  // namespace

int DriverRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return DriverWord(mf, kmod::kDriverRead4, offset, value);
}

// After a write, the device takes the next read only once a write of 0 to
// the flush word has read back as 0.
int DriverFlush(mfile* mf)
{
    uint32_t value = 0;
    if (DriverWord(mf, kmod::kDriverWrite4, mf->flush_addr, &value) != 4) {
        return -1;
    }
    // Polls up to kFlushPolls reads. The pending mark is cleared only when 0 is read back; running
    // out of polls sets EIO and leaves it pending.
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

int DriverRead4Flushed(mfile* mf, unsigned int offset, uint32_t* value)
{
    // Flushes only when a write left one pending; a failed flush fails the read without reading.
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
    // Pending follows flush_enabled, so with flushing disabled no read ever waits.
    mf->methods->methods_flush_pending = mf->methods->flush_enabled;
    return 4;
}

int driver_mread4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    Debug("driver_mread4_block: mf->pxir_vsec_supp: 0x%x\n", mf->pxir_vsec_supp);
    auto* bytes = static_cast<uint8_t*>(data);
    for (int done = 0; done < length;) {
        // Pieces are at most kBlockDataSize bytes, so 600 bytes with 256-byte pieces go as 256,
        // 256 and 88.
        int piece = std::min(length - done, kmod::kBlockDataSize);
        kmod::Block block = kmod::BlockRequest(mf->address_space, offset + static_cast<unsigned int>(done), piece);
        // A piece counts only when the driver moved all of it.
        bool moved = ioctl(mf->fd, kmod::kDriverRead4Block, &block) == piece ||
                     ioctl(mf->fd, kmod::kDriverRead4Block, &block) == piece ||
                     ioctl(mf->fd, kmod::kDriverRead4BlockOld, &block) == piece;
        if (!moved) {
            return -1;
        }
        // On a later failure, the pieces already copied stay in data even though the call returns
        // -1.
        std::memcpy(bytes + done, block.data, static_cast<size_t>(piece));
        done += piece;
    }
    return length;
}

int DriverRead4Block(mfile* mf, unsigned int offset, void* data, int length)
{
    // Only a configuration node with a usable VSEC uses block ioctls; every other node is read
    // word by word.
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
        kmod::Block block = kmod::BlockRequest(mf->address_space, offset + static_cast<unsigned int>(done), piece);
        std::memcpy(block.data, bytes + done, static_cast<size_t>(piece));
        // Unlike the read, a write piece gets a single attempt.
        if (ioctl(mf->fd, kmod::kDriverWrite4Block, &block) != piece) {
            return -1;
        }
        done += piece;
    }
    return length;
}

int WindowRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (!InsideWindow(mf, offset)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t raw = *MappedWord(mf, offset);
    *value = mf->bar_little_endian ? raw : bswap_32(raw);
    return 4;
}

int WindowWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (!InsideWindow(mf, offset)) {
        errno = EINVAL;
        return -1;
    }
    *MappedWord(mf, offset) = mf->bar_little_endian ? value : bswap_32(value);
    return 4;
}

// Descriptors before the window, as the window may be served by a file
// system of this very process.
int UserLevelClose(mfile* mf)
{
    // Descriptor 0 is never closed. Both descriptors are reset to -1, so a second call closes
    // nothing.
    if (mf->fd > 0) {
        close(mf->fd);
    }
    if (mf->alt_fd > 0) {
        close(mf->alt_fd);
    }
    mf->fd = mf->alt_fd = -1;
    if (mf->bar != nullptr) {
        munmap(mf->bar, mf->bar_size);
        mf->bar = nullptr;
    }
    return 0;
}

int inband_open(mfile* mf, const char* name)
{
    // The in-band kind and transport are set before the name is checked, so they stay on the
    // handle even when the open fails.
    mf->kind |= KIND_INBAND;
    UseTransport(mf, &kInbandTransport);
    if (mf->methods != nullptr) {
        mf->methods->mad_set_fn = mdev_mad_set;
    }
    const ztk_core::NameForm* form = ztk_core::OpenFormOf(name, ztk_core::kUserLevelOpen);
    // The name must match a user-level open form of the in-band type with an address after it;
    // otherwise the open fails with EINVAL.
    if (form == nullptr || form->accessType != ACCESS_INBAND || !ztk_core::AddressFollows(*form, name)) {
        errno = EINVAL;
        return -1;
    }
    // Succeeds only when the wrapper reports an in-band device.
    return device_wrapper_create(name, &mf->device) == ACCESS_INBAND ? 0 : -1;
}

int UserLevelIdWord(mfile* mf, unsigned int address, uint32_t* word)
{
    // A GPU function answers for its family: its CR space is not read here.
    if (mf->dinfo != nullptr && is_gpu_pci_id(mf->dinfo->device_id)) {
        *word = gpu_hw_id_of_pci_id(mf->dinfo->device_id);
        return 4;
    }
    // Any other function reads its id word through the handle's own read path.
    return mread4(mf, address, word);
}

int UserLevelBlockSize(mfile* mf)
{
    // A configuration node without VSEC takes 4-byte blocks, so its blocks become single words.
    // All other nodes use the driver's block size.
    return mf->access_type == ACCESS_PCI_CONFIG && !mf->vsec_supported ? 4 : kmod::kBlockDataSize;
}

// This row reads through the flushed read, so a read after a write waits for the flush. The
// configuration row below uses the plain read.
extern const Transport kDriverCrNodeTransport = {
    .name = "second driver's CR node",
    .access_type = ACCESS_PCI_MEMORY,
    .read4 = DriverRead4Flushed,
    .write4 = DriverWrite4,
    .read_block = DriverRead4Block,
    .write_block = DriverWrite4Block,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

extern const Transport kDriverConfigNodeTransport = {
    .name = "second driver's configuration node",
    .access_type = ACCESS_PCI_CONFIG,
    .read4 = DriverRead4,
    .write4 = DriverWrite4,
    .read_block = DriverRead4Block,
    .write_block = DriverWrite4Block,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

// Blocks go through the generic block methods, which are built on the window's word reads and
// writes.
extern const Transport kGpuWindowTransport = {
    .name = "GPU BAR0 window",
    .access_type = ACCESS_PCI_MEMORY,
    .read4 = WindowRead4,
    .write4 = WindowWrite4,
    .read_block = method_read4_block,
    .write_block = method_write4_block,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

}  // namespace zqcr
