// A device in flash-recovery mode: its CR space is read and written by
// position on its node.

#include <unistd.h>

#include <cerrno>

#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

int ReadWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    return static_cast<int>(pread(mf->fd, value, 4, offset));
}

int WriteWord(mfile* mf, unsigned int offset, uint32_t value)
{
    return static_cast<int>(pwrite(mf->fd, &value, 4, offset));
}

int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    return static_cast<int>(pread(mf->fd, data, static_cast<size_t>(length), offset));
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    return static_cast<int>(pwrite(mf->fd, data, static_cast<size_t>(length), offset));
}

}  // namespace

extern const Transport kRecoveryNodeTransport = {
    .name = "flash-recovery node",
    .access_type = ACCESS_RECOVERY_PCI,
    .node = true,
    .setup = SetNameIndex,
    .read4 = ReadWord,
    .write4 = WriteWord,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
};

}  // namespace zqcr
