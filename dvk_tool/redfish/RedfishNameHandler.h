#pragma once

// Reader of the BMC device files under /dev/dvk.

#include <json/json.h>

#include <string>
#include <vector>

class RedfishNameHandler {
public:
    // Every file whose name holds "redfish", parsed; unreadable ones are
    // skipped with a warning.
    std::vector<Json::Value> GetDvkJsonfile() const;
    std::string OpenAndReturnFileContent(const std::string& path) const;
    void ParseJsonFile(const std::string& text, Json::Value& value) const;
    // The keys of the file's "Devices" object, without surrounding quotes.
    std::vector<std::string> DeviceNames(const Json::Value& file) const;
};
