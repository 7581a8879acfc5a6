#pragma once

// Management keys of an in-band destination, looked up in the subnet
// manager's cache files: the M_Key that subnet-management packets carry and
// the vendor-specific key of the vendor's class 0x0A MADs. Switched on by
// /etc/ztk/ztk.conf; a lookup that is off gives 0.

#include <cstdint>
#include <string>

namespace ztk_core {

class BaseKey {
public:
    virtual ~BaseKey() = default;

    // Throws ZtkGeneralException when a file that must be read cannot be,
    // or holds no entry for the destination.
    void Lookup(const std::string& lid);
    void ParseZTKConfigurationFile();
    // True, with guid set, when an entry covers the LID.
    bool ParseGuid2LidFile(const std::string& lid, std::string& guid);
    // False when the key file has no entry for the GUID (a missing file is
    // no failure: the key stays 0).
    bool ParseGuid2KeyFile(const std::string& guid);
    void ExtractKey(const std::string& lid);
    void GetSMTopologyDirFieldValue(const std::string& value);
    void GetSMConfigDirFieldValue(const std::string& value);

    bool IsEnabled() const { return enabled_; }
    const std::string& CacheDirectory() const { return cacheDirectory_; }
    uint64_t Key() const { return key_; }

protected:
    BaseKey(std::string keyFileName, std::string enableKey);

private:
    bool enabled_ = false;
    std::string lidFilePath_;
    std::string keyFileName_;
    std::string keyFilePath_;
    std::string enableKey_;
    std::string cacheDirectory_ = "/var/cache/opensm/";
    std::string smConfigFile_ = "/etc/opensm/opensm.conf";
    uint64_t key_ = 0;
};

class MKey : public BaseKey {
public:
    MKey();
    uint64_t GetKey(const std::string& lid);
};

class VSKey : public BaseKey {
public:
    VSKey();
    uint64_t GetKey(const std::string& lid);
};

}  // namespace ztk_core
