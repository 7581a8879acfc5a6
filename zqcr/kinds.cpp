// The device kind a name stands for, by the table of name forms.

#include <cerrno>
#include <cstring>

#include "ztk_core/device/DeviceNames.h"
#include "zqcr/zqcr_internal.h"

extern "C" {

uint32_t mdev_kind_from_name(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    // User-level mode reaches KindOfName as a callback, not a value. mdev_user_level_mode caches
    // its answer after the first call, so asking again costs nothing.
    return ztk_core::KindOfName(name, [] { return mdev_user_level_mode() != 0; });
}

// Gives 0 and the kind held in the handle, or 1 with errno EINVAL when the handle or the
// out-pointer is null.
int mdev_get_kind_flags(mfile* mf, uint32_t* kind)
{
    if (mf == nullptr || kind == nullptr) {
        errno = EINVAL;
        return 1;
    }
    *kind = mf->kind;
    return 0;
}

int is_planarized_name(const char* name, mfile* mf)
{
    if (name == nullptr) {
        return 0;
    }
    const ztk_core::NameForm* form = ztk_core::OpenFormOf(name, ztk_core::kOpen);
    // Only names whose open form is a planarized file count. When a handle is given, its access
    // type is switched to match as a side effect.
    if (form == nullptr || form->accessType != ACCESS_PLANARIZED_FILE) {
        return 0;
    }
    if (mf != nullptr) {
        mf->access_type = ACCESS_PLANARIZED_FILE;
    }
    return 1;
}

}  // extern "C"
