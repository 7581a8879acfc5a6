#pragma once

// The aggregated device of a planarized switch system: its four plane
// devices, checked to be one system by their part numbers, and the
// planarized device file that describes their ports.

#include <json/json.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dvk_tool/OutputFiles.h"
#include "zqcr/zqcr.h"

class AggregatedPort {
public:
    static constexpr int kPlaneCount = 4;
    static constexpr uint32_t kPlaneDeviceId = 603;
    static constexpr int kPartNumberLength = 20;
    using PartNumbers = std::array<std::array<uint8_t, kPartNumberLength>, kPlaneCount>;

    // The PCI form (type 0): the whole flow; failures are printed, never thrown.
    explicit AggregatedPort(int type);
    // The in-band form (type 1): the four named devices of one system;
    // failures are thrown.
    AggregatedPort(const std::string& guid, const std::vector<std::string>& deviceNames, int type);
    virtual ~AggregatedPort();
    AggregatedPort(const AggregatedPort&) = delete;
    AggregatedPort& operator=(const AggregatedPort&) = delete;

    void Corvel3Discovery();
    // Returns a bit per slot whose read failed (bit i for slot i).
    unsigned GetSerialNumbers(PartNumbers& partNumbers);
    void ComparePartNumbers(const PartNumbers& partNumbers, unsigned failedReads = 0);
    void CreateDeviceFile();
    void FillDeviceFile();

    void SendingPLLP(mfile* mf, Json::Value& object, int localPort);
    void SendingPPCR(mfile* mf, Json::Value& object, int localPort);
    void SendingPMLP(mfile* mf, Json::Value& object, int localPort);
    void SendingPMAOS(mfile* mf, int module, Json::Value& object);
    void SendingPMDR(mfile* mf, Json::Value& object);
    void AppendSystemType(mfile* mf, Json::Value& array);
    void WriteDocument(const Json::Value& document);

    std::string DeviceFilePath() const;

private:
    void OpenNamedDevices(const std::vector<std::string>& deviceNames);
    void CheckedPartNumbers();
    void CloseAll();
    // "Device" of the file: the configuration-space node in the PCI form,
    // the handle's name in the in-band form.
    std::string DeviceLabel(mfile* mf) const;
    static std::string OpenedName(mfile* mf);

    dvk_tool::OutputFile output_;
    std::array<mfile*, kPlaneCount> planes_{};
    uint8_t type_ = 0;
    std::string guid_;
};
