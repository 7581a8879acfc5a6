// Devices reached in-band over InfiniBand management datagrams: CR space
// through the handle's in-band device object, in pieces of what one MAD
// carries, and raw SMPs for the device semaphore.

#include <cerrno>
#include <cstring>

#include "ztk_core/device/DeviceNames.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

namespace {

// One MAD carries at most 224 bytes of CR space.
constexpr int kMaxPiece = 224;

int BlockSize(mfile* mf)
{
    int size = device_wrapper_get_max_block_size(mf->device);
    return size > 0 ? size : 4;
}

// The device moves whole words: a piece that ends inside a word is read in
// whole words, and only its own bytes are handed over.
int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length < 0 || length > kMaxPiece) {
        errno = EINVAL;
        return -1;
    }
    uint32_t words[kMaxPiece / 4] = {};
    const int whole = (length + 3) & ~3;
    if (device_wrapper_read(offset, static_cast<uint32_t>(whole), words, mf->device) != whole) {
        errno = EIO;
        return -1;
    }
    std::memcpy(data, words, static_cast<size_t>(length));
    return length;
}

// A piece that ends inside a word keeps the rest of that word as the device
// holds it.
int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (length < 0 || length > kMaxPiece) {
        errno = EINVAL;
        return -1;
    }
    uint32_t words[kMaxPiece / 4] = {};
    const int whole = (length + 3) & ~3;
    if (whole != length) {
        const unsigned int last = offset + static_cast<unsigned int>(whole - 4);
        if (device_wrapper_read(last, 4, &words[whole / 4 - 1], mf->device) != 4) {
            errno = EIO;
            return -1;
        }
    }
    std::memcpy(words, data, static_cast<size_t>(length));
    if (device_wrapper_write(offset, static_cast<uint32_t>(whole), words, mf->device) != whole) {
        errno = EIO;
        return -1;
    }
    return length;
}

// An in-band name must hold its address; the open refuses it otherwise.
int SetUp(mfile* mf, const OpenArgs& args)
{
    const ztk_core::NameForm* form = ztk_core::OpenFormOf(args.devicePath, ztk_core::kOpen);
    if (form == nullptr || form->accessType != ACCESS_INBAND || !ztk_core::AddressFollows(*form, args.devicePath)) {
        errno = EINVAL;
        return -1;
    }
    return SetNameIndex(mf, args);
}

}  // namespace

extern const Transport kInbandTransport = {
    .name = "in-band management datagrams",
    .access_type = ACCESS_INBAND,
    .framework_device = true,
    .setup = SetUp,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = BlockSize,
};

}  // namespace zqcr

extern "C" {

int mdev_mad_send(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier, int method)
{
    if (mf == nullptr || data == nullptr || mf->device == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    return method == 2 ? mad_set(bytes, attribute_id, attribute_modifier, mf->device)
                       : mad_get(bytes, attribute_id, attribute_modifier, mf->device);
}

int mdev_mad_set(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier)
{
    return mdev_mad_send(mf, data, attribute_id, attribute_modifier, 2);
}

int mdev_mad_get(mfile* mf, void* data, unsigned int attribute_id, unsigned int attribute_modifier)
{
    return mdev_mad_send(mf, data, attribute_id, attribute_modifier, 1);
}

}  // extern "C"
