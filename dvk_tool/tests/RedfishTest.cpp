// BMC access over Redfish: dvk_tool run against a local HTTPS service whose
// certificate comes from a certificate authority the test made and put in
// the system's trust store, the BMC device files it writes, and their
// listing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dvk_tool/redfish/RedfishAccess.h"
#include "dvk_tool/tests/DvkToolRun.h"
#include "tests/sim/redfish/RedfishServer.h"
#include "tests/support/AnotherUser.h"
#include "tests/support/PtySession.h"
#include "zqcr/tests/Resources.h"

namespace {

using ztk_test::FileContent;
using ztk_test::PathExists;
using dvk_tool_test::Mode;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using Reply = ztk_sim::RedfishServer::Reply;
using ztk_sim::RedfishServer;

constexpr const char* kToken = "c2VjcmV0LXRva2VuLTQyMQ";
constexpr const char* kMembers = "/redfish/v1/UpdateService/FirmwareInventory/";
const std::string kWithheld = "(withheld: it holds the access token)";

// Every byte as the prefix and two hex digits: "%" as in a URI, "\x" as
// a name shows each byte of what is unsafe to show in it.
std::string EveryByteInHex(const std::string& text, const std::string& prefix)
{
    std::string encoded;
    for (unsigned char c : text) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", c);
        encoded += prefix + digits;
    }
    return encoded;
}

std::string PercentEncoded(const std::string& text) { return EveryByteInHex(text, "%"); }

// The code point in UTF-8.
std::string Utf8(char32_t code)
{
    if (code < 0x80) {
        return std::string(1, static_cast<char>(code));
    }
    constexpr unsigned char kLead[] = {0, 0, 0xc0, 0xe0, 0xf0}; // by length
    const size_t length = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    std::string text(length, '\0');
    for (size_t i = length - 1; i > 0; --i, code >>= 6) {
        text[i] = static_cast<char>(0x80 | (code & 0x3f));
    }
    text[0] = static_cast<char>(kLead[length] | code);
    return text;
}

// The trust store and the proxies of the caller must not decide where the
// request goes or what it trusts.
const std::vector<std::string> kNetworkEnvironment = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy",
                                                      "HTTPS_PROXY",    "all_proxy",     "ALL_PROXY",    "no_proxy",
                                                      "NO_PROXY"};

class RedfishTest : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_.Tmpfs("/dev/dvk");
        sandbox_.Tmpfs("/etc/ztk");
        // The system's trust store holds the test's authority alone.
        sandbox_.Tmpfs("/etc/ssl/certs");
        sandbox_.WriteFile("/etc/ssl/certs/ca-certificates.crt", ca_.CertificatePem());
        server_ = std::make_unique<ztk_sim::RedfishServer>(ca_);
        file_ = "/dev/dvk/redfish_" + server_->Address() + ".json";
    }

    ztk_test::ProgramResult Run(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        environment.insert(environment.end(), kNetworkEnvironment.begin(), kNetworkEnvironment.end());
        return dvk_tool_test::DvkTool(args, environment);
    }

    ztk_test::ProgramResult Add(const std::string& token = kToken)
    {
        return Run({"--redfish_add", server_->Address(), token});
    }

    void Serve(const std::vector<std::string>& ids) { server_->SetInventory({200, ztk_sim::RedfishServer::Inventory(ids), "", false}); }

    std::string Key(const std::string& number) const { return "redfish_" + server_->Address() + "_54004_" + number; }

    // The file as the JSON library's styled writer lays it out, by hand.
    std::string Expected(const std::vector<std::pair<std::string, std::string>>& devices,
                         const std::string& token = kToken) const
    {
        std::string text = "{\n\t\"Devices\" : ";
        if (devices.empty()) {
            text += "null";
        } else {
            text += "\n\t{\n";
            for (size_t i = 0; i < devices.size(); ++i) {
                text += "\t\t\"" + Key(devices[i].first) + "\" : \"" + devices[i].second + "\"" +
                        (i + 1 < devices.size() ? ",\n" : "\n");
            }
            text += "\t}";
        }
        return text + ",\n\t\"Token\" : \"X-Auth-Token: " + token + "\"\n}";
    }

    ztk_test::MountSandbox sandbox_;
    ztk_sim::TestCertificateAuthority ca_;
    std::unique_ptr<ztk_sim::RedfishServer> server_;
    std::string file_;
};

TEST_F(RedfishTest, SwitchMembersAreRecordedAndListed)
{
    Serve({std::string(kMembers) + "QRX_FW_TqSwitch_0", std::string(kMembers) + "QRX_FW_TqSwitch_1",
           std::string(kMembers) + "BMC_Firmware", std::string(kMembers) + "qrx_fw_tqswitch_2",
           std::string(kMembers) + "X_QRX_FW_TqSwitch_3", "QRX_FW_TqSwitch_4", std::string(kMembers) + "QRX_FW_TqSwitch_"});
    auto run = Add();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileContent(file_), Expected({{"0", "QRX_FW_TqSwitch_0"}, {"1", "QRX_FW_TqSwitch_1"}}));
    EXPECT_EQ(Mode(file_), 0600u);

    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kMembers);
    EXPECT_EQ(requests[0].headers["x-auth-token"], kToken);

    run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Key("0") + "\n" + Key("1") + "\n");
}

// Switches 1 and 11 are two devices; a later member of the same number
// replaces the earlier one.
TEST_F(RedfishTest, SwitchesAreKeyedByTheirWholeNumber)
{
    Serve({"/a/QRX_FW_TqSwitch_1", "/a/QRX_FW_TqSwitch_11", "/b/QRX_FW_TqSwitch_1"});
    auto run = Add();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(file_), Expected({{"1", "QRX_FW_TqSwitch_1"}, {"11", "QRX_FW_TqSwitch_11"}}));
}

TEST_F(RedfishTest, NoSwitchMember)
{
    server_->SetInventory({200, "{\"Members\": []}", "", false});
    auto run = Add();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(file_), Expected({}));
    server_->SetInventory({200, "{\"Name\": \"no members at all\"}", "", false});
    EXPECT_EQ(Add("other").exitStatus, 0);
    EXPECT_EQ(FileContent(file_), Expected({}, "other")) << "rewritten";
    run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, 0);
}

// Every failure ends the run with its text and status 255, writes no file,
// and never shows the token; redirects are not followed and verification
// is never off.
TEST_F(RedfishTest, FailuresOfTheService)
{
    ztk_sim::RedfishServer otherHost(ca_, "bmc.example.com");
    const std::string verification = "curl_easy_perform failed with error: SSL peer certificate or SSH remote key was not OK";
    const std::string unparsable = "Failed to parse FWInventory raw data into json format";
    const struct {
        const char* name;
        Reply reply;
        bool useOtherHost;
        std::string text;
    } cases[] = {
        {"unauthorised", {401, "{\"error\": \"" + std::string(kToken) + "\"}", "", false}, false, "HTTP error: 401"},
        {"server error", {500, "{}", "", false}, false, "HTTP error: 500"},
        {"redirect", {302, "", "https://127.0.0.1:1/redfish/v1/", false}, false, unparsable},
        {"malformed", {200, "{\"Members\": [", "", false}, false, unparsable},
        {"nested past the reader's limit", {200, "{\"Members\": " + std::string(5000, '['), "", false}, false, unparsable},
        {"certificate of another host", {200, ztk_sim::RedfishServer::Inventory({"/QRX_FW_TqSwitch_0"}), "", false},
         true, verification},
        {"root not an object", {200, "[1, 2]", "", false}, false, "The firmware inventory is not a JSON object"},
        {"members not an array", {200, "{\"Members\": {\"@odata.id\": \"/QRX_FW_TqSwitch_0\"}}", "", false}, false,
         "The firmware inventory's \"Members\" is not an array"},
        {"member not an object", {200, "{\"Members\": [\"/QRX_FW_TqSwitch_0\"]}", "", false}, false,
         "A member of the firmware inventory is not a JSON object"},
        {"id an array", {200, "{\"Members\": [{\"@odata.id\": [\"/QRX_FW_TqSwitch_0\"]}]}", "", false}, false,
         "A member's \"@odata.id\" of the firmware inventory is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ztk_sim::RedfishServer& server = c.useOtherHost ? otherHost : *server_;
        server.SetInventory(c.reply);
        size_t before = server.Requests().size();
        auto run = Run({"-r", server.Address(), kToken, "-g", "0x2900"}, {"ZTK_PRINT_LOG=0"});
        EXPECT_EQ(run.exitStatus, 255);
        EXPECT_THAT(run.out, HasSubstr("Exception occurred: " + c.text + "\n\n"));
        EXPECT_THAT(run.out, Not(HasSubstr("\n1\n"))) << "the walk ended";
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(kToken)));
        EXPECT_FALSE(PathExists("/dev/dvk/redfish_" + server.Address() + ".json"));
        if (!c.useOtherHost) {
            EXPECT_EQ(server.Requests().size(), before + 1) << "one request, no redirect followed";
        }
    }
}

TEST_F(RedfishTest, UntrustedAuthority)
{
    sandbox_.WriteFile("/etc/ssl/certs/ca-certificates.crt", ztk_sim::TestCertificateAuthority().CertificatePem());
    Serve({"/QRX_FW_TqSwitch_0"});
    auto run = Add();
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.out, "Exception occurred: curl_easy_perform failed with error: SSL peer certificate or SSH remote "
                       "key was not OK\n\n");
    EXPECT_FALSE(PathExists(file_));
}

// The service never answers, so the time-out is met however slow the run;
// the test setting spares the test the ten seconds.
TEST_F(RedfishTest, SilentServiceTimesOut)
{
    server_->SetInventory({200, "", "", true});
    auto run = Run({"--redfish_add", server_->Address(), kToken}, {"ZTK_TEST_REDFISH_TIMEOUT_MS=200"});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.out, "Exception occurred: curl_easy_perform failed with error: Timeout was reached\n\n");
    EXPECT_FALSE(PathExists(file_));
}

// The client, in this process, closes what it opens whether the request
// succeeds or fails.
TEST_F(RedfishTest, RequestsLeaveNoDescriptorsBehind)
{
    for (const std::string& name : kNetworkEnvironment) {
        unsetenv(name.c_str());
    }
    setenv("ZTK_TEST_REDFISH_TIMEOUT_MS", "200", 1);
    ztk_sim::RedfishServer otherHost(ca_, "bmc.example.com");
    const std::string header = std::string("X-Auth-Token: ") + kToken;
    Serve({"/QRX_FW_TqSwitch_0"});
    // What the first request sets up for good is set up before counting.
    EXPECT_THAT(RedfishAccess::GetFirmwareInventory(server_->Address(), header), HasSubstr("QRX_FW_TqSwitch_0"));
    const int descriptors = zqcr_test::OpenDescriptors();
    EXPECT_THAT(RedfishAccess::GetFirmwareInventory(server_->Address(), header), HasSubstr("QRX_FW_TqSwitch_0"));
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors) << "after a request that succeeded";
    const struct {
        const char* name;
        Reply reply;
        bool useOtherHost;
    } failures[] = {
        {"server error", {500, "{}", "", false}, false},
        {"certificate of another host", {200, "{}", "", false}, true},
        {"silence", {200, "", "", true}, false},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        ztk_sim::RedfishServer& server = f.useOtherHost ? otherHost : *server_;
        server.SetInventory(f.reply);
        EXPECT_ANY_THROW(RedfishAccess::GetFirmwareInventory(server.Address(), header));
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    }
    unsetenv("ZTK_TEST_REDFISH_TIMEOUT_MS");
}

// The token is a secret: in no log line, even when the service echoes it;
// its file is owner-only, made so before it is rewritten, and never
// written through a link.
TEST_F(RedfishTest, TokenStaysSecret)
{
    server_->SetInventory({200,
                           "{\"Description\": \"asked with " + std::string(kToken) +
                               "\", \"Members\": [{\"@odata.id\": \"/x/QRX_FW_TqSwitch_7\"}]}",
                           "", false});
    auto run = Run({"-r", server_->Address(), kToken}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, HasSubstr("New device added: QRX_FW_TqSwitch_7"));
    EXPECT_THAT(run.out, HasSubstr("redfish/DVKRedfishDevice_FindTqSwitchDevices()"));
    EXPECT_THAT(run.out, HasSubstr("redfish/RedfishAccess_SendGetCommand()"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(kToken)));

    unlink(file_.c_str());
    sandbox_.WriteFile(file_, "an older file, readable by all\n", 0644);
    EXPECT_EQ(Add().exitStatus, 0);
    EXPECT_EQ(Mode(file_), 0600u);
    EXPECT_EQ(FileContent(file_), Expected({{"7", "QRX_FW_TqSwitch_7"}}));

    unlink(file_.c_str());
    sandbox_.Tmpfs("/var/victim");
    sandbox_.WriteFile("/var/victim/readable", "", 0644);
    ASSERT_EQ(symlink("/var/victim/readable", file_.c_str()), 0);
    run = Add();
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.out, "Exception occurred: Failed to open the device\n\n");
    EXPECT_EQ(FileContent("/var/victim/readable"), "");
    EXPECT_EQ(Mode("/var/victim/readable"), 0644u);
}

// On a host whose device directory is missing, root makes it 0755.
TEST_F(RedfishTest, DeviceDirectoryIsMadeNoWiderThan0755)
{
    Serve({"/QRX_FW_TqSwitch_0"});
    sandbox_.Tmpfs("/dev");
    ASSERT_FALSE(PathExists("/dev/dvk"));
    auto run = Run({"-r", server_->Address(), kToken});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(Mode("/dev/dvk") & ~0755u, 0u) << "never wider than 0755, whatever the umask";
    EXPECT_EQ(Mode("/dev/dvk") & 0700u, 0700u);
    EXPECT_EQ(FileContent(file_), Expected({{"0", "QRX_FW_TqSwitch_0"}}));
}

TEST_F(RedfishTest, ArgumentsOfTheRegistration)
{
    Serve({"/QRX_FW_TqSwitch_0"});
    auto run = Run({"-r", server_->Address()});
    EXPECT_EQ(run.out, "Exception occurred: Missing arguments for --redfish_add. Usage: dvk redfish add <BMC_ADDRESS> "
                       "<BMC_TOKEN>\n\n");
    EXPECT_EQ(run.exitStatus, 255);

    // The token is a value, even when it reads like an option.
    run = Run({"-r", server_->Address(), "-g"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(file_), Expected({{"0", "QRX_FW_TqSwitch_0"}}, "-g"));

    size_t requests = server_->Requests().size();
    for (const std::string& address : {std::string("../etc"), std::string("127.0.0.1@evil"), std::string("")}) {
        run = Run({"-r", address, kToken});
        EXPECT_EQ(run.out, "Exception occurred: Invalid BMC address: " + address + "\n\n");
        EXPECT_EQ(run.exitStatus, 255);
    }
    run = Run({"-r", server_->Address(), std::string(kToken) + "\r\nX-Other: 1"});
    EXPECT_EQ(run.out, "Exception occurred: Invalid BMC access token: control characters are not allowed\n\n");
    EXPECT_EQ(server_->Requests().size(), requests) << "refused before any request";
}

// A reply past 1 MiB, announced or arriving without end, or an inventory of
// more than 1,024 members fails like any bad reply: nothing is kept of it
// and no file is written. An endless reply is cut off where it passes the
// bound, not at the time-out.
TEST_F(RedfishTest, RepliesTooLargeAreRefusedAsTheyArrive)
{
    const std::string tooLarge = "Exception occurred: The BMC's reply is too large: more than 1048576 bytes\n\n";
    std::vector<std::string> members(1025);
    for (size_t i = 0; i < members.size(); ++i) {
        members[i] = std::string(kMembers) + "Firmware_" + std::to_string(i);
    }
    const std::string manyMembers = ztk_sim::RedfishServer::Inventory(members);
    members.pop_back();
    const std::string mostMembers = ztk_sim::RedfishServer::Inventory(members);
    const struct {
        const char* name;
        Reply reply;
        std::string out;
    } cases[] = {
        {"a length past the bound", {200, "{\"Members\": []}" + std::string((1 << 20) + 1, ' '), "", false}, tooLarge},
        {"chunks without end", {200, "{\"Members\": [" + std::string(16384, ' '), "", false, true}, tooLarge},
        {"1,025 members", {200, manyMembers, "", false},
         "Exception occurred: The BMC's reply is too large: more than 1024 members\n\n"},
        {"1,024 members", {200, mostMembers, "", false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->SetInventory(c.reply);
        size_t sentBefore = server_->BodyBytesSent();
        auto run = Add();
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exitStatus, c.out.empty() ? 0 : 255);
        EXPECT_EQ(PathExists(file_), c.out.empty());
        // What the socket buffers held beyond the bound, at most.
        EXPECT_LT(server_->BodyBytesSent() - sentBefore, size_t{8} << 20);
        unlink(file_.c_str());
    }
}

// A member id holding the token, as it stands, JSON-escaped or
// percent-encoded, is left out with a warning on standard error at every
// log level; the token shows in no line in any form. Names an older file
// recorded with it are listed masked.
TEST_F(RedfishTest, ATokenInAMemberIdIsNeverShown)
{
    const std::string escaped = RedfishServer::UnicodeEscaped(kToken);
    const std::string encoded = PercentEncoded(kToken);
    Serve({"/x/QRX_FW_TqSwitch_7", "/x/QRX_FW_TqSwitch_8" + std::string(kToken), "/x/" + std::string(kToken),
           "/x/QRX_FW_TqSwitch_9" + escaped, "/x/QRX_FW_TqSwitch_5" + encoded});
    const std::string leftOut = "Warning: A member whose name holds the access token is left out: ";
    for (const char* logging : {"ZTK_PRINT_LOG", "ZTK_PRINT_LOG=0"}) {
        SCOPED_TRACE(logging);
        auto run = Run({"-r", server_->Address(), kToken}, {logging});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, leftOut + "QRX_FW_TqSwitch_8(token)\n" + leftOut + kWithheld + "\n" + leftOut + kWithheld + "\n");
        for (const std::string& form : {std::string(kToken), escaped, encoded}) {
            EXPECT_THAT(run.out + run.err, Not(HasSubstr(form)));
        }
        EXPECT_EQ(FileContent(file_), Expected({{"7", "QRX_FW_TqSwitch_7"}}));
        if (std::string(logging) == "ZTK_PRINT_LOG=0") {
            EXPECT_THAT(run.out, HasSubstr("deviceName: /x/QRX_FW_TqSwitch_8(token)"));
            EXPECT_THAT(run.out, HasSubstr("deviceName: " + kWithheld));
        }
    }

    sandbox_.WriteFile("/dev/dvk/redfish_old.json",
                       "{\"Devices\": {\"redfish_old_54004_8" + std::string(kToken) + "\": \"x\", \"redfish_old_54004_9" +
                           encoded + "\": \"y\"}, \"Token\": \"X-Auth-Token: " + kToken + "\"}",
                       0600);
    auto run = Run({"--display_redfish_devices"}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, HasSubstr("redfish_old_54004_8(token)\n" + kWithheld + "\n"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(kToken)));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(encoded)));

    // Nor does escaping a name spell out a token that reads like an escaped byte.
    const std::string spelled = "\\x1B";
    Serve({"/x/QRX_FW_TqSwitch_6\x1b"});
    run = Run({"-r", server_->Address(), spelled}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "Warning: A member whose name holds a control character is left out: " + kWithheld + "\n");
    EXPECT_THAT(run.out, HasSubstr("deviceName: " + kWithheld));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(spelled)));
}

// The reply's body is logged with the token masked where it stands as sent;
// a body that carries it in another form is not logged.
TEST_F(RedfishTest, TheLoggedReplyShowsTheTokenInNoForm)
{
    const struct {
        const char* name;
        std::string description;
        std::string logged;
    } cases[] = {
        {"no token", "asked", "Response: {\"Description\": \"asked\", \"Members\""},
        {"as sent", kToken, "Response: {\"Description\": \"(token)\", \"Members\""},
        {"JSON-escaped", RedfishServer::UnicodeEscaped(kToken), "Response: " + kWithheld},
        {"first character escaped", RedfishServer::UnicodeEscaped(std::string(kToken, 1)) + (kToken + 1),
         "Response: " + kWithheld},
        {"percent-encoded", PercentEncoded(kToken), "Response: " + kWithheld},
        {"percent-encoded, then escaped", RedfishServer::UnicodeEscaped(PercentEncoded(kToken)), "Response: " + kWithheld},
        {"escaped, percent-encoded, then escaped",
         RedfishServer::UnicodeEscaped(PercentEncoded(RedfishServer::UnicodeEscaped(kToken))), "Response: " + kWithheld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->SetInventory(
            {200, "{\"Description\": \"" + c.description + "\", \"Members\": [{\"@odata.id\": \"/x/QRX_FW_TqSwitch_7\"}]}",
             "", false});
        auto run = Run({"-r", server_->Address(), kToken}, {"ZTK_PRINT_LOG=0"});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_THAT(run.out, HasSubstr(c.logged));
        if (c.description != "asked") {
            EXPECT_THAT(run.out + run.err, Not(HasSubstr(c.description)));
        }
        EXPECT_EQ(FileContent(file_), Expected({{"7", "QRX_FW_TqSwitch_7"}}));
    }
}

// The reply's Debug line keeps the lines and tabs of a reply laid out over
// lines, and shows every other byte that would drive the terminal or hide
// text as \xHH, the token masked first.
TEST_F(RedfishTest, TheLoggedReplyKeepsItsLayoutAndShowsNoUnsafeCharacter)
{
    const std::string description = "\x1b]0;title\x07 \x1b[2J\r\xc2\x9b" "1m \xe2\x80\xae" "fdp \xff " + std::string(kToken);
    server_->SetInventory({200,
                           "{\n\t\"Description\": \"" + description +
                               "\",\n\t\"Members\": [\n\t\t{\"@odata.id\": \"/x/QRX_FW_TqSwitch_7\"}\n\t]\n}\n",
                           "", false});
    auto run = Run({"-r", server_->Address(), kToken}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, HasSubstr("| Response: {\n\t\"Description\": \"\\x1B]0;title\\x07 \\x1B[2J\\x0D\\xC2\\x9B1m "
                                   "\\xE2\\x80\\xAEfdp \\xFF (token)\",\n\t\"Members\": [\n\t\t{\"@odata.id\": "
                                   "\"/x/QRX_FW_TqSwitch_7\"}\n\t]\n}\n\n"));
    for (const char* raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\xe2\x80\xae", "\xff", kToken}) {
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(raw)));
    }
    EXPECT_EQ(FileContent(file_), Expected({{"7", "QRX_FW_TqSwitch_7"}}));
}

// A switch member whose name holds a control character (C0, DEL or C1), a
// format, invisible or separator character that hides text or changes its
// order, or bytes that are no valid UTF-8, as sent or \u-escaped, is not
// recorded: a warning on standard error names it with each byte of such a
// character as \xHH, and so do the log lines. Names an older file holds are
// listed escaped the same way, so that no line can be forged or read other
// than it is.
TEST_F(RedfishTest, ControlCharactersInMemberNames)
{
    // Each id as the reply carries it: C0 characters \u-escaped (as JSON must
    // carry them), the others as they are or \u-escaped. A recorded member
    // shows as its number in the listing, a refused one as the rest of its
    // name in the warning.
    struct Member {
        std::string id;
        bool recorded;
        std::string shown;
    };
    std::vector<Member> members = {
        {"/x/\\u001b/QRX_FW_TqSwitch_10", true, "10"},
        {"/x/QRX_FW_TqSwitch_11", true, "11"},
        {"/x/QRX_FW_TqSwitch_12\\u001b[2J", false, "12\\x1B[2J"},
        {"/x/QRX_FW_TqSwitch_13\\u0007", false, "13\\x07"},
        {"/x/QRX_FW_TqSwitch_14\\nredfish_fake_54004_9", false, "14\\x0Aredfish_fake_54004_9"},
        {"/x/QRX_FW_TqSwitch_15\\u0000", false, "15\\x00"},
        {"/x/QRX_FW_TqSwitch_16\x7f", false, "16\\x7F"},
        {"/x/QRX_FW_TqSwitch_17\\u007f", false, "17\\x7F"},
        {"/x/QRX_FW_TqSwitch_18\\u0080", false, "18\\xC2\\x80"},
        {"/x/QRX_FW_TqSwitch_19\\u0085", false, "19\\xC2\\x85"},
        {"/x/QRX_FW_TqSwitch_20\xc2\x9b", false, "20\\xC2\\x9B"},
        {"/x/QRX_FW_TqSwitch_21\xc2\x9f", false, "21\\xC2\\x9F"},
        {"/x/QRX_FW_TqSwitch_22\xc2\xa0", false, "22\\xC2\\xA0"},
        // Format and separator characters, each range at both ends.
        {"/x/QRX_FW_TqSwitch_23\xc2\xad", false, "23\\xC2\\xAD"},
        {"/x/QRX_FW_TqSwitch_24\\u061c", false, "24\\xD8\\x9C"},
        {"/x/QRX_FW_TqSwitch_25\xe2\x80\x8b", false, "25\\xE2\\x80\\x8B"},
        {"/x/QRX_FW_TqSwitch_26\xe2\x80\x8f", false, "26\\xE2\\x80\\x8F"},
        {"/x/QRX_FW_TqSwitch_27\\u2028", false, "27\\xE2\\x80\\xA8"},
        {"/x/QRX_FW_TqSwitch_28\xe2\x80\xa9", false, "28\\xE2\\x80\\xA9"},
        {"/x/QRX_FW_TqSwitch_29\xe2\x80\xaa", false, "29\\xE2\\x80\\xAA"},
        {"/x/QRX_FW_TqSwitch_30\xe2\x80\xaegpj.exe", false, "30\\xE2\\x80\\xAEgpj.exe"},
        {"/x/QRX_FW_TqSwitch_31\xe2\x81\xa0", false, "31\\xE2\\x81\\xA0"},
        {"/x/QRX_FW_TqSwitch_32\xe2\x81\xa4", false, "32\\xE2\\x81\\xA4"},
        {"/x/QRX_FW_TqSwitch_33\\u2066", false, "33\\xE2\\x81\\xA6"},
        {"/x/QRX_FW_TqSwitch_34\xe2\x81\xa9", false, "34\\xE2\\x81\\xA9"},
        {"/x/QRX_FW_TqSwitch_35\xef\xbb\xbf", false, "35\\xEF\\xBB\\xBF"},
        // Separators other than the space, and what lies between the
        // invisible operators and the directional isolates.
        {"/x/QRX_FW_TqSwitch_36\xe2\x80\x8a", false, "36\\xE2\\x80\\x8A"},
        {"/x/QRX_FW_TqSwitch_37\xe2\x80\xaf", false, "37\\xE2\\x80\\xAF"},
        {"/x/QRX_FW_TqSwitch_38\xe2\x81\x9f", false, "38\\xE2\\x81\\x9F"},
        {"/x/QRX_FW_TqSwitch_39\xe2\x81\xa5", false, "39\\xE2\\x81\\xA5"},
        // An emoji written with its presentation selector, a vowel separator
        // and a tag character inside their ranges.
        {"/x/QRX_FW_TqSwitch_40\xe2\x9d\xa4\xef\xb8\x8f", false, "40\xe2\x9d\xa4\\xEF\\xB8\\x8F"},
        {"/x/QRX_FW_TqSwitch_41\xe1\xa0\x8e", false, "41\\xE1\\xA0\\x8E"},
        {"/x/QRX_FW_TqSwitch_42\xf3\xa0\x81\x81", false, "42\\xF3\\xA0\\x81\\x81"},
        // Their neighbours, and characters of every length, stay.
        {"/x/QRX_FW_TqSwitch_43\xc2\xae", true, "43\xc2\xae"},
        {"/x/QRX_FW_TqSwitch_44\xd8\x9b", true, "44\xd8\x9b"},
        {"/x/QRX_FW_TqSwitch_45\xe2\x80\x90", true, "45\xe2\x80\x90"},
        {"/x/QRX_FW_TqSwitch_46\xe2\x80\xa7", true, "46\xe2\x80\xa7"},
        {"/x/QRX_FW_TqSwitch_47\xc3\xa9\xe4\xb8\xad", true, "47\xc3\xa9\xe4\xb8\xad"},
        {"/x/QRX_FW_TqSwitch_48\\ud83d\\ude00", true, "48\xf0\x9f\x98\x80"},
        {"/x/QRX_FW_TqSwitch_49\xf4\x8f\xbf\xbf", true, "49\xf4\x8f\xbf\xbf"},
        // No valid UTF-8: each byte of the sequence is shown, what follows stays.
        {"/x/QRX_FW_TqSwitch_50\xff", false, "50\\xFF"},
        {"/x/QRX_FW_TqSwitch_51\x80x", false, "51\\x80x"},
        {"/x/QRX_FW_TqSwitch_52\xc0\xaf", false, "52\\xC0\\xAF"},
        {"/x/QRX_FW_TqSwitch_53\xe0\x80\xaf", false, "53\\xE0\\x80\\xAF"},
        {"/x/QRX_FW_TqSwitch_54\xf0\x80\x80\xaf", false, "54\\xF0\\x80\\x80\\xAF"},
        {"/x/QRX_FW_TqSwitch_55\\udc00", false, "55\\xED\\xB0\\x80"},
        {"/x/QRX_FW_TqSwitch_56\xf4\x90\x80\x80", false, "56\\xF4\\x90\\x80\\x80"},
        {"/x/QRX_FW_TqSwitch_57\xe2\x80", false, "57\\xE2\\x80"},
        {"/x/QRX_FW_TqSwitch_58\xe2\x80x", false, "58\\xE2\\x80x"},
        {"/x/QRX_FW_TqSwitch_59\xe2\xc3\xa9", false, "59\\xE2\xc3\xa9"},
        // The largest overlong form of three and of four bytes, beside the
        // smallest valid form of each.
        {"/x/QRX_FW_TqSwitch_60\xe0\x9f\xbf", false, "60\\xE0\\x9F\\xBF"},
        {"/x/QRX_FW_TqSwitch_61\xe0\xa0\x80", true, "61\xe0\xa0\x80"},
        {"/x/QRX_FW_TqSwitch_62\xf0\x8f\xbf\xbf", false, "62\\xF0\\x8F\\xBF\\xBF"},
        {"/x/QRX_FW_TqSwitch_63\xf0\x90\x80\x80", true, "63\xf0\x90\x80\x80"},
        // The surrogate block at both ends, no valid UTF-8 either, and the
        // code point beside each end, which stays.
        {"/x/QRX_FW_TqSwitch_64\xed\x9f\xbf", true, "64\xed\x9f\xbf"},
        {"/x/QRX_FW_TqSwitch_65\xed\xa0\x80", false, "65\\xED\\xA0\\x80"},
        {"/x/QRX_FW_TqSwitch_66\xed\xbf\xbf", false, "66\\xED\\xBF\\xBF"},
        {"/x/QRX_FW_TqSwitch_67\xee\x80\x80", true, "67\xee\x80\x80"},
    };
    // Every range of what is unsafe to show at both ends, and the code
    // point beside each end, which stays.
    const struct {
        char32_t first;
        char32_t last;
    } unsafe[] = {
        {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},
        {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
        {0x115f, 0x1160},   {0x1680, 0x1680},   {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x2000, 0x200f},
        {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xfe00, 0xfe0f},
        {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
        {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
    };
    int number = 68;
    const auto add = [&](char32_t code, bool recorded) {
        const std::string digits = std::to_string(number++);
        const std::string character = Utf8(code);
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(code));
        members.push_back({"/x/QRX_FW_TqSwitch_" + digits + (code < 0x20 ? escaped : character), recorded,
                           digits + (recorded ? character : EveryByteInHex(character, "\\x"))});
    };
    for (const auto& range : unsafe) {
        if (range.first > 0) {
            add(range.first - 1, true);
        }
        add(range.first, false);
        if (range.last > range.first) {
            add(range.last, false);
        }
        add(range.last + 1, true);
    }
    const std::string leftOut = "Warning: A member whose name holds a control character is left out: QRX_FW_TqSwitch_";
    std::string inventory = "{\"Members\": [";
    std::string warnings;
    std::vector<std::string> keys;
    for (const auto& m : members) {
        inventory += (&m == &members.front() ? "" : ", ") + std::string("{\"@odata.id\": \"") + m.id + "\"}";
        warnings += m.recorded ? "" : leftOut + m.shown + "\n";
        if (m.recorded) {
            keys.push_back(Key(m.shown));
        }
    }
    inventory += "]}";
    std::sort(keys.begin(), keys.end());
    std::string listing;
    for (const std::string& key : keys) {
        listing += key + "\n";
    }
    server_->SetInventory({200, inventory, "", false});
    auto run = Add();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, warnings);
    run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.out, listing);

    // Every log line escapes them too, the reply's own Debug line included:
    // none shows a refused name as it is.
    run = Run({"-r", server_->Address(), kToken}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, warnings);
    EXPECT_THAT(run.out, HasSubstr("| deviceName: /x/\\x1B/QRX_FW_TqSwitch_10\n"));
    EXPECT_THAT(run.out, HasSubstr("| deviceName: /x/QRX_FW_TqSwitch_30\\xE2\\x80\\xAEgpj.exe\n"));
    EXPECT_THAT(run.out, HasSubstr("| substringAfterSlash: QRX_FW_TqSwitch_30\\xE2\\x80\\xAEgpj.exeprefix: "));
    EXPECT_THAT(run.out, HasSubstr("| substringAfterSlash: QRX_FW_TqSwitch_58\\xE2\\x80xprefix: "));
    EXPECT_THAT(run.out, HasSubstr("Response: {\"Members\": [{\"@odata.id\": \"/x/\\u001b/QRX_FW_TqSwitch_10\"}"));
    Json::Value reply;
    std::istringstream replyText(inventory);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), replyText, &reply, nullptr));
    for (Json::ArrayIndex i = 0; i < reply["Members"].size(); ++i) {
        const std::string id = reply["Members"][i]["@odata.id"].asString();
        if (!members[i].recorded) {
            EXPECT_THAT(run.out + run.err, Not(HasSubstr(id.substr(id.rfind('/') + 1)))) << members[i].shown;
        }
    }

    ASSERT_EQ(unlink(file_.c_str()), 0);
    sandbox_.WriteFile("/dev/dvk/redfish_old.json",
                       "{\"Devices\": {\"redfish_old_54004_1\": \"a\", \"redfish_old_54004_2\\u001b[2J\": \"b\", "
                       "\"redfish_old_54004_3\\nredfish_fake_54004_9\": \"c\", \"redfish_old_54004_4\\u0007\": \"d\", "
                       "\"redfish_old_54004_5\x7f\": \"e\", \"redfish_old_54004_6\\u009b\": \"f\", "
                       "\"redfish_old_54004_7\xe2\x80\xaegpj.exe\": \"g\", \"redfish_old_54004_8\\u2066x\": \"h\", "
                       "\"redfish_old_54004_9\xff\xc3\xa9\": \"i\", \"redfish_old_54004_9\\udc00\": \"j\", "
                       "\"redfish_old_54004_1\xe4\xb8\xad\": \"k\"}}",
                       0600);
    run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "redfish_old_54004_1\nredfish_old_54004_1\xe4\xb8\xad\nredfish_old_54004_2\\x1B[2J\n"
                       "redfish_old_54004_3\\x0Aredfish_fake_54004_9\nredfish_old_54004_4\\x07\n"
                       "redfish_old_54004_5\\x7F\nredfish_old_54004_6\\xC2\\x9B\n"
                       "redfish_old_54004_7\\xE2\\x80\\xAEgpj.exe\nredfish_old_54004_8\\xE2\\x81\\xA6x\n"
                       "redfish_old_54004_9\\xED\\xB0\\x80\nredfish_old_54004_9\\xFF\xc3\xa9\n");
}

// "-" reads the token from the first line of standard input, where no
// other user sees it: at most 4 KiB of it, line break included.
TEST_F(RedfishTest, ATokenOfDashIsReadFromStandardInput)
{
    Serve({"/x/QRX_FW_TqSwitch_3"});
    std::vector<std::string> environment = kNetworkEnvironment;
    environment.push_back("ZTK_PRINT_LOG");
    const std::string longest(4095, 'k');
    const std::string tooLong =
        "Exception occurred: The BMC access token on standard input is too long: more than 4095 characters\n\n";
    const struct {
        const char* name;
        std::string input;
        std::string token; // empty when refused
        std::string out;
    } cases[] = {
        {"a line", std::string(kToken) + "\n", kToken, ""},
        {"a line ended by CR LF", std::string(kToken) + "\r\nmore\n", kToken, ""},
        {"the longest line", longest + "\n", longest, ""},
        {"the longest line, at the end of input", longest, longest, ""},
        {"a longer line", longest + "k\n", "", tooLong},
        {"input without end", std::string(1 << 20, '\0'), "", tooLong},
        {"nothing", "", "", "Exception occurred: No BMC access token on standard input\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t requests = server_->Requests().size();
        auto run = ztk_test::RunProgram({DVK_TOOL_PROGRAM, "-r", server_->Address(), "-"}, environment, c.input);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exitStatus, c.token.empty() ? 255 : 0);
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(server_->Requests().size(), requests + (c.token.empty() ? 0 : 1));
        if (!c.token.empty()) {
            EXPECT_EQ(server_->Requests().back().headers["x-auth-token"], c.token);
            EXPECT_EQ(FileContent(file_), Expected({{"3", "QRX_FW_TqSwitch_3"}}, c.token));
            ASSERT_EQ(unlink(file_.c_str()), 0);
        }
        EXPECT_FALSE(PathExists(file_));
    }
}

// On a terminal, "-" asks for the token on standard error and reads it
// without echo.
TEST_F(RedfishTest, ATokenOfDashIsAskedForWithoutEchoOnATerminal)
{
    Serve({"/x/QRX_FW_TqSwitch_3"});
    ztk_test::PtySession terminal({DVK_TOOL_PROGRAM, "-r", server_->Address(), "-"}, {}, "/");
    terminal.WaitFor("BMC access token: ");
    terminal.WaitForEchoOff();
    terminal.Type(std::string(kToken) + "\r");
    EXPECT_EQ(terminal.WaitExit(), 0);
    EXPECT_THAT(terminal.Output(), Not(HasSubstr(kToken)));
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].headers["x-auth-token"], kToken);
    EXPECT_EQ(FileContent(file_), Expected({{"3", "QRX_FW_TqSwitch_3"}}));
}

// Where another user has a say over the BMC file (their /dev/dvk, their file
// at its name), root's token is not written: the run fails, naming the path
// and the reason, and their file stays as it was.
TEST_F(RedfishTest, TheTokenIsNeverWrittenWhereAnotherUserHasASay)
{
    Serve({"/x/QRX_FW_TqSwitch_1"});
    const struct {
        const char* name;
        uid_t directoryOwner;
        std::string reason;
    } cases[] = {
        {"their directory", ztk_test::kAnotherUser, "the directory /dev/dvk belongs to another user (uid 65534)"},
        {"their file", 0, "belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod("/dev/dvk", 01777), 0);
        ASSERT_EQ(ztk_test::RunAsAnotherUser([&] {
                      sandbox_.WriteFile(file_, "theirs\n", 0600);
                      return 0;
                  }),
                  0);
        ASSERT_EQ(chmod("/dev/dvk", 0755), 0);
        ASSERT_EQ(chown("/dev/dvk", c.directoryOwner, c.directoryOwner), 0);
        auto run = Add();
        EXPECT_EQ(run.exitStatus, 255);
        EXPECT_EQ(run.out, "Exception occurred: Failed to open the device\n\n");
        EXPECT_EQ(run.err, file_ + ": " + c.reason + "\n");
        EXPECT_EQ(FileContent(file_), "theirs\n");
        EXPECT_EQ(Mode(file_), 0600u);
        ASSERT_EQ(chown("/dev/dvk", 0, 0), 0);
        ASSERT_EQ(unlink(file_.c_str()), 0);
    }
}

// Links in root's own directory are followed, but only what is a regular
// file once open is read: a FIFO or a device under a BMC file's name would
// block the listing for good.
TEST_F(RedfishTest, TheListingFollowsLinksToRegularFilesOnly)
{
    sandbox_.WriteFile("/dev/dvk/redfish_a.json", "{\"Devices\": {\"redfish_a_54004_2\": \"x\"}}");
    sandbox_.Tmpfs("/var/bmc");
    sandbox_.WriteFile("/var/bmc/b.json", "{\"Devices\": {\"redfish_b_54004_3\": \"y\"}}");
    ASSERT_EQ(symlink("/var/bmc/b.json", "/dev/dvk/redfish_b.json"), 0);
    ASSERT_EQ(mkfifo("/dev/dvk/redfish_fifo.json", 0600), 0);
    ASSERT_EQ(mkfifo("/var/bmc/fifo", 0600), 0);
    ASSERT_EQ(symlink("/var/bmc/fifo", "/dev/dvk/redfish_fifo_link.json"), 0);
    ASSERT_EQ(symlink("/dev/zero", "/dev/dvk/redfish_zero.json"), 0);
    ASSERT_EQ(symlink("/var/bmc", "/dev/dvk/redfish_directory.json"), 0);
    ASSERT_EQ(symlink("/var/bmc/missing.json", "/dev/dvk/redfish_dangling.json"), 0);
    auto run = ztk_test::RunProgram({DVK_TOOL_PROGRAM, "--display_redfish_devices"}, {"ZTK_PRINT_LOG"}, "",
                                    std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, AnyOf("redfish_a_54004_2\nredfish_b_54004_3\n", "redfish_b_54004_3\nredfish_a_54004_2\n"));
}

// Device files that cannot be read or parsed are skipped; a file of an
// unexpected shape ends the listing in an orderly way.
TEST_F(RedfishTest, ListingOfDeviceFiles)
{
    sandbox_.WriteFile("/dev/dvk/redfish_a.json", "{\"Devices\": {\"redfish_a_54004_2\": \"x\", \"\\\"redfish_a_54004_1\\\"\": \"y\"}}");
    sandbox_.WriteFile("/dev/dvk/redfish_b.json", "{\"Devices\": ");
    sandbox_.WriteFile("/dev/dvk/redfish_deep.json", "{\"Devices\": " + std::string(5000, '['));
    sandbox_.WriteFile("/dev/dvk/other.json", "{\"Devices\": {\"other_0\": \"z\"}}");
    auto run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "redfish_a_54004_1\nredfish_a_54004_2\n");

    sandbox_.WriteFile("/dev/dvk/redfish_c.json", "[\"redfish_c_54004_0\"]");
    run = Run({"--display_redfish_devices"});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_THAT(run.out, HasSubstr("Exception occurred: A BMC device file does not hold a JSON object\n\n"));
}

}  // namespace
