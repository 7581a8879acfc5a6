#pragma once

// The switch devices a BMC's Redfish firmware inventory lists, recorded with
// the BMC's access token in a BMC device file under /dev/dvk.

#include <json/json.h>

#include <string>
#include <vector>

#include "dvk_tool/OutputFiles.h"

class DVKRedfishDevice {
public:
    static constexpr const char* kSwitchPrefix = "QRX_FW_TqSwitch_";
    static constexpr const char* kDeviceInfix = "54004";
    // Far above any inventory; more members are refused as a reply too large.
    static constexpr Json::ArrayIndex kMaxMembers = 1024;

    // Fetches and parses the inventory; ZtkGeneralException on failure.
    DVKRedfishDevice(const std::string& address, const std::string& token);
    virtual ~DVKRedfishDevice();
    DVKRedfishDevice(const DVKRedfishDevice&) = delete;
    DVKRedfishDevice& operator=(const DVKRedfishDevice&) = delete;

    void AddDevices();
    void GetFWInventoryJson(const std::string& body);
    void FindTqSwitchDevices();
    // The switch member's name, or "" when memberId names none. What is
    // logged shows the token masked and unsafe characters escaped.
    static std::string CheckIfTqSwitchDevice(const std::string& memberId, const std::string& token = "");
    void BuildDeviceDocument(Json::Value& document, const std::string& name) const;
    void CreateDeviceFile(const std::string& name);
    void WriteDeviceDocument(const Json::Value& document);

    const std::vector<std::string>& SwitchMembers() const { return switchMembers_; }

    // The address refused before any request or file: empty, or holding
    // anything but letters, digits and . : - _ [ ] % (a '/' would lead the
    // file out of /dev/dvk, a '@' or '?' the token to another host).
    static bool IsValidAddress(const std::string& address);

protected:
    // Over an inventory already fetched (the fuzz target's way in).
    DVKRedfishDevice(const std::string& address, const std::string& token, const std::string& inventory);

private:
    void CheckArguments(const std::string& address, const std::string& token) const;

    dvk_tool::OutputFile deviceFile_;
    Json::Value inventory_;
    std::vector<std::string> switchMembers_;
    std::string address_;
    std::string token_;
    std::string header_;
};

// Prints the device names recorded in every BMC device file, the file's
// token masked and unsafe characters escaped in them.
void DisplayRedfishDevices();
