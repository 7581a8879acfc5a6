#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/device_info/DeviceInfoKeys.h"
#include "ztk_core/device/device_info/parsers/DeviceInfoParser.h"

namespace ztk_core {

// The device type of the database's "device_type" text; any other text is NIC.
enum eDeviceType : int32_t {
    DEVICE_TYPE_NIC = 0,
    DEVICE_TYPE_SWITCH = 1,
    DEVICE_TYPE_GEARBOX = 2,
    DEVICE_TYPE_CABLE = 3,
    DEVICE_TYPE_CABLON = 4,
    DEVICE_TYPE_RETIMER = 5,
};

// What the device-information database says of one hardware device id. The
// entry is read once, by the constructor, which throws ZtkGeneralException
// when the database has no readable entry for the id; the getters then throw
// ZtkGeneralException for a missing field, and the JSON library's error for a
// value of the wrong kind.
class DeviceInfo {
public:
    // location: device_info_keys::kDefaultLocation ("default") for the
    // configured database, else the database directory itself.
    DeviceInfo(int32_t hwDeviceId, const std::string& location);
    virtual ~DeviceInfo() = default;

    // The id parsed back from its text; std::out_of_range above 0x7fffffff.
    int32_t GetHwDeviceId() const;
    // "0x" and the id in lower-case hexadecimal.
    std::string GetHwDeviceIdText() const { return idText_; }

    std::string GetDeviceName() const;
    eDeviceType GetDeviceType() const;
    bool IsNic() const { return GetDeviceType() == DEVICE_TYPE_NIC; }
    bool IsSwitch() const { return GetDeviceType() == DEVICE_TYPE_SWITCH; }
    bool IsCable() const { return GetDeviceType() == DEVICE_TYPE_CABLE; }
    bool IsCablon() const;
    bool IsRetimer() const { return GetDeviceType() == DEVICE_TYPE_RETIMER; }

    // Tests of the id alone; they read no field.
    bool IsLinqor3() const { return hwDeviceId_ == kLinqor3Id; }
    bool IsLinqor3Pro() const { return hwDeviceId_ == kLinqor3ProId; }
    bool IsLinqor3Family() const { return IsLinqor3() || IsLinqor3Pro(); }
    bool IsTamseleSddv() const { return hwDeviceId_ == kTamseleSddvId; }
    bool IsNicNotLinqor3() const { return IsNic() && !IsLinqor3Family(); }

    // The ICMD mailbox in CR space ("zqcr_icmd_info").
    int32_t GetCmdPtrAddress() const { return Icmd(device_info_keys::cmd_ptr_address); }
    int32_t GetCmdPtrBitlen() const { return Icmd(device_info_keys::cmd_ptr_bitlen); }
    int32_t GetSemaphoreAddress() const { return Icmd(device_info_keys::semaphore_address); }
    int32_t GetStaticCfgNotDoneAddress() const { return Icmd(device_info_keys::static_cfg_not_done_address); }
    int32_t GetStaticCfgNotDoneOffset() const { return Icmd(device_info_keys::static_cfg_not_done_offset); }
    int32_t GetVersionBitOffset() const { return Icmd(device_info_keys::version_bit_offset); }
    int32_t GetVersionBitlen() const { return Icmd(device_info_keys::version_bitlen); }
    int32_t GetVersionAddress() const { return Icmd(device_info_keys::version_address); }

    // Where the fields of a 64-bit trace event lie ("tracers_info").
    int32_t GetPtrChunkSize() const { return Tracer(device_info_keys::ptr_chunk_size); }
    int32_t GetTsId() const { return Tracer(device_info_keys::ts_id); }
    int32_t GetEventTsOffs() const { return Tracer(device_info_keys::g_event_ts_offs); }
    int32_t GetEventTsSize() const { return Tracer(device_info_keys::g_event_ts_size); }
    int32_t GetEventLostBitOffs() const { return Tracer(device_info_keys::g_event_lost_bit_offs); }
    int32_t GetEventDataOffs() const { return Tracer(device_info_keys::g_event_data_offs); }
    int32_t GetEventDataSize() const { return Tracer(device_info_keys::g_event_data_size); }
    int32_t GetEventIdOffs() const { return Tracer(device_info_keys::g_event_id_offs); }
    int32_t GetEventIdSize() const { return Tracer(device_info_keys::g_event_id_size); }
    int32_t GetEventUnrelBitOffs() const { return Tracer(device_info_keys::g_event_unrel_bit_offs); }

private:
    static constexpr uint32_t kLinqor3Id = 0x1F5;
    static constexpr uint32_t kLinqor3ProId = 0x1F7;
    static constexpr uint32_t kTamseleSddvId = 0x82;

    int32_t Icmd(const char* field) const { return parser_->GetIntValue(field, device_info_keys::zqcr_icmd_info); }
    int32_t Tracer(const char* field) const { return parser_->GetIntValue(field, device_info_keys::tracers_info); }

    std::unique_ptr<DeviceInfoParser> parser_;
    uint32_t hwDeviceId_;
    std::string idText_;
};

}  // namespace ztk_core
