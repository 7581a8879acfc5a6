/*
 * Builds the usbfs ioctl request numbers from their direction, type and number. The asserts stop
 * the build when these differ from the kernel header's macros, or when either transfer record is
 * not 24 bytes.
 */
#pragma once

// The usbfs requests the adapter's transport makes on its device file.

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace ztk_core::usbfs {

constexpr unsigned long kControl = _IOWR('U', 0, usbdevfs_ctrltransfer);
constexpr unsigned long kBulk = _IOWR('U', 2, usbdevfs_bulktransfer);
constexpr unsigned long kClaimInterface = _IOR('U', 15, unsigned int);
constexpr unsigned long kReleaseInterface = _IOR('U', 16, unsigned int);

static_assert(kControl == USBDEVFS_CONTROL && kBulk == USBDEVFS_BULK);
static_assert(kClaimInterface == USBDEVFS_CLAIMINTERFACE && kReleaseInterface == USBDEVFS_RELEASEINTERFACE);
static_assert(sizeof(usbdevfs_bulktransfer) == 24 && sizeof(usbdevfs_ctrltransfer) == 24);

}  // namespace ztk_core::usbfs
