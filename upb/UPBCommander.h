#pragma once

#include <cstdint>
#include <string>

#include "upb/UPBToolException.h"
#include "ztk_core/device/usb_devices/upb/UPBDevice.h"

// The USB bridge as the bridge tool drives it: one request per command
// (GPIO pins, the Dormel recovery-mode switch, the UART channel, the
// bridge's firmware version), its reply decoded and printed on the standard
// output. Constructing it opens the bridge as the bridge device does; the
// device operations of the bridge device are not offered.
class UPBCommander : public ztk_core::UPBDevice {
public:
    static constexpr uint8_t kMaxPin = 8;
    static constexpr uint8_t kMaxReceive = 240;

    UPBCommander(const std::string& deviceName, ztk_core::eCommunicationType type);

    // Each throws UPBToolException "Not supported function".
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t GetI2CFrequency() override;
    int32_t SetI2CFrequency(uint32_t frequencyCode) override;
    int32_t ScanI2CSecondary(uint8_t* flags) override;
    int32_t GetFWVersion(int32_t& major, int32_t& minor) override;
    void GetSerialNumber(uint32_t& serialNumber) override;
    virtual void Unsupported();

    // Pins 1 to 8 (the others throw before anything is sent); masks as the
    // bridge takes them.
    void GetAllPin();
    void GetSinglePin(uint8_t pin);
    void ConfigurePinDefaultValue(uint8_t group1Mask, uint8_t group2Mask);
    void SetPin(uint8_t pin, bool set);
    void SetOutPinToggle(uint8_t pin);
    void GetDormelSetting();
    void EnableDisableDormel(bool enable);
    void GetUPBFWVersion();
    void GetUARTSettings();
    void OpenUART();
    void CloseUART();
    // Text that does not fit one request's length byte is refused unsent.
    void UARTTransmit(const std::string& data, bool appendCarriageReturn, bool quiet);
    // Prints what the bridge delivered; the number of bytes delivered.
    uint8_t UARTReceiveBytes(uint8_t count);

    // The printed texts of a reply; each checks that the reply holds the
    // bytes it reads and throws UPBToolException otherwise.
    static std::string PinGroupsText(const ztk_core::USBTransactionPacket& packet);
    static std::string SinglePinText(uint8_t pin, const ztk_core::USBTransactionPacket& packet);
    static std::string DormelText(const ztk_core::USBTransactionPacket& packet);
    static std::string FirmwareVersionText(const ztk_core::USBTransactionPacket& packet);
    static std::string UartStatusText(const ztk_core::USBTransactionPacket& packet);
    static std::string CloseStatusText(const ztk_core::USBTransactionPacket& packet);
    static std::string TransmitStatusText(const ztk_core::USBTransactionPacket& packet);
    // The received bytes, or the line saying there are none.
    static std::string ReceivedText(const ztk_core::USBTransactionPacket& packet);

protected:
    // The 8 header bytes; no port byte.
    void SetHeaderTransaction(uint8_t firstByte, uint8_t lengthByte, uint8_t expectedLength, uint8_t group,
                              uint8_t command, ztk_core::USBTransactionPacket& packet);
};
