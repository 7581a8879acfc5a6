/*
 * Turns a BMC's Redfish firmware inventory into a BMC device file, and lists such files back.
 * Construction checks the address and the token, then parses an inventory that is either fetched
 * through RedfishAccess or handed in. AddDevices filters the inventory's members into
 * switchMembers_, builds a document keyed by each switch's number, and writes it to
 * redfish_<address>.json under the device directory. The token is kept in token_ for masking and
 * in header_ for the request and the file. DisplayRedfishDevices reads those files through
 * RedfishNameHandler and prints their device names with each file's own token masked.
 */
#include "dvk_tool/redfish/DVKRedfishDevice.h"

#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>

#include "dvk_tool/redfish/RedfishAccess.h"
#include "dvk_tool/redfish/RedfishLog.h"
#include "dvk_tool/redfish/RedfishNameHandler.h"
#include "ztk_core/ztk_core_utils/UnsafeText.h"

namespace {

constexpr const char* kSource = "redfish/DVKRedfishDevice.cpp";
// The length of kSwitchPrefix; members are matched and cut at this length.
constexpr size_t kPrefixLength = 16;

// On standard error whatever the log level: a switch the user expects is
// not recorded.
void LeaveOut(const std::string& reason, const std::string& shownName)
{
    std::cerr << "Warning: A member whose name holds " << reason << " is left out: " << shownName << std::endl;
}

}  // namespace

bool DVKRedfishDevice::IsValidAddress(const std::string& address)
{
    if (address.empty()) {
        return false;
    }
    for (unsigned char c : address) {
        if (!std::isalnum(c) && std::string(".:-_[]%").find(static_cast<char>(c)) == std::string::npos) {
            return false;
        }
    }
    return true;
}

void DVKRedfishDevice::CheckArguments(const std::string& address, const std::string& token) const
{
    if (!IsValidAddress(address)) {
        REDFISH_THROW(kSource, "Invalid BMC address: " + address);
    }
    // Only bytes below 0x20 and the byte 0x7f are refused, so bytes above 0x7f pass, and so does
    // an empty token.
    for (unsigned char c : token) {
        // A line break would add header lines of its own; the token is never shown.
        if (c < 0x20 || c == 0x7f) {
            REDFISH_THROW(kSource, "Invalid BMC access token: control characters are not allowed");
        }
    }
}

DVKRedfishDevice::DVKRedfishDevice(const std::string& address, const std::string& token)
    : address_(address), token_(token), header_("X-Auth-Token: " + token)
{
    // The check runs before any request, so no request leaves with a refused address or token.
    CheckArguments(address, token);
    GetFWInventoryJson(RedfishAccess::GetFirmwareInventory(address_, header_));
}

DVKRedfishDevice::DVKRedfishDevice(const std::string& address, const std::string& token, const std::string& inventory)
    : address_(address), token_(token), header_("X-Auth-Token: " + token)
{
    CheckArguments(address, token);
    GetFWInventoryJson(inventory);
}

DVKRedfishDevice::~DVKRedfishDevice()
{
    deviceFile_.Close();
}

void DVKRedfishDevice::GetFWInventoryJson(const std::string& body)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(body.data(), body.data() + body.size(), &inventory_, &errors);
    } catch (const Json::Exception&) {
        parsed = false; // nesting past the reader's limit is thrown, not returned
    }
    if (!parsed) {
        REDFISH_THROW(kSource, "Failed to parse FWInventory raw data into json format");
    }
}

void DVKRedfishDevice::FindTqSwitchDevices()
{
    // A parsed document that is not an object, such as an array or a number, is refused rather
    // than read as empty.
    if (!inventory_.isObject()) {
        REDFISH_THROW(kSource, "The firmware inventory is not a JSON object");
    }
    const Json::Value& members = inventory_["Members"];
    // A missing Members is null, iterates as empty and adds no switches; any other type that is
    // not an array is refused.
    if (!members.isNull() && !members.isArray()) {
        REDFISH_THROW(kSource, "The firmware inventory's \"Members\" is not an array");
    }
    if (members.size() > kMaxMembers) {
        REDFISH_THROW(kSource, "The BMC's reply is too large: more than " + std::to_string(kMaxMembers) + " members");
    }
    for (const Json::Value& member : members) {
        if (!member.isObject()) {
            REDFISH_THROW(kSource, "A member of the firmware inventory is not a JSON object");
        }
        const Json::Value& id = member["@odata.id"];
        if (id.isArray() || id.isObject()) {
            REDFISH_THROW(kSource, "A member's \"@odata.id\" of the firmware inventory is not a text");
        }
        // A null id reads as "" and names no switch; a number or boolean id is turned into its
        // text by asString.
        std::string name = CheckIfTqSwitchDevice(id.isNull() ? "" : id.asString(), token_);
        if (RedfishAccess::CarriesToken(name, token_)) {
            // Its device name would show the token to every user.
            LeaveOut("the access token", RedfishAccess::Shown(name, token_));
        } else if (ztk_core::HoldsUnsafeText(name)) {
            // It becomes part of a file name and of the listing's lines,
            // which must show what they are.
            LeaveOut("a control character", RedfishAccess::Shown(name, token_));
        } else if (!name.empty()) {
            switchMembers_.push_back(name);
            REDFISH_LOG(kSource, ztk_core::kLogInfo, "New device added: " + name);
        }
    }
}

std::string DVKRedfishDevice::CheckIfTqSwitchDevice(const std::string& memberId, const std::string& token)
{
    REDFISH_LOG(kSource, ztk_core::kLogDebug, "deviceName: " + RedfishAccess::Shown(memberId, token));
    // Only the text after the last '/' is matched. Example:
    // ".../FirmwareInventory/QRX_FW_TqSwitch_3" gives "QRX_FW_TqSwitch_3", while an id ending in
    // '/' gives an empty element and so "".
    auto slash = memberId.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    std::string element = memberId.substr(slash + 1);
    REDFISH_LOG(kSource, ztk_core::kLogDebug,
                "substringAfterSlash: " + RedfishAccess::Shown(element, token) + "prefix: " +
                    std::string(kSwitchPrefix));
    // The switch's number follows the prefix; without one there is no switch to name.
    if (element.size() <= kPrefixLength || element.compare(0, kPrefixLength, kSwitchPrefix) != 0) {
        // An element that is the prefix alone, exactly 16 characters, is refused by the <= test.
        return "";
    }
    return element;
}

void DVKRedfishDevice::BuildDeviceDocument(Json::Value& document, const std::string& name) const
{
    // The whole header, prefix and token together, is stored; DisplayRedfishDevices strips the
    // prefix off again to recover the token for masking.
    document["Token"] = header_;
    for (const std::string& member : switchMembers_) {
        // Keyed by the switch's whole number: switches 1 and 11 are two devices.
        document["Devices"][name + "_" + kDeviceInfix + "_" + member.substr(kPrefixLength)] = member;
    }
}

void DVKRedfishDevice::CreateDeviceFile(const std::string& name)
{
    dvk_tool::EnsureDeviceDirectory();
    // Mode 0600 keeps the file, which holds the token, readable by its owner only.
    if (!deviceFile_.Open(std::string(dvk_tool::kDeviceDirectory) + "/" + name + ".json", 0600, true)) {
        REDFISH_THROW(kSource, "Failed to open the device");
    }
}

void DVKRedfishDevice::WriteDeviceDocument(const Json::Value& document)
{
    // The styled document is written as a whole, and any write failure throws; the destructor
    // closes the file.
    if (!deviceFile_.Write(dvk_tool::StyledText(document))) {
        REDFISH_THROW(kSource, "Failed to write the device file");
    }
}

void DVKRedfishDevice::AddDevices()
{
    // The members must be filtered first, because BuildDeviceDocument reads switchMembers_. The
    // file name redfish_<address> holds "redfish", which is how GetDvkJsonfile finds the file
    // again.
    FindTqSwitchDevices();
    std::string name = "redfish_" + address_;
    Json::Value document(Json::objectValue);
    // Devices starts out null, so with no switches the file records null, which DeviceNames reads
    // as no devices.
    document["Devices"] = Json::Value();
    BuildDeviceDocument(document, name);
    // The file is opened only after the document is built, so a throw while filtering leaves no
    // file behind.
    CreateDeviceFile(name);
    WriteDeviceDocument(document);
}

void DisplayRedfishDevices()
{
    RedfishNameHandler handler;
    constexpr std::string_view kHeaderStart = "X-Auth-Token: ";
    for (const Json::Value& file : handler.GetDvkJsonfile()) {
        // A file written before member names were checked may hold the
        // token or unsafe characters in one.
        std::string header = file.isObject() && file["Token"].isString() ? file["Token"].asString() : "";
        // A Token that does not start with the header prefix yields an empty token, and the names
        // are then escaped but not masked.
        std::string token = header.starts_with(kHeaderStart) ? header.substr(kHeaderStart.size()) : "";
        for (const std::string& name : handler.DeviceNames(file)) {
            std::cout << RedfishAccess::Shown(name, token) << "\n";
        }
    }
    std::cout << std::flush;
}
