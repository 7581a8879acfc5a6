// Cable modules and their transceiver chips, reached through the cables
// plug-in that the open loads into the handle.

#include <cerrno>

#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {
namespace {

using WordFunction = int (*)(mfile*, unsigned int, uint32_t*);
using WriteWordFunction = int (*)(mfile*, unsigned int, uint32_t);
using BlockFunction = int (*)(mfile*, unsigned int, void*, int);

struct PluginCall {
    const char* name;
    int slot;
};

constexpr PluginCall kRead4 = {"qcables_read4", QCABLES_READ4};
constexpr PluginCall kWrite4 = {"qcables_write4", QCABLES_WRITE4};
constexpr PluginCall kRead4Block = {"qcables_read4_block", QCABLES_READ4_BLOCK};
constexpr PluginCall kWrite4Block = {"qcables_write4_block", QCABLES_WRITE4_BLOCK};
constexpr PluginCall kChipRead4 = {"qcables_chip_read4", QCABLES_CHIP_READ4};
constexpr PluginCall kChipWrite4 = {"qcables_chip_write4", QCABLES_CHIP_WRITE4};
constexpr PluginCall kChipRead4Block = {"qcables_chip_read4_block", QCABLES_CHIP_READ4_BLOCK};
constexpr PluginCall kChipWrite4Block = {"qcables_chip_write4_block", QCABLES_CHIP_WRITE4_BLOCK};

// The plug-in function of a call, traced under ZTK_DEBUG; null (EOPNOTSUPP)
// when the handle has no such function.
template <typename Function>
Function Find(const mfile* mf, const PluginCall& call)
{
    void* function = zqcr_plugin_function(mf->plugin, call.slot);
    if (function == nullptr) {
        Debug("-D- %s was not found\n", call.name);
        errno = EOPNOTSUPP;
        return nullptr;
    }
    Debug("-D- Calling %s\n", call.name);
    return reinterpret_cast<Function>(function);
}

int Traced(const PluginCall& call, int result)
{
    Debug("-D- %s return: %d\n", call.name, result);
    return result;
}

int ReadWordWith(mfile* mf, const PluginCall& call, unsigned int offset, uint32_t* value)
{
    auto function = Find<WordFunction>(mf, call);
    if (function == nullptr) {
        return -1;
    }
    return Traced(call, function(mf, offset, value)) == 0 ? 4 : -1;
}

int WriteWordWith(mfile* mf, const PluginCall& call, unsigned int offset, uint32_t value)
{
    auto function = Find<WriteWordFunction>(mf, call);
    if (function == nullptr) {
        return -1;
    }
    return Traced(call, function(mf, offset, value)) == 0 ? 4 : -1;
}

int CableRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return ReadWordWith(mf, kRead4, offset, value);
}

int CableWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return WriteWordWith(mf, kWrite4, offset, value);
}

// The cables plug-in answers a block with the number of bytes it did not move.
int CableReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    auto function = Find<BlockFunction>(mf, kRead4Block);
    if (function == nullptr) {
        return -1;
    }
    int missing = Traced(kRead4Block, function(mf, offset, data, length));
    return missing < 0 || missing > length ? -1 : length - missing;
}

int CableWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    auto function = Find<BlockFunction>(mf, kWrite4Block);
    if (function == nullptr) {
        return -1;
    }
    int missing = Traced(kWrite4Block, function(mf, offset, const_cast<void*>(data), length));
    return missing < 0 || missing > length ? -1 : length - missing;
}

int ChipRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return ReadWordWith(mf, kChipRead4, offset, value);
}

int ChipWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return WriteWordWith(mf, kChipWrite4, offset, value);
}

int ChipReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    auto function = Find<BlockFunction>(mf, kChipRead4Block);
    if (function == nullptr) {
        return -1;
    }
    return Traced(kChipRead4Block, function(mf, offset, data, length)) == 0 ? length : -1;
}

int ChipWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    auto function = Find<BlockFunction>(mf, kChipWrite4Block);
    if (function == nullptr) {
        return -1;
    }
    return Traced(kChipWrite4Block, function(mf, offset, const_cast<void*>(data), length)) == 0 ? length : -1;
}

int CableBlockSize(mfile*)
{
    return 48;
}

int ChipBlockSize(mfile*)
{
    return 64;
}

}  // namespace

extern const Transport kCableTransport = {
    .name = "cables plug-in",
    .access_type = ACCESS_CABLE,
    .read4 = CableRead4,
    .write4 = CableWrite4,
    .read_block = CableReadBlock,
    .write_block = CableWriteBlock,
    .block_size = CableBlockSize,
    .whole_block = true,
};

extern const Transport kCableChipTransport = {
    .name = "cables plug-in, transceiver chip",
    .access_type = ACCESS_CABLE_CHIP,
    .read4 = ChipRead4,
    .write4 = ChipWrite4,
    .read_block = ChipReadBlock,
    .write_block = ChipWriteBlock,
    .block_size = ChipBlockSize,
};

}  // namespace zqcr
