// The CR-space operations. Each one takes the same road: a gearbox tunnel,
// then a handle's own method table, then the handle's transport.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr_internal.h"

namespace {

enum TunnelOperation { kTunnelRead = 1, kTunnelWrite = 2 };

// Process-wide answer to "do USB masters take block transfers": -1 not yet
// asked, 2 while being asked (counts as yes), else 0 or 1.
std::atomic<int> usbBlockAnswer{-1};

bool GearboxTunnelled(mfile* mf)
{
    return mf->gbox.gearbox_transport == 3 && mf->address_space != 10 && mf->address_space != 266;
}

// A piece of CR space through the gearbox tunnel: the tunnel's status.
int Tunnel(mfile* mf, unsigned int offset, void* data, int length, TunnelOperation operation)
{
    const auto& parts = zqcr::kLaterParts;
    if (parts.gearbox_raw_access == nullptr) {
        errno = EOPNOTSUPP;
        return 1;
    }
    int result = 1;
    parts.gearbox_raw_access(mf, offset, data, length, operation, &result);
    return result;
}

// Blocks through the gearbox tunnel in pieces of the block size; 0 on failure.
int TunnelBlock(mfile* mf, unsigned int offset, void* data, int length, TunnelOperation operation)
{
    int pieceSize = mdev_block_chunk_size(mf);
    auto* bytes = static_cast<uint8_t*>(data);
    for (int done = 0; done < length;) {
        int piece = std::min(pieceSize, length - done);
        if (Tunnel(mf, offset + done, bytes + done, piece, operation) != 0) {
            std::fprintf(stderr, "-E- Failed to write data block over MDDT.\n");
            return 0;
        }
        done += piece;
    }
    return length;
}

bool UsesMethods(const mfile* mf)
{
    return mf->methods != nullptr && (mf->access_type == ACCESS_PCI_MEMORY || mf->access_type == ACCESS_PCI_CONFIG);
}

bool ValidBlockArguments(const mfile* mf, const void* data, int length)
{
    if (mf == nullptr || length < 0 || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The block read of a configuration node, retried from user space.
int RetryFromUserSpace(mfile* mf, unsigned int offset, void* data, int length)
{
    zqcr::Debug("ZQCR: mread4_block failed, retrying from user-space.\n");
    if (mf->ul_handle == nullptr) {
        if (zqcr::kLaterParts.open_pci == nullptr || mf->dinfo == nullptr) {
            return -EINVAL;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "%04x:%02x:%02x.%x", mf->dinfo->domain, mf->dinfo->bus, mf->dinfo->dev,
                      mf->dinfo->func);
        mf->ul_handle = zqcr::kLaterParts.open_pci(name, 0);
        if (mf->ul_handle == nullptr) {
            return -EINVAL;
        }
    }
    mfile* ul = mf->ul_handle;
    if (mf->icmd_initialized) {
        ul->icmd = mf->icmd;
        ul->icmd_initialized = mf->icmd_initialized;
        ul->semaphore_held = mf->semaphore_held;
        ul->static_cfg_state = mf->static_cfg_state;
        ul->use_vs_mad_semaphore = mf->use_vs_mad_semaphore;
        ul->vs_mad_lock_key = mf->vs_mad_lock_key;
        ul->syndrome = mf->syndrome;
        ul->dma_mode = mf->dma_mode;
        ul->dma_address = mf->dma_address;
    }
    ul->address_space = mf->address_space;
    if (ul->methods == nullptr || ul->methods->read4_block == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ul->methods->read4_block(ul, offset, data, length);
}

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
    if (GearboxTunnelled(mf)) {
        return Tunnel(mf, offset, value, 4, kTunnelRead) == 0 ? 4 : 0;
    }
    // CR words are whole words on every path: an unaligned address would
    // otherwise reach a window that drops its low bits and answer another word.
    if (offset % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    if (UsesMethods(mf)) {
        if (mf->methods->read4 == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return mf->methods->read4(mf, offset, value);
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    if (transport == nullptr || transport->read4 == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return transport->read4(mf, offset, value);
}

int mwrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (GearboxTunnelled(mf)) {
        return Tunnel(mf, offset, &value, 4, kTunnelWrite) == 0 ? 4 : 0;
    }
    // CR words are whole words on every path: an unaligned address would
    // otherwise reach a window that drops its low bits and answer another word.
    if (offset % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    if (UsesMethods(mf)) {
        if (mf->methods->write4 == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return mf->methods->write4(mf, offset, value);
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    if (transport == nullptr || transport->write4 == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return transport->write4(mf, offset, value);
}

int mread4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    int pieceSize = mdev_block_chunk_size(mf);
    if (GearboxTunnelled(mf)) {
        return TunnelBlock(mf, offset, data, length, kTunnelRead);
    }
    if (UsesMethods(mf)) {
        if (mf->methods->read4_block == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return mf->methods->read4_block(mf, offset, data, length);
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    if (transport != nullptr && transport->whole_block) {
        if (transport->read_block == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return transport->read_block(mf, offset, data, length);
    }
    auto* bytes = static_cast<uint8_t*>(data);
    int done = 0;
    while (done < length) {
        int piece = std::min(pieceSize, length - done);
        int moved = -1;
        if (transport == nullptr || transport->read_block == nullptr) {
            errno = EPERM;
        } else {
            moved = transport->read_block(mf, offset + done, bytes + done, piece);
        }
        if (moved == piece) {
            done += piece;
            continue;
        }
        if (moved < 0 && mf->access_type == ACCESS_PCI_CONFIG && !mf->remote.connected) {
            return RetryFromUserSpace(mf, offset, data, length);
        }
        break;
    }
    return done;
}

int mwrite4_chunk(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    if (transport == nullptr || transport->write_block == nullptr) {
        errno = EPERM;
        return -1;
    }
    return transport->write_block(mf, offset, data, length);
}

int mwrite4_block(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    int pieceSize = mdev_block_chunk_size(mf);
    if (GearboxTunnelled(mf)) {
        // The tunnel's request is the caller's data; it is not changed.
        return TunnelBlock(mf, offset, const_cast<void*>(data), length, kTunnelWrite);
    }
    if (UsesMethods(mf)) {
        if (mf->methods->write4_block == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return mf->methods->write4_block(mf, offset, data, length);
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    if (transport != nullptr && transport->whole_block) {
        if (transport->write_block == nullptr) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return transport->write_block(mf, offset, data, length);
    }
    if ((mf->access_type == ACCESS_USB_ADAPTER || mf->access_type == ACCESS_USB_BRIDGE) && pieceSize >= 5) {
        pieceSize = 64;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < length) {
        int piece = std::min(pieceSize, length - done);
        if (mwrite4_chunk(mf, offset + done, bytes + done, piece) != piece) {
            break;
        }
        done += piece;
    }
    return done;
}

int mread4_block_swapped(mfile* mf, unsigned int offset, void* data, int length)
{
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
    return mwrite4_block(mf, offset, swapped.data(), length);
}

int mread4_words(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!ValidBlockArguments(mf, data, length)) {
        return -1;
    }
    if (length % 4 != 0) {
        zqcr::Debug("failed to read block of size %d, from offset 0x%x\n", length, offset);
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    for (int i = 0; i < length; i += 4) {
        uint32_t word = 0;
        if (mread4(mf, offset + i, &word) != 4) {
            return -1;
        }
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
    if (mf == nullptr) {
        return 4;
    }
    int expected = -1;
    if (usbBlockAnswer.compare_exchange_strong(expected, 2)) {
        int answer = 1;
        if (mf->hw_dev_id == 0x3000 || mf->hw_dev_id == 0x2900) {
            answer = 0;
        } else if (mf->access_type == ACCESS_USB_ADAPTER || mf->access_type == ACCESS_USB_BRIDGE) {
            uint32_t words[2] = {};
            mread4_block_swapped(mf, 0xf0010, words, sizeof(words));
            answer = words[1] == 0xffffffffu ? 0 : 1;
        }
        usbBlockAnswer.store(answer);
    }
    if (mf->gbox.is_gearbox_lane == 1 || mf->gbox.is_gearbox_manager == 1) {
        return mf->gbox.gearbox_transport == 2 ? 64 : 256;
    }
    if (mf->remote.connected || mf->access_type == ACCESS_REMOTE) {
        return 512;
    }
    if (mf->access_type == ACCESS_USB_ADAPTER || mf->access_type == ACCESS_USB_BRIDGE) {
        return usbBlockAnswer.load() != 0 ? 120 : 4;
    }
    const zqcr::Transport* transport = zqcr::TransportForAccessType(mf->access_type);
    return transport != nullptr && transport->block_size != nullptr ? transport->block_size(mf) : 4;
}

int mdev_set_address_space(mfile* mf, int space)
{
    if (mf == nullptr || space < 0 || space > 266) {
        return -1;
    }
    if (mf->remote.connected || mf->access_type == ACCESS_REMOTE) {
        const zqcr::Transport* remote = zqcr::TransportOf(mf);
        if (mf->remote_minor < 4 || remote == nullptr || remote->set_address_space == nullptr ||
            remote->set_address_space(mf, space) != 0) {
            return -1;
        }
        mf->address_space = space;
        return 0;
    }
    uint32_t spaces = mf->vsec_spaces;
    bool gpuConfigHandle = (mf->hw_dev_id == 0x2900 || mf->hw_dev_id == 0x3000) &&
                           mf->access_type == ACCESS_PCI_CONFIG;
    bool recoveryCapable = mf->hw_dev_id == 0x224 || mf->hw_dev_id == 0x21e;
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

void swap_pci_address_space(mfile* mf)
{
    if (mf == nullptr) {
        return;
    }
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
    zqcr::Debug("ZQCR: swap_pci_address_space: no address_space found: %x\n", mf->address_space);
}

int mdev_switch_node(mfile* mf)
{
    if (mf == nullptr || mf->switch_node == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mf->switch_node(mf);
}

}  // extern "C"
