// Redfish replies and BMC device files: the firmware inventory a BMC
// answers, taken apart into the switch members and the device document, and
// the BMC device files the listing reads back.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <json/json.h>

#include "dvk_tool/OutputFiles.h"
#include "dvk_tool/redfish/DVKRedfishDevice.h"
#include "dvk_tool/redfish/RedfishNameHandler.h"

namespace {

// The inventory as if the BMC had just answered it.
class AnsweredInventory : public DVKRedfishDevice {
public:
    explicit AnsweredInventory(const std::string& body) : DVKRedfishDevice("10.0.0.1", "token", body) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        AnsweredInventory bmc(text);
        bmc.FindTqSwitchDevices();
        Json::Value document(Json::objectValue);
        bmc.BuildDeviceDocument(document, "redfish_10.0.0.1");
        for (const std::string& member : bmc.SwitchMembers()) {
            if (member.rfind(DVKRedfishDevice::kSwitchPrefix, 0) != 0 || member.size() <= 16 ||
                member.find('/') != std::string::npos) {
                __builtin_trap(); // a member that is no switch was taken
            }
            if (member.find("token") != std::string::npos) {
                __builtin_trap(); // its device name would show the token
            }
        }
        if (bmc.SwitchMembers().size() > DVKRedfishDevice::kMaxMembers) {
            __builtin_trap();
        }
        if (document["Devices"].size() > bmc.SwitchMembers().size()) {
            __builtin_trap();
        }
        dvk_tool::StyledText(document);
    } catch (const std::exception&) {
        // Refused inventories end the run with their text.
    }
    try {
        RedfishNameHandler handler;
        Json::Value file;
        handler.ParseJsonFile(text, file);
        handler.DeviceNames(file);
    } catch (const std::exception&) {
        // Unreadable device files are skipped or end the listing in order.
    }
    return 0;
}
