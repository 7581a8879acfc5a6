// Redfish replies and BMC device files: the firmware inventory a BMC
// answers, taken apart into the switch members and the device document, and
// the BMC device files the listing reads back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <json/json.h>

#include "dvk_tool/OutputFiles.h"
#include "dvk_tool/redfish/DVKRedfishDevice.h"
#include "dvk_tool/redfish/RedfishAccess.h"
#include "dvk_tool/redfish/RedfishNameHandler.h"
#include "ztk_core/ztk_core_utils/UnsafeText.h"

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
            if (RedfishAccess::CarriesToken(member, "token")) {
                __builtin_trap(); // its device name would show the token
            }
            for (size_t at = 0; at < member.size(); ++at) {
                const auto c = static_cast<unsigned char>(member[at]);
                const auto next = at + 1 < member.size() ? static_cast<unsigned char>(member[at + 1]) : 0;
                if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
                    __builtin_trap(); // a control character would reach a file name and the terminal
                }
            }
        }
        if (bmc.SwitchMembers().size() > DVKRedfishDevice::kMaxMembers) {
            __builtin_trap();
        }
        if (document["Devices"].size() > bmc.SwitchMembers().size()) {
            __builtin_trap();
        }
        // The file names each member as it is: the writer would put other
        // characters in place of bytes that are no valid UTF-8.
        Json::Value readBack;
        try {
            RedfishNameHandler().ParseJsonFile(dvk_tool::StyledText(document), readBack);
        } catch (const std::exception&) {
            __builtin_trap(); // the file written cannot be read back
        }
        if (readBack != document) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
        // Refused inventories end the run with their text.
    }
    // What is logged of a reply never shows the token as it stands, nor
    // anything unsafe to show but the line breaks and tabs of its layout.
    if (RedfishAccess::MaskToken(text, "c2VjcmV0").find("c2VjcmV0") != std::string::npos) {
        __builtin_trap();
    }
    std::string logged = RedfishAccess::Shown(text, "c2VjcmV0", ztk_core::LineLayout::kKept);
    std::replace_if(logged.begin(), logged.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    if (ztk_core::HoldsUnsafeText(logged) || ztk_core::HoldsUnsafeText(RedfishAccess::Shown(text, "c2VjcmV0"))) {
        __builtin_trap();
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
