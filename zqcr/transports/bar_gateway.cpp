// CR space through the gateway registers that some CR nodes place in their
// BAR window: an address word and a data word that two processes must not
// interleave, so each access holds the function's lock file.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_lock_file.h"

namespace zqcr {
namespace {

constexpr unsigned int kDataRegister = 0;
constexpr unsigned int kAddressRegister = 4;
constexpr uint32_t kReadRequest = 0x80000000;

// The gateway's registers are big-endian words in the window.
int WriteRegister(mfile* mf, unsigned int reg, uint32_t value)
{
    return WriteWindowWord(mf, static_cast<unsigned int>(mf->bar_gw_offset) + reg, value);
}

int ReadRegister(mfile* mf, unsigned int reg, uint32_t* value)
{
    return ReadWindowWord(mf, static_cast<unsigned int>(mf->bar_gw_offset) + reg, value);
}

int ReadWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (lock_file_op(mf->lock_fd, LOCK_EX) != 0) {
        return 0;
    }
    int result = WriteRegister(mf, kAddressRegister, offset + kReadRequest) == 4 &&
                         ReadRegister(mf, kDataRegister, value) == 4
                     ? 4
                     : -1;
    if (lock_file_op(mf->lock_fd, LOCK_UN) != 0) {
        return 0;
    }
    return result;
}

int WriteWord(mfile* mf, unsigned int offset, uint32_t value)
{
    if (lock_file_op(mf->lock_fd, LOCK_EX) != 0) {
        return 0;
    }
    int result = WriteRegister(mf, kDataRegister, value) == 4 && WriteRegister(mf, kAddressRegister, offset) == 4
                     ? 4
                     : -1;
    if (lock_file_op(mf->lock_fd, LOCK_UN) != 0) {
        return 0;
    }
    return result;
}

int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    return mread4_words(mf, offset, data, length);
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    return mwrite4_words(mf, offset, data, length);
}

int BlockSize(mfile*)
{
    return kmod::kBlockDataSize;
}

}  // namespace

// Set up by the mapped window's set-up when the node file names a gateway.
int SetUpBarGateway(mfile* mf)
{
    const char* node = std::strrchr(mf->dev_name, '/');
    node = node ? node + 1 : mf->dev_name;
    char lockName[256];
    if (std::snprintf(lockName, sizeof(lockName), "%s_%s", node, "mem") >= static_cast<int>(sizeof(lockName))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    mf->lock_fd = create_lock(lockName, 1);
    if (mf->lock_fd < 0) {
        mf->lock_fd = 0;
        return -1;
    }
    if (SetUpBarWindow(mf) != 0) {
        return -1;
    }
    // Both gateway registers must lie inside the window.
    if (mf->bar_gw_offset < 0 || static_cast<uint64_t>(mf->bar_gw_offset) + 8 > mf->bar_size) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}


extern const Transport kBarGatewayTransport = {
    .name = "BAR gateway",
    .access_type = ACCESS_PCI_RESOURCE,
    .read4 = ReadWord,
    .write4 = WriteWord,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = BlockSize,
};

}  // namespace zqcr
