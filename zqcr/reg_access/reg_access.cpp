// Register access: the route a register takes for a handle, the size limits
// of the routes, the TLV packet through the command mailboxes, and the codes
// every device-side status becomes.

#include <cerrno>
#include <cstring>

#include "tools_layouts/reg_tlv.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "zqcr/reg_access/icmd.h"
#include "zqcr/reg_access/tools_hcr.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {
namespace {

// Byte limits of the register image for each route, in the order ComputeMaxRegSize tries them; the
// raw-frame trailer holds the register id's high and low bytes, the method, and one byte left
// zero.
constexpr uint32_t kGmpLimit = 3520;
constexpr uint32_t kClassALimit = 204;
constexpr uint32_t kSmpLimit = 44;
constexpr uint32_t kGpuLimit = 812;
constexpr uint32_t kRawFrameTrailer = 4;
constexpr int kMethodSlots = 4; // max_reg_size is indexed by method 0 to 3

// Device ids, compared with the low 16 bits of the device-id word, for which ICMD is never
// offered; the tools HCR is tried only on these devices.
constexpr uint16_t kDevicesWithoutIcmd[] = {0x1f5, 0x1f7};
// hw_dev_id values of cable chips whose registers go through the plugin's CDB access function
// instead of a TLV packet.
constexpr uint16_t kCdbChips[] = {0x282, 0x288};

bool IsInband(const mfile* mf)
{
    return (mf->kind & (KIND_INBAND | KIND_INBAND_LINK)) != 0;
}

const char* MethodName(int method)
{
    return method == 1 ? "GET" : method == 2 ? "SET" : "Unknown";
}

// A gearbox behind a USB adapter takes its registers as a raw frame.
bool RawGearboxFrame(const mfile* mf)
{
    return mf->gbox.gearbox_transport == 1 && (mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager);
}

// USE_TLV_STRING_REG_ACCESS, decided once per handle.
bool StringTlvOn(mfile* mf)
{
    // string_tlv_enabled has three states: 0 not decided yet, 1 on, -1 off. The environment is
    // therefore read only on a handle's first call, and later changes to it are ignored.
    if (mf->string_tlv_enabled == 0) {
        bool on = getenv_number("USE_TLV_STRING_REG_ACCESS") != 0;
        mf->string_tlv_enabled = on ? 1 : -1;
        Debug(on ? "STRING TLV ICMD is supported\n" : "STRING TLV ICMD not supported\n");
    }
    return mf->string_tlv_enabled == 1;
}

// The image a mailbox of this size carries behind the TLV headers.
uint32_t MailboxImageLimit(mfile* mf, uint32_t mailboxSize)
{
    // The headers are those of the string TLV only when it is on and the frame is not a raw
    // gearbox frame; a raw gearbox frame is charged the plain TLV headers.
    return mailboxSize - reg_tlv_headers_size(!RawGearboxFrame(mf) && StringTlvOn(mf));
}

// The first matching route sets the limit: inband GMP, inband class A, other inband, GPU, switch
// OS, ICMD, then tools HCR. A switch-OS answer of 0 or less, or no route at all, gives 0, which
// makes maccess_reg reject every register.
uint32_t ComputeMaxRegSize(mfile* mf, int method)
{
    if (mdev_inband_gmp_supported(mf, method)) {
        return kGmpLimit;
    }
    if (mdev_inband_class_a_supported(mf, method)) {
        return kClassALimit;
    }
    if (IsInband(mf)) {
        return kSmpLimit;
    }
    if (mf->kind & KIND_GPU) {
        return kGpuLimit;
    }
    if (mf->kind & KIND_SWITCH_OS) {
        int limit = device_wrapper_switch_os_max_register_size(mf->device);
        return limit > 0 ? static_cast<uint32_t>(limit) : 0;
    }
    if (mdev_icmd_supported(mf)) {
        return MailboxImageLimit(mf, ICMD_MAILBOX_SIZE);
    }
    if (mdev_tools_hcr_supported(mf)) {
        return MailboxImageLimit(mf, TOOLS_HCR_MAILBOX_SIZE);
    }
    return 0;
}

// Takes the answer apart: the register status, the firmware's text and the image.
void DecodeAnswer(mfile* mf, const uint8_t* packet, bool stringTlv, void* data, uint32_t size, int* reg_status)
{
    reg_tlv_answer answer{};
    reg_tlv_read_answer(packet, stringTlv, static_cast<uint8_t*>(data), size, &answer);
    *reg_status = answer.status;
    // mf->string_tlv_text is zeroed before each request in mreg_send_raw, so an answer without
    // text leaves it empty.
    if (stringTlv && answer.string_text[0] != '\0') {
        std::memcpy(mf->string_tlv_text, answer.string_text, sizeof(mf->string_tlv_text));
        Debug("STRING_TLV: %s\n", mf->string_tlv_text);
    }
}

// ICMD is used when the handle offers it. Otherwise the tools HCR is used, and with neither the
// result is ME_NOT_IMPLEMENTED. The caller's packet buffer is both sent and overwritten with the
// answer.
int SendPacket(mfile* mf, uint16_t opcode, uint8_t* packet, uint32_t writeSize, uint32_t readSize)
{
    if (mdev_icmd_supported(mf)) {
        int result = icmd_execute(mf, opcode, packet, writeSize, readSize, 0);
        if (result != ME_SUCCESS) {
            Debug("-E- 3. Sending access register via ICMD failed with rc = %#x", result);
            if (mf->syndrome != 0) {
                Debug(", and syndrome = %#x", mf->syndrome);
            }
            Debug("\n");
        }
        return result;
    }
    if (mdev_tools_hcr_supported(mf)) {
        int result = tools_hcr_access_reg(mf, packet, writeSize, readSize);
        if (result != ME_SUCCESS) {
            Debug("-E- 4. Access reg mad failed with rc = %#x\n", result);
        }
        return result;
    }
    Debug("-E- 5. Access reg mad failed with ME_NOT_IMPLEMENTED\n");
    return ME_NOT_IMPLEMENTED;
}

}  // namespace
}  // namespace zqcr

using zqcr::Debug;

extern "C" {

int mdev_uses_cdb_reg_access(mfile* mf)
{
    return mf != nullptr && mf->access_type == ACCESS_CABLE_CHIP && zqcr::InTable(zqcr::kCdbChips, mf->hw_dev_id);
}

int mdev_inband_gmp_supported(mfile* mf, int method)
{
    // Only a wrapper answer of exactly 1 counts as support; errors and any other value read as
    // unsupported.
    return mf != nullptr && zqcr::IsInband(mf) && device_wrapper_is_gmp_supported(method, mf->device) == 1;
}

int mdev_inband_class_a_supported(mfile* mf, int method)
{
    return mf != nullptr && zqcr::IsInband(mf) && device_wrapper_is_class_a_supported(method, mf->device) == 1;
}

int mdev_icmd_supported(mfile* mf)
{
    if (mf == nullptr) {
        return 0;
    }
    // icmd_support caches 0 unknown, 1 offered and 2 not offered, so the device is read only once.
    // ICMD needs a switch-OS-free handle, read_device_id returning exactly 4, and an id outside
    // kDevicesWithoutIcmd.
    if (mf->icmd_support == 0) {
        uint32_t id = 0;
        bool offered = !(mf->kind & KIND_SWITCH_OS) && read_device_id(mf, &id) == 4 &&
                       !zqcr::InTable(zqcr::kDevicesWithoutIcmd, id & 0xffff);
        mf->icmd_support = offered ? 1 : 2;
    }
    return mf->icmd_support == 1;
}

int mdev_tools_hcr_supported(mfile* mf)
{
    if (mf == nullptr) {
        return 0;
    }
    // The device test is the reverse of ICMD's: only an id in kDevicesWithoutIcmd goes on to query
    // the HCR. A switch-OS handle or a negative read_device_id settles the answer as unsupported.
    if (mf->tools_hcr_support == 0) {
        uint32_t id = 0;
        if ((mf->kind & KIND_SWITCH_OS) || read_device_id(mf, &id) < 0 ||
            !zqcr::InTable(zqcr::kDevicesWithoutIcmd, id & 0xffff)) {
            mf->tools_hcr_support = 2;
        } else {
            // A command the HCR refused settles it; a busy HCR, a semaphore
            // held elsewhere or a failed access is asked again next time.
            int result = tools_hcr_query(mf);
            if (result == ME_SUCCESS) {
                mf->tools_hcr_support = 1;
            } else if (result > ME_TOOLS_HCR_TIMEOUT) {
                mf->tools_hcr_support = 2;
            } else {
                return 0;
            }
        }
    }
    return mf->tools_hcr_support == 1;
}

int mdev_max_reg_size(mfile* mf, int method)
{
    // method indexes max_reg_size, so only 0 to 3 are accepted, and anything else gives a limit of
    // 0.
    if (mf == nullptr || method < 0 || method >= zqcr::kMethodSlots) {
        return 0;
    }
    // A cached 0 means not computed, so a route whose limit is 0 is worked out again on every
    // call.
    if (mf->max_reg_size[method] == 0) {
        mf->max_reg_size[method] = zqcr::ComputeMaxRegSize(mf, method);
    }
    return static_cast<int>(mf->max_reg_size[method]);
}

int reg_access_without_tlv(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, int* reg_status)
{
    if (mf == nullptr || data == nullptr || reg_status == nullptr) {
        return ME_BAD_PARAMETER;
    }
    // CDB cable chips go to the plugin's function. Every other handle goes to the device wrapper,
    // which receives the image as 32-bit words.
    if (mdev_uses_cdb_reg_access(mf)) {
        using CdbAccess = int (*)(mfile*, uint16_t, int, void*, uint32_t, int*);
        auto access = reinterpret_cast<CdbAccess>(zqcr_plugin_function(mf->plugin, QCABLES_CDB_MACCESS_REG));
        if (access == nullptr) {
            Debug("-D- %s was not found\n", "cdb_maccess_reg");
            // A missing plugin function is reported as -1 with errno set, not as an ME_ code.
            errno = EOPNOTSUPP;
            return -1;
        }
        Debug("-D- Calling %s\n", "cdb_maccess_reg");
        int result = access(mf, reg_id, method, data, size, reg_status);
        Debug("-D- %s return: %d\n", "cdb_maccess_reg", result);
        return result;
    }
    auto* words = static_cast<uint32_t*>(data);
    // Only method 2 sends; every other method value takes the get path.
    return method == 2 ? device_wrapper_reg_access_send(words, size, reg_id, reg_status, mf->device)
                       : device_wrapper_reg_access_get(words, size, reg_id, reg_status, mf->device);
}

int mreg_send_raw(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t reg_size, uint32_t r_size_reg,
                  uint32_t w_size_reg, int* reg_status)
{
    if (mf == nullptr || data == nullptr || reg_status == nullptr) {
        return ME_BAD_PARAMETER;
    }
    uint8_t packet[REG_TLV_PACKET_SIZE];
    const bool rawFrame = zqcr::RawGearboxFrame(mf);
    const bool stringTlv = !rawFrame && zqcr::StringTlvOn(mf);
    uint32_t headerSize;
    uint16_t opcode;
    if (rawFrame) {
        // The raw frame is the image followed by the 4-byte trailer, so the image may fill at most
        // the packet size minus 4.
        if (reg_size > REG_TLV_PACKET_SIZE - zqcr::kRawFrameTrailer) {
            return ME_ICMD_SIZE_EXCEEDS_LIMIT;
        }
        // Zeroing first keeps the trailer's last byte and the rest of the packet at 0.
        std::memset(packet, 0, sizeof(packet));
        std::memcpy(packet, data, reg_size);
        uint8_t* trailer = packet + reg_size;
        // The register id goes big-endian, then the low two bits of the method. For example,
        // reg_id 0x1234 with method 2 gives the trailer bytes 0x12 0x34 0x02 0x00.
        trailer[0] = static_cast<uint8_t>(reg_id >> 8);
        trailer[1] = static_cast<uint8_t>(reg_id);
        trailer[2] = static_cast<uint8_t>(method & 3);
        headerSize = zqcr::kRawFrameTrailer;
        opcode = REG_ACCESS_ICMD_OPCODE;
    } else {
        if (stringTlv) {
            // The text is cleared before the request so text from an earlier answer is not
            // reported again for this one.
            std::memset(mf->string_tlv_text, 0, sizeof(mf->string_tlv_text));
        }
        reg_tlv_frame frame = reg_tlv_frame_request(
            packet, {reg_id, static_cast<uint8_t>(method), 1, stringTlv}, static_cast<const uint8_t*>(data), reg_size);
        // A header size of 0 is how the framer reports that the image does not fit in the packet.
        if (frame.header_size == 0) {
            return ME_REG_ACCESS_SIZE_TOO_LARGE;
        }
        headerSize = frame.header_size;
        opcode = frame.icmd_opcode;
    }
    // The mailbox moves the packet in place: what it writes and reads must lie in it.
    if (r_size_reg > REG_TLV_PACKET_SIZE - headerSize || w_size_reg > REG_TLV_PACKET_SIZE - headerSize) {
        return ME_REG_ACCESS_SIZE_TOO_LARGE;
    }
    // The mailbox sizes include the headers. For example, with a 12-byte header, w_size_reg 100
    // writes 112 bytes of the packet.
    int result = zqcr::SendPacket(mf, opcode, packet, w_size_reg + headerSize, r_size_reg + headerSize);
    // The answer is copied back into data and reg_status even when the send failed.
    if (rawFrame) {
        uint32_t status;
        // A raw answer begins with a 4-byte status in host byte order, and the image follows it.
        std::memcpy(&status, packet, 4);
        *reg_status = static_cast<int>(status);
        std::memcpy(data, packet + 4, reg_size);
    } else {
        zqcr::DecodeAnswer(mf, packet, stringTlv, data, reg_size, reg_status);
    }
    return result;
}

int maccess_reg(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t reg_size, uint32_t r_size_reg,
                uint32_t w_size_reg, int* reg_status)
{
    Debug("Sending Access Register:\n");
    Debug("Register ID: 0x%04x\n", reg_id);
    Debug("Register Size: %d bytes\n", static_cast<int>(reg_size));
    Debug("Method: %s\n", zqcr::MethodName(method));
    if (mf == nullptr || data == nullptr || reg_status == nullptr || reg_size == 0) {
        return ME_BAD_PARAMETER;
    }
    // The size limits are kept per method value 0 to 3; no other value goes on.
    if (method < 0 || method >= zqcr::kMethodSlots) {
        return ME_REG_ACCESS_BAD_METHOD;
    }
    // Under a gearbox lane, the tunnel's own register is the switch's.
    if (reg_id == MDDT_REGISTER_ID && mf->gbox.gearbox_transport == 3) {
        // OnSwitchSide runs the same call again through the lambda, and that call's result is
        // returned.
        return zqcr::OnSwitchSide(mf, [&] {
            return maccess_reg(mf, reg_id, method, data, reg_size, r_size_reg, w_size_reg, reg_status);
        });
    }
    // reg_size is checked against the limit of the route this handle takes for this method, and
    // that limit is cached on the handle.
    if (reg_size > static_cast<uint32_t>(mdev_max_reg_size(mf, method))) {
        return ME_REG_ACCESS_SIZE_TOO_LARGE;
    }
    *reg_status = 0;
    int result;
    // Some routes build their own frame: GPU RM access, a switch OS handle without KIND_REMOTE,
    // and CDB cable chips. These and inband handles skip the TLV packet.
    const bool selfFraming = mf->access_type == ACCESS_GPU_RM ||
                             (mf->kind & (KIND_SWITCH_OS | KIND_REMOTE)) == KIND_SWITCH_OS ||
                             mdev_uses_cdb_reg_access(mf);
    if (selfFraming || zqcr::IsInband(mf)) {
        if (selfFraming) {
            Debug("Sending Register without Operation TLV\n");
        }
        result = reg_access_without_tlv(mf, reg_id, method, data, reg_size, reg_status);
    } else {
        // Without either mailbox there is nothing to carry the TLV packet, so the register is
        // refused before any framing.
        if (!mdev_icmd_supported(mf) && !mdev_tools_hcr_supported(mf)) {
            return ME_REG_ACCESS_NOT_SUPPORTED;
        }
        if (mddt_tunnel_applies(mf, reg_id)) {
            int tunnelled = mddt_access_reg(mf, reg_id, method, data, reg_size, r_size_reg, w_size_reg, reg_status);
            // After a successful tunnelled access, a nonzero register status is returned raw,
            // without going through reg_status_to_error.
            return tunnelled != ME_SUCCESS ? tunnelled : *reg_status;
        }
        result = mreg_send_raw(mf, reg_id, method, data, reg_size, r_size_reg, w_size_reg, reg_status);
        // A second try happens only when the send succeeded, the device answered that the register
        // is not supported, and pxir_vsec_supp is set.
        if (result == ME_SUCCESS && reg_status_to_error(*reg_status) == ME_REG_ACCESS_REG_NOT_SUPPORTED &&
            mf->pxir_vsec_supp) {
            // Once more in the alternate address space, then back in the one
            // the handle had.
            const int32_t space = mf->address_space;
            swap_pci_address_space(mf);
            result = mreg_send_raw(mf, reg_id, method, data, reg_size, r_size_reg, w_size_reg, reg_status);
            Debug("Entered PCI VSC space support flow. Second attempt to run mreg_send_raw with VSC address space: "
                  "%d returned with rc: %d. Restoring address space back to CORE's address space\n",
                  mf->address_space, result);
            // The address space is restored whatever the second try returned. That try's result
            // and status replace those of the first.
            mf->address_space = space;
        }
    }
    // Success needs both the transport result and the register status to be 0.
    if (result == ME_SUCCESS && *reg_status == 0) {
        if (!selfFraming) {
            Debug("AccessRegister Sent Successfully!\n");
        }
        return ME_SUCCESS;
    }
    Debug("AccessRegister Failed!\n");
    Debug("ICMD Status: 0x%08x\n", static_cast<uint32_t>(result));
    Debug("EMAD's operation TLV Status: 0x%08x\n", static_cast<uint32_t>(*reg_status));
    // A transport failure takes precedence over the register status. Otherwise the nonzero status
    // is mapped to an ME_ code by reg_status_to_error.
    return result != ME_SUCCESS ? result : reg_status_to_error(*reg_status);
}

}  // extern "C"
