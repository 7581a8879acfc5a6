// TEMPORARY until the core framework's flat interfaces land.
#include "zqcr/zqcr_internal.h"
#include <cerrno>
namespace zqcr {
// The name is reported as not handled, with success, so the open goes on by name. The cable chip
// open fails with EOPNOTSUPP.
int OpenFrameworkDevice(mfile*, const char*, int, bool* handled, int, int, bool) { *handled = false; return 0; }
int OpenCableChip(mfile*, int, int) { errno = EOPNOTSUPP; return -1; }
void ReleaseFrameworkObjects(mfile*) {}
}
extern "C" {
// The device-info calls fail with -1, and the getter returns the stored pointer.
int init_device_info(mfile*) { return -1; }
int mdev_update_device_info(mfile*) { return -1; }
int mdev_update_device_info_for_id(mfile*, uint32_t) { return -1; }
void* mdev_get_device_info(mfile* mf) { return mf ? mf->device_info : nullptr; }
}
