// Which of the 128 I2C secondary addresses behind a handle answer.

#include <cerrno>
#include <cstring>

#include "zqcr/i2c/i2c_internal.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/zqcr_internal.h"
#include "ztk_core/device/DeviceWrapper.h"

namespace {

constexpr uint8_t kSecondaryCount = 128;
constexpr uint8_t kIdSecondary = 0x48;
constexpr unsigned int kHwIdWord = 0xf0014;

// 0x00-0x07 and 0x78-0x7f are reserved (general call, START byte, 10-bit
// addressing, ...): a probe there could reach every device on the bus.
bool Reserved(uint8_t secondary)
{
    return secondary < 0x08 || secondary > 0x77;
}

// The handle's secondary and address width, given back whatever the scan did.
class SavedAddressing {
public:
    explicit SavedAddressing(mfile* mf) : mf_(mf), secondary_(mf->i2c_secondary), width_(mf->i2c_addr_width) {}
    ~SavedAddressing()
    {
        mf_->i2c_secondary = secondary_;
        mf_->i2c_addr_width = width_;
    }
    SavedAddressing(const SavedAddressing&) = delete;
    SavedAddressing& operator=(const SavedAddressing&) = delete;

private:
    mfile* mf_;
    uint8_t secondary_;
    uint32_t width_;
};

// Through the device's own I2C gateway: one byte read at each address, the
// hardware-id word's address from 0x48 on.
int ScanThroughGateway(mfile* mf, uint8_t* present)
{
    SavedAddressing saved(mf);
    unsigned int probe = 0;
    for (uint8_t secondary = 0; secondary < kSecondaryCount; ++secondary) {
        if (Reserved(secondary)) {
            continue;
        }
        mf->i2c_secondary = secondary;
        mf->i2c_addr_width = zqcr::kI2cNoAddress;
        if (secondary == kIdSecondary) {
            mf->i2c_addr_width = zqcr::kI2cFourBytes;
            probe = mf->cr_base + kHwIdWord;
        }
        uint8_t byte = 0;
        if (mi2c_read_at_secondary(mf, probe, &byte, 1) == 1) {
            present[secondary] = 1;
        } else if (errno == EPERM) {
            return -1; // the gateway is closed to every address
        }
    }
    return 0;
}

// Through i2c-dev: a byte read where EEPROMs may sit (a write could change
// them), elsewhere a write of nothing.
int ScanThroughI2cDev(mfile* mf, uint8_t* present)
{
    SavedAddressing saved(mf);
    for (uint8_t secondary = 0; secondary < kSecondaryCount; ++secondary) {
        if (Reserved(secondary)) {
            continue;
        }
        mf->i2c_secondary = secondary;
        mf->i2c_addr_width = zqcr::kI2cNoAddress;
        uint8_t byte = 0;
        bool readProbe = (secondary >= 0x30 && secondary <= 0x37) || (secondary >= 0x50 && secondary <= 0x5f);
        int answer = readProbe ? mi2c_read_at_secondary(mf, 0, &byte, 1) : mi2c_write_at_secondary(mf, 0, &byte, 0);
        if (answer >= 0) {
            present[secondary] = 1;
        }
    }
    return 0;
}

}  // namespace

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
        return ScanThroughGateway(mf, present);
    case ACCESS_I2C:
        return ScanThroughI2cDev(mf, present);
    default:
        errno = ENOSYS;
        return -1;
    }
}
