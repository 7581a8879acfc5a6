/*
 * Finds the device's JSON file and parses it once. Only the top-level member named by the id text
 * is kept as entry_. Each getter then walks entry, then group, then field, and converts the value
 * with JsonCpp. Both idText_ and directory_ must be set before the constructor body builds the
 * path.
 */
#include "ztk_core/device/device_info/parsers/DeviceInfoJsonParser.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>

#include "ztk_core/device/device_info/DeviceInfoKeys.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

namespace ztk_core {

// Members are initialised in declaration order, so idText_ is set before directory_. Both are set
// before the body asks for the file path.
DeviceInfoJsonParser::DeviceInfoJsonParser(std::string idText, const std::string& location)
    : idText_(std::move(idText)), directory_(GetJsonDirectory(location))
{
    ParseJson(GetJsonFilePath());
}

std::string DeviceInfoJsonParser::GetJsonDirectory(const std::string& location)
{
    // Any location other than "default" is used as the directory exactly as given, with no "/json"
    // appended.
    if (location != device_info_keys::kDefaultLocation) {
        return location;
    }
    try {
        ZtkConfigParser config(kZtkConfigFilePath, '=');
        std::string prefix = config.GetFieldValue("ztk_prefix_location");
        // The pieces are joined with no separator. A prefix "/opt/ztk" and a device_info of
        // "/share/di" give "/opt/ztk/share/di/json".
        return prefix + config.GetFieldValue("device_info") + "/json";
    } catch (const std::exception&) {
        // The configuration reader has logged why; use the copy beside the program.
    }
    // This is reached when the configuration cannot be read or lacks either field.
    std::unique_ptr<OperatingSystemAPI> os;
    CreateOperatingSystemAPI(os);
    return os->GetExecutableDirectory() + "/device_info/json";
}

std::string DeviceInfoJsonParser::GetJsonFilePath() const
{
    std::unique_ptr<OperatingSystemAPI> os;
    CreateOperatingSystemAPI(os);
    std::string path = os->JoinPath(directory_, idText_ + ".json");

    // Whitespace is stripped from the path only after the first "Program Files". For example
    // "C:\Program Files\z tk\0x1f5.json" becomes "C:\Program Files\ztk\0x1f5.json"; the space
    // inside "Program Files" itself stays.
    constexpr std::string_view kProgramFiles = "Program Files";
    auto programFiles = path.find(kProgramFiles);
    if (programFiles != std::string::npos) {
        auto tail = path.begin() + static_cast<std::ptrdiff_t>(programFiles + kProgramFiles.size());
        path.erase(std::remove_if(tail, path.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
                   path.end());
    }
    // Existence is checked on the path after that rewrite.
    if (!os->FileExists(path)) {
        ZTK_THROW("-E- device info JSON not found at: " + path);
    }
    return path;
}

void DeviceInfoJsonParser::ParseJson(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        ZTK_THROW("-E- unable to open file: " + path);
    }
    Json::CharReaderBuilder reader;
    reader["collectComments"] = true;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(reader, file, &root, &errors)) {
        ZTK_THROW(FormatString("-E- Failed to parse %s: %s", path.c_str(), errors.c_str()));
    }
    // On an object root, operator[] yields null for an absent id. A root that is not an object
    // leaves entry_ null. Both cases end in the unsupported-id error.
    if (root.isObject()) {
        entry_ = root[idText_];
    }
    if (entry_.isNull()) {
        ZTK_THROW("-E- Unsupported Device ID " + idText_);
    }
}

const Json::Value& DeviceInfoJsonParser::GetFieldValue(const std::string& field, const std::string& group) const
{
    // find is used instead of operator[] so that a lookup never adds members to a const entry. An
    // entry or group that is not an object counts as absent.
    const Json::Value* groupValue = entry_.isObject() ? entry_.find(group.data(), group.data() + group.size()) : nullptr;
    const Json::Value* value = groupValue != nullptr && groupValue->isObject()
                                   ? groupValue->find(field.data(), field.data() + field.size())
                                   : nullptr;
    // An explicit JSON null is treated the same as a missing field.
    if (value == nullptr || value->isNull()) {
        ZTK_THROW("-E- the following field is not available in device_info JSON: \"" + field + "\"");
    }
    return *value;
}

std::string DeviceInfoJsonParser::GetStringValue(const std::string& field, const std::string& group) const
{
    return GetFieldValue(field, group).asString();
}

int32_t DeviceInfoJsonParser::GetIntValue(const std::string& field, const std::string& group) const
{
    // asInt raises the library's error for a string, or for a number outside the int range.
    return GetFieldValue(field, group).asInt();
}

bool DeviceInfoJsonParser::GetBoolValue(const std::string& field, const std::string& group) const
{
    return GetFieldValue(field, group).asBool();
}

std::vector<int32_t> DeviceInfoJsonParser::GetIntArrayValue(const std::string& field, const std::string& group) const
{
    const Json::Value& value = GetFieldValue(field, group);
    // A non-array is reported with the library's own error kind, so callers see the same kind as
    // for a failed conversion. An empty array gives an empty vector.
    if (!value.isArray()) {
        Json::throwLogicError("Value is not an array");
    }
    std::vector<int32_t> values;
    values.reserve(value.size());
    for (const Json::Value& element : value) {
        // Each element goes through asInt, so one bad element throws and no partial vector is
        // returned.
        values.push_back(element.asInt());
    }
    return values;
}

}  // namespace ztk_core
