#pragma once

#include <string>

namespace ztk_core {

inline constexpr const char* kZtkConfigFilePath = "/etc/ztk/ztk.conf";

// Reads one value of the package configuration file (lines key=value).
// The first line that holds the key anywhere decides; the value is the rest
// of that line after the first separator, untrimmed.
class ZtkConfigParser {
public:
    ZtkConfigParser(std::string configFilePath, char separator)
        : configFilePath_(std::move(configFilePath)), separator_(separator)
    {
    }

    // Throws ZtkGeneralException when the file cannot be read or no line holds the key.
    std::string GetFieldValue(const std::string& key) const;

private:
    std::string configFilePath_;
    char separator_;
};

}  // namespace ztk_core
