/*
 * Tests how CommandLineDispatcher turns an argument vector into ApplyOption calls on registered
 * requesters. Each test declares options on a RecordingRequester, registers it with a new
 * dispatcher and dispatches a made-up argv. It then checks the result, the error text, the
 * leftover arguments and the "name=value" calls the requester recorded. The results seen are 0 for
 * success; 1 for leftovers, registration clashes and thrown exceptions; 4 with "Bad input
 * parameter" for malformed options; and a refusal's own code. Other tests show that leftovers
 * build up across dispatches, that refusing requesters are left out whole, and that options
 * declared after registration stay unknown.
 */
#include "cmdparser/CommandLineDispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmdparser/tests/RecordingRequester.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// device/-d takes a value, verbose/-v and verify are flags, count takes a value.
void DeclareOptions(RecordingRequester& requester)
{
    // "verbose" and "verify" share the prefix "ver", which the ambiguous-prefix case relies on,
    // while "dev" is a unique prefix of "device".
    requester.RegisterOption("device", 'd', "<dev>", "Device", false, true, 0);
    requester.RegisterOption("verbose", 'v', "", "More output", false, false, 0);
    requester.RegisterOption("verify", ' ', "", "Check", false, false, 0);
    requester.RegisterOption("count", ' ', "<n>", "How many", false, false, 0);
}

// args is taken by value, so putting "prog" in front as argv[0] leaves the caller's list
// unchanged.
int Dispatch(CommandLineDispatcher& dispatcher, std::vector<const char*> args, bool tolerant = false,
             const std::vector<CommandLineRequester*>* skipped = nullptr)
{
    args.insert(args.begin(), "prog");
    return dispatcher.Dispatch(static_cast<int>(args.size()), args.data(), tolerant, skipped);
}

// applied lists the expected ApplyOption calls in order. leftovers holds each unused argument
// followed by one blank.
struct DispatchCase {
    const char* title;
    std::vector<const char*> args;
    int result;
    std::string errorText;
    std::vector<std::string> applied;
    std::string leftovers;
};

TEST(CommandLineDispatcher, DispatchesCommandLines)
{
    // The error cases show that options before the bad one are still applied, as "verbose=" is in
    // the unknown-option case, and that nothing is applied after it.
    const DispatchCase cases[] = {
        {"no arguments", {}, 0, "", {}, ""},
        {"long option with value", {"--device", "x"}, 0, "", {"device=x"}, ""},
        {"letter arrives under the long name", {"-d", "x"}, 0, "", {"device=x"}, ""},
        {"attached value", {"--device=y", "-dz"}, 0, "", {"device=y", "device=z"}, ""},
        {"unique prefix with one dash", {"-dev", "x"}, 0, "", {"device=x"}, ""},
        {"flags get an empty value", {"-v", "--verify"}, 0, "", {"verbose=", "verify="}, ""},
        {"option without letter takes its value", {"--count", "3"}, 0, "", {"count=3"}, ""},
        {"repeated option is applied twice in order", {"-v", "-d", "a", "-v", "-d", "b"}, 0, "",
         {"verbose=", "device=a", "verbose=", "device=b"}, ""},
        {"non-option after options", {"--device", "x", "extra"}, 1, "Found some non-option ARGV-elements extra ",
         {"device=x"}, "extra "},
        {"non-option before options is permuted", {"extra", "--device", "x"}, 1,
         "Found some non-option ARGV-elements extra ", {"device=x"}, "extra "},
        {"double dash ends the options", {"--device", "x", "--", "-v", "y"}, 1,
         "Found some non-option ARGV-elements -v y ", {"device=x"}, "-v y "},
        {"ambiguous prefix", {"--ver"}, 4, "Bad input parameter", {}, ""},
        {"unknown option", {"-v", "--bogus", "-d", "x"}, 4, "Bad input parameter", {"verbose="}, ""},
        {"value option without its value", {"--device"}, 4, "Bad input parameter", {}, ""},
        {"flag given a value", {"--verify=1"}, 4, "Bad input parameter", {}, ""},
    };
    // Each case gets a new requester and dispatcher, because leftovers and recorded calls would
    // otherwise carry over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RecordingRequester requester("Test OPTIONS");
        DeclareOptions(requester);
        CommandLineDispatcher dispatcher("Test");
        ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
        // getopt writes its own diagnostics to stderr, so they are captured to check that they
        // appear only for result 4.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Dispatch(dispatcher, c.args), c.result);
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dispatcher.GetErrorText(), c.errorText);
        EXPECT_THAT(requester.applied, ElementsAreArray(c.applied));
        EXPECT_EQ(dispatcher.GetLeftoverArgs(), c.leftovers);
        // getopt explains a malformed option itself; nothing else is printed here.
        EXPECT_EQ(diagnostics.empty(), c.result != 4) << diagnostics;
    }
}

TEST(CommandLineDispatcher, ApplyOptionFailuresEndTheParse)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);

    // A refusal code is returned unchanged and ends the parse, so the later "-d x" is never
    // applied.
    requester.refuseOn = "count";
    requester.refuseWith = 7;
    EXPECT_EQ(Dispatch(dispatcher, {"-v", "--count", "3", "-d", "x"}), 7);
    EXPECT_EQ(dispatcher.GetErrorText(), "Failed to handle option count");
    EXPECT_THAT(requester.applied, ElementsAre("verbose=", "count=3"));

    // The same dispatcher is used again; refuseOn still names "count", which this command line
    // does not use.
    requester.applied.clear();
    requester.throwOn = "device";
    // A thrown exception makes the result 1, and its message becomes the error text.
    EXPECT_EQ(Dispatch(dispatcher, {"-d", "x", "-v"}), 1);
    EXPECT_EQ(dispatcher.GetErrorText(), "stoi");
    EXPECT_THAT(requester.applied, ElementsAre("device=x"));
}

TEST(CommandLineDispatcher, LeavesTheCallersArgvAsGiven)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    std::vector<const char*> args = {"prog", "one", "--device", "x", "two"};
    const std::vector<const char*> before = args;
    // The dispatcher reorders arguments only in its own copy; leftovers keep the caller's order,
    // "one two ".
    EXPECT_EQ(dispatcher.Dispatch(static_cast<int>(args.size()), args.data(), false), 1);
    EXPECT_EQ(args, before);
    EXPECT_EQ(dispatcher.GetLeftoverArgs(), "one two ");
}

TEST(CommandLineDispatcher, SecondDispatchStartsAfreshAndAppendsLeftovers)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    // Each dispatch applies its own options anew, while leftovers and the error text keep growing:
    // "first" from the first call and "second" from the next.
    EXPECT_EQ(Dispatch(dispatcher, {"first", "-v"}), 1);
    EXPECT_EQ(Dispatch(dispatcher, {"-d", "x", "second"}), 1);
    EXPECT_THAT(requester.applied, ElementsAre("verbose=", "device=x"));
    EXPECT_EQ(dispatcher.GetLeftoverArgs(), "first second ");
    EXPECT_EQ(dispatcher.GetErrorText(), "Found some non-option ARGV-elements first second ");
}

TEST(CommandLineDispatcher, ErrorTextIsCutTo1023Characters)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    // The prefix is 36 characters, so the error text keeps 987 of the 2000 'a' while the leftovers
    // keep all of them plus the blank.
    const std::string longArgument(2000, 'a');
    EXPECT_EQ(Dispatch(dispatcher, {longArgument.c_str()}), 1);
    EXPECT_EQ(dispatcher.GetLeftoverArgs(), longArgument + " ");
    const std::string prefix = "Found some non-option ARGV-elements ";
    EXPECT_EQ(dispatcher.GetErrorText(), prefix + longArgument.substr(0, 1023 - prefix.size()));
}

TEST(CommandLineDispatcher, TolerantParseSkipsUnknownOptionsAndKeepsLeftovers)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    testing::internal::CaptureStderr();
    // In tolerant mode the unknown "--bogus" is skipped rather than fatal, and the leftover
    // "extra" does not change the result from 0.
    EXPECT_EQ(Dispatch(dispatcher, {"-v", "--bogus", "extra", "-d", "x"}, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // getopt's diagnostics are off
    EXPECT_THAT(requester.applied, ElementsAre("verbose=", "device=x"));
    EXPECT_EQ(dispatcher.GetLeftoverArgs(), "extra ");
}

TEST(CommandLineDispatcher, SkippedRequestersOptionsAreRecognisedButNotApplied)
{
    RecordingRequester first("First OPTIONS");
    DeclareOptions(first);
    RecordingRequester second("Second OPTIONS");
    second.RegisterOption("port", 'p', "<n>", "Port", false, false, 0);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&first), 0);
    ASSERT_EQ(dispatcher.RegisterRequester(&second), 0);
    // The skipped requester's options stay in the table, so "-p" still takes "5" as its value
    // instead of being unknown; it is just not applied.
    const std::vector<CommandLineRequester*> skipped = {&second};
    EXPECT_EQ(Dispatch(dispatcher, {"-p", "5", "-v"}, false, &skipped), 0);
    EXPECT_THAT(first.applied, ElementsAre("verbose="));
    EXPECT_THAT(second.applied, IsEmpty());
    // Without the skip list the same requester gets its option again.
    EXPECT_EQ(Dispatch(dispatcher, {"-p", "6"}), 0);
    EXPECT_THAT(second.applied, ElementsAre("port=6"));
}

TEST(CommandLineDispatcher, RegistrationRefusesClashesAndEntersNothing)
{
    RecordingRequester first("First OPTIONS");
    DeclareOptions(first);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&first), 0);

    RecordingRequester sameLongName("Second OPTIONS");
    // "port" does not clash, but the requester is refused for "device" anyway, even though it has
    // a new letter.
    sameLongName.RegisterOption("port", 'p', "<n>", "Port", false, false, 0);
    sameLongName.RegisterOption("device", 'x', "<dev>", "Device again", false, false, 0);
    EXPECT_EQ(dispatcher.RegisterRequester(&sameLongName), 1);
    EXPECT_EQ(dispatcher.GetErrorText(),
              "Option \"device\" from requester \"Second OPTIONS\" already exists in requester \"First OPTIONS\"");

    RecordingRequester sameLetter("Third OPTIONS");
    sameLetter.RegisterOption("port", 'p', "<n>", "Port", false, false, 0);
    sameLetter.RegisterOption("debug", 'd', "", "Debug", false, false, 0);
    EXPECT_EQ(dispatcher.RegisterRequester(&sameLetter), 1);
    EXPECT_EQ(dispatcher.GetErrorText(),
              "Option 'd' from requester \"Third OPTIONS\" already exists in requester \"First OPTIONS\"");

    RecordingRequester emptyName("Fourth OPTIONS");
    emptyName.RegisterOption("port", 'p', "<n>", "Port", false, false, 0);
    // An empty long name is refused whatever its letter.
    emptyName.RegisterOption("", 'e', "", "Nameless", false, false, 0);
    EXPECT_EQ(dispatcher.RegisterRequester(&emptyName), 1);
    EXPECT_EQ(dispatcher.GetErrorText(), "Requester \"Fourth OPTIONS\" has long option empty");

    // None of the refused requesters' options got in: "port" and "-p" are unknown.
    EXPECT_THAT(dispatcher.GetRequesters(), ElementsAre(&first));
    // getopt's messages for the two unknown options are captured only to keep them out of the test
    // output, then thrown away.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Dispatch(dispatcher, {"--port", "1"}), 4);
    EXPECT_EQ(Dispatch(dispatcher, {"-p", "1"}), 4);
    testing::internal::GetCapturedStderr();
}

TEST(CommandLineDispatcher, NameRepeatedWithinOneRequesterIsAcceptedAndParses)
{
    // The check only compares with earlier requesters; the parser's table
    // must still hold every declared option.
    RecordingRequester requester("Test OPTIONS");
    // Eight identical declarations must not hide "last", which is declared after them.
    for (int i = 0; i < 8; ++i) {
        requester.RegisterOption("again", 'a', "", "Repeated", false, false, 0);
    }
    requester.RegisterOption("last", 'l', "<v>", "Last", false, false, 0);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    // "--again" and "-a" each reach ApplyOption once under the same long name.
    EXPECT_EQ(Dispatch(dispatcher, {"--again", "-a", "--last", "z"}), 0);
    EXPECT_THAT(requester.applied, ElementsAre("again=", "again=", "last=z"));
}

TEST(CommandLineDispatcher, OptionDeclaredAfterRegistrationIsRefusedByLetterAndByName)
{
    RecordingRequester requester("Test OPTIONS");
    DeclareOptions(requester);
    CommandLineDispatcher dispatcher("Test");
    ASSERT_EQ(dispatcher.RegisterRequester(&requester), 0);
    // Registration took the option table when the requester was registered, so both new options
    // stay unknown to the dispatcher.
    requester.RegisterOption("late", 'z', "", "Declared late", false, false, 0);
    requester.RegisterOption("later", ' ', "", "Declared late, no letter", false, false, 0);

    for (const char* late : {"-z", "--late", "--later"}) {
        SCOPED_TRACE(late);
        EXPECT_EQ(Dispatch(dispatcher, {"-v", late}), 4);
        EXPECT_EQ(dispatcher.GetErrorText(), "Bad input parameter");
    }
    // Each of the three dispatches applies "-v" before it fails on the late option.
    EXPECT_THAT(requester.applied, ElementsAre("verbose=", "verbose=", "verbose="));
}

}  // namespace
