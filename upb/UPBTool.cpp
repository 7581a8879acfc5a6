/*
 * Turns the upb_tool command line into one bridge command and runs it. Options are registered from
 * kOptions with the dispatcher, and ApplyOption maps each option name and value into the stored
 * command code and its arguments. Each command option overwrites the code, so the last one given
 * is the one that runs. Run parses, then prints usage for help or calls Execute, which opens the
 * device and calls the matching UPBCommander method. UpbToolMain turns any exception into a
 * printed message and exit status 1.
 */
#include "upb/UPBTool.h"

#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "cmdparser/HelpFormatter.h"
#include "upb/UPBCommander.h"
#include "upb/UPBToolException.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

// One row per option, with its long and short names, its value placeholder and its help text, all
// passed to RegisterOption.
struct OptionRow {
    const char* long_name;
    char short_name;
    const char* placeholder;
    const char* description;
};

// Each row is registered the same way, in table order.
constexpr OptionRow kOptions[] = {
    {"help", 'h', "", "Show help message and exit"},
    {"device", 'd', "<upb_device>", "UPB device to work with"},
    {"get_all_pin", 'a', "", "Get modes and values of all pins"},
    {"get_single_pin", 'p', "<pin_number>", "Get mode and value of a single pin (1-7)"},
    {"configure", 'c', "<group1_mask> <group2_mask>", "Configure a pin with mode and value."},
    {"pin_clear", 't', "<pin_number>", "Clear (set to false) the output of a pin"},
    {"pin_set", 'j', "Pin number", "Set the output of a pin"},
    {"pin_toggle", 'u', "Pin number", "Toggle the output of a pin"},
    {"get_dormel_setting", 'g', "", "Get the current Dormel setting"},
    {"enable_dormel", 'o', "", "Enable Dormel mode"},
    {"disable_dormel", 'k', "", "Disable Dormel mode"},
    {"uart_open", 'n', "", "Open UART channel"},
    {"get_uart_settings", 'm', "", "Get current UART settings"},
    {"uart_close", 'z', "", "Close UART channel"},
    {"uart_transmit", 'x', "Data to send", "Transmit data over UART"},
    {"uart_receive", 's', "<1-240> bytes to read", "Receive a specified number of bytes from UART"},
    {"upb_fw_version", 'v', "", "Show UPB FW version"},
};

// Options that only select a command, in the order they are compared.
struct CommandRow {
    const char* long_name;
    uint32_t code;
};

// These options take no value, so any value given is ignored.
constexpr CommandRow kPlainCommands[] = {
    {"help", UPBTool::kHelp},
    {"get_all_pin", UPBTool::kGetAllPin},
    {"get_dormel_setting", UPBTool::kGetDormel},
    {"disable_dormel", UPBTool::kDisableDormel},
    {"enable_dormel", UPBTool::kEnableDormel},
    {"uart_open", UPBTool::kUartOpen},
    {"uart_close", UPBTool::kUartClose},
    {"get_uart_settings", UPBTool::kGetUartSettings},
    {"upb_fw_version", UPBTool::kFirmwareVersion},
};

// These take a decimal pin number as their value.
constexpr CommandRow kPinCommands[] = {
    {"get_single_pin", UPBTool::kGetSinglePin},
    {"pin_clear", UPBTool::kPinClear},
    {"pin_set", UPBTool::kPinSet},
    {"pin_toggle", UPBTool::kPinToggle},
};

constexpr const char* kDescription =
    "The purpose of this tool is to operate the UPB device which is a USB-Peripheral bridge device.\n"
    "It is designed to be connected at one end to a USB port (PC/Server) and another peripheral device at the other "
    "end.\n"
    "The peripheral device can be an I2C, SPI or UART devices.\n"
    "The UPB board has configurable GPIO pins that can be controlled by commands sent over the USB interface.\n"
    "Usage: upb_tool --device <device> command <--args>";

constexpr const char* kExamples[] = {
    "       upb_tool --device /dev/dvk/upb-0.1 --configure 0xc0,0xc0",
    "       upb_tool --device /dev/dvk/upb-0.1 --get_single_pin 1",
    "       upb_tool --device /dev/dvk/upb-0.1 --pin_clear 1",
    "       upb_tool --device /dev/dvk/upb-0.1 --pin_set 1",
    "       upb_tool --device /dev/dvk/upb-0.1 --get_single_pin 1",
    "       upb_tool --device /dev/dvk/upb-0.1 --get_all_pin",
    "       upb_tool --device /dev/dvk/upb-0.1 --get_dormel_setting",
    "       upb_tool --device /dev/dvk/upb-0.1 --enable_dormel",
    "       upb_tool --device /dev/dvk/upb-0.1 --disable_dormel",
    "       upb_tool --device /dev/dvk/upb-0.1 --uart_open",
    "       upb_tool --device /dev/dvk/upb-0.1 --uart_close",
    "       upb_tool --device /dev/dvk/upb-0.1 --get_uart_settings",
    "       upb_tool --device /dev/dvk/upb-0.1 --uart_transmit \"ls -l\"",
    "       upb_tool --device /dev/dvk/upb-0.1 --uart_receive 240",
    "       upb_tool --device /dev/dvk/upb-0.1 --uart_interactive_mode",
    "       upb_tool --upb_fw_version",
};

// A byte value from the command line; a value that does not fit a byte is
// refused rather than wrapped (257 would otherwise select pin 1).
uint8_t ByteValue(const std::string& text, int base, const std::string& refusal)
{
    // stoi throws for text that is not a number. With base 16, an optional 0x prefix is accepted,
    // so "0xc0" and "c0" both give 192.
    int value = std::stoi(text, nullptr, base);
    if (value < 0 || value > std::numeric_limits<uint8_t>::max()) {
        throw UPBToolException(refusal);
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

UPBTool::UPBTool() : CommandLineRequester("UPBTool OPTIONS"), dispatcher_("UPBTool")
{
    RegisterOptions();
}

void UPBTool::RegisterOptions()
{
    description_ = kDescription;
    for (const OptionRow& option : kOptions) {
        RegisterOption(option.long_name, option.short_name, option.placeholder, option.description, false, false, 0);
    }
    // The tool registers itself with the dispatcher after all options are in place.
    dispatcher_.RegisterRequester(this);
}

int UPBTool::ApplyOption(const std::string& long_name, const std::string& value)
{
    for (const CommandRow& row : kPlainCommands) {
        if (long_name == row.long_name) {
            command_code_ = row.code;
            return 0;
        }
    }
    if (long_name == "device") {
        device_name_ = value;
        return 0;
    }
    for (const CommandRow& row : kPinCommands) {
        if (long_name == row.long_name) {
            // This only checks that the value fits a byte. A value such as 9 passes here and is
            // refused by the commander's pin check after the device is opened.
            pin_number_ = ByteValue(value, 10, "Invalid pin number, please select a pin number between 1 and 8.");
            command_code_ = row.code;
            return 0;
        }
    }
    if (long_name == "configure") {
        // "mask1,mask2" in hexadecimal; a single value gives both masks.
        size_t comma = value.find(',');
        // With no comma, find gives npos and substr(0, npos) keeps the whole text for the first
        // mask.
        std::string first = value.substr(0, comma);
        // "0xc0,0x40" gives 0xC0 for group 1 and 0x40 for group 2.
        std::string second = comma == std::string::npos ? value : value.substr(comma + 1);
        const std::string refusal = "Invalid pin mask, please select a mask between 0x0 and 0xff.";
        group1_mask_ = ByteValue(first, 16, refusal);
        group2_mask_ = ByteValue(second, 16, refusal);
        command_code_ = kConfigure;
        return 0;
    }
    if (long_name == "uart_transmit") {
        // The text is stored as given, and Execute later sends it with a carriage return appended.
        uart_data_ = value;
        command_code_ = kUartTransmit;
        return 0;
    }
    if (long_name == "uart_receive") {
        int count = 0;
        try {
            // Non-numeric text becomes this tool's error message. The other stoi failures are not
            // caught here.
            count = std::stoi(value);
        } catch (const std::invalid_argument&) {
            throw UPBToolException("Invalid value for UART receive command");
        }
        // The upper bound is checked before the negative case. "300" gets the 240-byte message and
        // "-1" the invalid-value one.
        if (count > UPBCommander::kMaxReceive) {
            throw UPBToolException("The UART receive command supports up to 240 bytes per execution");
        }
        if (count < 0) {
            throw UPBToolException("Invalid value for UART receive command");
        }
        // After both checks the value is between 0 and 240, so the cast keeps it exact.
        receive_count_ = static_cast<uint8_t>(count);
        command_code_ = kUartReceive;
        return 0;
    }
    // A nonzero return marks the parse as failed, and Run then prints usage and throws.
    std::cout << "Unknown flag specified" << std::endl;
    return 1;
}

void UPBTool::PrintUsage() const
{
    // The option list comes from what was registered with the dispatcher, followed by the fixed
    // examples.
    std::cout << FormatUsage(dispatcher_, false) << "\n" << "EXAMPLES\n";
    for (const char* example : kExamples) {
        std::cout << example << "\n";
    }
}

int UPBTool::Parse(int argc, const char* const argv[])
{
    return dispatcher_.Dispatch(argc, argv, false);
}

void UPBTool::Run(int argc, const char* const argv[])
{
    // Any parse failure ends the run, an unknown option included: a command
    // given before it must not run on a half-understood command line.
    if (Parse(argc, argv) != 0) {
        PrintUsage();
        throw UPBToolException("Failed to parse arguments. " + dispatcher_.GetErrorText());
    }
    // Help never opens the device.
    if (command_code_ == kHelp) {
        PrintUsage();
        return;
    }
    Execute();
}

void UPBTool::Execute()
{
    // The device is opened before the switch, so every command, including one with no case, needs
    // a device that opens.
    UPBCommander commander(device_name_, ztk_core::COMM_USB_BRIDGE);
    switch (command_code_) {
    case kGetAllPin: commander.GetAllPin(); break;
    case kGetSinglePin: commander.GetSinglePin(pin_number_); break;
    case kConfigure: commander.ConfigurePinDefaultValue(group1_mask_, group2_mask_); break;
    case kPinClear: commander.SetPin(pin_number_, false); break;
    case kPinSet: commander.SetPin(pin_number_, true); break;
    case kPinToggle: commander.SetOutPinToggle(pin_number_); break;
    case kGetDormel: commander.GetDormelSetting(); break;
    case kEnableDormel: commander.EnableDisableDormel(true); break;
    case kDisableDormel: commander.EnableDisableDormel(false); break;
    case kUartOpen: commander.OpenUART(); break;
    case kUartClose: commander.CloseUART(); break;
    // Transmit from the command line always appends a carriage return and prints the status.
    case kUartTransmit: commander.UARTTransmit(uart_data_, true, false); break;
    case kUartReceive: commander.UARTReceiveBytes(receive_count_); break;
    case kGetUartSettings: commander.GetUARTSettings(); break;
    case kFirmwareVersion: commander.GetUPBFWVersion(); break;
    default: throw UPBToolException("Unknown command code. " + std::to_string(command_code_));
    }
}

int UpbToolMain(int argc, const char* const argv[])
{
    UPBTool tool;
    try {
        // Parse failures, refused values, failed opens and short replies all arrive here as
        // exceptions.
        tool.Run(argc, argv);
    } catch (const std::exception& error) {
        // The message goes to the standard output, and only the system reason below goes to the
        // standard error.
        std::cout << error.what() << std::endl;
        // A device that did not open: the file (the name up to any '_'
        // suffix) and the system's reason.
        auto* failure = dynamic_cast<const ztk_core::ZtkGeneralException*>(&error);
        // A positive code is passed to strerror as a system error number.
        if (failure != nullptr && failure->GetCode() > 0) {
            // "/dev/dvk/upb-0.1_a" prints as "/dev/dvk/upb-0.1", and a name with no '_' prints
            // whole.
            const std::string path = tool.GetDeviceName().substr(0, tool.GetDeviceName().find('_'));
            std::cerr << (path.empty() ? "\"\"" : path) << ": " << std::strerror(failure->GetCode()) << std::endl;
        }
        return 1;
    }
    return 0;
}
