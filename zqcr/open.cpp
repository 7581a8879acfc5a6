// Opening a device by name, and closing it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {
namespace {

constexpr const char* kDeviceDirectory = "/dev/dvk/";
constexpr size_t kMaxDevicePathName = 502;

enum class PciNameForm { kNone, kAddress, kConfigNode, kCrNode };

struct PciName {
    PciNameForm form = PciNameForm::kNone;
    unsigned domain = 0, bus = 0, dev = 0, func = 0;
};

// What the steps of one open learn about the name.
struct OpenRequest {
    char work[ZQCR_NAME_SIZE] = {};       // the name, cut as the steps go
    char devicePath[ZQCR_NAME_SIZE] = {};
    bool chip = false;
    int chipIndex = 0;
    int chipSubIndex = 0;
    bool cable = false;
    bool cableBoardId = false;
    int cablePort = 0;
    bool userLevel = false;
    PciName pci;
    std::string ibName;
    std::string netName;
};

// Releases a partly opened handle, keeping the errno of the failure.
mfile* Fail(mfile* mf, int error)
{
    if (mf != nullptr) {
        mdev_close(mf);
    }
    errno = error;
    return nullptr;
}

void ResetGearbox(mfile* mf)
{
    std::memset(&mf->gbox, 0, sizeof(mf->gbox));
    mf->gbox.gearbox_lane = -1;
    mf->gbox.gearbox_lane_number = -1;
}

int ParseGearboxName(char* name, mfile* mf)
{
    ResetGearbox(mf);
    if (!Contains(name, "_gbox")) {
        return 0;
    }
    if (kLaterParts.parse_gearbox_name == nullptr) {
        errno = EOPNOTSUPP;
        return 1;
    }
    return kLaterParts.parse_gearbox_name(name, mf);
}

void ParseRetimerName(const char* name, mfile* mf)
{
    mf->retimer_index = -1;
    mf->retimer_transport = 0;
    const char* rt = std::strstr(name, "_rt");
    if (rt == nullptr) {
        return;
    }
    mf->retimer_addr_width = 4;
    CopyText(mf->retimer_name, sizeof(mf->retimer_name), name);
    if (Contains(name, "_cable")) {
        const char* underscore = std::strchr(rt + 1, '_');
        mf->retimer_index = underscore ? std::atoi(underscore + 1) : 0;
        mf->retimer_transport = 2;
        // The '_'-separated tokens before the first that begins with "rt".
        std::string prefix;
        std::string text(name);
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('_', start);
            std::string token = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (token.compare(0, 2, "rt") == 0) {
                break;
            }
            prefix += (prefix.empty() ? "" : "_") + token;
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        CopyText(mf->retimer_prefix, sizeof(mf->retimer_prefix), prefix.c_str());
    } else if (Contains(name, "zqusb")) {
        mf->retimer_index = 0;
        mf->retimer_transport = 1;
        mf->retimer_i2c_secondary = 0x50;
    }
}

// A chip suffix ("_lx<n>[_<m>]", else "_rt<n>[_<m>]") selects a chip behind
// the device; the device path is the name without it.
void ParseChipSuffix(OpenRequest& request)
{
    char* work = request.work;
    bool remote = std::strchr(work, ':') != nullptr;
    char* marker = std::strstr(work, "_lx");
    if (marker == nullptr) {
        marker = std::strstr(work, "_rt");
    }
    if (marker != nullptr) {
        request.chip = true;
        request.chipIndex = std::atoi(marker + 3);
        char* underscore = std::strchr(marker + 3, '_');
        request.chipSubIndex = underscore ? std::atoi(underscore + 1) : 0;
        if (!remote) {
            *marker = '\0';
        }
        if (Contains(work, "zqusb") && !Contains(work, "/dev/dvk")) {
            std::snprintf(request.devicePath, sizeof(request.devicePath), "%s%.502s", kDeviceDirectory, work);
            return;
        }
    }
    CopyText(request.devicePath, sizeof(request.devicePath), work);
}

PciName ParsePciBdfName(const char* name)
{
    struct Form {
        const char* format;
        int fields;
        PciNameForm form;
    };
    static constexpr Form kForms[] = {
        {"pci-%x:%x:%x.%u", 4, PciNameForm::kAddress},     {"%x:%x:%x.%u", 4, PciNameForm::kAddress},
        {"pci-%x:%x.%u", 3, PciNameForm::kAddress},        {"%x:%x.%u", 3, PciNameForm::kAddress},
        {"pciconf-%x:%x:%x.%u", 4, PciNameForm::kConfigNode}, {"pciconf-%x:%x.%u", 3, PciNameForm::kConfigNode},
        {"pcicr-%x:%x:%x.%u", 4, PciNameForm::kCrNode},    {"pcicr-%x:%x.%u", 3, PciNameForm::kCrNode},
    };
    PciName pci;
    for (const auto& form : kForms) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (form.fields == 4 && std::sscanf(name, form.format, &a, &b, &c, &d) == 4) {
            pci = {form.form, a, b, c, d};
            return pci;
        }
        if (form.fields == 3 && std::sscanf(name, form.format, &b, &c, &d) == 3) {
            pci = {form.form, 0, b, c, d};
            return pci;
        }
    }
    return pci;
}

bool IsInfinibandName(const Listing& listing, const char* name)
{
    for (const auto& record : listing) {
        if (NameInList(record.ib_names, name)) {
            return true;
        }
    }
    return false;
}

// The listed PCI function a PCI address, InfiniBand or network name names.
const mdev_info* ResolveFunction(const Listing& listing, const OpenRequest& request)
{
    for (const auto& record : listing) {
        if (record.type != KIND_PCI) {
            continue;
        }
        if (request.pci.form != PciNameForm::kNone) {
            if (record.domain == request.pci.domain && record.bus == request.pci.bus &&
                record.dev == request.pci.dev && record.func == request.pci.func) {
                return &record;
            }
        } else if (!request.ibName.empty() ? NameInList(record.ib_names, request.ibName.c_str())
                                           : NameInList(record.net_names, request.netName.c_str())) {
            return &record;
        }
    }
    return nullptr;
}

// The handle's own copy of its listing record. 0, or ENOENT.
int SetDeviceInfo(mfile* mf, const char* name, const Listing& listing)
{
    if ((mf->kind & KIND_PCI) && !(mf->kind & KIND_RECOVERY)) {
        for (const auto& record : listing) {
            const char* deviceName = record.type == KIND_PCI ? record.cr_dev_name : record.name;
            if (std::strcmp(record.conf_dev_name, name) == 0 || std::strcmp(deviceName, name) == 0) {
                mf->dinfo = CopyInfo(record);
                if (mf->dinfo == nullptr) {
                    return ENOENT;
                }
                CopyText(mf->dinfo->name, ZQCR_NAME_SIZE, name);
                mdev_set_bar_endianness(mf);
                return 0;
            }
        }
        return ENOENT;
    }
    if (mf->kind & (KIND_CABLE_CHIP | KIND_RECOVERY | KIND_CABLE | KIND_USB)) {
        mf->dinfo = static_cast<mdev_info*>(std::calloc(1, sizeof(mdev_info)));
        if (mf->dinfo == nullptr) {
            return ENOENT;
        }
        CopyText(mf->dinfo->name, ZQCR_NAME_SIZE, name);
    }
    return 0;
}

// "lid-", "tql-" or "ibdr-" and a number that ends at ',', '.' or the end.
bool IsInbandDeviceName(const char* name)
{
    const char* at = std::strstr(name, "lid-");
    if (at == nullptr) {
        at = std::strstr(name, "tql-");
    }
    if (at != nullptr) {
        at += 4;
    } else if ((at = std::strstr(name, "ibdr-")) != nullptr) {
        at += 5;
    } else {
        return false;
    }
    char* end = nullptr;
    std::strtoul(at, &end, 0);
    return end != at && (*end == ',' || *end == '.' || *end == '\0');
}

void ApplyI2cSecondaryOverride(mfile* mf)
{
    const char* value = std::getenv("ZQCR_I2C_SLV");
    if (value == nullptr) {
        return;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long secondary = std::strtoul(value, &end, 16);
    if (*value == '\0' || *end != '\0' || errno != 0 || secondary > 0xff) {
        std::fprintf(stderr, "Failed to parse env var %s (%s). Ignoring\n", "ZQCR_I2C_SLV", value);
        return;
    }
    mf->i2c_secondary = static_cast<uint8_t>(secondary);
}

// "bar_gw_offset = 0x<n>" in the node file names a BAR gateway.
bool ReadBarGatewayOffset(const char* node, int32_t& offset)
{
    FILE* file = std::fopen(node, "re");
    if (file == nullptr) {
        return false;
    }
    char line[1025];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file)) {
        const char* text = std::strstr(line, "bar_gw_offset = ");
        unsigned int value = 0;
        if (text && std::sscanf(text + std::strlen("bar_gw_offset = "), "0x%x", &value) == 1) {
            offset = static_cast<int32_t>(value);
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

// The access type a local name asks for; 0 when it fits none.
uint32_t LocalAccessType(mfile* mf, const char* name)
{
    if (Contains(name, "dormel")) {
        return ACCESS_RECOVERY_PCI;
    }
    if (Contains(name, "pciconf")) {
        return ACCESS_PCI_CONFIG;
    }
    if (Contains(name, "pci")) {
        mf->alt_access_type = ACCESS_PCI_CONFIG;
        mf->bar_gw_offset = -1;
        mdev_set_cr_base(mf);
        int32_t offset = -1;
        if (ReadBarGatewayOffset(mf->dev_name, offset)) {
            mf->bar_gw_offset = offset;
            return ACCESS_PCI_RESOURCE;
        }
        return ACCESS_PCI_MEMORY;
    }
    if (Contains(name, "zqusb")) {
        return ACCESS_USB_ADAPTER;
    }
    if (Contains(name, "upb")) {
        return ACCESS_USB_BRIDGE;
    }
    if (Contains(name, "lpc")) {
        return ACCESS_LPC;
    }
    if (mf->gbox.gearbox_transport == 2 || Contains(name, "dev-i2c")) {
        return ACCESS_I2C;
    }
    return 0;
}

// The I2C secondary of a USB adapter, bridge or i2c-dev handle.
int SelectI2cSecondary(mfile* mf)
{
    if (mf->access_type != ACCESS_USB_ADAPTER && mf->access_type != ACCESS_USB_BRIDGE &&
        mf->access_type != ACCESS_I2C) {
        return 0;
    }
    return DetectI2cSecondary(mf);
}

// The configuration node paired with a CR node: the first "_cr" becomes "conf".
void OpenPairedConfigNode(mfile* mf, const char* devicePath)
{
    mf->alt_fd = -1;
    if (mf->alt_access_type != ACCESS_PCI_CONFIG) {
        return;
    }
    std::string path(devicePath);
    size_t at = path.find("_cr");
    if (at == std::string::npos) {
        return;
    }
    path.replace(at, 3, "conf");
    mf->alt_fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

// Opens the node of a local name and sets up its access type.
mfile* OpenLocal(mfile* mf, OpenRequest& request, int option)
{
    const char* name = request.work;
    if (Contains(request.devicePath, "iblid-") || Contains(request.devicePath, "ibdr-") ||
        Contains(request.devicePath, "lid-") || Contains(request.devicePath, "tql-")) {
        if (!IsInbandDeviceName(request.devicePath)) {
            return Fail(mf, EINVAL);
        }
        mf->access_type = ACCESS_INBAND;
        SetNameIndex(mf, name, option);
        return mf;
    }
    mf->i2c_addr_width = static_cast<uint32_t>(option);
    bool gearbox = mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager;
    if (!gearbox && mf->retimer_name[0] == '\0') {
        mf->i2c_secondary = option == 1 ? 0x48 : 0x5a;
        ApplyI2cSecondaryOverride(mf);
    }
    mf->big_endian_window = 1;
    mf->access_type = LocalAccessType(mf, name);
    // Until its set-up has run, the transport has nothing to release.
    auto failBeforeSetUp = [mf](int error) {
        mf->access_type = 0;
        return Fail(mf, error);
    };
    if (mf->access_type == 0) {
        return failBeforeSetUp(ENOENT);
    }
    mf->fd = open(request.devicePath, O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->fd < 0) {
        return failBeforeSetUp(errno);
    }
    if (!(request.cable && request.cableBoardId) && SelectI2cSecondary(mf) != 0) {
        return failBeforeSetUp(errno);
    }
    OpenPairedConfigNode(mf, request.devicePath);
    const Transport* transport = TransportForAccessType(mf->access_type);
    if (transport == nullptr || transport->setup == nullptr) {
        return failBeforeSetUp(EINVAL);
    }
    if (transport->setup(mf, name, option) != 0) {
        return Fail(mf, errno);
    }
    return mf;
}

// Cables and chips are opened by the cables plug-in.
mfile* OpenThroughPlugin(mfile* mf, const OpenRequest& request)
{
    mf->plugin = LoadCablesPlugin();
    if (mf->plugin == nullptr) {
        return Fail(mf, ENOENT);
    }
    if (request.cable) {
        auto open = reinterpret_cast<int (*)(mfile*, int)>(zqcr_plugin_function(mf->plugin, QCABLES_OPEN));
        if (open == nullptr || open(mf, request.cablePort) != 0) {
            return Fail(mf, EIO);
        }
    }
    if (request.chip && CablesChipOpen(mf, request.chipIndex, request.chipSubIndex) != 0) {
        return Fail(mf, EIO);
    }
    return mf;
}

mfile* Finish(mfile* mf)
{
    uint32_t id = 0;
    read_device_id(mf, &id);
    return mf;
}

// Cable names: the device path is the name without its cable suffix (and
// without a board id before it). 0 or an errno.
int ParseCableName(mfile* mf, OpenRequest& request)
{
    const char* cable = std::strstr(request.work, "_cable");
    if (cable == nullptr) {
        return 0;
    }
    std::string file = std::string(kDeviceDirectory) + request.work;
    if (access(file.c_str(), F_OK) != 0) {
        return EINVAL;
    }
    size_t position = static_cast<size_t>(cable - request.work);
    if (Contains(request.work, "/dev/dvk") || request.userLevel) {
        std::string path(request.work, position);
        CopyText(request.devicePath, sizeof(request.devicePath), path.c_str());
    } else {
        request.cableBoardId = Contains(request.work, "K7305") || Contains(request.work, "K7312");
        if (position > kMaxDevicePathName) {
            return EINVAL;
        }
        size_t keep = request.cableBoardId ? (position >= 6 ? position - 6 : 0) : position;
        std::string path = std::string(kDeviceDirectory) + std::string(request.work, keep);
        CopyText(request.devicePath, sizeof(request.devicePath), path.c_str());
    }
    mf->is_cable = 1;
    mf->default_i2c_secondary = 0x48;
    const char* port = cable + 7;
    request.cablePort = std::strchr(cable + 1, '_') != nullptr && cable[6] != '\0' && *port != '\0'
                            ? std::atoi(port)
                            : 0;
    request.cable = true;
    return 0;
}

mfile* OpenInternal(const char* name, int option)
{
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    OpenRequest request;
    CopyText(request.work, sizeof(request.work), name);
    if (getuid() != 0) {
        errno = EACCES;
        return nullptr;
    }
    mfile* mf = NewHandle();
    if (mf == nullptr) {
        return nullptr;
    }
    CopyText(mf->orig_name, sizeof(mf->orig_name), name);
    if (is_planarized_name(request.work, mf)) {
        return mf;
    }
    if (ParseGearboxName(request.work, mf) != 0) {
        return Fail(mf, errno ? errno : ENOENT);
    }
    ParseRetimerName(request.work, mf);
    ParseChipSuffix(request);
    mf->address_space = 2;
    mf->bar_gw_offset = -1;
    request.pci = ParsePciBdfName(request.work);

    Listing listing(mdev_list_info, 0xffffff);
    if (request.pci.form == PciNameForm::kNone) {
        if (StartsWith(request.work, "rdma-")) {
            request.ibName = request.work + 5;
        } else if (IsInfinibandName(listing, request.work)) {
            request.ibName = request.work;
        } else if (StartsWith(request.work, "net-")) {
            request.netName = request.work + 4;
        }
    }
    if ((request.pci.form != PciNameForm::kNone || !request.ibName.empty()) && mdev_user_level_mode()) {
        if (!Contains(request.work, "cable")) {
            if (kLaterParts.open_pci == nullptr) {
                return Fail(mf, EOPNOTSUPP);
            }
            std::string work(request.work);
            mdev_close(mf);
            mfile* userLevel = kLaterParts.open_pci(work.c_str(), 0);
            if (userLevel != nullptr) {
                userLevel->i2c_addr_width = static_cast<uint32_t>(option);
            }
            return userLevel;
        }
        request.userLevel = true;
    }
    if (int error = ParseCableName(mf, request)) {
        return Fail(mf, error);
    }
    bool handled = false;
    bool chipFlag = request.chip || mf->retimer_transport != 0;
    if (OpenFrameworkDevice(mf, request.devicePath, option, &handled, request.chipIndex, request.chipSubIndex,
                            chipFlag) != 0) {
        return Fail(mf, errno ? errno : ENODEV);
    }
    if (mf->access_type == ACCESS_GPU_RM || mf->access_type == ACCESS_MAILBOX_FILE) {
        return mf;
    }
    CopyText(mf->dev_name, sizeof(mf->dev_name), request.devicePath);
    if (request.userLevel) {
        if (kLaterParts.open_pci == nullptr) {
            return Fail(mf, EOPNOTSUPP);
        }
        std::string path(request.devicePath);
        mdev_close(mf);
        mf = kLaterParts.open_pci(path.c_str(), 0);
        if (mf == nullptr) {
            return nullptr;
        }
        mf->is_cable = 1;
        return OpenThroughPlugin(mf, request) != nullptr ? Finish(mf) : nullptr;
    }
    mf->switch_node = KernelSwitchNode;
    if (request.pci.form != PciNameForm::kNone || !request.ibName.empty() || !request.netName.empty()) {
        const mdev_info* record = ResolveFunction(listing, request);
        if (record == nullptr) {
            return Fail(mf, ENOENT);
        }
        const char* resolved = request.pci.form == PciNameForm::kConfigNode ? record->conf_dev_name
                               : request.pci.form == PciNameForm::kCrNode   ? record->cr_dev_name
                                                                            : record->name;
        if (*resolved == '\0') {
            return Fail(mf, ENOENT);
        }
        CopyText(request.work, sizeof(request.work), resolved);
        CopyText(request.devicePath, sizeof(request.devicePath), resolved);
        CopyText(mf->dev_name, sizeof(mf->dev_name), resolved);
    }
    mf->kind = mdev_kind_from_name(request.work);
    if (int error = SetDeviceInfo(mf, request.work, listing)) {
        return Fail(mf, error);
    }
    if (handled && !request.cable) {
        return mf;
    }
    if (std::strchr(request.work, ':') != nullptr) {
        mf->access_type = ACCESS_REMOTE;
        if (Contains(request.work, "_lx")) {
            mf->remote_sub_kind = ACCESS_CABLE_CHIP;
            request.chip = true;
        } else if (Contains(request.work, "_rt")) {
            mf->remote_sub_kind = KIND_RETIMER;
            request.chip = true;
        } else if (Contains(request.work, "_cable")) {
            mf->remote_sub_kind = KIND_CABLE;
            request.cable = true;
        }
        const Transport* remote = TransportForAccessType(ACCESS_REMOTE);
        if (remote == nullptr || remote->setup == nullptr) {
            return Fail(mf, EOPNOTSUPP);
        }
        if (remote->setup(mf, request.work, option) < 0) {
            return Fail(mf, errno);
        }
    } else if (OpenLocal(mf, request, option) == nullptr) {
        return nullptr;
    }
    if ((request.chip || request.cable) && OpenThroughPlugin(mf, request) == nullptr) {
        return nullptr;
    }
    return Finish(mf);
}

}  // namespace
}  // namespace zqcr

extern "C" {

mfile* mdev_open_configured(const char* name, int option)
{
    mfile* mf = zqcr::OpenInternal(name, option);
    if (mf != nullptr && mf->gbox.gearbox_present == 1 && (mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager) &&
        mf->gbox.gearbox_transport == 1) {
        if (zqcr::kLaterParts.gearbox_mux_config == nullptr || zqcr::kLaterParts.gearbox_mux_config(mf) != 0) {
            return zqcr::Fail(mf, EOPNOTSUPP);
        }
    }
    return mf;
}

mfile* mdev_open_masked(const char* name, uint32_t access_mask)
{
    mfile* mf = mdev_open_configured(name, 1);
    if (mf != nullptr && (mf->access_type & access_mask) == 0) {
        return zqcr::Fail(mf, EPERM);
    }
    return mf;
}

mfile* mdev_open(const char* name)
{
    return mdev_open_masked(name, ZQCR_DEFAULT_ACCESS_MASK);
}

int mdev_close(mfile* mf)
{
    if (mf == nullptr) {
        return 0;
    }
    if (mf->ul_handle != nullptr) {
        mdev_close(mf->ul_handle);
        mf->ul_handle = nullptr;
    }
    int result = 0;
    int error = 0;
    bool keepPlugin = false;
    if (mf->access_type == ACCESS_CABLE) {
        auto close = reinterpret_cast<int (*)(mfile*)>(zqcr_plugin_function(mf->plugin, QCABLES_CLOSE));
        if (close == nullptr) {
            // The handle is released all the same.
            result = -1;
            error = EOPNOTSUPP;
        } else if (close(mf) == -1) {
            // The plug-in may still hold on to its library.
            keepPlugin = true;
        }
    }
    if (mf->methods != nullptr && zqcr::kLaterParts.close_pci != nullptr) {
        if (keepPlugin) {
            mf->plugin = nullptr;
        }
        result = zqcr::kLaterParts.close_pci(mf) != 0 ? -1 : result;
        if (error != 0) {
            errno = error;
        }
        return result;
    }
    if (mf->icmd_initialized && zqcr::kLaterParts.icmd_close != nullptr) {
        zqcr::kLaterParts.icmd_close(mf);
    }
    const zqcr::Transport* transport = zqcr::TransportOf(mf);
    bool remote = mf->remote.connected || mf->access_type == ACCESS_REMOTE;
    if (remote) {
        if (transport != nullptr && transport->close != nullptr) {
            result = transport->close(mf);
        }
    } else if (mf->access_type != ACCESS_INBAND && mf->access_type != ACCESS_USB_ADAPTER &&
               mf->access_type != ACCESS_USB_BRIDGE) {
        if (transport != nullptr && transport->close != nullptr && transport->close(mf) != 0) {
            result = -1;
        }
        if (mf->fd > 2 && close(mf->fd) != 0) {
            result = -1;
        }
        if (mf->alt_fd > 2) {
            close(mf->alt_fd);
        }
        mf->fd = mf->alt_fd = -1;
        // A window mapped under another access type (a plug-in may change
        // it after the open) is released all the same, after its node.
        if (mf->bar != nullptr && mf->bar_size != 0) {
            munmap(mf->bar, mf->bar_size);
            mf->bar = nullptr;
        }
    }
    if (mf->methods != nullptr && mf->methods->close_fn != nullptr) {
        mf->methods->close_fn(mf);
    }
    if (keepPlugin) {
        mf->plugin = nullptr;
    }
    zqcr::ReleaseHandleRecord(mf);
    if (error != 0) {
        errno = error;
    }
    return result;
}

}  // extern "C"
