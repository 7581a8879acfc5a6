// CR space through the vendor-specific capability of PCI configuration
// space, as the kernel module's configuration node offers it.

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

using kmod::kStatusAddressOutOfRange;

// Devices whose address spaces come in pairs: an answer "out of range" is
// retried once in the paired space.
bool RetriesInPairedSpace(const mfile* mf)
{
    // Only these two hardware device ids get a retry, so every other device reports "out of range"
    // at once through Failed.
    return mf->hw_dev_id == 0x224 || mf->hw_dev_id == 0x21e;
}

// A request answered with anything but success: -1 with errno.
int Failed(int answer)
{
    // A negative answer is the ioctl itself failing, and it already set errno, so it is kept; a
    // nonnegative answer is a module status that is mapped here: 3 (out of range) becomes EINVAL,
    // while a short block count such as 128 for a 256-byte request becomes EIO.
    if (answer >= 0) {
        errno = answer == kStatusAddressOutOfRange ? EINVAL : EIO;
    }
    return -1;
}

// The result is the ioctl's own: -1 with errno when the request fails, otherwise the module's
// answer, which is a status (0 success, 3 out of range) for word requests and the byte count for
// block requests.
int Request(mfile* mf, unsigned long request, void* record)
{
    return ioctl(mf->fd, request, record);
}

// What a word request says under ZTK_DEBUG when the module answers "out of
// range" (address space, offset).
struct SyndromeTexts {
    const char* outOfRange;
    const char* failedAfterRetry;
    const char* succeededAfterRetry;
};

constexpr SyndromeTexts kRead4Texts = {
    "PCICONF_READ4_NEW ioctl failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) when trying to "
    "access this space: 0x%x at offset: 0x%x\n",
    "PCICONF_READ4_NEW ioctl failed, after retry, when trying to access this space: 0x%x at offset: 0x%x\n",
    "PCICONF_READ4_NEW ioctl, after retry, successfully accessed this space: %d at offset: 0x%x\n",
};

constexpr SyndromeTexts kWrite4Texts = {
    "PCICONF_WRITE4_NEW ioctl failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) when trying to "
    "access this space: 0x%x at offset: 0x%x\n",
    "PCICONF_WRITE4_NEW ioctl failed, after retry, when trying to access this space: 0x%x at offset: 0x%x\n",
    "PCICONF_WRITE4_NEW ioctl, after retry, successfully accessed this space: 0x%x at offset: 0x%x\n",
};

// A word request in the handle's address space, retried once in the paired
// space on the devices that have pairs: 4, or -1 with errno.
int WordRequest(mfile* mf, unsigned long request, kmod::Word& word, const SyndromeTexts& texts)
{
    // The space comes from the handle on every call, so a swap made by an earlier retry also holds
    // for this request.
    word.address_space = static_cast<uint32_t>(mf->address_space);
    int answer = Request(mf, request, &word);
    if (answer == kStatusAddressOutOfRange) {
        Debug(texts.outOfRange, mf->address_space, word.address);
        if (!RetriesInPairedSpace(mf)) {
            return Failed(answer);
        }
        // The swap stays on the handle: later word and block requests start in the paired space,
        // and going back takes another "out of range" answer.
        swap_pci_address_space(mf);
        word.address_space = static_cast<uint32_t>(mf->address_space);
        answer = Request(mf, request, &word);
        // After the retry, any answer but 0 fails, including a second "out of range", which gives
        // EINVAL.
        if (answer != 0) {
            Debug(texts.failedAfterRetry, mf->address_space, word.address);
            return Failed(answer);
        }
        Debug(texts.succeededAfterRetry, mf->address_space, word.address);
    }
    // A first answer that is neither 0 nor 3 skips the retry: -1 keeps the ioctl's errno, and any
    // other status gives EIO.
    return answer == 0 ? 4 : Failed(answer);
}

int ReadWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    // Set by SetUp when the module gives no VSEC information; these records carry no address
    // space, so there is no paired-space retry.
    if (mf->legacy_config_ioctls) {
        kmod::LegacyWord word{offset, 0};
        int answer = Request(mf, kmod::kLegacyRead4, &word);
        if (answer != 0) {
            return Failed(answer);
        }
        *value = word.data;
        return 4;
    }
    kmod::Word word{0, offset, 0};
    // The caller's word is written only on success and stays untouched on any failure.
    int result = WordRequest(mf, kmod::kRead4, word, kRead4Texts);
    if (result == 4) {
        *value = word.data;
    }
    return result;
}

int WriteWord(mfile* mf, unsigned int offset, uint32_t value)
{
    if (mf->legacy_config_ioctls) {
        kmod::LegacyWord word{offset, value};
        int answer = Request(mf, kmod::kLegacyWrite4, &word);
        return answer == 0 ? 4 : Failed(answer);
    }
    kmod::Word word{0, offset, value};
    return WordRequest(mf, kmod::kWrite4, word, kWrite4Texts);
}

int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    // Without a usable VSEC no block request is sent to the module, and the block goes to
    // mread4_words instead.
    if (!mf->vsec_supported) {
        return mread4_words(mf, offset, data, length);
    }
    // block.data holds kBlockDataSize (256) bytes, so a longer request cannot fit in one record.
    if (length > kmod::kBlockDataSize) {
        errno = ENOMEM;
        return -1;
    }
    kmod::Block block = kmod::BlockRequest(mf->address_space, offset, length);
    int answer = Request(mf, kmod::kRead4Block, &block);
    // On devices without paired spaces an answer of 3 is not retried here and goes on to the older
    // request number below.
    if (answer == kStatusAddressOutOfRange && RetriesInPairedSpace(mf)) {
        Debug("PCICONF_READ4_BUFFER_EX ioctl failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) "
              "when trying to access address_space: 0x%x at offset: 0x%x\n", mf->address_space, offset);
        swap_pci_address_space(mf);
        block.address_space = static_cast<uint32_t>(mf->address_space);
        answer = Request(mf, kmod::kRead4Block, &block);
        // Only an out-of-range or negative answer to the retry ends the read here; any other
        // mismatch falls through to the older number.
        if (answer == kStatusAddressOutOfRange) {
            Debug("PCICONF_READ4_BUFFER_EX ioctl failed, after retry, (syndrome is set and syndrome_code is "
                  "ADDRESS_OUT_OF_RANGE) when trying to access address_space: 0x%x at offset: 0x%x\n",
                  mf->address_space, offset);
            return Failed(answer);
        }
        if (answer < 0) {
            Debug("PCICONF_READ4_BUFFER_EX ioctl failed, after retry, (OPERATIONAL error) when trying to access "
                  "address_space: 0x%x at offset: 0x%x\n", mf->address_space, offset);
            return -1;
        }
    }
    // An answer of 3 always means out of range, also for a block of 3 bytes.
    if (answer != length || answer == kStatusAddressOutOfRange) {
        // Older modules answer the block read under its older number.
        answer = Request(mf, kmod::kRead4BlockOld, &block);
        // If the older number also fails, an answer of -1 keeps its errno, 3 gives EINVAL and a
        // wrong count gives EIO. For example, a 256-byte read answered 256 passes, and one
        // answered 128 fails with EIO.
        if (answer != length || answer == kStatusAddressOutOfRange) {
            return Failed(answer);
        }
    }
    // Only the requested bytes are copied out, not the whole 256-byte record.
    std::memcpy(data, block.data, static_cast<size_t>(length));
    return length;
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!mf->vsec_supported) {
        return mwrite4_words(mf, offset, data, length);
    }
    if (length > kmod::kBlockDataSize) {
        errno = ENOMEM;
        return -1;
    }
    kmod::Block block = kmod::BlockRequest(mf->address_space, offset, length);
    std::memcpy(block.data, data, static_cast<size_t>(length));
    // Writes have no older request number to fall back to; the answer of this request, or of its
    // retry, decides the result.
    int answer = Request(mf, kmod::kWrite4Block, &block);
    if (answer == kStatusAddressOutOfRange) {
        Debug("PCICONF_WRITE4_BUFFER ioctl failed when trying to access this space: %d. errno: %d\n",
              mf->address_space, errno);
        if (RetriesInPairedSpace(mf)) {
            swap_pci_address_space(mf);
            block.address_space = static_cast<uint32_t>(mf->address_space);
            answer = Request(mf, kmod::kWrite4Block, &block);
            // A failed retry is only logged; the check below still turns its answer into the
            // result.
            if (answer == kStatusAddressOutOfRange || answer < 0) {
                Debug("PCICONF_WRITE4_BUFFER ioctl failed when trying to access this space: %d. errno: %d\n",
                      mf->address_space, errno);
            }
        }
    }
    // The module must echo the byte count. A 3-byte write is still refused with EINVAL, because 3
    // is also the out-of-range status.
    return answer == length && answer != kStatusAddressOutOfRange ? length : Failed(answer);
}

int BlockSize(mfile* mf)
{
    // Without a usable VSEC, blocks are split into single words.
    return mf->vsec_supported ? kmod::kBlockDataSize : 4;
}

// A block read the module refused is read again whole from user space,
// through a user-level handle on the same function that stays open with
// this one.
int RetryFromUserSpace(mfile* mf, unsigned int offset, void* data, int length)
{
    Debug("ZQCR: mread4_block failed, retrying from user-space.\n");
    // The user-level handle is opened on first need and kept in mf->ul_handle, so later retries
    // reuse it.
    if (mf->ul_handle == nullptr) {
        if (mf->dinfo == nullptr) {
            // Failures here return -EINVAL itself instead of -1 with errno.
            return -EINVAL;
        }
        char name[32];
        // The name is the function's PCI address in domain:bus:device.function form, built from
        // the handle's dinfo.
        std::snprintf(name, sizeof(name), "%04x:%02x:%02x.%x", mf->dinfo->domain, mf->dinfo->bus, mf->dinfo->dev,
                      mf->dinfo->func);
        mf->ul_handle = mdev_open_pci(name, 0);
        if (mf->ul_handle == nullptr) {
            return -EINVAL;
        }
    }
    mfile* ul = mf->ul_handle;
    // Once ICMD is set up, its state, the semaphore, the VS MAD lock and the DMA settings are
    // copied, so the user-level read sees the same ICMD and semaphore state as this handle.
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
    // The address space is copied on every retry, so the read also follows a swap made by an
    // earlier paired-space retry.
    ul->address_space = mf->address_space;
    return mread4_block(ul, offset, data, length);
}

// The module's parameters, then its VSEC information.
int SetUp(mfile* mf, const OpenArgs&)
{
    // These fields start at zero, so a failed query below leaves the handle marked as having no
    // VSEC and no module parameters.
    mf->vsec_supported = 0;
    mf->module_params_ok = 0;
    mf->module_param = 0;
    kmod::ModuleParams params{};
    params.word0 = 1;
    params.word2 = 16;
    params.word4 = 1;
    params.word8 = 0;
    params.word12 = 0x48;
    // A failed request or mismatched answer words only print a warning; the open goes on.
    if (Request(mf, kmod::kModuleParams, &params) < 0 || params.word0 != 1 || params.word4 != 1 ||
        params.word16 != 1) {
        std::fprintf(stderr, "-W- Found an out-of-sync DVK kernel module. please install an up to date ZTK kernel "
                             "and user space.\n");
    } else {
        mf->module_params_ok = 1;
        // The module's parameter value is kept only when all the answer checks passed.
        mf->module_param = params.value;
    }
    kmod::VsecInfo info{};
    // This path returns before reading the DMA page information, so a legacy handle never has it.
    if (Request(mf, kmod::kVsecInfo, &info) < 0) {
        // Without it the module serves words only, without address spaces.
        mf->legacy_config_ioctls = 1;
        return 0;
    }
    mf->vsec_supported = info.vsec_usable != 0;
    if (mf->vsec_supported) {
        // The mask of address spaces is stored only when the VSEC is usable.
        mf->vsec_spaces = info.address_spaces;
    }
    // The result is ignored: a failure to get the DMA page leaves the handle usable without it.
    ReadDmaPageInfo(mf);
    return 0;
}

}  // namespace

void ReadDmaPageInfo(mfile* mf)
{
    // The record is zeroed on the heap and handed to the handle, which owns it until
    // FreeDmaPageInfo.
    auto* info = static_cast<kmod::DmaPageInfo*>(std::calloc(1, sizeof(kmod::DmaPageInfo)));
    if (info == nullptr) {
        return;
    }
    // On failure the record is freed and mf->dma_page.info is left as it was.
    if (ioctl(mf->fd, kmod::kDmaPageInfo, info) < 0) {
        std::free(info);
        return;
    }
    mf->dma_page.info = info;
}

void FreeDmaPageInfo(mfile* mf)
{
    // free on a null pointer does nothing, and resetting the pointer keeps a second call from
    // freeing the record twice.
    std::free(mf->dma_page.info);
    mf->dma_page.info = nullptr;
}

extern const Transport kKernelConfigNodeTransport = {
    .name = "kernel module configuration node",
    .access_type = ACCESS_PCI_CONFIG,
    .node = true,
    .setup = SetUp,
    .read4 = ReadWord,
    .write4 = WriteWord,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = BlockSize,
    .retry_read_block = RetryFromUserSpace,
    .switch_node = SwitchPairedNode,
};

}  // namespace zqcr
