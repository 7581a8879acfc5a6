#pragma once

// Planarized devices reached in-band: each system of four devices that the
// GUID file names gets its planarized device file.

#include "dvk_tool/aggregated_port/GuidFile.h"

void CreateIbPlanarizedDevices();
