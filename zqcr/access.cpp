// The CR-space operations: each checks its arguments once and calls the
// handle's transport row.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr_internal.h"

namespace {

// Shared check of the block calls: a missing handle, a negative length, or a null buffer with
// bytes to move sets errno to EINVAL, while a null buffer with length zero passes.
bool ValidBlockArguments(const mfile* mf, const void* data, int length)
{
    if (mf == nullptr || length < 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The handle's row, when it offers the operation; else errno.
template <typename Operation>
const zqcr::Transport* RowWith(const mfile* mf, Operation zqcr::Transport::*operation, int error)
{
    const zqcr::Transport* row = mf->transport;
    // A handle with no transport fails the same way as a row lacking the member. The caller picks
    // the errno: EOPNOTSUPP for the word calls, EPERM for the block calls.
    if (row == nullptr || row->*operation == nullptr) {
        errno = error;
        return nullptr;
    }
    return row;
}

// True only when every listed bit is set in spaces, and an empty list gives true. For example,
// spaces 0b1101 passes with {0, 2, 3} but fails with {1}.
bool HasSpaceBits(uint32_t spaces, std::initializer_list<int> bits)
{
    for (int bit : bits) {
        if ((spaces & (1u << bit)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int mread4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (mf == nullptr || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // CR words are whole words on every path: an unaligned address would
    // otherwise reach a window that drops its low bits and answer another word.
    if (offset % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    // A word of an absent tile is not accessed (the caller's word stays).
    if (mf->tiles.tiled && tile_window_lookup(mf, offset) == 0) {
        // Returning 4 reports a whole word moved, so word loops such as mread4_words go on past
        // the absent tile.
        return 4;
    }
    const zqcr::Transport* row = RowWith(mf, &zqcr::Transport::read4, EOPNOTSUPP);
    return row != nullptr ? row->read4(mf, offset, value) : -1;
}

int mwrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (offset % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    if (mf->tiles.tiled && tile_window_lookup(mf, offset) == 0) {
        return 4;
    }
    const zqcr::Transport* row = RowWith(mf, &zqcr::Transport::write4, EOPNOTSUPP);
    return row != nullptr ? row->write4(mf, offset, value) : -1;
}

int mread4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    // With no block reader this call returns 0 bytes read rather than -1, and errno is EPERM from
    // RowWith.
    const zqcr::Transport* row = RowWith(mf, &zqcr::Transport::read_block, EPERM);
    if (row == nullptr) {
        return 0;
    }
    // A row marked whole_block takes the full length in one call, and its result is passed through
    // unchanged.
    if (row->whole_block) {
        return row->read_block(mf, offset, data, length);
    }
    // Otherwise the block goes in pieces of mdev_block_chunk_size. With length 10 and piece size
    // 4, it reads 4, 4, then 2 bytes at offset, offset+4 and offset+8.
    int pieceSize = mdev_block_chunk_size(mf);
    auto* bytes = static_cast<uint8_t*>(data);
    int done = 0;
    while (done < length) {
        int piece = std::min(pieceSize, length - done);
        int moved = row->read_block(mf, offset + done, bytes + done, piece);
        if (moved == piece) {
            done += piece;
            continue;
        }
        // A negative piece hands the whole request, from the start offset, to the row's retry
        // reader, and its result replaces the count so far. A short positive piece just stops the
        // loop.
        if (moved < 0 && row->retry_read_block != nullptr) {
            return row->retry_read_block(mf, offset, data, length);
        }
        break;
    }
    // Only whole pieces are counted, so a failure midway returns less than length.
    return done;
}

int mwrite4_chunk(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    // One write_block call with no piecing, whatever whole_block says. A row lacking write_block
    // gives -1 here, where mwrite4_block gives 0.
    const zqcr::Transport* row = RowWith(mf, &zqcr::Transport::write_block, EPERM);
    return row != nullptr ? row->write_block(mf, offset, data, length) : -1;
}

int mwrite4_block(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    const zqcr::Transport* row = RowWith(mf, &zqcr::Transport::write_block, EPERM);
    if (row == nullptr) {
        return 0;
    }
    if (row->whole_block) {
        return row->write_block(mf, offset, data, length);
    }
    int pieceSize = mdev_block_chunk_size(mf);
    // A nonzero write_piece_limit narrows the piece further: chunk size 64 with limit 16 writes
    // 16-byte pieces.
    if (row->write_piece_limit != 0) {
        pieceSize = std::min(pieceSize, row->write_piece_limit);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < length) {
        int piece = std::min(pieceSize, length - done);
        // Any result other than the piece size, short or negative, stops the loop, and writes have
        // no retry path.
        if (row->write_block(mf, offset + done, bytes + done, piece) != piece) {
            break;
        }
        done += piece;
    }
    return done;
}

int mread4_block_swapped(mfile* mf, unsigned int offset, void* data, int length)
{
    // The read variant converts the caller's buffer in place after the read, while the write
    // variant converts a copy.
    int result = mread4_block(mf, offset, data, length);
    if (data != nullptr) {
        zqcr::SwapWholeWords(data, length);
    }
    return result;
}

int mwrite4_block_swapped(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    // The caller's image stays as it was: the big-endian form is a copy.
    std::vector<uint8_t> swapped(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    zqcr::SwapWholeWords(swapped.data(), length);
    // The swapped copy goes through mwrite4_block, so whole_block, chunk size and piece limit
    // apply to it too.
    return mwrite4_block(mf, offset, swapped.data(), length);
}

int mread4_words(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    // Word-at-a-time access needs a length that is a whole number of words. Length 0 passes and
    // returns 0.
    if (length % 4 != 0) {
        zqcr::Debug("failed to read block of size %d, from offset 0x%x\n", length, offset);
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    for (int i = 0; i < length; i += 4) {
        uint32_t word = 0;
        // Each word goes through mread4, so the alignment, tile and transport checks apply per
        // word. The first failure returns -1 even after earlier words were copied.
        if (mread4(mf, offset + i, &word) != 4) {
            return -1;
        }
        // memcpy stores the word in host byte order with no alignment requirement on data.
        std::memcpy(bytes + i, &word, 4);
    }
    return length;
}

int mwrite4_words(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    if (length % 4 != 0) {
        zqcr::Debug("failed to write block of size %d, from offset 0x%x\n", length, offset);
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 0; i < length; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        if (mwrite4(mf, offset + i, word) != 4) {
            return -1;
        }
    }
    return length;
}

int mdev_block_chunk_size(mfile* mf)
{
    const zqcr::Transport* row = mf != nullptr ? mf->transport : nullptr;
    // Without a row or a block_size member, the piece size is 4, one word per transfer.
    return row != nullptr && row->block_size != nullptr ? row->block_size(mf) : 4;
}

int mdev_set_address_space(mfile* mf, int space)
{
    // Spaces outside 0 to 266 are refused without setting errno or touching the handle.
    if (mf == nullptr || space < 0 || space > 266) {
        return -1;
    }
    // A transport that sets spaces itself decides alone, and the VSEC checks below apply only to
    // rows without that member. A refusal leaves address_space unchanged.
    if (mf->transport != nullptr && mf->transport->set_address_space != nullptr) {
        if (mf->transport->set_address_space(mf, space) != 0) {
            return -1;
        }
        mf->address_space = space;
        return 0;
    }
    uint32_t spaces = mf->vsec_spaces;
    bool gpuConfigHandle = (mf->hw_dev_id == 0x2900 || mf->hw_dev_id == 0x3000) &&
                           mf->access_type == ACCESS_PCI_CONFIG;
    bool recoveryCapable = mf->hw_dev_id == 0x224 || mf->hw_dev_id == 0x21e;
    // The space's own capability bit and vsec_supported are always needed. Beyond those, either
    // bits 0, 2 and 3 must be set together with bit 8 or a GPU config handle, or the id must be
    // one of the two recovery-capable ids.
    bool allowed = mf->vsec_supported && (spaces & (1u << zqcr::pciconf_space_cap_bit(space))) &&
                   ((HasSpaceBits(spaces, {0, 2, 3}) && (gpuConfigHandle || (spaces & (1u << 8)))) ||
                    recoveryCapable);
    if (!allowed) {
        zqcr::Debug("failed to set VSC address space to: %d. mf->address_space = %d\n", space, mf->address_space);
        return -1;
    }
    mf->address_space = space;
    zqcr::Debug("VSC address space was set successfully to: %d\n", space);
    return 0;
}

}  // extern "C"

int zqcr::RestoreAddressSpace(mfile* mf, int space)
{
    const Transport* row = mf != nullptr ? mf->transport : nullptr;
    // With no restore member, or with an out-of-range space, it falls back to
    // mdev_set_address_space, which then refuses the range itself.
    if (row == nullptr || row->restore_address_space == nullptr || space < 0 || space > 266) {
        return mdev_set_address_space(mf, space);
    }
    if (row->restore_address_space(mf, space) != 0) {
        return -1;
    }
    mf->address_space = space;
    return 0;
}

extern "C" {

void swap_pci_address_space(mfile* mf)
{
    if (mf == nullptr) {
        return;
    }
    // The first matching entry wins. Most spaces pair both ways, so 2 becomes 258 and 258 becomes
    // 2, while 6 also becomes 258.
    static constexpr struct {
        int space;
        int pair;
    } kPairs[] = {{1, 257}, {257, 1}, {2, 258}, {258, 2}, {3, 259}, {259, 3},
                  {7, 263}, {263, 7}, {10, 266}, {266, 10}, {6, 258}};
    for (const auto& pair : kPairs) {
        if (pair.space == mf->address_space) {
            mf->address_space = pair.pair;
            zqcr::Debug("mf->address_space swapped to: %x\n", mf->address_space);
            return;
        }
    }
    // An unlisted space stays as it was, and only a debug line records it.
    zqcr::Debug("ZQCR: swap_pci_address_space: no address_space found: %x\n", mf->address_space);
}

int mdev_switch_node(mfile* mf)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (mf->transport == nullptr || mf->transport->switch_node == nullptr) {
        // Without a switch_node member, the handle's access type is returned as the result.
        return static_cast<int>(mf->access_type);
    }
    return mf->transport->switch_node(mf);
}

}  // extern "C"
