/*
 * Gathers the four plane devices of one planarized system, checks that they report the same part
 * number, and writes one JSON file describing their port 1. Both constructors take the same steps
 * in order: get the handles into planes_, check part numbers, open the output file, then fill it.
 * A passed part-number check leaves all four handles open, which filling relies on. The handles
 * and the output file belong to the object and are released by CloseAll, from the destructor or
 * from a constructor that fails.
 */
#include "dvk_tool/aggregated_port/AggregatedPort.h"

#include <cstring>
#include <iostream>
#include <sstream>

#include "tools_layouts/reg_access_hca_layouts.h"
#include "zqcr/reg_access/reg_access_wrappers.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

constexpr int kMethodGet = 1;
constexpr uint32_t kPciKindMask = 0x20;
constexpr int kDeviceIdRead = 4;

// Frees the device list on every way out of the discovery.
struct DeviceList {
    mdev_info* devices = nullptr;
    int count = 0;
    ~DeviceList() { mdev_info_free(devices, count); }
};

}  // namespace

AggregatedPort::AggregatedPort(int type) : type_(static_cast<uint8_t>(type))
{
    // A ZtkGeneralException from any step is printed and the object still completes, so its
    // destructor later closes the handles; any other exception closes them here and is passed on.
    try {
        Corvel3Discovery();
        CheckedPartNumbers();
        CreateDeviceFile();
        FillDeviceFile();
    } catch (const ztk_core::ZtkGeneralException& e) {
        std::cout << e.what() << std::flush;
    } catch (...) {
        CloseAll();
        throw;
    }
}

AggregatedPort::AggregatedPort(const std::string& guid, const std::vector<std::string>& deviceNames, int type)
    : type_(static_cast<uint8_t>(type)), guid_(guid)
{
    try {
        OpenNamedDevices(deviceNames);
        CheckedPartNumbers();
        CreateDeviceFile();
        FillDeviceFile();
    } catch (...) {
        // A constructor that throws runs no destructor: the handles kept so far are closed here.
        CloseAll();
        throw;
    }
}

void AggregatedPort::OpenNamedDevices(const std::vector<std::string>& deviceNames)
{
    // Names beyond the fourth are ignored; with fewer than four names the remaining slots stay
    // null, and the part-number check then fails for them.
    for (size_t i = 0; i < deviceNames.size() && i < planes_.size(); ++i) {
        const std::string& name = deviceNames[i];
        mfile* mf = mdev_open(name.c_str());
        if (mf == nullptr) {
            ZTK_THROW("Failed to open the device: " + name);
        }
        uint32_t id = 0;
        // A device is kept only when the read succeeds and the low 16 bits of its id equal
        // kPlaneDeviceId; a refused handle is closed before the throw, while handles already
        // stored are left for CloseAll.
        if (read_device_id(mf, &id) != kDeviceIdRead) {
            mdev_close(mf);
            ZTK_THROW("Failed to read the device ID of: " + name);
        }
        if ((id & 0xffff) != kPlaneDeviceId) {
            mdev_close(mf);
            ZTK_THROW("The following device is not supported as aggregated device: " + name);
        }
        planes_[i] = mf;
    }
}

AggregatedPort::~AggregatedPort()
{
    CloseAll();
}

void AggregatedPort::CloseAll()
{
    for (mfile*& mf : planes_) {
        if (mf != nullptr) {
            mdev_close(mf);
            mf = nullptr;
        }
    }
    output_.Close();
}

void AggregatedPort::Corvel3Discovery()
{
    DeviceList list;
    // Only a null list is refused here; an empty list reaches the count check below and fails
    // there.
    list.devices = mdev_list_info_accessible(kPciKindMask, &list.count);
    if (list.devices == nullptr) {
        ZTK_THROW("No Planarized devices found");
    }
    int kept = 0;
    for (int i = 0; i < list.count; ++i) {
        mfile* mf = mdev_open(list.devices[i].name);
        if (mf == nullptr) {
            ZTK_THROW("Failed to open the device");
        }
        uint32_t id = 0;
        if (read_device_id(mf, &id) != kDeviceIdRead) {
            mdev_close(mf);
            ZTK_THROW("Failed to read the device ID");
        }
        // Devices with another id are closed and skipped; a fifth matching device is refused with
        // an error rather than ignored.
        if ((id & 0xffff) != kPlaneDeviceId) {
            mdev_close(mf);
            continue;
        }
        if (kept == kPlaneCount) {
            mdev_close(mf);
            ZTK_THROW("Too many devices in this setup");
        }
        planes_[kept++] = mf;
    }
    if (kept < kPlaneCount) {
        ZTK_THROW("Unable to detect planarized device on this system");
    }
}

void AggregatedPort::CheckedPartNumbers()
{
    PartNumbers partNumbers{};
    unsigned failed = GetSerialNumbers(partNumbers);
    ComparePartNumbers(partNumbers, failed);
}

unsigned AggregatedPort::GetSerialNumbers(PartNumbers& partNumbers)
{
    unsigned failed = 0;
    for (int slot = 0; slot < kPlaneCount; ++slot) {
        reg_access_hca_msgi_ext msgi{};
        // A slot without a handle counts as a failed read, as does a nonzero result. For example,
        // failures in slots 1 and 3 give 0b1010, i.e. 10, and those slots keep the zeros the
        // caller's array started with.
        int result = planes_[slot] != nullptr ? reg_access_msgi(planes_[slot], kMethodGet, &msgi) : -1;
        if (result != 0) {
            failed |= 1u << slot;
            ZTK_LOG_ERROR("Failed to send MSGI register for device " + OpenedName(planes_[slot]) +
                          ", error code: " + std::to_string(result) + "\n");
            continue;
        }
        for (int i = 0; i < kPartNumberLength; ++i) {
            partNumbers[slot][i] = static_cast<uint8_t>(msgi.part_number[i]);
        }
    }
    return failed;
}

std::string AggregatedPort::OpenedName(mfile* mf)
{
    return mf != nullptr ? mf->dev_name : "";
}

void AggregatedPort::ComparePartNumbers(const PartNumbers& partNumbers, unsigned failedReads)
{
    // A part number that could not be read matches nothing, not even another
    // one that could not be read: zeros prove no common system.
    bool same = failedReads == 0;
    // With every read good, each slot is compared byte for byte with slot 0; the first difference
    // stops the loop and leads to the throw.
    for (int slot = 1; same && slot < kPlaneCount; ++slot) {
        same = partNumbers[slot] == partNumbers[0];
    }
    if (!same) {
        ZTK_THROW("Unable to create aggregated device.\nThe provided devices are not part of the same Planarized "
                  "Netowrk");
    }
}

std::string AggregatedPort::DeviceFilePath() const
{
    // Example: type 0 gives /dev/dvk/planarized_device_pci, and any other type with guid "g1"
    // gives /dev/dvk/planarized_device_ib_g1; in-band GUIDs reach here only after passing
    // IsValidSystemImageGuid.
    return std::string(dvk_tool::kDeviceDirectory) + "/planarized_device_" + (type_ == 0 ? "pci" : "ib_" + guid_);
}

void AggregatedPort::CreateDeviceFile()
{
    dvk_tool::EnsureDeviceDirectory();
    // Mode 0644 applies only when the file is created; an existing file keeps its mode and is
    // truncated.
    if (!output_.Open(DeviceFilePath(), 0644)) {
        ZTK_THROW("Failed to open the device");
    }
}

void AggregatedPort::FillDeviceFile()
{
    Json::Value array(Json::arrayValue);
    for (mfile* mf : planes_) {
        Json::Value object(Json::objectValue);
        object["Device"] = DeviceLabel(mf);
        try {
            // Order matters: PMAOS is asked about the module that PMLP stored in "Module number".
            // Any of the four failing drops this plane's whole object, so the array may hold fewer
            // than four plane entries.
            SendingPLLP(mf, object, 1);
            SendingPPCR(mf, object, 1);
            SendingPMLP(mf, object, 1);
            SendingPMAOS(mf, object["Module number"].asInt(), object);
        } catch (const ztk_core::ZtkGeneralException&) {
            continue; // logged by the sender; this plane device is left out
        }
        array.append(object);
    }
    // The system type comes from the first plane alone and is appended last, so the array's final
    // element is never a plane entry.
    AppendSystemType(planes_[0], array);
    WriteDocument(array);
}

std::string AggregatedPort::DeviceLabel(mfile* mf) const
{
    if (mf == nullptr) {
        return "";
    }
    // The PCI form uses the configuration-space name when the device info has a non-empty one;
    // otherwise the handle's own name is used.
    if (type_ == 0 && mf->dinfo != nullptr && mf->dinfo->conf_dev_name[0] != '\0') {
        return mf->dinfo->conf_dev_name;
    }
    return mf->dev_name;
}

void AggregatedPort::SendingPLLP(mfile* mf, Json::Value& object, int localPort)
{
    reg_access_hca_pllp_reg_ext pllp{};
    pllp.local_port = static_cast<uint8_t>(localPort);
    if (reg_access_pllp(mf, kMethodGet, &pllp) != 0) {
        ZTK_THROW("Failed to send PLLP register for device " + OpenedName(mf));
    }
    // Each sender reads one register with the get method for the given local port (truncated to 8
    // bits) and throws with the handle's name when the access returns nonzero.
    object["Label port"] = static_cast<int>(pllp.label_port);
    object["IPIL"] = static_cast<int>(pllp.ipil);
    object["Split"] = static_cast<int>(pllp.split);
}

void AggregatedPort::SendingPPCR(mfile* mf, Json::Value& object, int localPort)
{
    reg_access_hca_ppcr_reg_ext ppcr{};
    ppcr.local_port = static_cast<uint8_t>(localPort);
    if (reg_access_ppcr(mf, kMethodGet, &ppcr) != 0) {
        ZTK_THROW("Failed to send PPCR registerfor device " + OpenedName(mf));
    }
    object["Plane"] = static_cast<int>(ppcr.plane);
}

void AggregatedPort::SendingPMLP(mfile* mf, Json::Value& object, int localPort)
{
    reg_access_hca_pmlp_reg_ext pmlp{};
    pmlp.local_port = static_cast<uint8_t>(localPort);
    if (reg_access_pmlp(mf, kMethodGet, &pmlp) != 0) {
        ZTK_THROW("Failed to send PMLP register for device " + OpenedName(mf));
    }
    object["Module number"] = static_cast<int>(pmlp.lane_module_mapping[0].module);
}

void AggregatedPort::SendingPMAOS(mfile* mf, int module, Json::Value& object)
{
    reg_access_hca_pmaos_reg_ext pmaos{};
    pmaos.module = static_cast<uint8_t>(module);
    if (reg_access_pmaos(mf, kMethodGet, &pmaos) != 0) {
        ZTK_THROW("Failed to send PMAOS register for device " + OpenedName(mf));
    }
    object["Primary"] = pmaos.secondary ? 1 : 0;
}

void AggregatedPort::SendingPMDR(mfile* mf, Json::Value& object)
{
    reg_access_hca_pmdr_reg_ext pmdr{};
    if (reg_access_pmdr(mf, kMethodGet, &pmdr) != 0) {
        ZTK_THROW("Failed to send PMDR register for device " + OpenedName(mf));
    }
    object["System Type"] = static_cast<int>(pmdr.system_type);
}

void AggregatedPort::AppendSystemType(mfile* mf, Json::Value& array)
{
    Json::Value object(Json::objectValue);
    try {
        SendingPMDR(mf, object);
    } catch (const ztk_core::ZtkGeneralException&) {
        object["System Type"] = 0;
    }
    array.append(object);
}

void AggregatedPort::WriteDocument(const Json::Value& document)
{
    if (!output_.Write(dvk_tool::StyledText(document))) {
        ZTK_THROW("Failed to write the device file " + DeviceFilePath());
    }
}
