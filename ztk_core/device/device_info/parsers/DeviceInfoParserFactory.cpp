/*
 * Turns a parser kind into a concrete parser. JSON is the only kind, and a new parser replaces
 * whatever the pointer held. If construction throws, the pointer is left unchanged.
 */
#include "ztk_core/device/device_info/parsers/DeviceInfoParserFactory.h"

#include "ztk_core/device/device_info/parsers/DeviceInfoJsonParser.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

void DeviceInfoParserFactory::CreateInstance(std::unique_ptr<DeviceInfoParser>& parser, const std::string& idText,
                                             const std::string& location, int32_t parserType)
{
    if (parserType != DEVICE_INFO_PARSER_JSON) {
        ZTK_THROW("Unknown DeviceInfoParser object");
    }
    parser = std::make_unique<DeviceInfoJsonParser>(idText, location);
}

}  // namespace ztk_core
