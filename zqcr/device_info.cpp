// The handle's device-information object, kept in step with its hardware id.

#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "zqcr/zqcr_internal.h"

extern "C" {

int init_device_info(mfile* mf)
{
    if (mf == nullptr) {
        zqcr::Debug("-E- Failed to create device_info object: mfile is NULL.\n");
        return -1;
    }
    if (mf->device_info != nullptr) {
        if (get_device_hw_id(mf->device_info) == mf->hw_dev_id) {
            return 0;
        }
        destroy_device_info(&mf->device_info);
    }
    // A device in RMA mode reports its normal id plus one.
    int id = mf->hw_dev_id - (mf->rma == 1 ? 1 : 0);
    if (create_device_info(&mf->device_info, id) != 0) {
        zqcr::Debug("-E- Failed to create/update device_info object.\n");
        return -1;
    }
    return 0;
}

int mdev_update_device_info(mfile* mf)
{
    return init_device_info(mf);
}

int mdev_update_device_info_for_id(mfile* mf, uint32_t hw_dev_id)
{
    if (mf == nullptr) {
        zqcr::Debug("-E- Failed to create device_info object: mfile is NULL.\n");
        return -1;
    }
    uint32_t id = is_rma_device_id(hw_dev_id) ? hw_dev_id - 1 : hw_dev_id;
    if (mf->device_info != nullptr) {
        // Kept when it describes the id already; the handle's own id may be
        // another (a switch's id from MGIR, a cable's identifier).
        if (static_cast<uint32_t>(get_device_hw_id(mf->device_info)) == id) {
            return 0;
        }
        destroy_device_info(&mf->device_info);
    }
    int result = create_device_info(&mf->device_info, static_cast<int>(id));
    if (result == 0 || mf->access_type == ACCESS_CABLE) {
        return 0;
    }
    zqcr::Debug("-E- Failed to create/update device_info object.\n");
    return result;
}

void* mdev_get_device_info(mfile* mf)
{
    if (mf == nullptr) {
        zqcr::Debug("-E- Failed to get device_info from mfile.\n");
        return nullptr;
    }
    return mf->device_info;
}

}  // extern "C"
