#pragma once

#include <cstdint>
#include <string>

#include "cmdparser/CommandLineDispatcher.h"
#include "cmdparser/CommandLineRequester.h"

// The USB bridge tool's command line: one command per run, chosen by the
// last command option given, run on the bridge named by --device.
class UPBTool : public CommandLineRequester {
public:
    enum CommandCode : uint32_t {
        kHelp = 0,
        kGetAllPin = 1,
        kGetSinglePin = 2,
        kConfigure = 3,
        kPinClear = 4,
        kPinSet = 5,
        kPinToggle = 6,
        kGetDormel = 7,
        kEnableDormel = 8,
        kDisableDormel = 9,
        kUartOpen = 10,
        kUartClose = 11,
        kUartTransmit = 12,
        kUartReceive = 13,
        kGetUartSettings = 14,
        kFirmwareVersion = 15,
        kNoCommand = 16,
    };

    UPBTool();

    // Records one option; values are checked before they are narrowed.
    // Throws UPBToolException or the standard conversion errors.
    int ApplyOption(const std::string& long_name, const std::string& value) override;

    // Parses the command line and runs its command. Throws on every failure:
    // a parse failure after printing the help text.
    void Run(int argc, const char* const argv[]);
    // The dispatcher's result for the command line; nothing is run.
    int Parse(int argc, const char* const argv[]);
    void PrintUsage() const;

    uint32_t GetCommandCode() const { return command_code_; }
    const std::string& GetDeviceName() const { return device_name_; }
    uint8_t GetPinNumber() const { return pin_number_; }
    uint8_t GetGroup1Mask() const { return group1_mask_; }
    uint8_t GetGroup2Mask() const { return group2_mask_; }
    uint8_t GetReceiveCount() const { return receive_count_; }

private:
    void RegisterOptions();
    void Execute();

    CommandLineDispatcher dispatcher_;
    uint32_t command_code_ = kNoCommand;
    std::string device_name_;
    std::string uart_data_;
    uint8_t pin_number_ = 0;
    uint8_t group1_mask_ = 0;
    uint8_t group2_mask_ = 0;
    uint8_t receive_count_ = 0;
};

// The whole run of upb_tool: the command line's command, a failure's text on
// standard output. Returns the exit status (0, or 1 on failure).
int UpbToolMain(int argc, const char* const argv[]);
