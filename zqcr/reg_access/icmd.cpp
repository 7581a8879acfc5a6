// The ICMD mailbox: set-up in its two flavours, the hardware semaphore, one
// command with the busy-bit polling schedule, and the kernel module's DMA
// page for the image.

#include "zqcr/reg_access/icmd.h"

#include <execinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools_layouts/adb_to_c_utils.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "zqcr/reg_access/mailbox_pacing.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

// Address-space numbers given to mdev_set_address_space on the VSEC flavour; each access there
// returns the handle to kCrSpace afterwards.
constexpr int kCrSpace = 2;
constexpr int kIcmdSpace = 3;
constexpr int kSemaphoreSpace = 10;

// Kernel-VSEC flavour: fixed addresses of the ICMD space.
constexpr uint32_t kVsecCmdAddress = 0x100000;
constexpr uint32_t kVsecCtrlAddress = 0;
// At set-up, the largest command size is read from this word of the ICMD space into max_cmd_size.
constexpr uint32_t kVsecMaxSizeAddress = 0x1000;
constexpr uint32_t kVsecSyndromeAddress = 0x1008;
// CR-space flavour: the control and syndrome words sit at the end of the
// command area.
constexpr uint32_t kCtrlOffset = 0x3fc;
constexpr uint32_t kSyndromeOffset = 0x3f8;

// In the control word as used here, bit 0 is the go bit that the firmware clears when it is done,
// bit 1 asks for DMA, bits 8 to 15 hold the status and bits 16 to 31 the opcode.
constexpr uint32_t kGoBit = 1u << 0;
constexpr uint32_t kDmaBit = 1u << 1;
// On the CR-space flavour, except for PCI-resource handles, only this bit of the semaphore word is
// compared with the ticket.
constexpr uint32_t kSemaphoreTakenBit = 1u << 31;

// Each failed try except the last is followed by a random sleep of 0 to 49 through MailboxSleep.
constexpr int kSemaphoreTries = 256;
// Counts polls of the control word, not time; ZTK_ICMD_TIMEOUT replaces it.
constexpr long kDefaultPollLimit = 5120;
// The answer's bit 8 tells SetUpDma whether images go through the DMA page.
constexpr uint16_t kDmaQueryOpcode = 0x8400;
constexpr uint32_t kDmaQuerySize = 8;
// One ioctl moves at most this many bytes, so longer images are split by icmd_dma_transfer.
constexpr uint32_t kDmaPieceSize = kmod::kDmaTransferDataSize;

// The two device semaphores that in-band handles may take by MAD.
constexpr uint32_t kMadSemaphoreAddresses[] = {0xe250c, 0xe27f8};
enum MadSemaphoreOperation { kMadLock = 1, kMadRelease = 3 };
// A lock answer with only this bit set means another holder has the semaphore and is retried; any
// other set bit ends the attempt.
constexpr uint32_t kMadStatusBusy = 0x400;

// icmd_status_error_table: the codes of control-word statuses 0 to 7.
constexpr int kIcmdStatusErrors[] = {
    ME_SUCCESS,
    ME_ICMD_INVALID_OPCODE,
    ME_ICMD_INVALID_COMMAND,
    ME_ICMD_OPERATIONAL_ERROR,
    ME_ICMD_BAD_PARAMETER,
    ME_ICMD_BUSY,
    ME_ICMD_ICM_NOT_AVAILABLE,
    ME_ICMD_WRITE_PROTECT,
};

// Statuses 0 to 7 index the table, so 4 gives ME_ICMD_BAD_PARAMETER; any larger status, such as 9,
// gives ME_ICMD_UNKNOWN_STATUS.
int IcmdStatusToError(uint32_t status)
{
    return status < std::size(kIcmdStatusErrors) ? kIcmdStatusErrors[status] : ME_ICMD_UNKNOWN_STATUS;
}

// With VSEC, the mailbox and the semaphore are reached in their own address spaces; otherwise
// their addresses are plain CR-space addresses.
bool VsecFlavour(const mfile* mf)
{
    return mf->vsec_supported != 0;
}

// Both conditions must hold: set-up found MAD semaphore support for this handle, and the semaphore
// address is one of the two listed.
bool UsesMadSemaphore(const mfile* mf)
{
    return mf->use_vs_mad_semaphore && InTable(kMadSemaphoreAddresses, mf->icmd.semaphore_addr);
}

// A decimal setting; fallback when unset or not wholly a number.
long DecimalSetting(const char* name, long fallback)
{
    // For example "20" gives 20, while "20ms", an empty value or a number beyond int range gives
    // the fallback.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return fallback;
    }
    return value;
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
uint32_t RoundUpToWords(uint32_t size)
{
    return (size + 3) & ~3u;
}

// A field of a word counted from its least significant bit; 32 bits or more
// is the whole word.
uint32_t WordField(uint32_t word, uint32_t offset, uint32_t bits)
{
    // For example, word 0x12345678 with offset 8 and 4 bits gives 0x6; a zero width or an offset
    // past bit 31 gives 0.
    if (bits >= 32) {
        return word;
    }
    if (bits == 0 || offset >= 32) {
        return 0;
    }
    return (word >> offset) & ((1u << bits) - 1);
}

// With /dev/dvk/krxlink_service_<pid> present, a time-out shows where it struck.
void DumpCallStackWhenAsked()
{
    // The marker file is named after this process id and is checked again at each time-out.
    std::string marker = "/dev/dvk/krxlink_service_" + std::to_string(getpid());
    if (access(marker.c_str(), F_OK) != 0) {
        return;
    }
    // At most 10 frames are shown; backtrace_symbols returns one block that a single free
    // releases, and a null result prints nothing.
    void* frames[10];
    int count = backtrace(frames, 10);
    std::printf("Obtained %d stack frames.\n", count);
    std::printf("----------Current callstack---------\n");
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; symbols != nullptr && i < count; ++i) {
        std::printf("%s\n", symbols[i]);
    }
    std::free(symbols);
}

// One word in an address space of the capability, then back in CR space.
int SpaceWord(mfile* mf, int space, unsigned int offset, uint32_t* value, bool write)
{
    // Only the VSEC flavour switches spaces. The return to CR space happens even after a failed
    // access, so later plain accesses stay in CR space. Success requires that exactly 4 bytes
    // moved.
    if (VsecFlavour(mf) && mdev_set_address_space(mf, space) != 0) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    int moved = write ? mwrite4(mf, offset, *value) : mread4(mf, offset, value);
    if (VsecFlavour(mf)) {
        RestoreAddressSpace(mf, kCrSpace);
    }
    return moved == 4 ? ME_SUCCESS : ME_ICMD_CRSPACE_FAILURE;
}

// One lock or release of the device semaphore by vendor SMP; the answer's
// lock key becomes the handle's.
int MadSemaphore(mfile* mf, int operation, uint32_t key)
{
    // The flag and byte outputs are not used here; the answer's lock key is written to
    // mf->vs_mad_lock_key, where ReleaseSemaphore and TakeSemaphore read it.
    uint8_t flag = 0;
    uint8_t byte = 0;
    return vs_mad_semaphore(mf, operation, 0, key, &mf->vs_mad_lock_key, &flag, &byte, 1);
}

// One try of the semaphore; true when it is ours.
bool TryCrSemaphore(mfile* mf, uint32_t ticket)
{
    if (VsecFlavour(mf)) {
        icmd_semaphore_write(mf, mf->icmd.semaphore_addr, ticket);
    }
    uint32_t value = 0;
    if (icmd_semaphore_read(mf, mf->icmd.semaphore_addr, &value) != ME_SUCCESS) {
        return false;
    }
    // PCI-resource handles, like VSEC ones, compare the whole word against the ticket, so a free
    // semaphore must read back as exactly 0 for them.
    bool wholeWord = VsecFlavour(mf) || mf->access_type == ACCESS_PCI_RESOURCE;
    return (wholeWord ? value : value & kSemaphoreTakenBit) == ticket;
}

int TakeSemaphore(mfile* mf)
{
    // GPU pciconf handles skip the semaphore altogether, and semaphore_held is left unset.
    if (is_gpu_pciconf_handle(mf)) {
        return ME_SUCCESS;
    }
    Debug("Taking semaphore... at 0x%x\n", mf->icmd.semaphore_addr);
    const bool mad = UsesMadSemaphore(mf);
    // Kernel-VSEC handles write their process id as ticket; the others read
    // the word, which takes the semaphore when it was free.
    const uint32_t ticket = VsecFlavour(mf) ? static_cast<uint32_t>(getpid()) : 0;
    for (int attempt = 1; attempt <= kSemaphoreTries; ++attempt) {
        bool taken;
        if (mad) {
            Debug("VS_MAD SEM LOCK ..\n");
            int status = MadSemaphore(mf, kMadLock, 0);
            // A status of 0 with a non-zero key counts as taken; a busy status, or 0 with a zero
            // key, is tried again after a sleep.
            if ((static_cast<uint32_t>(status) & ~kMadStatusBusy) != 0) {
                Debug("Failed!\n");
                DumpCallStackWhenAsked();
                return ME_ICMD_NOT_READY;
            }
            taken = status == 0 && mf->vs_mad_lock_key != 0;
            if (taken) {
                Debug("Succeeded!\n");
            } else if (attempt < kSemaphoreTries) {
                // Another holder: wait a while before the next try.
                MailboxSleep(static_cast<unsigned int>(rand() % 50));
            }
        } else {
            taken = TryCrSemaphore(mf, ticket);
            if (!taken && attempt < kSemaphoreTries) {
                MailboxSleep(static_cast<unsigned int>(rand() % 50));
            }
        }
        if (taken) {
            mf->semaphore_held = 1;
            Debug("Semaphore taken successfully...\n");
            return ME_SUCCESS;
        }
    }
    // Reached after 256 failed tries; semaphore_held is left as it was.
    return ME_ICMD_SEMAPHORE_TIMEOUT;
}

int ReleaseSemaphore(mfile* mf)
{
    if (is_gpu_pciconf_handle(mf)) {
        return ME_SUCCESS;
    }
    if (UsesMadSemaphore(mf)) {
        // A zero key means the MAD semaphore is not held. A release counts only if the device also
        // sets the key back to 0; otherwise semaphore_held stays 1.
        if (mf->vs_mad_lock_key == 0) {
            return ME_SUCCESS;
        }
        Debug("VS_MAD SEM Release ..\n");
        if (MadSemaphore(mf, kMadRelease, mf->vs_mad_lock_key) != 0 || mf->vs_mad_lock_key != 0) {
            Debug("Failed!\n");
            return ME_ICMD_CRSPACE_FAILURE;
        }
        Debug("Succeeded!\n");
    } else {
        // The write's result is not checked; semaphore_held is cleared either way.
        icmd_semaphore_write(mf, mf->icmd.semaphore_addr, 0);
    }
    mf->semaphore_held = 0;
    return ME_SUCCESS;
}

// With ENABLE_DMA_ICMD, images may travel through the kernel module's DMA
// page when the firmware says it fetches them from there.
void SetUpDma(mfile* mf)
{
    // dma_mode is cleared first, so the query below travels through the plain mailbox.
    // icmd_initialized is already set at this point, so the nested icmd_execute_local does not run
    // set-up again.
    mf->dma_mode = 0;
    const auto* page = static_cast<const kmod::DmaPageInfo*>(mf->dma_page.info);
    if (page == nullptr || std::getenv("ENABLE_DMA_ICMD") == nullptr || page->page_address == 0) {
        return;
    }
    mf->dma_address = page->page_address;
    uint8_t answer[kDmaQuerySize] = {};
    if (icmd_execute_local(mf, kDmaQueryOpcode, answer, kDmaQuerySize, kDmaQuerySize, 0) == ME_SUCCESS) {
        // A failed query leaves DMA off, although dma_address keeps the page address.
        mf->dma_mode = static_cast<int32_t>(adb2c_get_bits(answer, 8, 1));
    }
}

enum class Refusal { kNone, kNoDeviceId, kUnsetId, kDeviceType };

// Why the device has no mailbox, if it has none: its id does not read, it
// still carries the id 0xcafe, or it is of a kind without one (a retimer may
// have one on the CR-space flavour).
Refusal IcmdRefusal(mfile* mf, bool retimerAllowed)
{
    // The id that is read is not used; the checks that follow look at mf->hw_dev_id and
    // mf->device_info.
    uint32_t id = 0;
    if (read_device_id(mf, &id) != 4) {
        return Refusal::kNoDeviceId;
    }
    if (mf->hw_dev_id == 0xcafe) {
        return Refusal::kUnsetId;
    }
    void* info = mf->device_info;
    if (is_cable(mf->hw_dev_id) || is_lq3(info) || is_lq3pro(info) ||
        (is_cablon(info) && !is_tamsele_sddv(info) && !(retimerAllowed && is_retimer(info)))) {
        return Refusal::kDeviceType;
    }
    return Refusal::kNone;
}

void LoadStaticCfgAddress(mfile* mf)
{
    // This names the bit that icmd_execute_local reads before every command; when it is set, the
    // command is refused as not ready.
    mf->icmd.static_cfg_not_done_addr = static_cast<uint32_t>(get_static_cfg_not_done_address(mf->device_info));
    mf->icmd.static_cfg_not_done_offs = static_cast<uint32_t>(get_static_cfg_not_done_offset(mf->device_info));
}

// The device behind the capability must have the mailbox; reads under the
// semaphore.
int CheckVsecDevice(mfile* mf)
{
    Debug("icmd_init_vcr_crspace\n");
    if (Refusal refusal = IcmdRefusal(mf, false); refusal != Refusal::kNone) {
        if (refusal == Refusal::kUnsetId) {
            Debug("icmd_init_vcr_crspace not supported\n");
        } else if (refusal == Refusal::kDeviceType) {
            Debug("icmd_init_vcr_crspace not supported for this device\n");
        }
        return ME_ICMD_NOT_SUPPORTED;
    }
    LoadStaticCfgAddress(mf);
    Debug("-D- VS iCMD stat_cfg_not_done addr: 0x%x:%d\n", mf->icmd.static_cfg_not_done_addr,
          mf->icmd.static_cfg_not_done_offs);
    return ME_SUCCESS;
}

// The VSEC flavour uses fixed addresses and semaphore 0, and it holds the semaphore twice: once to
// read the maximum size, once for the device check. icmd_initialized is set only after both
// succeed, so a failure lets the next icmd_setup try again.
int SetUpVsec(mfile* mf)
{
    mf->icmd.cmd_addr = kVsecCmdAddress;
    mf->icmd.ctrl_addr = kVsecCtrlAddress;
    mf->icmd.syndrome_addr = kVsecSyndromeAddress;
    mf->icmd.semaphore_addr = 0;
    mf->syndrome = 0;
    Debug("-D- Getting VCR_CMD_SIZE_ADDR\n");
    int result = TakeSemaphore(mf);
    if (result != ME_SUCCESS) {
        return result;
    }
    result = MREAD4_ICMD(mf, kVsecMaxSizeAddress, &mf->icmd.max_cmd_size);
    ReleaseSemaphore(mf);
    if (result != ME_SUCCESS) {
        return result;
    }
    if ((result = TakeSemaphore(mf)) != ME_SUCCESS) {
        return result;
    }
    result = CheckVsecDevice(mf);
    ReleaseSemaphore(mf);
    if (result != ME_SUCCESS) {
        return result;
    }
    mf->icmd_initialized = 1;
    Debug("-D- iCMD command addr: 0x%x\n", mf->icmd.cmd_addr);
    Debug("-D- iCMD ctrl addr: 0x%x\n", mf->icmd.ctrl_addr);
    Debug("-D- iCMD semaphore addr(semaphore space): 0x%x\n", mf->icmd.semaphore_addr);
    Debug("-D- iCMD max mailbox size: 0x%x  size %d\n", mf->icmd.max_cmd_size, mf->icmd.max_cmd_size);
    Debug("-D- iCMD stat_cfg_not_done addr: 0x%x:%d\n", mf->icmd.static_cfg_not_done_addr,
          mf->icmd.static_cfg_not_done_offs);
    SetUpDma(mf);
    return ME_SUCCESS;
}

// On the CR-space flavour, the addresses come from the device-info table, and a retimer is
// accepted. The mailbox is not locked during set-up.
int SetUpCrSpace(mfile* mf)
{
    if (Refusal refusal = IcmdRefusal(mf, true); refusal != Refusal::kNone) {
        if (refusal == Refusal::kDeviceType) {
            Debug("ICMD not supported for device type\n");
        }
        return ME_ICMD_NOT_SUPPORTED;
    }
    void* info = mf->device_info;
    const auto versionAddress = static_cast<uint32_t>(get_version_address(info));
    mf->icmd.semaphore_addr = static_cast<uint32_t>(get_semaphore_address(info));
    LoadStaticCfgAddress(mf);
    mf->icmd.max_cmd_size = ICMD_MAILBOX_SIZE;
    mf->syndrome = 0;
    Debug("-D- iCMD version addr(semaphore space): 0x%x\n", versionAddress);
    Debug("-D- iCMD semaphore addr(semaphore space): 0x%x\n", mf->icmd.semaphore_addr);
    Debug("-D- iCMD max mailbox size: 0x%x\n", mf->icmd.max_cmd_size);
    Debug("-D- iCMD stat_cfg_not_done addr: 0x%x:%d\n", mf->icmd.static_cfg_not_done_addr,
          mf->icmd.static_cfg_not_done_offs);

    uint32_t word = 0;
    if (mread4(mf, versionAddress, &word) != 4) {
        Debug("unable to read ICMD version\n");
        return ME_ICMD_CRSPACE_FAILURE;
    }
    // The version field is placed by device info; only version 1 is accepted.
    uint32_t version = WordField(word, static_cast<uint32_t>(get_version_bit_offset(info)),
                                 static_cast<uint32_t>(get_version_bitlen(info)));
    if (version != 1) {
        Debug("ICMD version %d unsupported\n", version);
        return ME_ICMD_VERSION_NOT_SUPPORTED;
    }
    if (mread4(mf, static_cast<uint32_t>(get_cmd_ptr_address(info)), &word) != 4) {
        Debug("unable to read cmd_ptr_addr\n");
        return ME_ICMD_CRSPACE_FAILURE;
    }
    // The command pointer field starts at bit 0. For example, a cmd_addr of 0x100000 puts the
    // control word at 0x1003fc and the syndrome at 0x1003f8.
    mf->icmd.cmd_addr = WordField(word, 0, static_cast<uint32_t>(get_cmd_ptr_bitlen(info)));
    mf->icmd.ctrl_addr = mf->icmd.cmd_addr + kCtrlOffset;
    mf->icmd.syndrome_addr = mf->icmd.cmd_addr + kSyndromeOffset;
    Debug("-D- iCMD command addr: 0x%x\n", mf->icmd.cmd_addr);
    Debug("-D- iCMD ctrl addr: 0x%x\n", mf->icmd.ctrl_addr);
    Debug("-D- iCMD syndrom addr: 0x%x\n", mf->icmd.syndrome_addr);

    uint32_t kind = 0;
    if (mdev_get_kind_flags(mf, &kind) != 0) {
        kind = 0;
    }
    // The MAD semaphore is used only by in-band handles whose device answers the query with 1; if
    // the kind flags cannot be read, the handle counts as not in-band.
    if ((kind & (KIND_INBAND | KIND_INBAND_LINK)) != 0 && vs_mad_semaphore_query(mf) == 1) {
        mf->use_vs_mad_semaphore = 1;
    }
    mf->icmd_initialized = 1;
    return ME_SUCCESS;
}

// Text of an image for the diagnostics.
std::string HexText(const uint8_t* bytes, uint32_t size)
{
    // Two lowercase hex digits per byte, so a 3-byte image gives 6 characters; it is built only
    // when debug output is on.
    std::string text;
    char pair[3];
    for (uint32_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// The mailbox moves whole big-endian words; an image that ends inside a word
// travels in a zero-padded copy so that its last bytes keep their places.
int WriteMailbox(mfile* mf, const uint8_t* data, uint32_t size)
{
    if (mf->dma_mode) {
        return icmd_dma_transfer(mf, 0, size, const_cast<uint8_t*>(data), 1) == 0 ? ME_SUCCESS
                                                                                  : ME_ICMD_CRSPACE_FAILURE;
    }
    // For example, a size of 6 gives a length of 8: the 6 bytes are copied and followed by 2 zero
    // bytes. An image that is already whole words is written straight from the caller's buffer.
    const auto length = static_cast<int>(RoundUpToWords(size));
    std::vector<uint8_t> padded;
    if (size % 4 != 0) {
        padded.assign(data, data + size);
        padded.resize(length);
    }
    if (VsecFlavour(mf) && mdev_set_address_space(mf, kIcmdSpace) != 0) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    if (DebugEnabled()) {
        Debug("-D- MWRITE_BUF_ICMD: off: %x, addr_space: %x, data: %s\n", mf->icmd.cmd_addr, mf->address_space,
              HexText(data, size).c_str());
    }
    int written = mwrite4_block_swapped(mf, mf->icmd.cmd_addr, padded.empty() ? data : padded.data(), length);
    if (VsecFlavour(mf)) {
        RestoreAddressSpace(mf, kCrSpace);
    }
    if (written != length) {
        Debug("bytes written: %d out of expected %d bytes\n", written, length);
        return ME_ICMD_CRSPACE_FAILURE;
    }
    return ME_SUCCESS;
}

int ReadMailbox(mfile* mf, uint8_t* data, uint32_t size)
{
    if (mf->dma_mode) {
        return icmd_dma_transfer(mf, 0, size, data, 0) == 0 ? ME_SUCCESS : ME_ICMD_CRSPACE_FAILURE;
    }
    // The read goes into a whole-word scratch buffer and only size bytes are copied out, so a
    // caller buffer of exactly size bytes is not overrun.
    std::vector<uint8_t> image(RoundUpToWords(size));
    if (VsecFlavour(mf) && mdev_set_address_space(mf, kIcmdSpace) != 0) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    Debug("-D- MREAD_BUF_ICMD: off: %x, addr_space: %x\n", mf->icmd.cmd_addr, mf->address_space);
    int read = mread4_block_swapped(mf, mf->icmd.cmd_addr, image.data(), static_cast<int>(image.size()));
    if (VsecFlavour(mf)) {
        RestoreAddressSpace(mf, kCrSpace);
    }
    if (read != static_cast<int>(image.size())) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    std::memcpy(data, image.data(), size);
    return ME_SUCCESS;
}

// Polls the go bit until the firmware clears it; the first polls are back to
// back, so a command that is already done costs no sleep.
int WaitForCompletion(mfile* mf, uint32_t* ctrl)
{
    // With ZTK_CMD_SLEEP at 10, polls 1 and 2 run back to back, poll 3 sleeps 10 through
    // MailboxSleep and later polls back off. Without it, polls 1 to 5 run back to back and poll 6
    // starts the back-off.
    const long firstSleep = DecimalSetting("ZTK_CMD_SLEEP", 0);
    const long pollLimit = DecimalSetting("ZTK_ICMD_TIMEOUT", kDefaultPollLimit);
    const long backToBack = firstSleep > 0 ? 2 : 5;
    PollBackOff backOff;
    for (long poll = 1;; ++poll) {
        // A limit of 0 or less times out before the control word is ever read.
        if (poll > pollLimit) {
            Debug("Execution timed-out\n");
            DumpCallStackWhenAsked();
            return ME_ICMD_BUSY_BIT_TIMEOUT;
        }
        // Logs each of the first 99 polls, then every hundredth.
        if (poll <= 99 || poll % 100 == 0) {
            Debug("Waiting for busy-bit to clear (iteration #%ld)...\n", poll);
        }
        if (firstSleep > 0 && poll == 3) {
            MailboxSleep(static_cast<unsigned int>(firstSleep));
        } else if (poll > backToBack) {
            backOff.Wait();
        }
        uint32_t word = 0;
        // A failed read counts as not done, so the loop goes on until the limit.
        if (MREAD4_ICMD(mf, mf->icmd.ctrl_addr, &word) == ME_SUCCESS && (word & kGoBit) == 0) {
            *ctrl = word;
            return ME_SUCCESS;
        }
    }
}

// Steps of one command between taking and giving back the semaphore.
int RunCommand(mfile* mf, uint16_t opcode, uint8_t* data, uint32_t writeSize, uint32_t readSize, bool skipWrite)
{
    // The order is: opcode and DMA bit into the control word, the image into the mailbox, the DMA
    // address, a check that go is clear, go raised, completion awaited, the status decoded, and
    // only then the answer read.
    const uint32_t ctrlAddress = mf->icmd.ctrl_addr;
    Debug("setting opcode: 0x%x\n", opcode);
    uint32_t ctrl = 0;
    if (MREAD4_ICMD(mf, ctrlAddress, &ctrl) != ME_SUCCESS) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    // The low 16 bits are kept. For example, opcode 0x8400 over a control word of 0x00000102 gives
    // 0x84000102, and then the DMA bit is set or cleared to match dma_mode.
    ctrl = (static_cast<uint32_t>(opcode) << 16) | (ctrl & 0xffff);
    ctrl = (ctrl & ~kDmaBit) | (mf->dma_mode ? kDmaBit : 0);
    if (MWRITE4_ICMD(mf, ctrlAddress, ctrl) != ME_SUCCESS) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    Debug("opcode set successfully\n");
    if (!skipWrite) {
        Debug("-D- Writing command to mailbox\n");
        if (int result = WriteMailbox(mf, data, writeSize); result != ME_SUCCESS) {
            return result;
        }
    }
    // The page address is split in two: the high half goes to ctrl + 8 and the low half to ctrl +
    // 12.
    if (mf->dma_mode && (MWRITE4_ICMD(mf, ctrlAddress + 8, static_cast<uint32_t>(mf->dma_address >> 32)) != 0 ||
                         MWRITE4_ICMD(mf, ctrlAddress + 12, static_cast<uint32_t>(mf->dma_address)) != 0)) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    if (MREAD4_ICMD(mf, ctrlAddress, &ctrl) != ME_SUCCESS) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    // A go bit that is still set means a command is in flight, so this one is refused before go is
    // raised.
    if (ctrl & kGoBit) {
        return ME_GENERAL_ERROR;
    }
    if (MWRITE4_ICMD(mf, ctrlAddress, ctrl | kGoBit) != ME_SUCCESS) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    Debug("Busy-bit raised. Waiting for command to exec...\n");
    if (int result = WaitForCompletion(mf, &ctrl); result != ME_SUCCESS) {
        return result;
    }
    Debug("Command completed!\n");
    // On a failed status, the low 24 bits of the syndrome go to mf->syndrome, or the CR-space
    // failure code does when the syndrome cannot be read; the mailbox is then not read back.
    if (int result = IcmdStatusToError((ctrl >> 8) & 0xff); result != ME_SUCCESS) {
        Debug("Reading syndrome from addr=0x%x\n", mf->icmd.syndrome_addr);
        uint32_t syndrome = 0;
        mf->syndrome = MREAD4_ICMD(mf, mf->icmd.syndrome_addr, &syndrome) == ME_SUCCESS
                           ? syndrome & 0xffffff
                           : uint32_t{ME_ICMD_CRSPACE_FAILURE};
        return result;
    }
    Debug("-D- Reading command from mailbox\n");
    return ReadMailbox(mf, data, readSize);
}

}  // namespace
}  // namespace zqcr

using zqcr::Debug;

extern "C" {

// Returns ME_ codes, not byte counts, unlike mread4.
int MREAD4_ICMD(mfile* mf, unsigned int offset, uint32_t* value)
{
    Debug("-D- MREAD4_ICMD: off: %x, addr_space: %x\r\n", offset, mf->address_space);
    return zqcr::SpaceWord(mf, zqcr::kIcmdSpace, offset, value, false);
}

int MWRITE4_ICMD(mfile* mf, unsigned int offset, uint32_t value)
{
    Debug("-D- MWRITE4_ICMD: off: %x, addr_space: %x\n", offset, mf->address_space);
    return zqcr::SpaceWord(mf, zqcr::kIcmdSpace, offset, &value, true);
}

int icmd_semaphore_read(mfile* mf, unsigned int offset, uint32_t* value)
{
    return zqcr::SpaceWord(mf, zqcr::kSemaphoreSpace, offset, value, false);
}

int icmd_semaphore_write(mfile* mf, unsigned int offset, uint32_t value)
{
    return zqcr::SpaceWord(mf, zqcr::kSemaphoreSpace, offset, &value, true);
}

// Runs once per handle; icmd_close clears icmd_initialized, so set-up runs again after it.
int icmd_setup(mfile* mf)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    if (mf->icmd_initialized) {
        return ME_SUCCESS;
    }
    // The dormel and recovery checks apply only to handles whose kind has one of these bits.
    if ((mf->kind & (0x218002u | KIND_PCI)) && (mdev_is_dormel_mode(mf) || mdev_check_recovery_mode(mf))) {
        Debug("Device is in dormel, ICMD not supported\n");
        return ME_ICMD_NOT_SUPPORTED;
    }
    // Both flags are reset before a flavour is chosen, so a set-up that runs again starts with the
    // CR-space semaphore and nothing held.
    mf->semaphore_held = 0;
    mf->use_vs_mad_semaphore = 0;
    return zqcr::VsecFlavour(mf) ? zqcr::SetUpVsec(mf) : zqcr::SetUpCrSpace(mf);
}

int icmd_lock(mfile* mf)
{
    int result = icmd_setup(mf);
    return result != ME_SUCCESS ? result : zqcr::TakeSemaphore(mf);
}

int icmd_clear_semaphore(mfile* mf)
{
    Debug("Clearing semaphore\n");
    int result = icmd_setup(mf);
    return result != ME_SUCCESS ? result : zqcr::ReleaseSemaphore(mf);
}

// Always returns ME_SUCCESS for a non-null handle; a failed release is only logged. mdev_close
// calls this while the device is still reachable.
int icmd_close(mfile* mf)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    if (mf->semaphore_held && icmd_clear_semaphore(mf) != ME_SUCCESS) {
        Debug("Failed to clear semaphore!\n");
    }
    mf->icmd_initialized = 0;
    return ME_SUCCESS;
}

int icmd_execute_local(mfile* mf, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size,
                       int skip_write)
{
    // A null buffer is accepted only when nothing is written or read.
    if (mf == nullptr || (data == nullptr && (write_size != 0 || read_size != 0))) {
        return ME_BAD_PARAMETER;
    }
    if (int result = icmd_setup(mf); result != ME_SUCCESS) {
        return result;
    }
    // Both sizes are limited by max_cmd_size from set-up: the size word read on VSEC,
    // ICMD_MAILBOX_SIZE otherwise.
    if (write_size > mf->icmd.max_cmd_size || read_size > mf->icmd.max_cmd_size) {
        Debug("write_data_size <%x-%x> mf->icmd.max_cmd_size .. ", write_size, mf->icmd.max_cmd_size);
        Debug("read_data_size <%x-%x> mf->icmd.max_cmd_size\n", read_size, mf->icmd.max_cmd_size);
        return ME_ICMD_SIZE_EXCEEDS_LIMIT;
    }
    uint32_t word = 0;
    if (mread4(mf, mf->icmd.static_cfg_not_done_addr, &word) != 4) {
        return ME_ICMD_CRSPACE_FAILURE;
    }
    // The static-configuration bit decides static_cfg_state: 2 when it is set, in which case the
    // command is refused; 1 otherwise.
    mf->static_cfg_state = zqcr::WordField(word, mf->icmd.static_cfg_not_done_offs, 1) ? 2 : 1;
    if (mf->static_cfg_state == 2) {
        return ME_ICMD_NOT_READY;
    }
    if (int result = icmd_lock(mf); result != ME_SUCCESS) {
        return result;
    }
    // The semaphore is released whatever the command's result, and the release's own result is not
    // returned.
    int result = zqcr::RunCommand(mf, opcode, static_cast<uint8_t*>(data), write_size, read_size, skip_write != 0);
    icmd_clear_semaphore(mf);
    return result;
}

int icmd_execute(mfile* mf, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size, int skip_write)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    // Servers from version 1.5 on run the whole command themselves.
    if (mf->remote.connected && mf->remote_minor > 4) {
        // The remote side receives the larger of the two sizes as its buffer length; its -1
        // becomes ME_ICMD_CRSPACE_FAILURE.
        int result = icmd_execute_remote(mf, opcode, data, static_cast<int>(std::max(write_size, read_size)),
                                         skip_write);
        return result == -1 ? ME_ICMD_CRSPACE_FAILURE : result;
    }
    return icmd_execute_local(mf, opcode, data, write_size, read_size, skip_write);
}

int icmd_dma_transfer(mfile* mf, uint32_t offset, uint32_t size, void* data, int direction)
{
    if (mf == nullptr || (data == nullptr && size != 0)) {
        return ME_BAD_PARAMETER;
    }
    // Handles with a methods table refuse DMA; the others pass each piece through an ioctl on
    // mf->fd.
    if (mf->methods != nullptr) {
        return ME_OPERATION_NOT_SUPPORTED;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    // An image of two full pieces plus one byte takes three ioctls. A failure returns 1, and
    // pieces already moved stay moved.
    for (uint32_t done = 0; done < size;) {
        uint32_t piece = std::min(size - done, zqcr::kDmaPieceSize);
        zqcr::kmod::DmaTransfer transfer{};
        // Direction 1 copies data into the request before the ioctl, going to the device; any
        // other value copies the answer out after it.
        transfer.direction = direction == 1 ? 1 : 0;
        transfer.mailbox_offset = offset + done;
        transfer.size = piece;
        if (direction == 1) {
            std::memcpy(transfer.data, bytes + done, piece);
        }
        if (ioctl(mf->fd, zqcr::kmod::kDmaTransfer, &transfer) < 0) {
            return 1;
        }
        if (direction != 1) {
            std::memcpy(bytes + done, transfer.data, piece);
        }
        done += piece;
    }
    return 0;
}

}  // extern "C"
