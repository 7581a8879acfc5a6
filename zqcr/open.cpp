// Opening a device by name, and closing it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ztk_core/device/DeviceNames.h"
#include "zqcr/reg_access/icmd.h"
#include "zqcr/user_level/user_level.h"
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

    OpenArgs Args(int option) const
    {
        return {work, devicePath, option, chip, chipIndex, chipSubIndex};
    }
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

// The I2C secondary of a USB adapter, bridge or i2c-dev handle.
int SelectI2cSecondary(mfile* mf)
{
    if (mf->access_type != ACCESS_USB_ADAPTER && mf->access_type != ACCESS_USB_BRIDGE &&
        mf->access_type != ACCESS_I2C) {
        return 0;
    }
    return DetectI2cSecondary(mf);
}

// The I2C defaults of a local handle that is no in-band device.
int SetI2cDefaults(mfile* mf, const OpenRequest& request, int option)
{
    mf->i2c_addr_width = static_cast<uint32_t>(option);
    bool gearbox = mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager;
    if (!gearbox && mf->retimer_name[0] == '\0') {
        mf->i2c_secondary = option == 1 ? 0x48 : 0x5a;
        ApplyI2cSecondaryOverride(mf);
    }
    mf->big_endian_window = 1;
    // A cable with a board id is opened by the plug-in at its own address.
    return request.cable && request.cableBoardId ? 0 : SelectI2cSecondary(mf);
}

// Sets up the row the local name's form chooses: its node opened first when
// it reaches the device through one.
mfile* OpenLocal(mfile* mf, const OpenRequest& request, const ztk_core::NameForm* form, int option)
{
    if (form == nullptr) {
        return Fail(mf, ENOENT);
    }
    const Transport* row = TransportFor(form->accessType);
    if (row == nullptr) {
        return Fail(mf, EOPNOTSUPP);
    }
    // A name that leads to a framework device's row without the device.
    if (row->framework_device && mf->device == nullptr) {
        return Fail(mf, EOPNOTSUPP);
    }
    UseTransport(mf, row);
    if (row->access_type != ACCESS_INBAND) {
        if (row->node) {
            mf->fd = open(request.devicePath, O_RDWR | O_SYNC | O_CLOEXEC);
            if (mf->fd < 0) {
                return Fail(mf, errno);
            }
        }
        if (SetI2cDefaults(mf, request, option) != 0) {
            return Fail(mf, errno);
        }
    }
    if (row->setup != nullptr && row->setup(mf, request.Args(option)) != 0) {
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
    if (FollowAccessType(mf) != 0) {
        return Fail(mf, errno);
    }
    return mf;
}

// The id read's result does not change the outcome, unless it lost the
// remote connection: the handle could do nothing more.
mfile* Finish(mfile* mf)
{
    uint32_t id = 0;
    read_device_id(mf, &id);
    if (mf->transport == TransportFor(ACCESS_REMOTE) && mf->transport_state == nullptr) {
        return Fail(mf, errno != 0 ? errno : ENOTCONN);
    }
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
    // The cable's file under /dev/dvk, whether the name holds the directory or not.
    std::string file = StartsWith(request.work, kDeviceDirectory) ? std::string(request.work)
                                                                  : std::string(kDeviceDirectory) + request.work;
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

// The remote row takes the whole name; a chip or cable behind the remote
// device is then opened by the cables plug-in.
mfile* OpenRemote(mfile* mf, OpenRequest& request, const ztk_core::NameForm& form, int option)
{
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
    const Transport* row = TransportFor(form.accessType);
    if (row == nullptr) {
        return Fail(mf, EOPNOTSUPP);
    }
    UseTransport(mf, row);
    if (row->setup(mf, request.Args(option)) != 0) {
        return Fail(mf, errno);
    }
    return mf;
}

mfile* OpenNamed(const char* name, int option)
{
    // A longer name would be cut, and another device than the named one opened.
    if (name == nullptr || strnlen(name, ZQCR_NAME_SIZE) >= ZQCR_NAME_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    if (!CallerIsRoot()) {
        errno = EACCES;
        return nullptr;
    }
    OpenRequest request;
    CopyText(request.work, sizeof(request.work), name);
    mfile* mf = NewHandle();
    if (mf == nullptr) {
        return nullptr;
    }
    CopyText(mf->orig_name, sizeof(mf->orig_name), name);
    ResetGearbox(mf);
    // The name's own form: a file that opens nothing, or one whose transport
    // this library does not have.
    if (const ztk_core::NameForm* form = ztk_core::OpenFormOf(request.work, ztk_core::kOpen)) {
        const Transport* row = TransportFor(form->accessType);
        if (row == nullptr) {
            return Fail(mf, EOPNOTSUPP);
        }
        if (row->access_type == ACCESS_PLANARIZED_FILE) {
            UseTransport(mf, row);
            return mf;
        }
    }
    // A gearbox behind a switch goes on as the switch's path.
    if (parse_gearbox_name(request.work, sizeof(request.work), mf) != 0) {
        return Fail(mf, ENOENT);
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
            if (OpenUserLevel(mf, request.work, 0) != 0) {
                return Fail(mf, errno);
            }
            mf->i2c_addr_width = static_cast<uint32_t>(option);
            return mf;
        }
        request.userLevel = true;
    }
    if (int error = ParseCableName(mf, request)) {
        return Fail(mf, error);
    }
    OpenArgs args = request.Args(option);
    args.chip = request.chip || mf->retimer_transport != 0;
    bool handled = false;
    // Remote names reach their device through the server alone.
    if (std::strchr(request.devicePath, ':') == nullptr && OpenFrameworkDevice(mf, args, &handled) != 0) {
        return Fail(mf, errno);
    }
    if (handled && mf->transport->stage == Transport::Stage::kFrameworkOnly) {
        return mf;
    }
    CopyText(mf->dev_name, sizeof(mf->dev_name), request.devicePath);
    if (request.userLevel) {
        if (OpenUserLevel(mf, request.devicePath, 0) != 0) {
            return Fail(mf, errno);
        }
        mf->is_cable = 1;
        return OpenThroughPlugin(mf, request) != nullptr ? Finish(mf) : nullptr;
    }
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
    if (handled) {
        if (!request.cable) {
            return mf;
        }
        // A cable behind a framework device: the plug-in opens it over the
        // device's row.
        if (SetI2cDefaults(mf, request, option) != 0) {
            return Fail(mf, errno);
        }
        SetNameIndex(mf, request.Args(option));
    } else {
        const ztk_core::NameForm* form = ztk_core::OpenFormOf(request.devicePath, ztk_core::kOpen);
        mfile* opened = form != nullptr && form->accessType == ACCESS_REMOTE ? OpenRemote(mf, request, *form, option)
                                                                           : OpenLocal(mf, request, form, option);
        if (opened == nullptr) {
            return nullptr;
        }
    }
    if ((request.chip || request.cable) && OpenThroughPlugin(mf, request) == nullptr) {
        return nullptr;
    }
    return Finish(mf);
}

// The device the name leads to; a gearbox behind a switch is then reached
// through the tunnel over the switch's handle.
mfile* OpenInternal(const char* name, int option)
{
    mfile* mf = OpenNamed(name, option);
    if (mf != nullptr && mf->gbox.gearbox_transport == 3 && InstallGearboxTunnel(mf) != 0) {
        return Fail(mf, errno);
    }
    return mf;
}

// Releases what every handle may hold, whatever its row: 0, or -1 when its
// node's descriptor did not close cleanly.
int ReleaseHandle(mfile* mf)
{
    int result = 0;
    // Descriptors before the window: closing a node whose window is backed
    // by its file writes back what was stored through the window.
    if (mf->alt_fd > 2) {
        close(mf->alt_fd);
    }
    if (mf->fd > 2 && close(mf->fd) != 0) {
        result = -1;
    }
    if (mf->bar != nullptr && mf->bar_size != 0) {
        munmap(mf->bar, mf->bar_size);
    }
    if (mf->lock_fd > 0) {
        close(mf->lock_fd);
    }
    if (mf->methods != nullptr) {
        if (mf->methods->lock_fd_table > 0) {
            close(mf->methods->lock_fd_table);
        }
        if (mf->methods->alt_lock_fd > 0) {
            close(mf->methods->alt_lock_fd);
        }
    }
    ReleaseFrameworkObjects(mf);
    FreeDmaPageInfo(mf);
    FreeInfo(mf->dinfo);
    std::free(mf->io_regions);
    std::free(mf->ul_name);
    unload_plugin(mf->plugin);
    unload_plugin(mf->gbox.plugin);
    std::free(mf->methods);
    std::free(mf);
    return result;
}

}  // namespace
}  // namespace zqcr

extern "C" {

mfile* mdev_open_configured(const char* name, int option)
{
    mfile* mf = zqcr::OpenInternal(name, option);
    // A gearbox behind a USB adapter shares the adapter's bus through a
    // software mux, set for this lane or manager.
    if (mf != nullptr && mf->gbox.gearbox_present == 1 && mf->gbox.gearbox_transport == 1 &&
        (mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager) && configure_gearbox_mux(mf) != 0) {
        return zqcr::Fail(mf, EIO);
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
    // A cable the plug-in opened is closed by the plug-in first.
    if (mf->access_type == ACCESS_CABLE) {
        auto close = reinterpret_cast<int (*)(mfile*)>(zqcr_plugin_function(mf->plugin, QCABLES_CLOSE));
        if (close == nullptr) {
            // The handle is released all the same.
            result = -1;
            error = EOPNOTSUPP;
        } else if (close(mf) == -1) {
            // The plug-in may still hold on to its library.
            mf->plugin = nullptr;
        }
    }
    // A held ICMD semaphore is released while the device is still reachable.
    if (mf->icmd_initialized) {
        icmd_close(mf);
    }
    if (mf->transport != nullptr && mf->transport->close != nullptr) {
        if (int closed = mf->transport->close(mf); closed != 0 && result == 0) {
            result = closed;
        }
    }
    if (mf->transport != nullptr && mf->transport->free_state != nullptr) {
        mf->transport->free_state(mf);
    }
    if (zqcr::ReleaseHandle(mf) != 0 && result == 0) {
        result = -1;
    }
    if (error != 0) {
        errno = error;
    }
    return result;
}

}  // extern "C"
