/*
 * Tests the help formatting functions against exact expected strings. Table cases cover
 * FormatOptionText and the wrapping and padding rules of WrapText. A second table runs WrapText in
 * a child process with a time limit, so a wrap that never returns fails its case instead of
 * stopping the suite. The BridgeHelp fixture declares a full requester, registers it with a
 * dispatcher, and compares whole FormatUsage outputs in normal and hidden mode. Further tests
 * cover how long synopsis items are cut, how skipped sections are left out, and the output for a
 * requester with only hidden options.
 */
#include "cmdparser/HelpFormatter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cmdparser/tests/RecordingRequester.h"
#include "tests/support/MountSandbox.h"

namespace {

// Builds the padding strings the expected texts need.
std::string Blanks(size_t count) { return std::string(count, ' '); }

TEST(HelpFormatter, OptionText)
{
    struct Case {
        CommandLineOption option;
        std::string text;
    };
    // indent_level 2 gives the eight leading blanks of the last case.
    const Case cases[] = {
        {{"device", 'd', "<upb_device>", "", 0, false, false}, "-d|--device <upb_device>"},
        {{"help", 'h', "", "", 0, false, false}, "-h|--help"},
        {{"verify", ' ', "", "", 0, false, false}, "--verify"},
        {{"count", ' ', "<n>", "", 2, false, false}, "        --count <n>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatOptionText(c.option), c.text);
    }
}

TEST(HelpFormatter, WrapText)
{
    struct Case {
        const char* title;
        std::string text;
        size_t width, indent;
        bool indented, pad;
        std::string wrapped;
    };
    // The last blank within the 45-character window is at index 43, so only "x" moves to the next
    // line, at column 55.
    const std::string word45 = "0123456789 0123456789 0123456789 0123456789 x";  // 45 characters
    // A later line's window starts at the last indent blank, one before its text, so "secondLine"
    // with 44 characters is the most that fits before the blank that ends it.
    const std::string firstLine = "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa bbbbb";  // 45
    const std::string secondLine = std::string(20, 'c') + " " + std::string(23, 'd');  // 44
    const Case cases[] = {
        {"short text is kept", "Dvk device", 45, 55, false, false, "Dvk device"},
        {"45 characters are already wrapped", word45, 45, 55, false, false,
         "0123456789 0123456789 0123456789 0123456789\n" + Blanks(55) + "x"},
        {"first line holds 45, later lines 44", firstLine + " " + secondLine + " eeeee", 45, 2, false, false,
         firstLine + "\n  " + secondLine + "\n  eeeee"},
        {"word longer than the width is cut", std::string(50, 'w'), 45, 3, false, false,
         std::string(45, 'w') + "\n   " + std::string(5, 'w')},
        {"tab becomes four blanks", "a\tb", 45, 55, false, false, "a    b"},
        {"own line breaks keep the indentation", "one\ntwo\nthree", 90, 8, false, false,
         "one\n        two\n        three"},
        {"line break inside the window breaks there",
         "first line\nsecond line that is long enough to need a break after it", 45, 4, false, false,
         "first line\n    second line that is long enough to need a\n    break after it"},
        {"padded option column", Blanks(8) + "-h|--help", 45, 8, true, true, Blanks(8) + "-h|--help" + Blanks(36) + ": "},
        {"long option text wraps, then pads",
         Blanks(8) + "-g|--gpio_configuration <pin> <direction> <pull> <drive>", 45, 8, true, true,
         Blanks(8) + "-g|--gpio_configuration <pin> <direction>\n" + Blanks(8) + "<pull> <drive>" + Blanks(31) +
             ": "},
    };
    // SCOPED_TRACE names the failing case by its title.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(WrapText(c.text, c.width, c.indent, c.indented, c.pad), c.wrapped);
    }
}

TEST(HelpFormatter, WrapTextAlwaysReturns)
{
    struct Case {
        const char* title;
        std::string text;
        size_t width, indent;
        std::string wrapped;
    };
    const std::string longLine = "second line that is long enough to need a break after it";
    // Every case uses an indent of 0 or a width of 1 or 0, so the wrap loop must still move
    // forward through the text.
    const Case cases[] = {
        {"no indent, a line break inside the window", "first line\n" + longLine, 45, 0,
         "first line\nsecond line that is long enough to need a\nbreak after it"},
        {"no indent, text that starts with a line break", "\n" + longLine, 45, 0,
         "\nsecond line that is long enough to need a\nbreak after it"},
        {"no indent, two line breaks in the window", "a\nb\n" + longLine, 45, 0,
         "a\nb\nsecond line that is long enough to need a\nbreak after it"},
        {"width 1 with an indent: one character a line", "h_l", 1, 3, "h\n   _\n   l"},
        {"width 1 without an indent", "abc", 1, 0, "a\nb\nc"},
        {"width 0 is taken as 1", "ab", 0, 0, "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A wrapper that never returns must fail the case, not hang the suite.
        const int status = ztk_test::RunInChild(
            [&] { return WrapText(c.text, c.width, c.indent, false, false) == c.wrapped ? 0 : 1; },
            std::chrono::seconds(10));
        // RunInChild gives 0 for a match and 1 for a mismatch; any other status fails here.
        EXPECT_EQ(status, 0) << "137: never returned";
        if (status == 1) {
            // A mismatch is repeated in this process so the assertion prints both strings.
            EXPECT_EQ(WrapText(c.text, c.width, c.indent, false, false), c.wrapped);
        }
    }
}

// A requester like the USB bridge tool's, with a hidden option, a long one
// that wraps, and a further help section.
class BridgeHelp : public testing::Test {
protected:
    // "device" is mandatory, so it shows as <...> in the synopsis. "secret" is the only hidden
    // option, and the long gpio placeholder forces the option column to wrap.
    BridgeHelp() : requester("UPBTool OPTIONS"), dispatcher("UPBTool")
    {
        requester.SetDescription("Drives the bridge.\nSecond line.");
        requester.RegisterOption("help", 'h', "", "Show help message and exit", false, false, 0);
        requester.RegisterOption("device", 'd', "<upb_device>", "Device to use", false, true, 0);
        requester.RegisterOption("secret", ' ', "", "Hidden one", true, false, 0);
        requester.RegisterOption("gpio_configuration", 'g', "<pin> <direction> <pull> <drive>",
                                 "Configure a pin: direction, pull-up and drive strength of the output", false, false,
                                 0);
        requester.RegisterOption("uart_transmit", ' ', "<data>", "Send data bytes over the UART channel", false, false,
                                 0);
        // EXAMPLES holds a one-column entry and a two-column entry, so both layouts of
        // FormatHelpEntries appear in the usage.
        requester.AddSection({"EXAMPLES",
                              {{"e1", "upb_tool -d /dev/dvk/upb-0.1 --uart_transmit 0x41", ""},
                               {"e2", "-d", "names the bridge device"}}});
        dispatcher.RegisterRequester(&requester);
    }

    // requester is declared before dispatcher, so it is built first and is ready when the
    // constructor body registers it.
    RecordingRequester requester;
    CommandLineDispatcher dispatcher;
};

TEST_F(BridgeHelp, WholeUsage)
{
    // Expected text: the description's own line break keeps the 8-blank indent, the gpio text
    // wraps before "<pull>" and is padded, and its description continues at column 55. "--secret"
    // does not appear.
    const std::string expected = R"(NAME
    UPBTool

SYNOPSIS
    UPBTool OPTIONS
        [-h|--help] <-d|--device <upb_device>>
        [-g|--gpio_configuration <pin> <direction> <pull> <drive>]
        [--uart_transmit <data>]

DESCRIPTION
        Drives the bridge.
        Second line.

OPTIONS
    UPBTool OPTIONS
        -h|--help                                    : Show help message and exit
        -d|--device <upb_device>                     : Device to use
        -g|--gpio_configuration <pin> <direction>
        <pull> <drive>                               : Configure a pin: direction, pull-up and drive
                                                       strength of the output
        --uart_transmit <data>                       : Send data bytes over the UART channel

EXAMPLES
        upb_tool -d /dev/dvk/upb-0.1 --uart_transmit 0x41
        -d                                           : names the bridge device

)";
    EXPECT_EQ(FormatUsage(dispatcher, false), expected);
}

TEST_F(BridgeHelp, HiddenUsageListsOnlyHiddenOptionsAndNoDescription)
{
    // "--secret" plus its indent fills 16 columns, so 37 blanks bring the pad to 53 before ": ".
    const std::string expected = "NAME\n    UPBTool\n\nSYNOPSIS\n    UPBTool OPTIONS\n        [--secret]\n\n"
                                 "OPTIONS\n    UPBTool OPTIONS\n        --secret" +
                                 Blanks(37) + ": Hidden one\n\n";
    // EXAMPLES is skipped by title, so the hidden usage ends after the option block.
    EXPECT_EQ(FormatUsage(dispatcher, true, {"EXAMPLES"}), expected);
}

TEST_F(BridgeHelp, SkippedSectionsAreLeftOut)
{
    EXPECT_EQ(FormatSections(requester, {"EXAMPLES"}), "");
    // A skip list without a matching title leaves the section in.
    EXPECT_NE(FormatUsage(dispatcher, false, {"OTHER"}).find("EXAMPLES\n"), std::string::npos);
    EXPECT_EQ(FormatUsage(dispatcher, false, {"EXAMPLES"}).find("EXAMPLES\n"), std::string::npos);
}

TEST(HelpFormatter, SynopsisItemLongerThanALineIsCutAtABlank)
{
    RecordingRequester requester("R");
    // first is 42 characters and second 62, so the item "[--x first second]" is 111 characters
    // wide and is cut after the blank at index 47.
    const std::string first = "<" + std::string(40, 'a') + ">";
    const std::string second = "<" + std::string(60, 'b') + ">";
    requester.RegisterOption("x", ' ', first + " " + second, "", false, false, 0);
    requester.RegisterOption("verbose", 'v', "", "", false, false, 0);
    // The cut item's rest counts its indentation twice, so the next item no
    // longer fits on that line.
    EXPECT_EQ(FormatRequesterSynopsis(requester, false),
              "    R\n" + Blanks(8) + "[--x " + first + " \n" + Blanks(8) + second + "]\n" + Blanks(8) +
                  "[-v|--verbose]\n");
}

TEST(HelpFormatter, AllHiddenRequesterAndEmptyDescription)
{
    RecordingRequester requester("Quiet OPTIONS");
    requester.RegisterOption("secret", 's', "", "Hidden", true, false, 0);
    // With every option hidden, normal mode still prints the heading and an empty, indented line.
    EXPECT_EQ(FormatRequesterSynopsis(requester, false), "    Quiet OPTIONS\n" + Blanks(8) + "\n");
    EXPECT_EQ(FormatRequesterOptions(requester, false), "");
    // The description is empty, yet its entry still gives the 8-blank indent and a newline.
    EXPECT_EQ(FormatDescriptionSection(requester), Blanks(8) + "\n");
}

}  // namespace
