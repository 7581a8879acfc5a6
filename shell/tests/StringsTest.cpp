// The token helpers, shell quoting and the placeholder dictionary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/utils/Dictionary.h"
#include "shell/utils/Strings.h"

namespace {

using namespace vrk::ztk::shell::utils;

// Each helper strips only blanks and tabs, so a newline inside or at the end of the text stays, as
// the last case shows.
TEST(ShellStrings, StripAndSkip)
{
    const struct {
        const char* text;
        const char* both;
        const char* leading;
        const char* trailing;
    } cases[] = {
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {"fw", "fw", "fw", "fw"},
        {" \tfw  info\t ", "fw  info", "fw  info\t ", " \tfw  info"},
        {"a\nb ", "a\nb", "a\nb ", "a\nb"}, // only blanks and tabs separate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StripLeadingTrailingWhitespaces(c.text), c.both);
        EXPECT_EQ(StripLeadingWhitespaces(c.text), c.leading);
        EXPECT_EQ(StripTrailingWhitespaces(c.text), c.trailing);
    }
    // Gives the index of the first non-blank at or after the start index, here 4 for "cd". It
    // gives kNoPosition when only blanks remain or when the start is already kNoPosition.
    EXPECT_EQ(SkipLeadingWhitespaces("ab  cd", 2), 4u);
    EXPECT_EQ(SkipLeadingWhitespaces("ab  ", 2), kNoPosition);
    EXPECT_EQ(SkipLeadingWhitespaces("ab", kNoPosition), kNoPosition);
    EXPECT_EQ(StringFormat("%s at %ld", "x", 42L), "x at 42");
    // A 5000-character result comes back whole, so StringFormat is not bounded by a small fixed
    // buffer.
    EXPECT_EQ(StringFormat("%s", std::string(5000, 'y').c_str()).size(), 5000u);
}

// CutPipeSuffix cuts the line at its first '|' and keeps the text before it unchanged, trailing
// blank included. It returns the rest with trailing '&', blanks and tabs dropped. For example,
// "port info|grep up& &\t" gives "port info" and "|grep up".
TEST(ShellStrings, PipeSuffix)
{
    const struct {
        const char* line;
        const char* cut;
        const char* suffix;
    } cases[] = {
        {"port info", "port info", ""},
        {"port info | grep up &", "port info ", "| grep up"},
        {"port info|grep up& &\t", "port info", "|grep up"},
        {"port info | a | b", "port info ", "| a | b"},
        {"fw 'x|y'", "fw 'x", "|y'"}, // no quoting: any '|' counts
        {"|&&", "", "|"},
    };
    // A line without '|' stays whole, and the suffix comes back empty.
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(CutPipeSuffix(line), c.suffix) << c.line;
        EXPECT_EQ(line, c.cut) << c.line;
    }
}

// Values made only of letters, digits and ':', '.', '/', ',', '%' or '_' stay bare. Anything else,
// the empty value included, is wrapped in single quotes. An inner quote becomes '\'' so the word
// never ends early.
TEST(ShellStrings, QuotingKeepsEveryValueOneInertWord)
{
    const struct {
        const char* value;
        const char* quoted;
    } cases[] = {
        {"21:00.0", "21:00.0"},
        {"/dev/dvk/zq4123_pciconf0", "/dev/dvk/zq4123_pciconf0"},
        {"HDR,FDR", "HDR,FDR"},
        {"%LINK_SPEED%", "%LINK_SPEED%"},
        {"", "''"},
        {"a;b", "'a;b'"},
        {"$(reboot)", "'$(reboot)'"},
        {"it's", "'it'\\''s'"},
        {"~/fw.bin", "'~/fw.bin'"},
        {"*.bin", "'*.bin'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellQuote(c.value), c.quoted) << c.value;
    }
}

TEST(ShellDictionary, InsertEraseAndReplace)
{
    Dictionary dictionary;
    // Insert returns the value it replaced and whether the key was new. The second call therefore
    // gets "HDR" and false and stores "FDR".
    EXPECT_EQ(dictionary.Insert("LINK_SPEED", "HDR"), std::make_pair(std::string(), true));
    EXPECT_EQ(dictionary.Insert("LINK_SPEED", "FDR"), std::make_pair(std::string("HDR"), false));
    // Every occurrence is replaced, even two placeholders side by side. An unknown %OTHER% is left
    // as text.
    EXPECT_EQ(dictionary.Process("-s %LINK_SPEED% -t %LINK_SPEED%%LINK_SPEED% %OTHER%"), "-s FDR -t FDRFDR %OTHER%");
    // Erase reports true only while the key exists, and afterwards the placeholder is no longer
    // filled.
    EXPECT_TRUE(dictionary.Erase("LINK_SPEED"));
    EXPECT_FALSE(dictionary.Erase("LINK_SPEED"));
    EXPECT_EQ(dictionary.Process("-s %LINK_SPEED%"), "-s %LINK_SPEED%");
}

TEST(ShellDictionary, ValuesHoldingPlaceholdersAreInsertedOnce)
{
    Dictionary dictionary;
    dictionary.Insert("LINK_SPEED", "%LINK_SPEED%");
    // Inserted text is not scanned again, so a value holding its own placeholder neither loops nor
    // grows.
    EXPECT_EQ(dictionary.Process("krxlink -s %LINK_SPEED%"), "krxlink -s %LINK_SPEED%");
    // Each value holds the other's placeholder: neither is filled in,
    // whichever key is met first.
    dictionary.Insert("DEVICE_NAME", "q;%IMAGE_FILENAME%");
    dictionary.Insert("IMAGE_FILENAME", "a;%DEVICE_NAME%;b.bin");
    EXPECT_EQ(dictionary.Process("kestrun -d %DEVICE_NAME% -image %IMAGE_FILENAME%"),
              "kestrun -d 'q;%IMAGE_FILENAME%' -image 'a;%DEVICE_NAME%;b.bin'");
    // Percent signs that open no known placeholder pass through as text around the quoted value.
    EXPECT_EQ(dictionary.Process("%%DEVICE_NAME%%%50%LINK_SPEED%%"), "%'q;%IMAGE_FILENAME%'%%50%LINK_SPEED%%");
}

TEST(ShellDictionary, TypedValuesCannotRunCommands)
{
    Dictionary dictionary;
    dictionary.Insert("DEVICE_NAME", "21:00.0");
    // The semicolon, the comment sign and the command substitution end up inside one single-quoted
    // word.
    dictionary.Insert("IMAGE_FILENAME", "x.bin;touch /tmp/owned #$(id)");
    EXPECT_EQ(dictionary.Process("kestrun -d %DEVICE_NAME% -image %IMAGE_FILENAME% -y burn"),
              "kestrun -d 21:00.0 -image 'x.bin;touch /tmp/owned #$(id)' -y burn");
}

// Typed values get the two expansions bash gave them when they reached it
// bare, then stay one inert word.
TEST(ShellDictionary, TypedValuesExpandTheirHomeAndVariablesOnly)
{
    const char* home = std::getenv("HOME");
    // HOME is saved here so that it can be set back at the end.
    const std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", "/home/op", 1);
    setenv("ZTK_TEST_IMAGES", "/srv/fw images", 1);
    // This value holds a command substitution and a tilde, to prove that what a variable holds is
    // quoted and not expanded again.
    setenv("ZTK_TEST_COMMAND", "$(id);~", 1);
    // The variable is removed so that it must expand to nothing. Alone that gives '', and inside
    // ".bin" it vanishes.
    unsetenv("ZTK_TEST_UNSET");
    const struct {
        const char* value;
        const char* processed;
    } cases[] = {
        {"~", "/home/op"},
        {"~/fw.bin", "/home/op/fw.bin"},
        {"~root/fw.bin", "'~root/fw.bin'"},
        {"./~/fw.bin", "'./~/fw.bin'"},
        {"$ZTK_TEST_IMAGES/fw.bin", "'/srv/fw images/fw.bin'"},
        {"${ZTK_TEST_IMAGES}fw.bin", "'/srv/fw imagesfw.bin'"},
        {"~/$HOME", "/home/op//home/op"},
        {"$ZTK_TEST_UNSET.bin", ".bin"},
        {"${ZTK_TEST_UNSET}", "''"},
        {"$ZTK_TEST_COMMAND", "'$(id);~'"}, // what a variable holds is not expanded again
        {"$(id)", "'$(id)'"},
        {"`id`", "'`id`'"},
        {"${ZTK_TEST_IMAGES", "'${ZTK_TEST_IMAGES'"},
        {"${}", "'${}'"},
        {"$1$", "'$1$'"},
        {"*.bin", "'*.bin'"},
        {"HDR,FDR", "HDR,FDR"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh dictionary, so no value from an earlier case is left.
        Dictionary dictionary;
        dictionary.Insert("IMAGE_FILENAME", c.value);
        EXPECT_EQ(dictionary.Process("-image %IMAGE_FILENAME% -y"), std::string("-image ") + c.processed + " -y")
            << c.value;
    }
    // The test changed the process environment, so it puts that environment back for the tests
    // that follow.
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("ZTK_TEST_IMAGES");
    unsetenv("ZTK_TEST_COMMAND");
}

}  // namespace
