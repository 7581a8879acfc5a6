/*
 * Works out which device model an open handle belongs to. read_device_model picks where the id
 * comes from by access type: a fixed GPU id, the chip id the cables plug-in stored, the cable
 * module's first words, the id given at open, the switch library's MGIR, or the CR-space id word.
 * The hw id and revision are then looked up in device_model_table through FirstModel, whose
 * terminator row ends each search. identify_device wraps that read, refreshes the handle's device
 * information and turns the outcome into an exit-style code. device_in_dormel_mode uses it to
 * compare the model's hw id with the PCI device id.
 */
#include "resource_dump/device_identification.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "resource_dump/tracer_reg_access.h"

namespace {

// identify_device passes kNotIdentified and kCableIdentified through unchanged and turns the other
// two into 0, 1 or 41.
constexpr int kModelLookedUp = 3;
constexpr int kIdReadFailed = 2;
constexpr int kNotIdentified = 1;
constexpr int kCableIdentified = 0;

// dm ids of rows in device_model_table; kDmPlexa serves only as the fallback model for switches
// whose MGIR gives no usable id.
constexpr int32_t kDmLinqor3 = 1;
constexpr int32_t kDmLinqor3Pro = 3;
constexpr int32_t kDmPlexa = 4;
constexpr int32_t kDmSelvar = 47;
constexpr int32_t kDmSelvar2 = 48;

// kGpuHwId equals the hw id of the kDmSelvar row, so a GPU handle reports a pair the table agrees
// with; kHwIdAddress appears only in the failure message, while the read goes through
// read_device_id.
constexpr uint32_t kGpuHwId = 0x2900;
constexpr uint32_t kHwIdAddress = 0xf0014;
constexpr int kCrSpace = 2;
constexpr int kMgirGet = 1;

// These are the values cable_family_of_identifier returns and ReadCableModel switches on.
enum CableFamily { kQsfp = 3, kCmis = 4, kSfp = 5 };

// Cable module words: the identifier in the low byte of word 0, the page
// flags in its third byte; SFP options at 64 and 92.
constexpr unsigned int kSfpEnhancedOptionsAddress = 92;
constexpr unsigned int kSfpPagingAddress = 64;

// Chips behind a cable, by the id the cables plug-in reports.
struct ChipModel {
    uint32_t chipId;
    int32_t dmId;
};
// Searched front to back by ReadChipModel; several chip ids share a dm id, e.g. 107 and 113 both
// give 23.
constexpr ChipModel kChipModels[] = {
    {107, 23}, {113, 23}, {110, 22}, {112, 22}, {126, 22}, {111, 24}, {114, 24},
    {115, 24}, {127, 49}, {128, 50}, {130, 53}, {132, 54}, {642, 51}, {648, 52},
};

struct CableIdentifier {
    uint8_t identifier;
    CableFamily family;
};
// Only the low byte of an identifier word is compared: a word ending in 0x0d gives kQsfp, one
// ending in 0x80 gives kCmis, and an unlisted byte gives -1.
constexpr CableIdentifier kCableIdentifiers[] = {
    {0x03, kSfp},  {0x0c, kQsfp}, {0x0d, kQsfp}, {0x0e, kQsfp}, {0x11, kQsfp},
    {0x18, kCmis}, {0x19, kCmis}, {0x1e, kCmis}, {0x22, kCmis}, {0x80, kCmis},
};

// The first row that matches, else the terminator row.
template <typename Matches>
const device_model_entry* FirstModel(Matches matches)
{
    const device_model_entry* row = device_model_table;
    // The dm id test comes first, so the matcher is never called on the terminator row.
    while (row->dm_id != -1 && !matches(*row)) {
        ++row;
    }
    return row;
}

// Passes the handle's rma flag, so RMA devices are looked up under hw id minus one; a miss yields
// -1 from the terminator row.
int32_t DmOfHwId(const mfile* mf, uint32_t hwId, uint32_t hwRev)
{
    return device_model_by_hw_id(hwId, static_cast<int32_t>(hwRev), static_cast<int>(mf->rma))->dm_id;
}

// Reads no registers; on a hit hw id becomes the chip id and hw_rev is left as the caller passed
// it.
int ReadChipModel(const mfile* mf, int32_t* dmId, uint32_t* hwId)
{
    for (const ChipModel& model : kChipModels) {
        if (model.chipId == mf->cable_chip_id) {
            *dmId = model.dmId;
            *hwId = mf->cable_chip_id;
            return kCableIdentified;
        }
    }
    return kNotIdentified;
}

// The identifier byte of word 0 becomes the hw id and selects the family; hw_rev is never written
// here, and an unknown identifier still returns kCableIdentified with dm id -1.
int ReadCableModel(mfile* mf, int32_t* dmId, uint32_t* hwId)
{
    uint32_t word = 0;
    if (mread4(mf, 0, &word) != 4) {
        return kNotIdentified;
    }
    *hwId = word & 0xff;
    const uint32_t pageFlags = (word >> 16) & 0xff;
    switch (cable_family_of_identifier(word)) {
    case kQsfp:
        *dmId = (pageFlags & 0x04) != 0 ? 17 : 18;
        break;
    case kCmis:
        *dmId = (pageFlags & 0x80) != 0 ? 45 : 46;
        break;
    case kSfp:
        *dmId = 19;
        // SFP starts at 19, becomes 20 when bit 0x40 of word 92 is set and 21 when bit 0x10 of
        // word 64 is also set; a failed read returns kNotIdentified, leaving the dm id written so
        // far.
        if (mread4(mf, kSfpEnhancedOptionsAddress, &word) != 4) {
            return kNotIdentified;
        }
        if ((word & 0x40) != 0) {
            *dmId = 20;
            if (mread4(mf, kSfpPagingAddress, &word) != 4) {
                return kNotIdentified;
            }
            if ((word & 0x10) != 0) {
                *dmId = 21;
            }
        }
        break;
    default:
        *dmId = -1;
    }
    return kCableIdentified;
}

// The switch library answers MGIR; a switch that does not is taken for the
// first switch of the table.
void ReadSwitchId(mfile* mf, uint32_t* hwId, uint32_t* hwRev)
{
    reg_access_hca_mgir_ext mgir{};
    const uint32_t fallbackId = device_model_by_dm(kDmPlexa)->hw_dev_id;
    *hwRev = 0;
    // MGIR failing gives the fallback id with revision 0, a nonzero MGIR id is used with revision
    // 0, and an MGIR id of 0 gives the fallback id with the low four bits of the hardware
    // revision.
    if (reg_access_mgir(mf, kMgirGet, &mgir) != 0) {
        *hwId = fallbackId;
    } else if (mgir.hw_info.hw_dev_id != 0) {
        *hwId = mgir.hw_info.hw_dev_id;
    } else {
        *hwId = fallbackId;
        *hwRev = mgir.hw_info.device_hw_revision & 0xf;
    }
}

}  // namespace

extern "C" {

// Fills dm id, hw id, revision and name; pci_dev_id, port_count and model_class are zero in every
// row.
#define ZTK_DEVICE_MODEL(dm, hw, rev, name) {dm, hw, rev, 0, name, 0, 0},
// Order matters because searches return the first match: hw id 0x3 has three rows all with
// revision 1, so device_model_by_hw_id(0x3, 1, 0) always gives dm 19, and 20 and 21 are reached
// only by dm id.
const device_model_entry device_model_table[] = {
    ZTK_DEVICE_MODEL(1, 0x1F5, -1, "Linqor3")
    ZTK_DEVICE_MODEL(2, 0x1FF, -1, "Tessik")
    ZTK_DEVICE_MODEL(3, 0x1F7, -1, "Linqor3Pro")
    ZTK_DEVICE_MODEL(4, 0x247, -1, "Plexa")
    ZTK_DEVICE_MODEL(5, 0x249, -1, "Vantis")
    ZTK_DEVICE_MODEL(7, 0x209, -1, "Linqor4")
    ZTK_DEVICE_MODEL(8, 0x20B, -1, "Linqor4LX")
    ZTK_DEVICE_MODEL(9, 0x20D, -1, "Linqor5")
    ZTK_DEVICE_MODEL(10, 0x20F, -1, "Linqor6")
    ZTK_DEVICE_MODEL(28, 0x212, -1, "Linqor6DX")
    ZTK_DEVICE_MODEL(29, 0x216, -1, "Linqor6LX")
    ZTK_DEVICE_MODEL(30, 0x218, -1, "Linqor7")
    ZTK_DEVICE_MODEL(31, 0x21E, -1, "Linqor8")
    ZTK_DEVICE_MODEL(32, 0x224, -1, "Linqor9")
    ZTK_DEVICE_MODEL(11, 0x211, -1, "Ambrel")
    ZTK_DEVICE_MODEL(12, 0x214, -1, "Ambrel2")
    ZTK_DEVICE_MODEL(13, 0x21C, -1, "Ambrel3")
    ZTK_DEVICE_MODEL(14, 0x220, -1, "Ambrel4")
    ZTK_DEVICE_MODEL(15, 0x24B, -1, "Plexa2")
    ZTK_DEVICE_MODEL(17, 0xD, 0, "CableQSFP")
    ZTK_DEVICE_MODEL(18, 0x11, 171, "CableQSFPaging")
    ZTK_DEVICE_MODEL(45, 0x19, 0, "CableCMIS")
    ZTK_DEVICE_MODEL(46, 0x19, 171, "CableCMISPaging")
    ZTK_DEVICE_MODEL(19, 0x3, 1, "CableSFP")
    ZTK_DEVICE_MODEL(20, 0x3, 1, "CableSFP51")
    ZTK_DEVICE_MODEL(21, 0x3, 1, "CableSFP51Paging")
    ZTK_DEVICE_MODEL(25, 0x24E, -1, "Vantis2")
    ZTK_DEVICE_MODEL(26, 0x1, -1, "DummyDevice")
    ZTK_DEVICE_MODEL(6, 0x24D, -1, "Corvel")
    ZTK_DEVICE_MODEL(22, 0x6E, -1, "Fostrel")
    ZTK_DEVICE_MODEL(23, 0x6B, -1, "Colvane")
    ZTK_DEVICE_MODEL(24, 0x72, -1, "Duskor")
    ZTK_DEVICE_MODEL(49, 0x7F, -1, "TamselP_TC")
    ZTK_DEVICE_MODEL(50, 0x80, -1, "TamselP")
    ZTK_DEVICE_MODEL(51, 0x282, -1, "TamselE")
    ZTK_DEVICE_MODEL(52, 0x288, -1, "Tamsel2")
    ZTK_DEVICE_MODEL(53, 0x82, -1, "TamselE-SDDV")
    ZTK_DEVICE_MODEL(54, 0x84, -1, "Wrenna")
    ZTK_DEVICE_MODEL(27, 0xCAFE, 0, "Unknown Device")
    ZTK_DEVICE_MODEL(33, 0x250, -1, "Vantis3")
    ZTK_DEVICE_MODEL(34, 0x254, -1, "Vantis4")
    ZTK_DEVICE_MODEL(35, 0x270, -1, "Vantis5")
    ZTK_DEVICE_MODEL(36, 0x274, -1, "Vantis6")
    ZTK_DEVICE_MODEL(37, 0x276, -1, "Vantis6-IB")
    ZTK_DEVICE_MODEL(38, 0x257, -1, "Corvel2")
    ZTK_DEVICE_MODEL(39, 0x25B, -1, "Corvel3")
    ZTK_DEVICE_MODEL(40, 0x278, -1, "Corvel4")
    ZTK_DEVICE_MODEL(47, 0x2900, -1, "SELVAR")
    ZTK_DEVICE_MODEL(48, 0x3000, -1, "SELVAR2")
    ZTK_DEVICE_MODEL(41, 0x252, -1, "TevaGearBox")
    ZTK_DEVICE_MODEL(42, 0x253, -1, "TevaGearBoxManager")
    ZTK_DEVICE_MODEL(43, 0x256, -1, "UlmoGearBox")
    ZTK_DEVICE_MODEL(44, 0x259, -1, "UlmoTileGearBox")
    ZTK_DEVICE_MODEL(55, 0x22A4, -1, "Brimlo RM Driver")
    ZTK_DEVICE_MODEL(-1, 0, 0, "Unknown Device")
};
#undef ZTK_DEVICE_MODEL

const device_model_entry* device_model_by_dm(int32_t dm_id)
{
    return FirstModel([dm_id](const device_model_entry& row) { return row.dm_id == dm_id; });
}

const device_model_entry* device_model_by_hw_id(uint32_t hw_id, int32_t rev, int rma)
{
    // A device in RMA mode reports its family's id plus one.
    const uint32_t id = rma != 0 ? hw_id - 1 : hw_id;
    // Example: hw id 0x1F6 with rma 1 becomes 0x1F5 and matches dm 1 for any rev, as that row's
    // revision is -1; hw id 0xD with rev 5 finds no row, since 0xD's only row needs rev 0.
    return FirstModel([id, rev](const device_model_entry& row) {
        return row.hw_dev_id == id && (row.hw_rev == -1 || row.hw_rev == rev);
    });
}

int cable_family_of_identifier(uint32_t identifier)
{
    for (const CableIdentifier& known : kCableIdentifiers) {
        if (known.identifier == (identifier & 0xff)) {
            return known.family;
        }
    }
    return -1;
}

int read_device_model(mfile* mf, int32_t* dm_id, uint32_t* hw_id, uint32_t* hw_rev)
{
    // A null handle or output pointer returns 1 without writing anything.
    if (mf == nullptr || dm_id == nullptr || hw_id == nullptr || hw_rev == nullptr) {
        return kNotIdentified;
    }
    // A device in Murkel mode shows its id only in plain CR space.
    if (mf->recovery_mode != 0) {
        // The address space is switched before any read below and is not switched back here.
        mdev_set_address_space(mf, kCrSpace);
    }
    const uint32_t access = mf->access_type;
    // GPU driver handles are not read at all; the fixed id is also stored in the handle, so later
    // lookups through it agree.
    if (access == ACCESS_GPU_RM) {
        mf->hw_dev_id = kGpuHwId;
        *dm_id = kDmSelvar;
        *hw_id = kGpuHwId;
        *hw_rev = 0;
        return kModelLookedUp;
    }
    // Remote handles count as cable chips only when their sub kind says so; other remote handles
    // fall through to the generic reads.
    if (access == ACCESS_CABLE_CHIP || (access == ACCESS_REMOTE && mf->remote_sub_kind == ACCESS_CABLE_CHIP)) {
        return ReadChipModel(mf, dm_id, hw_id);
    }
    if (access == ACCESS_CABLE) {
        return ReadCableModel(mf, dm_id, hw_id);
    }
    uint32_t kind = 0;
    if (access == ACCESS_USB_I2C_TARGET) {
        // Given by the device's JSON file when it was opened.
        *hw_id = mf->hw_dev_id;
        *hw_rev = mf->hw_rev;
    } else if (mdev_get_kind_flags(mf, &kind) == 0 && (kind & KIND_SWITCH_OS) != 0) {
        ReadSwitchId(mf, hw_id, hw_rev);
    } else {
        uint32_t word = 0;
        // Only the low 16 bits of the id word are the hw id, e.g. word 0x00a1020f gives 0x020f;
        // the revision comes from the handle.
        if (read_device_id(mf, &word) != 4) {
            return kIdReadFailed;
        }
        *hw_id = word & 0xffff;
        *hw_rev = mf->hw_rev;
    }
    *dm_id = DmOfHwId(mf, *hw_id, *hw_rev);
    return kModelLookedUp;
}

int identify_device(mfile* mf, int32_t* dm_id, uint32_t* hw_id, uint32_t* hw_rev)
{
    int result = read_device_model(mf, dm_id, hw_id, hw_rev);
    // The failed read's reason, before the refresh below touches errno.
    const int readError = errno;
    // Runs even after a failed read, with whatever hw id was left (the caller's zero on early
    // failures); a refresh failure returns 1 before any message is printed.
    if (mdev_update_device_info_for_id(mf, hw_id != nullptr ? *hw_id : 0) == -1) {
        return 1;
    }
    if (result == kIdReadFailed) {
        std::printf("FATAL - crspace read (0x%x) failed: %s\n", kHwIdAddress, std::strerror(readError));
        return 1;
    }
    if (result != kModelLookedUp) {
        return result;
    }
    // Reachable only with result 3: an id was read but the table has no row for it.
    if (*dm_id == -1) {
        std::printf("FATAL - Can't find device id.\n");
        return 41;
    }
    return 0;
}

int device_in_dormel_mode(mfile* mf)
{
    // Without device information the device never counts as recovering.
    if (mf == nullptr || mf->dinfo == nullptr) {
        return 0;
    }
    // Recovery PCI access answers 1 without identifying the device.
    if (mf->access_type == ACCESS_RECOVERY_PCI) {
        return 1;
    }
    int32_t dmId = -1;
    uint32_t hwId = 0;
    uint32_t hwRev = 0;
    // An unidentified device is reported as not in this mode.
    if (identify_device(mf, &dmId, &hwId, &hwRev) != 0) {
        return 0;
    }
    if (dm_is_gpu_family(dmId) || mf->rma != 0) {
        return 0;
    }
    // Flash-less devices present their hardware id (Linqor3: one more) as
    // their PCI device id.
    const uint32_t pciDeviceId = mf->dinfo->device_id;
    // Example: dm 1 has hw id 0x1F5, so it counts only when the PCI id is 0x1F6; an equal id gives
    // 0, and mdev_check_recovery_mode is not asked for this family.
    if (dm_is_linqor3_family(dmId)) {
        return pciDeviceId == hwId + 1 ? 1 : 0;
    }
    if (pciDeviceId == hwId) {
        return 1;
    }
    // Other devices whose PCI id differs from the hw id fall back to the device's own recovery
    // check.
    return mdev_check_recovery_mode(mf) != 0 ? 1 : 0;
}

int dm_is_linqor3_family(int32_t dm_id)
{
    return dm_id == kDmLinqor3 || dm_id == kDmLinqor3Pro;
}

int dm_is_selvar(int32_t dm_id)
{
    return dm_id == kDmSelvar;
}

int dm_is_selvar2(int32_t dm_id)
{
    return dm_id == kDmSelvar2;
}

// The GPU family is exactly dm ids 47 and 48.
int dm_is_gpu_family(int32_t dm_id)
{
    return dm_is_selvar(dm_id) || dm_is_selvar2(dm_id);
}

}  // extern "C"
