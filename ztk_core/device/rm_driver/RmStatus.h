#pragma once

// Statuses of the GPU driver's resource-manager interface. Every call of the
// resource-manager client returns one: TQ_OK (0) on success, a TQ_ERR_ or
// TQ_WARN_ value otherwise, passed on from the driver or made by the client.

#include <cstdint>

#include "ztk_core/device/rm_driver/RmStatusTable.h"

using TqStatus = uint32_t;

#define RM_STATUS_CONSTANT(code, name, text) inline constexpr TqStatus name = code;
RM_STATUS_ROWS(RM_STATUS_CONSTANT)
#undef RM_STATUS_CONSTANT

// The status as "<description> [<name>]", or "Unknown error code!" for a
// status that has no row. The text is constant for the whole run.
const char* tqstatusToString(TqStatus status);
