// CR space through the BAR window that the kernel module's CR node maps.

#include <byteswap.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

extern const Transport kBarGatewayTransport;
extern const Transport kKernelConfigNodeTransport;
int SetUpBarGateway(mfile* mf);

namespace {

bool InsideWindow(const mfile* mf, unsigned int offset)
{
    return mf->bar_size >= 4 && offset <= mf->bar_size - 4;
}

// Words of a big-endian window travel byte-swapped, unless the device's
// window holds little-endian words.
bool SwappedWindow(const mfile* mf)
{
    return mf->big_endian_window && !mf->bar_little_endian;
}

uint32_t FromWindow(const mfile* mf, uint32_t raw)
{
    return SwappedWindow(mf) ? bswap_32(raw) : raw;
}

// Whole 32-bit loads, as the BAR needs, one per word.
template <bool Swapped>
void CopyWords(const volatile uint32_t* words, uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t word = words[i];
        if constexpr (Swapped) {
            word = bswap_32(word);
        }
        std::memcpy(bytes + 4 * i, &word, 4);
    }
}

// Accesses to a tile the device lacks are skipped.
bool InAbsentTile(mfile* mf, unsigned int offset)
{
    return mf->tiles.tiled && tile_window_lookup(mf, offset) == 0;
}

int WindowReady(const mfile* mf, unsigned int offset)
{
    if (mf->bar == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!InsideWindow(mf, offset)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int ReadWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (InAbsentTile(mf, offset)) {
        return 4;
    }
    if (WindowReady(mf, offset) != 0) {
        return -1;
    }
    if (mf->big_endian_window && mf->flush_pending && FlushWindow(mf) != 0) {
        return -1;
    }
    *value = FromWindow(mf, *MappedWord(mf, offset));
    return 4;
}

int WriteWord(mfile* mf, unsigned int offset, uint32_t value)
{
    if (InAbsentTile(mf, offset)) {
        return 4;
    }
    if (WindowReady(mf, offset) != 0) {
        return -1;
    }
    *MappedWord(mf, offset) = FromWindow(mf, value);
    if (mf->big_endian_window) {
        mf->flush_pending = 1;
    }
    return 4;
}

// A block is the words one by one, as consecutive word reads would move them.
int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length % 4 != 0 || offset % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    if (!mf->tiles.tiled && length > 0) {
        // One check and at most one flush serve the whole block.
        if (WindowReady(mf, offset) != 0) {
            return -1;
        }
        if (uint64_t{offset} + static_cast<uint64_t>(length) > mf->bar_size) {
            errno = EINVAL;
            return -1;
        }
        if (mf->big_endian_window && mf->flush_pending && FlushWindow(mf) != 0) {
            return -1;
        }
        // The byte order is decided once: the stores into the caller's
        // buffer may alias the handle, so a test inside the loop would be
        // read again for every word.
        const volatile uint32_t* words = MappedWord(mf, offset);
        const auto count = static_cast<size_t>(length / 4);
        if (SwappedWindow(mf)) {
            CopyWords<true>(words, bytes, count);
        } else {
            CopyWords<false>(words, bytes, count);
        }
        return length;
    }
    for (int i = 0; i < length; i += 4) {
        uint32_t word;
        if (ReadWord(mf, offset + i, &word) != 4) {
            return -1;
        }
        if (!InAbsentTile(mf, offset + i)) {
            std::memcpy(bytes + i, &word, 4);
        }
    }
    return length;
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    return mwrite4_words(mf, offset, data, length);
}

int BlockSize(mfile*)
{
    return kmod::kBlockDataSize;
}

// "bar_gw_offset = 0x<n>" in the node file names a BAR gateway.
bool ReadBarGatewayOffset(const char* node, int32_t& offset)
{
    FILE* file = std::fopen(node, "re");
    if (file == nullptr) {
        return false;
    }
    char line[1025];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file)) {
        const char* text = std::strstr(line, "bar_gw_offset = ");
        unsigned int value = 0;
        if (text && std::sscanf(text + std::strlen("bar_gw_offset = "), "0x%x", &value) == 1) {
            offset = static_cast<int32_t>(value);
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

// The configuration node paired with a CR node: the first "_cr" becomes "conf".
void OpenPairedConfigNode(mfile* mf, const char* devicePath)
{
    std::string path(devicePath);
    size_t at = path.find("_cr");
    if (at == std::string::npos) {
        return;
    }
    path.replace(at, 3, "conf");
    mf->alt_fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

// A CR node: its paired configuration node, then its window, or the BAR
// gateway its node file names.
int SetUp(mfile* mf, const OpenArgs& args)
{
    mf->alt_access_type = ACCESS_PCI_CONFIG;
    mf->bar_gw_offset = -1;
    mdev_set_cr_base(mf);
    OpenPairedConfigNode(mf, args.devicePath);
    int32_t offset = -1;
    if (ReadBarGatewayOffset(mf->dev_name, offset)) {
        mf->bar_gw_offset = offset;
        UseTransport(mf, &kBarGatewayTransport);
        return SetUpBarGateway(mf);
    }
    if (mf->alt_fd >= 0) {
        mf->alt_transport = &kKernelConfigNodeTransport;
    }
    return SetUpBarWindow(mf);
}

}  // namespace

int ReadWindowWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (WindowReady(mf, offset) != 0) {
        return -1;
    }
    *value = FromWindow(mf, *MappedWord(mf, offset));
    return 4;
}

int WriteWindowWord(mfile* mf, unsigned int offset, uint32_t value)
{
    if (WindowReady(mf, offset) != 0) {
        return -1;
    }
    *MappedWord(mf, offset) = FromWindow(mf, value);
    return 4;
}

// After a write through the window, the device takes the next read only once
// a write of 0 to the flush word has read back as 0.
int FlushWindow(mfile* mf)
{
    if (mf->flush_addr == 0) {
        mf->flush_pending = 0;
        return 0;
    }
    ++mf->flush_count;
    if (WriteWindowWord(mf, mf->flush_addr, 0) != 4) {
        return -1;
    }
    uint64_t polls = 0;
    uint32_t value = 1;
    while (polls < kFlushPolls) {
        ++polls;
        if (ReadWindowWord(mf, mf->flush_addr, &value) != 4) {
            return -1;
        }
        if (value == 0) {
            break;
        }
    }
    if (value != 0) {
        std::printf("-D- linqor WA addr %06x failed after %lu retries\n", mf->flush_addr,
                    static_cast<unsigned long>(kFlushPolls));
        return -1;
    }
    if (polls > 1) {
        ++mf->flush_waits;
        if (polls - 1 > mf->flush_max_polls) {
            mf->flush_max_polls = polls - 1;
        }
    }
    mf->flush_pending = 0;
    return 0;
}

int SetUpBarWindow(mfile* mf)
{
    kmod::BarParameters bar{};
    if (ioctl(mf->fd, kmod::kBarParameters, &bar) < 0) {
        return -1;
    }
    // The window length must be one the handle can describe.
    if (bar.size < 4 || bar.size > std::numeric_limits<uint32_t>::max()) {
        errno = EINVAL;
        return -1;
    }
    void* window = mmap(nullptr, bar.size, PROT_READ | PROT_WRITE, MAP_SHARED, mf->fd, 0);
    if (window == MAP_FAILED) {
        return -1;
    }
    mf->bar = window;
    mf->bar_size = static_cast<uint32_t>(bar.size);
    mf->flush_addr = 0;
    uint32_t id = 0;
    const char* workaround = std::getenv("ZQCR_LINQOR_WA");
    if ((mf->kind & KIND_PCI) && !(workaround && std::strcmp(workaround, "0") == 0)) {
        if (read_device_id(mf, &id) != 4) {
            return -1;
        }
        if (mf->hw_dev_id == 0x1f5 || mf->hw_dev_id == 0x1f7) {
            kmod::FunctionNumber function{};
            if (ioctl(mf->fd, kmod::kFunctionNumber, &function) < 0) {
                return -1;
            }
            mf->flush_max_polls = mf->flush_count = mf->flush_waits = 0;
            mf->flush_addr = kFlushBase + 4 * function.index;
            if (FlushWindow(mf) != 0) {
                errno = EIO;
                return -1;
            }
        }
    }
    if (read_device_id(mf, &id) != 4) {
        return -1;
    }
    tile_setup(mf);
    return 0;
}

extern const Transport kMappedWindowTransport = {
    .name = "mapped BAR window",
    .access_type = ACCESS_PCI_MEMORY,
    .node = true,
    .setup = SetUp,
    .read4 = ReadWord,
    .write4 = WriteWord,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = BlockSize,
    .switch_node = SwitchPairedNode,
};

}  // namespace zqcr
