/*
 * Builds one in-band aggregated device per GUID whose file lists exactly four names; the first
 * constructor that throws ends the loop, leaving the GUIDs after it unvisited.
 */
#include "dvk_tool/aggregated_port/IbPlanarizedDevices.h"

#include <iterator>

#include "dvk_tool/aggregated_port/AggregatedPort.h"

void CreateIbPlanarizedDevices()
{
    GuidMap guids;
    InitializeSystemImageGuidToDeviceName(guids);
    for (auto it = guids.begin(); it != guids.end();) {
        it = it->second.size() == AggregatedPort::kPlaneCount ? std::next(it) : guids.erase(it);
    }
    for (const auto& [guid, names] : guids) {
        AggregatedPort aggregated(guid, names, 1);
    }
}
