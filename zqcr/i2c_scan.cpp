// Which of the 128 I2C secondary addresses behind a handle answer.

#include <cerrno>
#include <cstring>

#include "zqcr/remote/remote_client.h"
#include "zqcr/zqcr_internal.h"
#include "ztk_core/device/DeviceWrapper.h"

extern "C" int mdev_scan_i2c_secondaries(mfile* mf, uint8_t present[128])
{
    if (mf == nullptr || present == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memset(present, 0, 128);
    if (mf->remote.connected || mf->access_type == ACCESS_REMOTE) {
        return remote_scan_i2c_secondaries(mf, present);
    }
    switch (mf->access_type) {
    case ACCESS_USB_ADAPTER:
    case ACCESS_CABLE_CHIP:
    case ACCESS_USB_BRIDGE:
        return device_wrapper_scan_i2c_secondaries(present, mf->device);
    case ACCESS_USB_I2C_TARGET:
        present[mf->i2c_secondary & 0x7f] = 1;
        return 0;
    case ACCESS_PCI_MEMORY:
    case ACCESS_PCI_CONFIG:
    case ACCESS_RECOVERY_PCI:
    case ACCESS_PCI_RESOURCE:
    case ACCESS_I2C:
        // Probed one address at a time through the device's I2C gateway or
        // the i2c-dev master, which this build does not reach.
        errno = EOPNOTSUPP;
        return -1;
    default:
        errno = ENOSYS;
        return -1;
    }
}
