#pragma once

#include <json/json.h>

#include "ztk_core/device/device_info/parsers/DeviceInfoParser.h"

namespace ztk_core {

// The database as a directory of JSON files, one per hardware device id,
// named "<id text>.json"; the file's member named by the id text is the
// device's entry. The constructor locates and reads the file once; lookups
// use the entry in memory. Every failure throws ZtkGeneralException, except
// that a value the JSON library cannot convert raises the library's error.
class DeviceInfoJsonParser : public DeviceInfoParser {
public:
    // location: "default" for the configured database, else the directory.
    DeviceInfoJsonParser(std::string idText, const std::string& location);

    std::string GetStringValue(const std::string& field, const std::string& group) const override;
    int32_t GetIntValue(const std::string& field, const std::string& group) const override;
    bool GetBoolValue(const std::string& field, const std::string& group) const override;
    std::vector<int32_t> GetIntArrayValue(const std::string& field, const std::string& group) const override;

private:
    // The configured directory (ztk_prefix_location + device_info + "/json"),
    // else the executable's directory + "/device_info/json".
    static std::string GetJsonDirectory(const std::string& location);
    std::string GetJsonFilePath() const;
    void ParseJson(const std::string& path);
    const Json::Value& GetFieldValue(const std::string& field, const std::string& group) const;

    Json::Value entry_;
    std::string idText_;
    std::string directory_;
};

}  // namespace ztk_core
