// The bridge tool's options as the parser hands them over: command codes,
// values checked before they are narrowed, and the parse failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upb/UPBTool.h"

namespace {

// The tool's state after one parse, copied out so the UPBTool can be dropped. result keeps Parse's
// return: 0 on success, 1 for a refused value or a stray argument, 4 for an unknown option or a
// missing value, as the failure table shows.
struct Parsed {
    int result = -1;
    uint32_t code = 0;
    std::string device;
    uint8_t pin = 0;
    uint8_t mask1 = 0;
    uint8_t mask2 = 0;
    uint8_t count = 0;
};

// The tool's parse of the arguments.
Parsed ParseArguments(const std::vector<std::string>& args)
{
    // argv[0] stands in as the program name, so the first option sits at argv[1]. The pointers
    // borrow from args, which must outlive the Parse call.
    std::vector<const char*> argv{"upb_tool"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    UPBTool tool;
    Parsed parsed;
    // The option parser's complaints go to standard error. They are captured and dropped so the
    // test output stays quiet.
    testing::internal::CaptureStderr();
    parsed.result = tool.Parse(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStderr();
    // The UART data has no getter, so the transmit rows check only the code.
    parsed.code = tool.GetCommandCode();
    parsed.device = tool.GetDeviceName();
    parsed.pin = tool.GetPinNumber();
    parsed.mask1 = tool.GetGroup1Mask();
    parsed.mask2 = tool.GetGroup2Mask();
    parsed.count = tool.GetReceiveCount();
    return parsed;
}

// Each command option overwrites the code, so the last one wins: --uart_open then --help gives
// kHelp. Numbers go through stoi, so " 9x" reads as 9. A parse keeps any pin from 0 to 255, and
// the range 1 to 8 is checked only when the command runs. A lone mask fills both groups. Masks are
// hex with or without 0x. Counts run from 0 to 240. Single-dash prefixes such as -dev and -upb_fw
// are accepted.
TEST(UpbToolOptions, OptionsSelectTheLastCommandWithItsValues)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
        uint8_t pin = 0;
        uint8_t mask1 = 0;
        uint8_t mask2 = 0;
        uint8_t count = 0;
    } cases[] = {
        {{}, UPBTool::kNoCommand},
        {{"-d", "/dev/dvk/upb-0.1", "-a"}, UPBTool::kGetAllPin},
        {{"--get_all_pin", "--uart_open"}, UPBTool::kUartOpen},
        {{"--uart_open", "--help"}, UPBTool::kHelp},
        {{"-p", "7"}, UPBTool::kGetSinglePin, 7},
        {{"--pin_clear", "0"}, UPBTool::kPinClear, 0},
        {{"--pin_set", "255"}, UPBTool::kPinSet, 255},
        {{"-u", " 9x"}, UPBTool::kPinToggle, 9},
        {{"--configure", "0xc0,0x40"}, UPBTool::kConfigure, 0, 0xc0, 0x40},
        {{"--configure", "0x40"}, UPBTool::kConfigure, 0, 0x40, 0x40},
        {{"-c", "ff,0"}, UPBTool::kConfigure, 0, 0xff, 0x00},
        {{"--uart_receive", "240"}, UPBTool::kUartReceive, 0, 0, 0, 240},
        {{"-s", "0"}, UPBTool::kUartReceive},
        {{"--uart_transmit", "ls -l"}, UPBTool::kUartTransmit},
        {{"-g"}, UPBTool::kGetDormel},
        {{"-o"}, UPBTool::kEnableDormel},
        {{"-k"}, UPBTool::kDisableDormel},
        {{"-z"}, UPBTool::kUartClose},
        {{"-m"}, UPBTool::kGetUartSettings},
        {{"-v"}, UPBTool::kFirmwareVersion},
        {{"-dev", "x", "-upb_fw"}, UPBTool::kFirmwareVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed parsed = ParseArguments(c.args);
        // Every row must parse cleanly. With no arguments, Parse still returns 0 and leaves
        // kNoCommand.
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.code, c.code);
        EXPECT_EQ(parsed.pin, c.pin);
        EXPECT_EQ(parsed.mask1, c.mask1);
        EXPECT_EQ(parsed.mask2, c.mask2);
        EXPECT_EQ(parsed.count, c.count);
    }
    // The device path is checked once here, since Case has no field for it.
    EXPECT_EQ(ParseArguments({"-d", "/dev/dvk/upb-0.1", "-a"}).device, "/dev/dvk/upb-0.1");
}

// 257 and -1 fail the byte check with the pin text, though 255 passes. "x" and an overflowing
// number fail inside stoi, whose text follows the prefix. A mask over 0xff or below 0 fails the
// mask check. An empty second mask fails stoi.
TEST(UpbToolOptions, ValuesThatDoNotFitAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        const char* text;
    } cases[] = {
        {{"--pin_set", "257"}, 1, "Invalid pin number, please select a pin number between 1 and 8."},
        {{"--pin_toggle", "-1"}, 1, "Invalid pin number, please select a pin number between 1 and 8."},
        {{"--get_single_pin", "x"}, 1, "stoi"},
        {{"--pin_clear", "99999999999"}, 1, "stoi"},
        {{"--configure", "0x140,0"}, 1, "Invalid pin mask, please select a mask between 0x0 and 0xff."},
        {{"--configure", "-1,0"}, 1, "Invalid pin mask, please select a mask between 0x0 and 0xff."},
        {{"--configure", "0x40,"}, 1, "stoi"},
        {{"--uart_receive", "241"}, 1, "The UART receive command supports up to 240 bytes per execution"},
        {{"--uart_receive", "abc"}, 1, "Invalid value for UART receive command"},
        {{"--uart_receive", "-1"}, 1, "Invalid value for UART receive command"},
        {{"--device", "x", "--get_all_pin", "extra"}, 1, "Found some non-option ARGV-elements extra "},
        {{"--bogus"}, 4, "Bad input parameter"},
        {{"--device"}, 4, "Bad input parameter"},
    };
    // Each row is parsed twice. Parse gives the numeric result. Run on a separate tool gives the
    // thrown message and the help text printed before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(ParseArguments(c.args).result, c.result);
        std::vector<const char*> argv{"upb_tool"};
        for (const std::string& arg : c.args) {
            argv.push_back(arg.c_str());
        }
        UPBTool tool;
        testing::internal::CaptureStderr();
        // Run prints the help text to standard output before it throws, so standard output is kept
        // for the check below.
        testing::internal::CaptureStdout();
        std::string message;
        // Catching std::exception takes the thrown UPBToolException. If Run throws nothing,
        // message stays empty and the comparison below fails.
        try {
            tool.Run(static_cast<int>(argv.size()), argv.data());
        } catch (const std::exception& failure) {
            message = failure.what();
        }
        std::string printed = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, std::string("Failed to parse arguments. ") + c.text);
        // rfind starting at 0 can match only at the first position, so this requires the help text
        // to open the output.
        EXPECT_EQ(printed.rfind("NAME\n", 0), 0u) << "the help text comes first";
    }
}

}  // namespace
