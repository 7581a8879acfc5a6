/*
 * Looks up a 64-bit management key for a destination LID, switched on by a key-specific line of
 * /etc/ztk/ztk.conf. Each Lookup rereads the configuration, which sets enabled_ and may change the
 * cache directory. Then, if no key is held yet, the guid2lid cache file maps the LID to a GUID and
 * the key file maps that GUID to the key. MKey and VSKey share all of this and differ only in the
 * key file name and the enable line they look for.
 */
#include "ztk_core/device/ib/ManagementKeys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

constexpr const char* kConfigurationFile = "/etc/ztk/ztk.conf";

// Everything after the first '=', or the whole line.
std::string ValueOf(const std::string& line)
{
    size_t equals = line.find('=');
    return equals == std::string::npos ? line : line.substr(equals + 1);
}

// A whole field as a number in base 0 (0x hexadecimal, leading 0 octal).
bool SignedField(const std::string& text, int32_t& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool UnsignedField(const std::string& text, uint64_t& value)
{
    // Signs and blanks are refused up front because strtoull would accept them itself, and "-1"
    // would wrap to the largest value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ' || text[0] == '\t') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    value = number;
    return true;
}

}  // namespace

BaseKey::BaseKey(std::string keyFileName, std::string enableKey)
    : keyFileName_(std::move(keyFileName)), enableKey_(std::move(enableKey))
{
}

void BaseKey::Lookup(const std::string& lid)
{
    // The file is reread on every call. enabled_ only changes when an enable line is found, so
    // without one it keeps its earlier value.
    ParseZTKConfigurationFile();
    if (!enabled_) {
        return;
    }
    // A found key is kept, and later calls return it whatever LID they pass. A key that is still 0
    // is looked up again on every call.
    if (key_ == 0) {
        ExtractKey(lid);
    }
}

void BaseKey::ParseZTKConfigurationFile()
{
    std::ifstream file(kConfigurationFile);
    if (!file.is_open()) {
        ZTK_THROW(std::string("Failed to open ZTK configuration file: ") + kConfigurationFile);
    }
    std::string line;
    // Matching is by substring anywhere in the line. While enabled_ is false the directory lines
    // are skipped, so on a first call only those after the enable line count. A value other than
    // "yes" stops the reading.
    while (std::getline(file, line)) {
        if (line.find(enableKey_) != std::string::npos) {
            enabled_ = ValueOf(line) == "yes";
            if (!enabled_) {
                break;
            }
        } else if (line.find("sm_config_dir") != std::string::npos && enabled_) {
            GetSMTopologyDirFieldValue(ValueOf(line));
        } else if (line.find("sm_conf_file_path") != std::string::npos && enabled_) {
            GetSMConfigDirFieldValue(ValueOf(line));
        }
    }
}

void BaseKey::GetSMTopologyDirFieldValue(const std::string& value)
{
    if (value.empty()) {
        return;
    }
    ZTK_LOG_INFO("Open SM topology path is set to " + value);
    cacheDirectory_ = value;
}

void BaseKey::GetSMConfigDirFieldValue(const std::string& value)
{
    if (value.empty()) {
        return;
    }
    ZTK_LOG_INFO("Open SM Config directory is set to " + value);
    smConfigFile_ = value;
}

void BaseKey::ExtractKey(const std::string& lid)
{
    std::string guid;
    if (!ParseGuid2LidFile(lid, guid)) {
        ZTK_THROW("Failed to parse GUID2Lid file: " + lidFilePath_);
    }
    if (!ParseGuid2KeyFile(guid)) {
        ZTK_THROW("Failed to parse GUID2Key file: " + keyFilePath_);
    }
}

bool BaseKey::ParseGuid2LidFile(const std::string& lid, std::string& guid)
{
    // The path is rebuilt on each call from the cache directory the configuration last set.
    lidFilePath_ = cacheDirectory_ + "/guid2lid";
    std::ifstream file(lidFilePath_);
    if (!file.is_open()) {
        ZTK_THROW("Failed to open Guid2Lid file: " + lidFilePath_);
    }
    int32_t wanted = 0;
    if (!SignedField(lid, wanted)) {
        return false;
    }
    std::string line;
    // Lines read "GUID LOW HIGH", separated by single spaces. For lid "5", the line "0x2 4 7"
    // gives guid "0x2". The first covering line wins, and a line with a fourth field fails the
    // HIGH parse and is skipped.
    while (std::getline(file, line)) {
        size_t first = line.find(' ');
        if (line.empty() || first == std::string::npos) {
            continue;
        }
        size_t second = line.find(' ', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        int32_t lowest = 0;
        int32_t highest = 0;
        if (!SignedField(line.substr(first + 1, second - first - 1), lowest) ||
            !SignedField(line.substr(second + 1), highest)) {
            continue;
        }
        if (lowest <= wanted && wanted <= highest) {
            guid = line.substr(0, first);
            return true;
        }
    }
    return false;
}

bool BaseKey::ParseGuid2KeyFile(const std::string& guid)
{
    keyFilePath_ = cacheDirectory_ + keyFileName_;
    // Only a missing file is excused, and then key_ stays 0. Any other access failure goes on to
    // the open, which throws.
    if (access(keyFilePath_.c_str(), R_OK) != 0 && errno == ENOENT) {
        ZTK_LOG_WARNING("Unable to find Guid2Key file: " + keyFilePath_);
        return true;
    }
    std::ifstream file(keyFilePath_);
    if (!file.is_open()) {
        ZTK_THROW("Failed to open Guid2Key file: " + keyFilePath_);
    }
    std::string line;
    while (std::getline(file, line)) {
        size_t blank = line.find(' ');
        // The text before the first space must equal guid exactly. Guid "0x1" does not match the
        // line "0x12 5".
        if (line.empty() || line.compare(0, blank, guid) != 0 || blank != guid.size()) {
            continue;
        }
        uint64_t key = 0;
        // The first line for the GUID decides. A malformed value there throws rather than letting
        // the search go on.
        if (blank == std::string::npos || !UnsignedField(line.substr(blank + 1), key)) {
            ZTK_THROW("Malformed key for GUID " + guid + " in " + keyFilePath_);
        }
        key_ = key;
        return true;
    }
    return false;
}

// Constructs a key that reads /guid2mkey under the cache directory and is switched on by the
// mkey_enable line.
MKey::MKey() : BaseKey("/guid2mkey", "mkey_enable") {}

uint64_t MKey::GetKey(const std::string& lid)
{
    Lookup(lid);
    return Key();
}

VSKey::VSKey() : BaseKey("/guid2vskey", "vskey_enable") {}

uint64_t VSKey::GetKey(const std::string& lid)
{
    Lookup(lid);
    return Key();
}

}  // namespace ztk_core
