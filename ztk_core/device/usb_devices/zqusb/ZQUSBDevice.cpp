/*
 * Speaks the adapter's command protocol. The constructor reads the USB device descriptor up to
 * three times and throws unless the vendor and product ids match. Read and Write build an I2C
 * command packet and send it through SendWithRetries. The frequency, version and serial commands
 * make a single transaction with no retry. The scan retries with 5 ms sleeps. The class is
 * registered with the device factory for two communication types.
 */
#include "ztk_core/device/usb_devices/zqusb/ZQUSBDevice.h"

#include "ztk_core/device/usb_devices/zqusb/Usbfs.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace ztk_core {

namespace {

// The standard request type: device to host, standard request, device as the recipient.
constexpr uint8_t kRequestTypeDeviceToHost = 0x80;
constexpr uint8_t kGetDescriptor = 6;
// Descriptor type 1 (device) in the high byte, with index 0 in the low byte.
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr int kScanWaitMs = 5;

std::string HexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char item[8];
    for (uint8_t byte : bytes) {
        // "0xFF " plus its terminator takes 6 bytes, so the 8-byte buffer always fits.
        std::snprintf(item, sizeof(item), "0x%X ", byte);
        text += item;
    }
    return text;
}

}  // namespace

ZQUSBDevice::ZQUSBDevice(const std::string& deviceName, eCommunicationType type) : ZQUSBCom(deviceName, type)
{
    GetZQUSBInfoData();
}

bool ZQUSBDevice::GetUSBDeviceControlInfo(uint8_t (&descriptor)[18])
{
    usbdevfs_ctrltransfer control{};
    control.bRequestType = kRequestTypeDeviceToHost;
    control.bRequest = kGetDescriptor;
    control.wValue = kDeviceDescriptor;
    control.wIndex = 0;
    control.wLength = sizeof(descriptor);
    control.timeout = kControlTimeoutMs;
    control.data = descriptor;
    // The ids end at byte 12; a shorter descriptor does not tell them.
    if (NodeCalls().ioctl(fd_, usbfs::kControl, &control) < 12) {
        ZTK_LOG_WARNING("Failed to get control info");
        return false;
    }
    return true;
}

void ZQUSBDevice::GetZQUSBInfoData()
{
    // A failed read and an id mismatch are both retried. After the third attempt the constructor
    // throws.
    for (int attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
        ZTK_LOG_DEBUG("Iteration number " + std::to_string(attempt));
        uint8_t descriptor[18] = {};
        // The ids are little-endian: descriptor[8] = 0xbf and descriptor[9] = 0x0a give 0x0abf.
        if (GetUSBDeviceControlInfo(descriptor) && (descriptor[8] | descriptor[9] << 8) == kVendorId &&
            (descriptor[10] | descriptor[11] << 8) == kProductId) {
            return;
        }
    }
    ZTK_THROW("Failed to get descriptor number");
}

void ZQUSBDevice::SetHeaderTransaction(size_t requestSize, size_t responseSize, uint8_t command,
                                       BulkTransactionPacket& packet)
{
    ZTK_LOG_DEBUG("Packet serialization");
    // This expects a fresh packet: the command lands at byte 0, the rest of the request is
    // zero-filled, and the response area is zero-filled to its size.
    packet.request.push_back(command);
    packet.request.resize(requestSize);
    packet.response.resize(responseSize);
}

bool ZQUSBDevice::SendWithRetries(BulkTransactionPacket& packet, std::exception_ptr& failure)
{
    // Only ZtkGeneralException is retried; any other exception leaves at once. failure keeps the
    // last attempt's exception.
    for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
        try {
            SendTransaction(packet);
            return true;
        } catch (const ZtkGeneralException&) {
            ZTK_LOG_WARNING("Failed to send ZQUSB packet. Retrying attempt " + std::to_string(attempt));
            failure = std::current_exception();
        }
    }
    return false;
}

void ZQUSBDevice::PrintRawData(const BulkTransactionPacket& packet)
{
    ZTK_LOG_DEBUG("Raw OutData: " + HexBytes(packet.request));
    ZTK_LOG_DEBUG("Raw InData: " + HexBytes(packet.response));
}

int32_t ZQUSBDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    if (length > kMaxTransfer) {
        ZTK_THROW("A read of " + std::to_string(length) + " bytes does not fit one adapter packet");
    }
    std::vector<uint8_t> addressBytes = RegisterAddressBytes(address);
    BulkTransactionPacket packet;
    // Example: with secondary address 0x50 and one address byte 0x10, the request is {0x01, width,
    // 0xA0, 0x10, 0xA1, length}. Here 0xA0 is (0x50*2) & 0xfe and 0xA1 is 0xA0 | 1.
    packet.request = {kRead, static_cast<uint8_t>(addressWidth_)};
    if (!addressBytes.empty()) {
        packet.request.push_back(WriteAddress());
        packet.request.insert(packet.request.end(), addressBytes.begin(), addressBytes.end());
    }
    packet.request.push_back(ReadAddress());
    packet.request.push_back(static_cast<uint8_t>(length));
    // The area holds the data bytes plus the trailing status byte, which GetResponse requires to
    // be 0.
    packet.response.resize(length + 1);
    ZTK_LOG_DEBUG("Read command: " + std::to_string(kRead));
    ZTK_LOG_DEBUG("Address width: " + std::to_string(addressWidth_));
    ZTK_LOG_DEBUG("Out buffer length: " + std::to_string(length));
    ZTK_LOG_DEBUG("In buffer length: " + std::to_string(length + 1));
    ZTK_LOG_DEBUG("Send read transaction");
    std::exception_ptr failure;
    // Read throws a new message here, while Write rethrows the last attempt's own exception.
    if (!SendWithRetries(packet, failure)) {
        ZTK_THROW("Failed to send ZQUSB packet after " + std::to_string(kTransferAttempts) + " retries");
    }
    PrintRawData(packet);
    if (length > 0) {
        // data must have room for length bytes. They are copied in order into the words' memory.
        std::memcpy(data, packet.response.data(), length);
    }
    return 0;
}

int32_t ZQUSBDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    if (length > kMaxTransfer) {
        ZTK_THROW("A write of " + std::to_string(length) + " bytes does not fit one adapter packet");
    }
    std::vector<uint8_t> addressBytes = RegisterAddressBytes(address);
    BulkTransactionPacket packet;
    packet.request = {kWrite, static_cast<uint8_t>(addressWidth_), WriteAddress()};
    packet.request.insert(packet.request.end(), addressBytes.begin(), addressBytes.end());
    packet.request.push_back(static_cast<uint8_t>(length));
    // The data words are taken as raw bytes in memory order, and only the first length bytes are
    // used.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (length > 0) {
        packet.request.insert(packet.request.end(), bytes, bytes + length);
    }
    packet.response.resize(1);
    ZTK_LOG_DEBUG("Write command: " + std::to_string(kWrite));
    ZTK_LOG_DEBUG("Address width: " + std::to_string(addressWidth_));
    ZTK_LOG_DEBUG("Write data size: " + std::to_string(length));
    ZTK_LOG_DEBUG("Send write transaction");
    std::exception_ptr failure;
    if (!SendWithRetries(packet, failure)) {
        std::rethrow_exception(failure);
    }
    PrintRawData(packet);
    return 0;
}

int32_t ZQUSBDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for ZQUSB Device!");
}

int32_t ZQUSBDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for ZQUSB Device!");
}

int32_t ZQUSBDevice::GetI2CFrequency()
{
    BulkTransactionPacket packet;
    // The answer is the frequency code byte followed by the status byte.
    SetHeaderTransaction(1, 2, kGetFrequency, packet);
    SendTransaction(packet);
    // The raw code byte is returned unconverted.
    return packet.response[0];
}

int32_t ZQUSBDevice::SetI2CFrequency(uint32_t frequencyCode)
{
    BulkTransactionPacket packet;
    SetHeaderTransaction(2, 1, kSetFrequency, packet);
    // Only the low 8 bits of the code are sent.
    packet.request[1] = static_cast<uint8_t>(frequencyCode);
    SendTransaction(packet);
    return 0;
}

int32_t ZQUSBDevice::GetFWVersion(int32_t& major, int32_t& minor)
{
    BulkTransactionPacket packet;
    // The answer is major, then minor, then the status byte.
    SetHeaderTransaction(1, 3, kFirmwareVersion, packet);
    SendTransaction(packet);
    major = packet.response[0];
    minor = packet.response[1];
    return 0;
}

void ZQUSBDevice::GetSerialNumber(uint32_t& serialNumber)
{
    BulkTransactionPacket packet;
    SetHeaderTransaction(1, 5, kSerialNumber, packet);
    SendTransaction(packet);
    // The four bytes are little-endian: 0x78 0x56 0x34 0x12 give 0x12345678. The fifth byte is the
    // status.
    serialNumber = static_cast<uint32_t>(packet.response[0]) | packet.response[1] << 8 | packet.response[2] << 16 |
                   static_cast<uint32_t>(packet.response[3]) << 24;
}

int32_t ZQUSBDevice::ScanI2CSecondary(uint8_t* flags)
{
    BulkTransactionPacket packet;
    SetHeaderTransaction(1, 128, kScan, packet);
    packet.shortAnswer = true;
    ZTK_LOG_DEBUG("Scan for devices with sleeping of 5 milliseconds");
    std::unique_ptr<OperatingSystemAPI> os;
    bool answered = false;
    // Up to ten tries, each failure followed by a 5 ms sleep. The OS API is created only on the
    // first failure.
    for (int attempt = 0; attempt < kTransferAttempts && !answered; ++attempt) {
        try {
            SendTransaction(packet);
            answered = true;
        } catch (const std::exception&) {
            ZTK_LOG_DEBUG("Waiting 5 milliseconds...");
            if (!os) {
                CreateOperatingSystemAPI(os);
            }
            os->SleepMilliseconds(kScanWaitMs);
        }
    }
    if (!answered) {
        ZTK_THROW("Failed to find ZQUSB devices");
    }
    // The last byte received is not an address.
    for (int32_t i = 0; i + 1 < packet.received; ++i) {
        uint8_t secondary = packet.response[static_cast<size_t>(i)] >> 1;
        flags[secondary] = 1;
        ZTK_LOG_DEBUG("Slave address found: " + std::to_string(secondary));
    }
    return 0;
}

}  // namespace ztk_core

// The same class serves both the adapter type and the USB path type.
ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_ZQUSBDevice, ztk_core::ZQUSBDevice, ztk_core::COMM_USB_ADAPTER,
                          ztk_core::COMM_USB_PATH)
