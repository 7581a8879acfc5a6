#pragma once

// The GUID file another part of the management tooling writes: for each
// system image GUID, the device names of that system.

#include <map>
#include <string>
#include <vector>

using GuidMap = std::map<std::string, std::vector<std::string>>;

constexpr const char* kGuidFilePath = "/tmp/system_img_guid_to_device_name.json";

// Fills the map from the GUID file; never throws.
void InitializeSystemImageGuidToDeviceName(GuidMap& guids);
// The same from the file's text (the fuzz target's way in).
void ParseSystemImageGuidFile(const std::string& text, GuidMap& guids);
// A GUID that may become part of a file name under /dev/dvk.
bool IsValidSystemImageGuid(const std::string& guid);
