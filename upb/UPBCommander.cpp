/*
 * Builds each bridge command as an 8-byte header plus a payload in a new USBTransactionPacket,
 * sends it with SendTransaction, then decodes the reply bytes into text on the standard output.
 * SetHeaderTransaction writes the start byte, the total request length and the expected reply
 * length. The static decoders call RequireLength before they read any payload byte at offset 8 or
 * later. Pin numbers and transmit sizes are checked before anything is sent. Debug lines go
 * through LogDebugAt with fixed line numbers.
 */
#include "upb/UPBCommander.h"

#include <iostream>

#include "ztk_core/ztk_core_utils/Logger.h"

using ztk_core::USBTransactionPacket;

namespace {

// First byte of every request.
constexpr uint8_t kStart = 0x26;
[[maybe_unused]] constexpr uint8_t kSystemGroup = 0x02;
constexpr uint8_t kGpioGroup = 0x04;
constexpr uint8_t kUartGroup = 0x07;
constexpr uint8_t kUartChannel = 0x01;
// Sent as the second payload byte of the toggle request.
constexpr uint8_t kTogglePeriod = 100;
// A request's length byte holds its total size, so no request may exceed what one byte can state.
[[maybe_unused]] constexpr size_t kMaxRequest = 255;

// The command log lines carry fixed line numbers, so that a log reads the
// same whatever build of the tool wrote it.
void LogDebugAt(const char* function, int line, const std::string& message)
{
    // The static check runs first, so a disabled debug level skips the logger lookup and message
    // building.
    if (!ztk_core::Logger::MayPrint(ztk_core::kLogDebug)) {
        return;
    }
    // The site passed to the logger carries the fixed line, not the caller's real one.
    ztk_core::Logger* logger =
        ztk_core::Logger::GetInstance(ztk_core::LogSite{__FILE__, function, line}, "ZTK_PRINT_LOG");
    if (logger->WouldPrint(ztk_core::kLogDebug)) {
        logger->Debug(message);
    }
}

#define UPB_LOG_DEBUG(line, message) LogDebugAt(__func__, line, message)

void RequireLength(const USBTransactionPacket& packet, uint32_t length)
{
    // Every decoder calls this before indexing response, so a short reply becomes an exception and
    // never an out-of-range read.
    if (packet.ResponseLength() < length) {
        throw UPBToolException("The bridge's reply of " + std::to_string(packet.ResponseLength()) +
                               " bytes is shorter than the " + std::to_string(length) + " bytes expected");
    }
}

void CheckPin(uint8_t pin)
{
    // Pins count from 1, so 0 is refused as well as anything above kMaxPin.
    if (pin < 1 || pin > UPBCommander::kMaxPin) {
        throw UPBToolException("Invalid pin number, please select a pin number between 1 and 8.");
    }
}

std::string Bit(uint8_t byte, int bit)
{
    return std::to_string((byte >> bit) & 1);
}

std::string GroupLine(int group, uint8_t byte)
{
    std::string number = std::to_string(group);
    // Bit 7 marks a group that is not configured, and then no mode or values are printed.
    // Otherwise bit 6 is the mode and bits 0 and up are the pin values. For example, 0x45 in group
    // 1 gives Output with pin 1 at 1, pin 2 at 0, pin 3 at 1 and pin 4 at 0.
    if (byte & 0x80) {
        return "GPIO of Group number " + number + " is not configured yet\n";
    }
    std::string line = "Group number " + number + (group == 1 ? ", pins 1-4" : ", pins 5-7") +
                       ", Mode:" + ((byte & 0x40) ? "Output" : "Input") + " |";
    // Group 1 covers pins 1-4 (bits 0-3), and group 2 covers pins 5-7 (bits 0-2).
    int firstPin = group == 1 ? 1 : 5;
    int pins = group == 1 ? 4 : 3;
    for (int i = 0; i < pins; ++i) {
        line += std::string(i == 0 ? " " : ", ") + "pin " + std::to_string(firstPin + i) + " value:" + Bit(byte, i);
    }
    return line + "\n";
}

std::string UnknownStatus(uint8_t status)
{
    // The status byte is appended as a raw character, not as decimal digits.
    return std::string("Unknown error command: ") + static_cast<char>(status) + "\n";
}

}  // namespace

UPBCommander::UPBCommander(const std::string& deviceName, ztk_core::eCommunicationType type)
    : UPBDevice(deviceName, type)
{
}

int32_t UPBCommander::Read(uint32_t, uint32_t, uint32_t*) { throw UPBToolException("Not supported function"); }
int32_t UPBCommander::Write(uint32_t, uint32_t, const uint32_t*) { throw UPBToolException("Not supported function"); }
int32_t UPBCommander::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    throw UPBToolException("Not supported function");
}
int32_t UPBCommander::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    throw UPBToolException("Not supported function");
}
int32_t UPBCommander::GetI2CFrequency() { throw UPBToolException("Not supported function"); }
int32_t UPBCommander::SetI2CFrequency(uint32_t) { throw UPBToolException("Not supported function"); }
int32_t UPBCommander::ScanI2CSecondary(uint8_t*) { throw UPBToolException("Not supported function"); }
int32_t UPBCommander::GetFWVersion(int32_t&, int32_t&) { throw UPBToolException("Not supported function"); }
void UPBCommander::GetSerialNumber(uint32_t&) { throw UPBToolException("Not supported function"); }
void UPBCommander::Unsupported() { throw UPBToolException("Not supported function"); }

void UPBCommander::SetHeaderTransaction(uint8_t firstByte, uint8_t lengthByte, uint8_t expectedLength, uint8_t group,
                                        uint8_t command, USBTransactionPacket& packet)
{
    UPB_LOG_DEBUG(29, "Packet serialization");
    // The length byte is the whole request size, so reserving it lets the payload bytes that
    // follow fit without regrowth. For example, 0x09 is the 8 header bytes plus one pin byte.
    packet.request.reserve(lengthByte);
    // Bytes are appended at the end, so the packet must be empty. Each command builds a new one.
    packet.request.insert(packet.request.end(), {firstByte, lengthByte, 0x01, 0x00, 0x00, 0x00, group, command});
    // The reply length the transaction waits for, which each command sets to match what its
    // decoder reads.
    packet.expectedLength = expectedLength;
}

// ---- decoding ----

std::string UPBCommander::PinGroupsText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 10);
    // Byte 8 is group 1 and byte 9 is group 2, each decoded by GroupLine.
    return GroupLine(1, packet.response[8]) + GroupLine(2, packet.response[9]);
}

std::string UPBCommander::SinglePinText(uint8_t pin, const USBTransactionPacket& packet)
{
    RequireLength(packet, 11);
    static const char* const kModes[] = {"Input", "Output", "GPIO not configured yet"};
    // Byte 9 is the mode and byte 10 the value. Modes 0-2 index kModes, and any higher byte prints
    // the failure text instead of reading past the array.
    uint8_t mode = packet.response[9];
    return "Pin number: " + std::to_string(pin) + ", Mode: " + (mode < 3 ? kModes[mode] : "Failed to get mode") +
           ", Value: " + std::to_string(packet.response[10]) + "\n";
}

std::string UPBCommander::DormelText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 10);
    // A nonzero byte 8 means no device was detected, and then the setting in byte 9 is not
    // reported.
    if (packet.response[8] != 0) {
        return "Check dormel connection, no device detected.\n";
    }
    return packet.response[9] != 0 ? "Dormel mode enabled.\n" : "Dormel mode disabled.\n";
}

std::string UPBCommander::FirmwareVersionText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 11);
    // Bytes 8, 9 and 10 print as major.minor-build, so bytes 1, 2 and 3 give "1.2-3".
    return "UPB FW version: " + std::to_string(packet.response[8]) + "." + std::to_string(packet.response[9]) + "-" +
           std::to_string(packet.response[10]) + "\n";
}

std::string UPBCommander::UartStatusText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 14);
    const uint8_t* baud = packet.response + 10;
    // The baud rate is little-endian in bytes 10-13. 00 C2 01 00 gives 0x01C200 = 115200. The top
    // byte is widened before the 24-bit shift so that a value of 0x80 or more does not shift into
    // the sign bit of int.
    uint32_t rate = baud[0] | baud[1] << 8 | baud[2] << 16 | static_cast<uint32_t>(baud[3]) << 24;
    return std::string("Port status: ") + (packet.response[9] != 0 ? "Opened" : "Closed") +
           ", Baud rate: " + std::to_string(rate) + "\n";
}

std::string UPBCommander::CloseStatusText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 10);
    switch (uint8_t status = packet.response[9]) {
    case 0: return "UART channel is closed\n";
    case 1: return "Error: In-valid Command sent\n";
    case 2: return "Error: UART Port is not opened\n";
    default: return UnknownStatus(status);
    }
}

std::string UPBCommander::TransmitStatusText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 10);
    switch (uint8_t status = packet.response[9]) {
    case 0: return "Data transmitted successfully.\n";
    case 3: return "Error: UART Port is not opened\n";
    default: return UnknownStatus(status);
    }
}

std::string UPBCommander::ReceivedText(const USBTransactionPacket& packet)
{
    RequireLength(packet, 10);
    // Byte 9 is the number of bytes delivered, and they follow from byte 10.
    uint8_t count = packet.response[9];
    if (count == 0) {
        return "There is no pending buffer to print\n";
    }
    // The second check covers the delivered bytes themselves. A count of 5 needs a reply of at
    // least 15 bytes.
    RequireLength(packet, 10u + count);
    // The bytes are returned as they came, with no terminator or filtering.
    return std::string(reinterpret_cast<const char*>(packet.response + 10), count);
}

// ---- commands ----

void UPBCommander::GetSinglePin(uint8_t pin)
{
    USBTransactionPacket packet;
    // The check comes before the header is built, so a bad pin sends nothing.
    CheckPin(pin);
    UPB_LOG_DEBUG(69, "Get single pin number");
    // The request is 9 bytes (header plus pin), and the reply is 11 bytes, the length
    // SinglePinText requires.
    SetHeaderTransaction(kStart, 0x09, 0x0B, kGpioGroup, 0x01, packet);
    packet.request.push_back(pin);
    SendTransaction(packet);
    std::cout << SinglePinText(pin, packet);
}

void UPBCommander::GetAllPin()
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(120, "Get all pin");
    SetHeaderTransaction(kStart, 0x08, 0x0A, kGpioGroup, 0x02, packet);
    SendTransaction(packet);
    std::cout << PinGroupsText(packet);
}

void UPBCommander::ConfigurePinDefaultValue(uint8_t group1Mask, uint8_t group2Mask)
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(133, "Configure");
    // The request is 10 bytes: the header plus one mask per group.
    SetHeaderTransaction(kStart, 0x0A, 0x0A, kGpioGroup, 0x03, packet);
    packet.request.insert(packet.request.end(), {group1Mask, group2Mask});
    SendTransaction(packet);
    std::cout << PinGroupsText(packet);
}

void UPBCommander::SetPin(uint8_t pin, bool set)
{
    USBTransactionPacket packet;
    CheckPin(pin);
    UPB_LOG_DEBUG(154, "Pin number from the user: " + std::to_string(pin));
    // The bridge takes a one-hot mask, so pin 3 becomes 0x04 and pin 8 becomes 0x80.
    uint8_t mask = static_cast<uint8_t>(1u << (pin - 1));
    UPB_LOG_DEBUG(156, "Pin number after bitwise operation: " + std::to_string(mask));
    // Command 0x05 sets the pin and 0x04 clears it. No reply text is printed.
    SetHeaderTransaction(kStart, 0x09, 0x0A, kGpioGroup, set ? 0x05 : 0x04, packet);
    packet.request.push_back(mask);
    SendTransaction(packet);
}

void UPBCommander::SetOutPinToggle(uint8_t pin)
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(170, "Set out pin toggle");
    // The bridge counts the toggle request without its period byte.
    SetHeaderTransaction(kStart, 0x09, 0x0A, kGpioGroup, 0x06, packet);
    // The pin number goes out as it is, not as the mask SetPin sends.
    packet.request.insert(packet.request.end(), {pin, kTogglePeriod});
    SendTransaction(packet);
}

void UPBCommander::GetDormelSetting()
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(203, "Get dormel setting");
    // Reads the setting and prints it. EnableDisableDormel decodes its reply the same way.
    SetHeaderTransaction(kStart, 0x08, 0x0A, kGpioGroup, 0x07, packet);
    SendTransaction(packet);
    std::cout << DormelText(packet);
}

void UPBCommander::EnableDisableDormel(bool enable)
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(216, "Enable disable Dormil");
    SetHeaderTransaction(kStart, 0x09, 0x0A, kGpioGroup, 0x08, packet);
    packet.request.push_back(enable ? 0x01 : 0x00);
    SendTransaction(packet);
    std::cout << DormelText(packet);
}

void UPBCommander::OpenUART()
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(239, "Set UART settings");
    // The request is 15 bytes (8 + 7 payload), and the 16-byte reply covers the 14 that
    // UartStatusText reads.
    SetHeaderTransaction(kStart, 0x0F, 0x10, kUartGroup, 0x02, packet);
    // Channel 1, 115200 baud (little-endian), then the data format bytes.
    packet.request.insert(packet.request.end(), {kUartChannel, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x01});
    SendTransaction(packet);
    std::cout << UartStatusText(packet);
}

void UPBCommander::GetUARTSettings()
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(259, "Get UART settings");
    SetHeaderTransaction(kStart, 0x09, 0x10, kUartGroup, 0x01, packet);
    packet.request.push_back(kUartChannel);
    SendTransaction(packet);
    std::cout << UartStatusText(packet);
}

void UPBCommander::GetUPBFWVersion()
{
    USBTransactionPacket packet;
    UPB_LOG_DEBUG(273, "Get UPB FW version");
    // This is the only request sent to the system group. It expects an 11-byte reply.
    SetHeaderTransaction(kStart, 0x08, 0x0B, kSystemGroup, 0x02, packet);
    SendTransaction(packet);
    std::cout << FirmwareVersionText(packet);
}

void UPBCommander::CloseUART()
{
    USBTransactionPacket packet;
    SetHeaderTransaction(kStart, 0x0A, 0x0A, kUartGroup, 0x03, packet);
    // The request is 10 bytes: the header, then the channel and 0x01.
    packet.request.insert(packet.request.end(), {kUartChannel, 0x01});
    SendTransaction(packet);
    std::cout << CloseStatusText(packet);
}

void UPBCommander::UARTTransmit(const std::string& data, bool appendCarriageReturn, bool quiet)
{
    USBTransactionPacket packet;
    // The carriage return counts toward both the count byte and the size limit.
    size_t count = data.size() + (appendCarriageReturn ? 1 : 0);
    // Header, channel and count byte come first; the length byte holds the whole.
    if (count + 10 > kMaxRequest) {
        throw UPBToolException("The UART transmit command supports up to " +
                               std::to_string(kMaxRequest - 10 - (appendCarriageReturn ? 1 : 0)) +
                               " bytes per execution");
    }
    UPB_LOG_DEBUG(316, "UART Transmit");
    // The reply is always 10 bytes, whatever the amount of data.
    SetHeaderTransaction(kStart, static_cast<uint8_t>(count + 10), 0x0A, kUartGroup, 0x04, packet);
    packet.request.insert(packet.request.end(), {kUartChannel, static_cast<uint8_t>(count)});
    packet.request.insert(packet.request.end(), data.begin(), data.end());
    if (appendCarriageReturn) {
        packet.request.push_back(0x0D);
    }
    SendTransaction(packet);
    if (!quiet) {
        std::cout << TransmitStatusText(packet);
    }
}

uint8_t UPBCommander::UARTReceiveBytes(uint8_t count)
{
    USBTransactionPacket packet;
    // With 240 bytes the expected reply is 250, which still fits the one-byte expected length.
    if (count > kMaxReceive) {
        throw UPBToolException("The UART receive command supports up to 240 bytes per execution");
    }
    UPB_LOG_DEBUG(403, "UART Receive bytes");
    // The request is always 10 bytes (header, channel, count), and the expected reply grows with
    // the count.
    SetHeaderTransaction(kStart, 0x0A, static_cast<uint8_t>(count + 0x0A), kUartGroup, 0x05, packet);
    packet.request.insert(packet.request.end(), {kUartChannel, count});
    SendTransaction(packet);
    std::cout << ReceivedText(packet) << std::flush;
    // The value is the count the bridge reported, not the count requested. ReceivedText has
    // already checked that byte 9 exists.
    return packet.response[9];
}
