#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/device_info/parsers/DeviceInfoParser.h"

namespace ztk_core {

enum eDeviceInfoParserType : int32_t {
    DEVICE_INFO_PARSER_JSON = 0,
};

class DeviceInfoParserFactory {
public:
    // Throws ZtkGeneralException for an unknown kind, and whatever the
    // parser's construction throws.
    static void CreateInstance(std::unique_ptr<DeviceInfoParser>& parser, const std::string& idText,
                               const std::string& location, int32_t parserType);
};

}  // namespace ztk_core
