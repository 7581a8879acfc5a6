#pragma once

#include <cstdint>

#include "ztk_core/device/AccessTypes.h"

namespace ztk_core {

// How a ztk_core::Device reaches its hardware. The numbers are those of the
// device access library's access types, so the type a device reports is the
// access type of the handle that holds it.
enum eCommunicationType : int32_t {
#define ZTK_COMM_ENUMERATOR(name, value) COMM_##name = (value),
    ZTK_ACCESS_TYPES(ZTK_COMM_ENUMERATOR)
#undef ZTK_COMM_ENUMERATOR
    COMM_USB_PATH = ZTK_COMM_USB_PATH_VALUE,
};

}  // namespace ztk_core
