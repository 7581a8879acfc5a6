// The hardware device id of an open device, and what the library decides by it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zqcr/zqcr_gpu_id.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"

namespace {

// CR base for GPU devices, set by mdev_set_cr_base from the PCI id and by read_device_id for USB
// handles.
constexpr uint32_t kGpuCrBase = 0x3000000;
// Read only on BAR0 handles of two ids in mdev_check_recovery_mode.
constexpr uint32_t kGlobalImageStatus = 0x152080;
constexpr int kRecoverySpace = 12;

// Ids that is_rma_device_id matches, comparing only the low 16 bits of the word it is given.
constexpr uint16_t kRmaDeviceIds[] = {0x25c, 0x21f, 0x283, 0x258, 0x219, 0x21d, 0x255, 0x225};
// Devices whose flash image may be unusable.
constexpr uint16_t kRecoveryCheckedIds[] = {0x21e, 0x224, 0x25b, 0x278, 0x218, 0x21c};

bool ListedAsGpu(const mfile* mf)
{
    // Decides by the PCI device id in dinfo, not by the hardware id read from the device.
    return mf->dinfo != nullptr && is_gpu_pci_id(mf->dinfo->device_id);
}

}  // namespace

namespace zqcr {

void SetHwId(mfile* mf, uint32_t word)
{
    // The low 16 bits give the id and bits 16 to 19 the revision: word 0x00121234 yields id 0x1234
    // and revision 2.
    mf->hw_dev_id = static_cast<uint16_t>(word & 0xffff);
    mf->hw_rev = static_cast<uint16_t>((word >> 16) & 0xf);
}

}  // namespace zqcr

extern "C" {

unsigned long getenv_number(const char* variable)
{
    const char* value = variable ? std::getenv(variable) : nullptr;
    if (value == nullptr) {
        return 0;
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex or leading-zero octal. With trailing text the parsed prefix
    // is still returned, and a value with no number gives 0.
    unsigned long number = std::strtoul(value, &end, 0);
    if (*end != '\0') {
        zqcr::Debug("bad format give for environment variable!");
    }
    return number;
}

unsigned long get_hw_id_address(void)
{
    return getenv_number("ZTK_HW_ID_ADDRESS");
}

int is_rma_device_id(uint32_t hw_dev_id)
{
    return zqcr::InTable(kRmaDeviceIds, hw_dev_id & 0xffff);
}

int read_device_id(mfile* mf, uint32_t* id)
{
    if (mf == nullptr || id == nullptr) {
        return -1;
    }
    unsigned long address = get_hw_id_address();
    // Zero, whether unset or unparsable, means the default id address relative to cr_base.
    if (address == 0) {
        address = mf->cr_base + zqcr::kHwIdAddress;
    } else {
        zqcr::Debug("reading device ID from predefined address 0x%08lx\n", address);
    }
    // Transports that know the id otherwise answer it themselves.
    uint32_t word = 0;
    const zqcr::Transport* row = mf->transport;
    int result = row != nullptr && row->read_id_word != nullptr
                     ? row->read_id_word(mf, static_cast<unsigned int>(address), &word)
                     : mread4(mf, static_cast<unsigned int>(address), &word);
    // A failed read leaves the handle's id as it was.
    if (result != 4) {
        // Any result other than 4 is returned as it is.
        return result;
    }
    zqcr::SetHwId(mf, word);
    *id = mf->hw_dev_id;
    if (is_rma_device_id(mf->hw_dev_id)) {
        mf->rma = 1;
        zqcr::Debug("Device is in RMA mode. mf->hw_dev_id: 0x%x\n", mf->hw_dev_id);
    }
    // A failed device-info update is only logged, and the id read still succeeds.
    if (init_device_info(mf) != 0) {
        zqcr::Debug("-E- init_device_info failed for device ID: %d\n", mf->hw_dev_id);
    }
    // Only USB handles with a GPU hardware id move cr_base, which the next id read then adds to
    // the default address.
    if (is_gpu_hw_id(mf->hw_dev_id) &&
        (mf->access_type == ACCESS_USB_BRIDGE || mf->access_type == ACCESS_USB_ADAPTER)) {
        mf->cr_base = kGpuCrBase;
    }
    zqcr::Debug("ZQCR:read_device_id: mf->hw_dev_id:0x%x\n", mf->hw_dev_id);
    return result;
}

void mdev_set_cr_base(mfile* mf)
{
    if (mf != nullptr) {
        // Non-GPU devices and handles without dinfo get base 0.
        mf->cr_base = ListedAsGpu(mf) ? kGpuCrBase : 0;
    }
}

void mdev_set_bar_endianness(mfile* mf)
{
    if (mf != nullptr) {
        mf->bar_little_endian =
            mf->dinfo != nullptr && (is_gpu_pci_id(mf->dinfo->device_id) || mf->dinfo->vendor_id == zqcr::kGpuVendorId);
    }
}

int is_gpu_pciconf_handle(mfile* mf)
{
    return mf != nullptr && is_gpu_hw_id(mf->hw_dev_id) && mf->access_type == ACCESS_PCI_CONFIG;
}

int mdev_is_dormel_mode(mfile* mf)
{
    if (mf == nullptr || mf->dinfo == nullptr) {
        return 0;
    }
    if (mf->access_type == ACCESS_RECOVERY_PCI) {
        // A recovery PCI handle counts as this mode without any read.
        return 1;
    }
    uint32_t id = 0;
    // Reading the id again refreshes hw_dev_id, rma and the device-info object. A failed read or a
    // GPU PCI id gives 0.
    if (read_device_id(mf, &id) != 4 || is_gpu_pci_id(mf->dinfo->device_id)) {
        return 0;
    }
    // A device in flash-recovery mode presents its hardware id as PCI device id.
    return mf->dinfo->device_id == mf->hw_dev_id && !mf->rma;
}

int mdev_check_recovery_mode(mfile* mf)
{
    // Ids outside the checked list are not examined, and their recovery_mode is left untouched.
    if (mf == nullptr || !zqcr::InTable(kRecoveryCheckedIds, mf->hw_dev_id)) {
        return 0;
    }
    int answer = 0;
    if (mf->access_type == ACCESS_PCI_MEMORY) {
        // On BAR0 handles only two ids are read, and the others store answer 0 in recovery_mode.
        if (mf->hw_dev_id == 0x25b || mf->hw_dev_id == 0x278) {
            uint32_t status = 0;
            if (mread4(mf, kGlobalImageStatus, &status) != 4) {
                zqcr::Debug("-E- Failed to read global_image_status from CR space (BAR0).\n");
            } else {
                // The low 16 bits of the status must equal one fixed value.
                answer = (status & 0xffff) == 0xffa6;
            }
        }
    } else if (mf->access_type == ACCESS_PCI_CONFIG) {
        if (mdev_is_dormel_mode(mf) != 1) {
            int saved = mf->address_space;
            if (mdev_set_address_space(mf, kRecoverySpace) == 0) {
                uint32_t word = 0;
                int read = mread4(mf, 0, &word);
                mdev_set_address_space(mf, saved);
                // Assigning directly restores the saved space even when the call above refuses it.
                mf->address_space = saved;
                if (read != 4) {
                    zqcr::Debug("-E- Failed to read the first dword in VSC recovery space.\n");
                } else {
                    mf->flash_control_vld = (word >> 2) & 1;
                    // Bit 2 of the first word sets flash_control_vld, and both low bits set means
                    // recovery. Word 0x7 gives 1 and 1, while word 0x5 gives 1 and 0.
                    answer = (word & 3) == 3;
                    if (answer) {
                        zqcr::Debug("Device with HW ID: %u is in Murkel mode. flash_control_vld: %u\n",
                                    mf->hw_dev_id, mf->flash_control_vld);
                    }
                }
            }
        }
    } else {
        // Other access types return 0 without writing recovery_mode.
        return 0;
    }
    mf->recovery_mode = static_cast<uint32_t>(answer);
    return answer;
}

}  // extern "C"
