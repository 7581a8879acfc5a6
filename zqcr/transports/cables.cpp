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

// The plug-in function in a slot, traced under ZTK_DEBUG; null (EOPNOTSUPP)
// when the handle has no such function.
template <typename Function>
Function Find(const mfile* mf, int slot)
{
    // The plug-in keeps its functions in numbered slots; an empty slot sets errno to EOPNOTSUPP
    // here, so each caller's -1 reports an unsupported operation rather than a device failure.
    void* function = zqcr_plugin_function(mf->plugin, slot);
    if (function == nullptr) {
        Debug("-D- %s was not found\n", CablesFunctionName(slot));
        errno = EOPNOTSUPP;
        return nullptr;
    }
    Debug("-D- Calling %s\n", CablesFunctionName(slot));
    return reinterpret_cast<Function>(function);
}

// Passes the plug-in's answer through unchanged; it only logs it under the same debug switch as
// the lookup.
int Traced(int slot, int result)
{
    Debug("-D- %s return: %d\n", CablesFunctionName(slot), result);
    return result;
}

int ReadWordWith(mfile* mf, int slot, unsigned int offset, uint32_t* value)
{
    auto function = Find<WordFunction>(mf, slot);
    if (function == nullptr) {
        return -1;
    }
    // Plug-in word functions answer 0 on success, but a transport answers with the bytes it moved:
    // 0 becomes 4, and any other answer becomes -1.
    return Traced(slot, function(mf, offset, value)) == 0 ? 4 : -1;
}

int WriteWordWith(mfile* mf, int slot, unsigned int offset, uint32_t value)
{
    auto function = Find<WriteWordFunction>(mf, slot);
    if (function == nullptr) {
        return -1;
    }
    return Traced(slot, function(mf, offset, value)) == 0 ? 4 : -1;
}

int CableRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return ReadWordWith(mf, QCABLES_READ4, offset, value);
}

int CableWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return WriteWordWith(mf, QCABLES_WRITE4, offset, value);
}

// The cables plug-in answers a block with the number of bytes it did not move.
int CableReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    auto function = Find<BlockFunction>(mf, QCABLES_READ4_BLOCK);
    if (function == nullptr) {
        return -1;
    }
    int missing = Traced(QCABLES_READ4_BLOCK, function(mf, offset, data, length));
    // For example, a 48-byte read the plug-in answers with 8 reports 40 bytes moved; an answer of
    // -2 or 49 cannot be a count of missing bytes and gives -1.
    return missing < 0 || missing > length ? -1 : length - missing;
}

int CableWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    auto function = Find<BlockFunction>(mf, QCABLES_WRITE4_BLOCK);
    if (function == nullptr) {
        return -1;
    }
    // One function-pointer type serves both directions, so the caller's const buffer is cast to
    // match it.
    int missing = Traced(QCABLES_WRITE4_BLOCK, function(mf, offset, const_cast<void*>(data), length));
    return missing < 0 || missing > length ? -1 : length - missing;
}

int ChipRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return ReadWordWith(mf, QCABLES_CHIP_READ4, offset, value);
}

int ChipWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return WriteWordWith(mf, QCABLES_CHIP_WRITE4, offset, value);
}

int ChipReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    auto function = Find<BlockFunction>(mf, QCABLES_CHIP_READ4_BLOCK);
    if (function == nullptr) {
        return -1;
    }
    // Unlike the cable functions, the chip functions answer 0 for a whole block; any other answer
    // gives -1, so no partial count is ever reported.
    return Traced(QCABLES_CHIP_READ4_BLOCK, function(mf, offset, data, length)) == 0 ? length : -1;
}

int ChipWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    auto function = Find<BlockFunction>(mf, QCABLES_CHIP_WRITE4_BLOCK);
    if (function == nullptr) {
        return -1;
    }
    return Traced(QCABLES_CHIP_WRITE4_BLOCK, function(mf, offset, const_cast<void*>(data), length)) == 0 ? length : -1;
}

int CableBlockSize(mfile*)
{
    // Cable blocks move in pieces of 48 bytes; chip blocks use 64.
    return 48;
}

int ChipBlockSize(mfile*)
{
    return 64;
}

}  // namespace

// Only the cable row sets whole_block; the chip row leaves it at its default.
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
