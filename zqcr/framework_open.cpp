// Devices the core framework serves: the open creates the framework's device
// object and keeps it in the handle; the close destroys it.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ztk_core/device/DeviceNames.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {

int DetectI2cSecondary(mfile* mf)
{
    if (mdev_detect_i2c_secondary(mf) != 0) {
        errno = ENODEV; // no supported device answers at the secondaries tried
        return -1;
    }
    return 0;
}

zqcr_plugin* LoadCablesPlugin()
{
    zqcr_plugin* plugin = load_plugin(ZQCR_PLUGIN_CABLES);
    return plugin != nullptr ? plugin : load_plugin(ZQCR_PLUGIN_CABLES_AGAIN);
}

int CablesChipOpen(mfile* mf, int chipIndex, int chipSubIndex)
{
    auto chipOpen = reinterpret_cast<int (*)(mfile*, int, int)>(zqcr_plugin_function(mf->plugin, QCABLES_CHIP_OPEN));
    if (chipOpen == nullptr || chipOpen(mf, chipIndex, chipSubIndex) != 0) {
        std::printf("failed to call qcables_chip_open\n");
        errno = EIO;
        return -1;
    }
    return 0;
}

int OpenCableChip(mfile* mf, int chipIndex, int chipSubIndex)
{
    mf->i2c_secondary = static_cast<uint8_t>(mf->default_i2c_secondary != -1 ? mf->default_i2c_secondary : 0x48);
    zqcr_plugin* plugin = LoadCablesPlugin();
    if (plugin == nullptr) {
        errno = ENOENT;
        return -1;
    }
    mf->plugin = plugin;
    if (CablesChipOpen(mf, chipIndex, chipSubIndex) != 0) {
        return -1;
    }
    return FollowAccessType(mf);
}

int OpenFrameworkDevice(mfile* mf, const OpenArgs& args, bool* handled)
{
    *handled = false;
    // An in-band name without its address reaches no fabric.
    const ztk_core::NameForm* form = ztk_core::OpenFormOf(args.devicePath, ztk_core::kOpen);
    if (form != nullptr && form->accessType == ACCESS_INBAND && !ztk_core::AddressFollows(*form, args.devicePath)) {
        errno = EINVAL;
        return -1;
    }
    int type = device_wrapper_create(args.devicePath, &mf->device);
    if (type == -1) {
        errno = ENODEV;
        return -1;
    }
    // A name that asks for a class this program does not link opens nothing
    // else in its place.
    if (type == 0 && ztk_core::DeviceClassOfName(args.devicePath) != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const Transport* row = TransportFor(static_cast<uint32_t>(type));
    if (row == nullptr || row->stage == Transport::Stage::kByName) {
        // The open goes on by the name (in-band devices are checked there).
        return 0;
    }
    mf->i2c_addr_width = static_cast<uint32_t>(args.option);
    *handled = true;
    UseTransport(mf, row);
    return row->setup != nullptr ? row->setup(mf, args) : 0;
}

void ReleaseFrameworkObjects(mfile* mf)
{
    destroy_device_info(&mf->device_info);
    device_wrapper_destroy(mf->device);
    mf->device = nullptr;
}

}  // namespace zqcr
