/*
 * Finds I2C masters, probes each address present on them with discovery interfaces in the order of
 * their kinds, and writes one JSON device file per recognised device, named after the master. Run
 * drives the steps: it gathers the master list, then builds the interfaces, then lets Discovery
 * visit each master. The interfaces_ list is state Discovery reads.
 */
#include "dvk_tool/i2c_device/I2CDiscoveryFactory.h"

#include <exception>
#include <sstream>

#include <json/json.h>

#include "dvk_tool/OutputFiles.h"
#include "zqcr/zqcr.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

constexpr uint32_t kMasterKinds = 0x202; // I2C masters and USB-to-I2C adapters
constexpr int kIdBytes = 4;

std::string Hex(long value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Closes the master on every way out of its visit.
struct OpenMaster {
    mfile* mf;
    ~OpenMaster()
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
    }
};

}  // namespace

void I2CDiscoveryFactory::Run(std::vector<int> kinds, std::vector<std::string> masterFilter, bool ignoreDevI2c)
{
    std::vector<std::string> masters;
    FindI2CDevices(masterFilter, masters);
    // With no masters the interfaces are never built; a throw while building them or from any
    // master is logged and ends the whole run, leaving later masters unvisited.
    if (masters.empty()) {
        return;
    }
    try {
        CreateI2CDiscoveryInterfaces(kinds);
        Discovery(masters, ignoreDevI2c);
    } catch (const std::exception& e) {
        ZTK_LOG_ERROR(e.what());
    }
}

void I2CDiscoveryFactory::FindI2CDevices(std::vector<std::string> masterFilter, std::vector<std::string>& masters)
{
    int count = 0;
    mdev_info* devices = mdev_list_info(kMasterKinds, &count, 1);
    if (devices == nullptr) {
        ZTK_LOG_ERROR("Failed to get devices");
        return;
    }
    if (count == 0) {
        mdev_info_free(devices, count);
        ZTK_LOG_DEBUG("No i2c devices found");
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::string name = devices[i].name;
        // An empty filter keeps every master; otherwise a name is kept only when it exactly
        // matches one of the filter's names.
        bool wanted = masterFilter.empty();
        for (const auto& filter : masterFilter) {
            wanted = wanted || filter == name;
        }
        if (wanted) {
            masters.push_back(name);
        }
    }
    mdev_info_free(devices, count);
    ZTK_LOG_DEBUG("Found " + std::to_string(masters.size()) + " i2c devices");
}

void I2CDiscoveryFactory::CreateI2CDiscoveryInterfaces(std::vector<int> kinds)
{
    for (int kind : kinds) {
        std::unique_ptr<I2CDiscoveryInterface> interface = I2CDiscoveryInterface::ForKind(kind);
        // A kind that ForKind does not know ends the run with an exception before any master is
        // opened.
        if (interface == nullptr) {
            ZTK_THROW("Missing device");
        }
        interfaces_.push_back(std::move(interface));
    }
}

void I2CDiscoveryFactory::Discovery(std::vector<std::string> masters, bool ignoreDevI2c)
{
    for (const std::string& name : masters) {
        // Device files of an earlier run are listed too; their names hold '_'.
        if (name.find('_') != std::string::npos ||
            (ignoreDevI2c && name.find("dev-i2c") != std::string::npos)) {
            continue;
        }
        // The default secondary is set to 0 only for this open and set back to -1 right after it.
        mdev_set_default_i2c_secondary(0);
        OpenMaster master{mdev_open(name.c_str())};
        mdev_set_default_i2c_secondary(-1);
        if (master.mf == nullptr) {
            ZTK_THROW("Failed to open i2c device: " + name);
        }
        uint8_t present[128] = {};
        if (mdev_scan_i2c_secondaries(master.mf, present) != 0) {
            ZTK_THROW("Failed to detect I2C secondary addresses");
        }
        // Each nonzero entry among the scan's 128 slots is a present address, tried against the
        // interfaces in order.
        for (int secondary = 0; secondary < 128; ++secondary) {
            if (present[secondary] == 0) {
                continue;
            }
            for (const auto& interface : interfaces_) {
                uint8_t raw[kIdBytes] = {};
                try {
                    int read = mi2c_read_block(master.mf, static_cast<uint8_t>(secondary), interface->AddressWidth(),
                                               static_cast<unsigned>(interface->IdAddress()), raw, kIdBytes);
                    // A short read moves on to the next interface; a thrown read stops probing
                    // this address.
                    if (read != kIdBytes) {
                        ZTK_LOG_INFO("Failed to read the device id, i2c address: " + std::to_string(secondary));
                        continue;
                    }
                } catch (const std::exception& e) {
                    ZTK_LOG_ERROR(e.what());
                    break;
                }
                try {
                    uint32_t id = interface->ConvertRawDeviceId(raw);
                    ztk_core::DeviceInfo info(static_cast<int32_t>(id), "default");
                    // The first interface that accepts the device type writes the file and ends
                    // the probe for this address; a rejected type, or an exception while
                    // converting or writing, lets the next interface try.
                    if (!interface->Accepts(info.GetDeviceType())) {
                        continue;
                    }
                    CreateJsonDeviceFile(name, info, *interface, secondary);
                    break;
                } catch (const std::exception& e) {
                    ZTK_LOG_ERROR(e.what());
                }
            }
        }
    }
}

void I2CDiscoveryFactory::CreateJsonDeviceFile(const std::string& master, const ztk_core::DeviceInfo& info,
                                               const I2CDiscoveryInterface& interface, int secondary)
{
    std::ostringstream path;
    // Example: master "m" with secondary 5 gives "m_0x5-" followed by the device name; the '_' is
    // what makes Discovery skip such files on a later listing.
    path << master << "_0x" << std::hex << secondary << "-" << info.GetDeviceName();
    dvk_tool::OutputFile file;
    if (!file.Open(path.str(), 0644)) {
        ZTK_THROW("Failed to create device: " + path.str());
    }
    std::ostringstream content;
    WriteDeviceJson(info.GetHwDeviceId(), interface, secondary, content, info.GetHwDeviceIdText());
    if (!file.Write(content.str())) {
        ZTK_THROW("Failed to create device: " + path.str());
    }
}

void I2CDiscoveryFactory::WriteDeviceJson(int hwDeviceId, const I2CDiscoveryInterface& interface, int secondary,
                                          std::ostream& out, const std::string& hwDeviceIdText)
{
    Json::Value document(Json::objectValue);
    // Address shift is written in decimal and the other numbers as lowercase hex strings, e.g.
    // secondary 80 as "0x50"; the writer orders the keys.
    document["Address shift"] = std::to_string(interface.AddressShift());
    document["Address width"] = Hex(interface.AddressWidth());
    document["Device ID"] = Hex(hwDeviceId);
    document["HW Device ID"] = hwDeviceIdText;
    document["i2c Address"] = Hex(secondary);
    out << dvk_tool::StyledText(document) << "\n";
}
