/*
 * Builds the bridge's I2C and system requests for one port, which is parsed from the device name
 * at construction. Each operation appends the nine-byte header of marker, length, 1, 0, 0, 0,
 * group, command and port; the firmware version request drops the port. It then adds its operands,
 * sends through SendTransaction, and reads fixed reply positions only after RequireReplyLength has
 * checked that the reply holds them. Reads and writes add the I2C target from AppendTarget and
 * retry through SendWithRetries; the other operations send once.
 */
#include "ztk_core/device/usb_devices/upb/UPBDevice.h"

#include <cstring>
#include <stdexcept>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

// The bridge uses different numbers for setting and for reporting a frequency: code 0 sends 2 and
// is recognized from a report of 400.
struct Frequency {
    int32_t code;     // the class's own
    uint8_t sent;     // what the set request carries
    uint16_t khz;     // what the bridge reports
};

constexpr Frequency kFrequencies[] = {{0, 2, 400}, {1, 1, 100}, {2, 3, 1000}};

// Reply byte 9 is the I2C status and data start at byte 10. A scan's bitmap also starts at byte 9
// and its 16 bytes give 128 flags.
constexpr uint32_t kStatusIndex = 9;
constexpr uint32_t kDataIndex = 10;
constexpr uint32_t kScanBytes = 16;

// The port digit follows the first '.' of the last path component, so a
// directory holding a '.' does not decide it.
int32_t PortOfName(const std::string& deviceName)
{
    size_t componentStart = deviceName.rfind('/');
    std::string component = deviceName.substr(componentStart == std::string::npos ? 0 : componentStart + 1);
    size_t dot = component.find('.');
    if (dot == std::string::npos) {
        ZTK_THROW("Missing UPB port.");
    }
    // Only a decimal digit is a port: stoi would take a sign or a blank.
    std::string digit = component.substr(dot + 1, 1);
    // Only one character is taken, so "upb-0.12" is port 1 and "upb-0." throws.
    if (digit.empty() || digit[0] < '0' || digit[0] > '9') {
        // This is the same exception type stoi raises for text it cannot convert.
        throw std::invalid_argument("stoi");
    }
    return std::stoi(digit);
}

}  // namespace

UPBDevice::UPBDevice(const std::string& deviceName, eCommunicationType type)
    : UPB(deviceName, type), port_(PortOfName(deviceName))
{
}

void UPBDevice::SetHeaderTransaction(uint8_t startByte, uint8_t lengthByte, uint8_t group, uint8_t command,
                                     USBTransactionPacket& packet)
{
    ZTK_LOG_DEBUG("Packet serialization");
    // The length byte is the caller's to give. In Read, Write and the frequency requests it equals
    // the whole request's size.
    packet.request.insert(packet.request.end(),
                          {startByte, lengthByte, 1, 0, 0, 0, group, command, static_cast<uint8_t>(port_)});
}

void UPBDevice::RequireReplyLength(const USBTransactionPacket& packet, uint32_t length)
{
    if (packet.ResponseLength() < length) {
        ZTK_THROW("The bridge's reply of " + std::to_string(packet.ResponseLength()) + " bytes is shorter than the " +
                  std::to_string(length) + " bytes expected");
    }
}

void UPBDevice::SendWithRetries(USBTransactionPacket& packet)
{
    // Only ZtkGeneralException is retried, and the same request is sent each time. The warning is
    // logged on every failure, including the tenth, which is rethrown.
    for (int attempt = 1;; ++attempt) {
        try {
            SendTransaction(packet);
            return;
        } catch (const ZtkGeneralException&) {
            ZTK_LOG_WARNING("Failed to send UPB packet. Retrying attempt " + std::to_string(attempt));
            if (attempt == kTransferAttempts) {
                throw;
            }
        }
    }
}

void UPBDevice::AppendTarget(uint32_t address, USBTransactionPacket& packet) const
{
    // The address bytes are made first, so an unsupported width throws before the request grows.
    std::vector<uint8_t> addressBytes = RegisterAddressBytes(address);
    packet.request.push_back(static_cast<uint8_t>(secondaryAddress_));
    packet.request.push_back(static_cast<uint8_t>(addressWidth_));
    if (addressBytes.empty()) {
        // Width 0 still sends one 0 byte where the address goes, so the target part is never
        // shorter than three bytes.
        packet.request.push_back(0);
    }
    packet.request.insert(packet.request.end(), addressBytes.begin(), addressBytes.end());
}

int32_t UPBDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    if (length > kMaxRead) {
        ZTK_THROW("A read of " + std::to_string(length) + " bytes does not fit one bridge reply");
    }
    ZTK_LOG_DEBUG("Sending read transaction");
    USBTransactionPacket packet;
    // The length byte equals the request's size: 9 header bytes, the secondary, the width,
    // max(width, 1) address bytes and the length. Width 2 gives 14 and width 0 gives 13.
    uint8_t lengthByte = static_cast<uint8_t>(addressWidth_ != 0 ? addressWidth_ + 12 : 13);
    SetHeaderTransaction(kRequestMarker, lengthByte, kI2cGroup, kRead, packet);
    AppendTarget(address, packet);
    packet.request.push_back(static_cast<uint8_t>(length));
    SendWithRetries(packet);
    RequireReplyLength(packet, kDataIndex);
    // The status is checked before the data length, so an I2C failure with a short reply reports
    // "I2C error".
    if (packet.response[kStatusIndex] != 0) {
        ZTK_THROW("I2C error");
    }
    RequireReplyLength(packet, kDataIndex + length);
    if (length > 0) {
        // length counts bytes, not words, so a length of 3 fills three bytes of data[0].
        std::memcpy(data, packet.response + kDataIndex, length);
    }
    return 0;
}

int32_t UPBDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    uint32_t headerAndTarget = 12 + (addressWidth_ != 0 ? addressWidth_ : 1);
    // The first test keeps the sum from wrapping. With width 2 the header and target take 14
    // bytes, so at most 241 data bytes fit.
    if (length > kMaxRequest || headerAndTarget + length > kMaxRequest) {
        ZTK_THROW("A write of " + std::to_string(length) + " bytes does not fit one bridge request");
    }
    ZTK_LOG_DEBUG("Sending write transaction");
    USBTransactionPacket packet;
    uint8_t lengthByte = static_cast<uint8_t>(headerAndTarget + length);
    SetHeaderTransaction(kRequestMarker, lengthByte, kI2cGroup, kWrite, packet);
    AppendTarget(address, packet);
    packet.request.push_back(static_cast<uint8_t>(length));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (length > 0) {
        packet.request.insert(packet.request.end(), bytes, bytes + length);
    }
    SendWithRetries(packet);
    RequireReplyLength(packet, kDataIndex);
    if (packet.response[kStatusIndex] != 0) {
        ZTK_THROW("I2C error");
    }
    return 0;
}

int32_t UPBDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for UPB Device!");
}

int32_t UPBDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for UPB Device!");
}

int32_t UPBDevice::GetI2CFrequency()
{
    ZTK_LOG_DEBUG("Get frequency transaction");
    USBTransactionPacket packet;
    SetHeaderTransaction(kRequestMarker, 9, kI2cGroup, kGetFrequency, packet);
    // Sent once, without the retries of Read and Write.
    SendTransaction(packet);
    RequireReplyLength(packet, 11);
    // The rate is little-endian in bytes 9 and 10: 0x90, 0x01 is 400 kHz, which maps to code 0.
    uint16_t khz = static_cast<uint16_t>(packet.response[9] | packet.response[10] << 8);
    for (const Frequency& frequency : kFrequencies) {
        if (frequency.khz == khz) {
            return frequency.code;
        }
    }
    ZTK_THROW("Invalid I2C frequency ID");
}

int32_t UPBDevice::SetI2CFrequency(uint32_t frequencyCode)
{
    ZTK_LOG_DEBUG("Set frequency transaction");
    const Frequency* chosen = nullptr;
    for (const Frequency& frequency : kFrequencies) {
        if (static_cast<uint32_t>(frequency.code) == frequencyCode) {
            chosen = &frequency;
        }
    }
    if (chosen == nullptr) {
        ZTK_THROW("Invalid i2c frequency: " + std::to_string(frequencyCode));
    }
    USBTransactionPacket packet;
    SetHeaderTransaction(kRequestMarker, 10, kI2cGroup, kSetFrequency, packet);
    packet.request.push_back(chosen->sent);
    // Nothing of the reply is read; only an error reply, through CheckForError, makes this fail.
    SendTransaction(packet);
    return 0;
}

int32_t UPBDevice::ScanI2CSecondary(uint8_t* flags)
{
    ZTK_LOG_DEBUG("I2C scan");
    USBTransactionPacket packet;
    SetHeaderTransaction(kRequestMarker, 9, kI2cGroup, kScan, packet);
    SendTransaction(packet);
    RequireReplyLength(packet, kStatusIndex + kScanBytes);
    for (uint32_t i = 0; i < kScanBytes; ++i) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            // Bit b of reply byte 9 + i sets flag 8 * i + b, so a byte 10 of 0x01 sets flag 8.
            flags[8 * i + bit] = (packet.response[kStatusIndex + i] >> bit) & 1;
        }
    }
    return 0;
}

// The bridge's own firmware version command: major and minor in reply bytes 8 and 9.
int32_t UPBDevice::GetFWVersion(int32_t& major, int32_t& minor)
{
    ZTK_LOG_DEBUG("Get FW version");
    USBTransactionPacket packet;
    SetHeaderTransaction(kRequestMarker, 8, kSystemGroup, kFirmwareVersion, packet);
    packet.request.pop_back(); // the command takes no port
    SendTransaction(packet);
    RequireReplyLength(packet, 10);
    major = packet.response[8];
    minor = packet.response[9];
    return 0;
}

void UPBDevice::GetSerialNumber(uint32_t& serialNumber)
{
    ZTK_LOG_DEBUG("Get serial number");
    USBTransactionPacket packet;
    SetHeaderTransaction(kRequestMarker, 8, kSystemGroup, kSerialNumber, packet);
    SendTransaction(packet);
    RequireReplyLength(packet, 10);
    // Little-endian in bytes 8 and 9: 0x34, 0x12 gives 0x1234.
    serialNumber = static_cast<uint32_t>(packet.response[8] | packet.response[9] << 8);
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_UPBDevice, ztk_core::UPBDevice, ztk_core::COMM_USB_BRIDGE)
