#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

#include <fstream>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

std::string ZtkConfigParser::GetFieldValue(const std::string& key) const
{
    std::ifstream file(configFilePath_);
    if (!file.is_open()) {
        ZTK_THROW("Failed to open ZTK configuration file: " + configFilePath_);
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.find(key) == std::string::npos) {
            continue;
        }
        auto separator = line.find(separator_);
        return separator == std::string::npos ? line : line.substr(separator + 1);
    }
    // A read error part-way is not "key absent": say the file could not be read.
    if (file.bad()) {
        ZTK_THROW("Failed to open ZTK configuration file: " + configFilePath_);
    }
    ZTK_THROW("Following field not found in ZTK configuration file: " + key);
}

}  // namespace ztk_core
