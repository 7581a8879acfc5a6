// Gearbox names: which lane or manager of a gearbox is meant, and what
// carries it.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace {

constexpr uint8_t kManagerSecondary = 0x33;
constexpr uint8_t kLaneSecondary = 0x48;
constexpr uint32_t kFourByteAddresses = 1; // address-width code
constexpr const char* kSwitchMarker = "switch";
constexpr size_t kSwitchPrefix = 7; // "switch" and the character after it

int DigitAt(const char* text)
{
    // Gives the value 0 to 9 of the first character, or -1 for a null pointer, a non-digit or the
    // terminator.
    return text != nullptr && std::isdigit(static_cast<unsigned char>(*text)) ? *text - '0' : -1;
}

}  // namespace

extern "C" {

void gearbox_i2c_defaults(mfile* mf)
{
    // Manager names get secondary 0x33 and lane names 0x48, both with four-byte register
    // addresses.
    if (mf == nullptr || !(mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager)) {
        return;
    }
    mf->i2c_secondary = mf->gbox.is_gearbox_manager ? kManagerSecondary : kLaneSecondary;
    mf->gbox.i2c_secondary = mf->i2c_secondary;
    mf->i2c_addr_width = kFourByteAddresses;
}

int parse_gearbox_name(char* name, size_t size, mfile* mf)
{
    if (name == nullptr || mf == nullptr) {
        return 0;
    }
    zqcr_plugin* plugin = mf->gbox.plugin;
    // The gearbox state is cleared on every call, gearbox name or not. A loaded plugin survives,
    // and both lane fields restart at -1.
    std::memset(&mf->gbox, 0, sizeof(mf->gbox));
    mf->gbox.plugin = plugin;
    mf->gbox.gearbox_lane = -1;
    mf->gbox.gearbox_lane_number = -1;
    const char* gbox = std::strstr(name, "_gbox");
    if (gbox == nullptr) {
        return 0;
    }
    zqcr_gearbox& box = mf->gbox;
    mf->access_type = ACCESS_GEARBOX;
    box.gearbox_present = 1;
    box.gearbox_chip_kind = zqcr::Contains(name, "ulmo") ? 2 : 1;
    const char* lane = std::strstr(name, "_ln");
    // The digit after "_ln", or 0 when it is missing or not a digit: "x_gbox_ln3" gives 3.
    box.gearbox_lane_number = lane != nullptr ? std::max(DigitAt(lane + 3), 0) : 0;

    std::string text(name);
    if (zqcr::Contains(name, "_mngr")) {
        box.is_gearbox_manager = 1;
        zqcr::CopyText(box.manager_name, sizeof(box.manager_name), name);
    } else {
        box.is_gearbox_lane = 1;
        zqcr::CopyText(box.lane_name, sizeof(box.lane_name), name);
        // A last character that is no digit names no lane: the lane stays unset.
        box.gearbox_lane = DigitAt(name + text.size() - 1);
        // The manager name replaces the last character with "mngr", so "a_gbox_ln2" becomes
        // "a_gbox_lnmngr".
        std::string manager = text.substr(0, text.size() - 1) + "mngr";
        zqcr::CopyText(box.manager_name, sizeof(box.manager_name), manager.c_str());
    }

    const char* carrier = std::strstr(name, kSwitchMarker);
    // The first marker found sets the transport: "zqusb" before "i2c", then "switch" only when it
    // comes before "_gbox".
    if (zqcr::Contains(name, "zqusb")) {
        box.gearbox_transport = 1;
    } else if (zqcr::Contains(name, "i2c")) {
        box.gearbox_transport = 2;
    } else if (carrier != nullptr && carrier < gbox) {
        box.gearbox_transport = 3;
        if (box.plugin == nullptr) {
            box.plugin = load_plugin(ZQCR_PLUGIN_REG_ACCESS);
        }
        if (box.plugin == nullptr) {
            // Without a plugin the call returns 1, keeping the gearbox fields but skipping the I2C
            // defaults.
            return 1;
        }
        zqcr::CopyText(box.open_name, sizeof(box.open_name), name);
        // A name without ':' is rewritten to a path built from the text between "switch" plus one
        // character and "_gbox": "switch_sw1_gbox_ln0" gives "/dev/dvk/sw1".
        if (std::strchr(name, ':') == nullptr) {
            size_t start = static_cast<size_t>(carrier - name) + kSwitchPrefix;
            size_t end = static_cast<size_t>(gbox - name);
            std::string path = "/dev/dvk/" + (start < end ? text.substr(start, end - start) : std::string());
            zqcr::CopyText(box.switch_path, sizeof(box.switch_path), path.c_str());
            zqcr::CopyText(name, size, path.c_str());
        }
    }
    gearbox_i2c_defaults(mf);
    return 0;
}

}  // extern "C"
