// upb_tool run as a person runs it, against the simulated bridge on a
// pseudo-terminal bound over /dev/dvk/upb-0.1: each command's output,
// request and exit status (through the tool's entry in this process), the
// bridge's error replies, silence, and bad command lines (the built program).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/AnotherUser.h"
#include "tests/support/RunEntry.h"
#include "tests/support/SteppedChild.h"
#include "upb/UPBTool.h"
#include "ztk_core/tests/UsbBridgeTestSupport.h"
#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

namespace {

using testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using State = ztk_sim::SimulatedUsbBridge::State;

// The fixture supplies the simulated bridge_ and the sandbox_ used below. Tests reach the tool
// either as the built program through UpbTool or through UpbToolMain in this process.
class UpbToolProgramTest : public ztk_test::UsbBridgeTest {
protected:
    // The program's path goes first as argv[0]. Any environment entries the caller passes come
    // after the three fixed ones.
    ztk_test::ProgramResult UpbTool(std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        args.insert(args.begin(), UPB_TOOL_PROGRAM);
        // A time-out that a loaded machine does not reach while the bridge answers.
        environment.insert(environment.begin(),
                           {"ZTK_PRINT_LOG", "UPB_TRANSACTION_TIMEOUT=5000000", "POSIXLY_CORRECT"});
        // The result carries the program's standard output, standard error and exit status as out,
        // err and exitStatus.
        return ztk_test::RunProgram(args, environment);
    }
    // The tool's run in this process, as the program runs it; for tables of
    // command lines, which would otherwise start the program for each row.
    ztk_test::ProgramResult UpbToolInProcess(std::vector<std::string> args)
    {
        // RunEntry calls UpbToolMain with "upb_tool" as argv[0]. It returns the same fields as a
        // program run, so the command table checks output and status the same way.
        return ztk_test::RunEntry(UpbToolMain, "upb_tool", std::move(args));
    }
    // What --help prints; a parse failure prints it first.
    std::string HelpText()
    {
        // This is a function-local static, so the program runs for --help only once. Every later
        // call in this test binary returns that first output.
        static const std::string help = UpbTool({"--help"}).out;
        return help;
    }
};

// One row of the command table: the command line, a change to the bridge's reset state before the
// run, the exact standard output, the exit status and the request the bridge must have taken.
struct Case {
    const char* name;
    std::vector<std::string> args;
    // This runs after the state is reset to State{}, so a row sees only its own setup.
    std::function<void(State&)> before;
    std::string out;
    int status;
    Bytes request;                          // the request the bridge took last (none expected when empty)
    std::function<void(State&)> after = {}; // checks of the bridge's state
};

const std::string kDevice = "/dev/dvk/upb-0.1";

// The rows show how the tool reads a group byte, as their expected texts bear out. The low bits
// are pin values in order, so setting pin 3 turns 0x40 into 0x44 and clearing pin 1 turns 0x41
// into 0x40. Pins 0 and 8 reach the bridge and come back as invalid parameters, while pin 9 is
// refused before anything is sent. A transmit appends a carriage return. 244 bytes is the longest
// transmit, and 245 is refused.
std::vector<Case> CommandCases()
{
    // The setup for rows that run against the reset state unchanged.
    auto keep = [](State&) {};
    return {
        {"all pins, not configured", {"-d", kDevice, "-a"}, keep,
         "GPIO of Group number 1 is not configured yet\nGPIO of Group number 2 is not configured yet\n", 0,
         {0x26, 0x08, 0x01, 0x00, 0x00, 0x00, 0x04, 0x02}},
        {"all pins", {"--device", kDevice, "--get_all_pin"},
         [](State& s) {
             // This reads back as group 1 in output mode, with pins 1 and 3 at 1.
             s.groups[0] = 0x45;
             // Group 2 holds pins 5 to 7, so bit 1 here shows as pin 6 at 1.
             s.groups[1] = 0x02;
         },
         "Group number 1, pins 1-4, Mode:Output | pin 1 value:1, pin 2 value:0, pin 3 value:1, pin 4 value:0\n"
         "Group number 2, pins 5-7, Mode:Input | pin 5 value:0, pin 6 value:1, pin 7 value:0\n",
         0, {0x26, 0x08, 0x01, 0x00, 0x00, 0x00, 0x04, 0x02}},
        {"configure", {"--device", kDevice, "--configure", "0xc0,0x81"}, keep,
         "Group number 1, pins 1-4, Mode:Output | pin 1 value:0, pin 2 value:0, pin 3 value:0, pin 4 value:0\n"
         "Group number 2, pins 5-7, Mode:Input | pin 5 value:1, pin 6 value:0, pin 7 value:0\n",
         0, {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0xc0, 0x81}},
        {"single pin", {"--device", kDevice, "--get_single_pin", "3"}, [](State& s) { s.groups[0] = 0x44; },
         "Pin number: 3, Mode: Output, Value: 1\n", 0, {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x03}},
        {"single pin, not configured", {"--device", kDevice, "--get_single_pin", "5"}, keep,
         "Pin number: 5, Mode: GPIO not configured yet, Value: 0\n", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x05}},
        {"single pin, mode unknown", {"--device", kDevice, "--get_single_pin", "1"},
         [](State& s) { s.onReply = [](Bytes& reply) { reply[8] = 6; reply[9] = 7; }; },
         "Pin number: 1, Mode: Failed to get mode, Value: 0\n", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x01}},
        {"pin out of range", {"--device", kDevice, "--get_single_pin", "9"}, keep,
         "Invalid pin number, please select a pin number between 1 and 8.\n", 1, {}},
        {"pin the bridge lacks", {"--device", kDevice, "--get_single_pin", "8"}, keep,
         "One of the parameters sent in the binary packet is invalid.\n\n", 1,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x08}},
        {"set", {"--device", kDevice, "--pin_set", "3"}, [](State& s) { s.groups[0] = 0x40; }, "", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x05, 0x04}, [](State& s) { EXPECT_EQ(s.groups[0], 0x44); }},
        {"clear", {"--device", kDevice, "--pin_clear", "1"}, [](State& s) { s.groups[0] = 0x41; }, "", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x04, 0x01}, [](State& s) { EXPECT_EQ(s.groups[0], 0x40); }},
        {"set on an input group", {"--device", kDevice, "--pin_set", "7"}, [](State& s) { s.groups[1] = 0x00; },
         "One of the parameters sent in the binary packet is invalid.\n\n", 1,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x05, 0x40}},
        {"toggle", {"--device", kDevice, "--pin_toggle", "2"}, [](State& s) { s.groups[0] = 0x40; }, "", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x02, 0x64},
         [](State& s) { EXPECT_EQ(s.groups[0], 0x42); }},
        {"toggle of a pin the bridge lacks", {"--device", kDevice, "--pin_toggle", "0"}, keep,
         "One of the parameters sent in the binary packet is invalid.\n\n", 1,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x00, 0x64}},
        {"recovery mode", {"--device", kDevice, "--get_dormel_setting"}, keep, "Dormel mode disabled.\n", 0,
         {0x26, 0x08, 0x01, 0x00, 0x00, 0x00, 0x04, 0x07}},
        {"enable recovery mode", {"--device", kDevice, "--enable_dormel"}, keep, "Dormel mode enabled.\n", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x01}, [](State& s) { EXPECT_TRUE(s.recoveryEnabled); }},
        {"disable recovery mode", {"--device", kDevice, "-k"}, [](State& s) { s.recoveryEnabled = true; },
         "Dormel mode disabled.\n", 0, {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00}},
        {"recovery mode without a device", {"--device", kDevice, "--enable_dormel"},
         [](State& s) { s.recoveryDeviceMissing = true; }, "Check dormel connection, no device detected.\n", 0,
         {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x01}},
        {"UART open", {"--device", kDevice, "--uart_open"}, keep, "Port status: Opened, Baud rate: 115200\n", 0,
         {0x26, 0x0f, 0x01, 0x00, 0x00, 0x00, 0x07, 0x02, 0x01, 0x00, 0xc2, 0x01, 0x00, 0x00, 0x01}},
        {"UART settings", {"--device", kDevice, "--get_uart_settings"}, keep, "Port status: Closed, Baud rate: 9600\n",
         0, {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01}},
        {"UART close", {"--device", kDevice, "--uart_close"}, [](State& s) { s.uartOpen = true; },
         "UART channel is closed\n", 0, {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x03, 0x01, 0x01}},
        {"UART close, not open", {"--device", kDevice, "--uart_close"}, keep, "Error: UART Port is not opened\n", 0,
         {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x03, 0x01, 0x01}},
        {"UART close, unknown status", {"--device", kDevice, "--uart_close"},
         [](State& s) { s.onReply = [](Bytes& reply) { reply[9] = 'A'; }; }, "Unknown error command: A\n", 0,
         {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x03, 0x01, 0x01}},
        {"UART transmit", {"--device", kDevice, "--uart_transmit", "ls -l"}, [](State& s) { s.uartOpen = true; },
         "Data transmitted successfully.\n", 0,
         {0x26, 0x10, 0x01, 0x00, 0x00, 0x00, 0x07, 0x04, 0x01, 0x06, 0x6c, 0x73, 0x20, 0x2d, 0x6c, 0x0d},
         [](State& s) { EXPECT_EQ(s.uartSent, "ls -l\r"); }},
        {"UART transmit, not open", {"--device", kDevice, "-x", "a"}, keep, "Error: UART Port is not opened\n", 0,
         {0x26, 0x0c, 0x01, 0x00, 0x00, 0x00, 0x07, 0x04, 0x01, 0x02, 0x61, 0x0d}},
        {"UART transmit, longest", {"--device", kDevice, "-x", std::string(244, 'q')},
         [](State& s) { s.uartOpen = true; }, "Data transmitted successfully.\n", 0, {},
         [](State& s) { EXPECT_EQ(s.uartSent, std::string(244, 'q') + "\r"); }},
        {"UART transmit, too long", {"--device", kDevice, "-x", std::string(245, 'q')}, keep,
         "The UART transmit command supports up to 244 bytes per execution\n", 1, {}},
        {"UART receive", {"--device", kDevice, "--uart_receive", "240"},
         [](State& s) {
             s.uartOpen = true;
             // The pending text is printed as it stands, with no newline added.
             s.uartPending = "login: ";
         },
         "login: ", 0, {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0xf0}},
        {"UART receive, nothing pending", {"--device", kDevice, "-s", "3"}, keep,
         "There is no pending buffer to print\n", 0, {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0x03}},
        {"UART receive, count beyond the reply", {"--device", kDevice, "-s", "3"},
         [](State& s) {
             s.uartOpen = true;
             s.uartPending = "abc";
             // The reply carries the three pending bytes, 13 bytes in all. Forcing the count byte
             // to 200 makes the tool expect 10 + 200 = 210 bytes, so it refuses the reply with
             // status 1.
             s.onReply = [](Bytes& reply) { reply[9] = 200; };
         },
         "The bridge's reply of 13 bytes is shorter than the 210 bytes expected\n", 1,
         {0x26, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0x03}},
        {"firmware version", {"--upb_fw_version", "--device", kDevice}, keep, "UPB FW version: 2.7-31\n", 0,
         {0x26, 0x08, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02}},
        {"reply in pieces", {"--device", kDevice, "--get_uart_settings"},
         [](State& s) { s.pieceSize = 1; },
         "Port status: Closed, Baud rate: 9600\n", 0, {0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01}},
    };
}

// Runs every row in this process, so the table costs no program start per row.
TEST_F(UpbToolProgramTest, EachCommandAgainstTheBridge)
{
    for (const Case& c : CommandCases()) {
        SCOPED_TRACE(c.name);
        bridge_.With([&](State& s) {
            // The reset comes before the row's setup, so no setting carries over from the row
            // before.
            s = State{};
            c.before(s);
        });
        ztk_test::ProgramResult result = UpbToolInProcess(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        auto requests = bridge_.Requests();
        // A row that names a request must cause exactly one. The ASSERT ends the whole test at the
        // first row that breaks this, not just that row.
        if (!c.request.empty()) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests.back(), c.request);
        } else if (c.status != 0) {
            EXPECT_TRUE(requests.empty()) << "refused before anything is sent";
        }
        // after is empty for most rows. When it is set, it checks the state the command left.
        if (c.after) {
            bridge_.With(c.after);
        }
    }
}

// Failures on the bridge's side, each run as the built program on the same -a command line, and
// each ending with status 1. The short reply keeps its length byte and its size both at 9, so only
// the tool's expectation of 10 bytes refuses it. The separate assignments in the first two rows
// are joined by the comma operator, so both take effect.
TEST_F(UpbToolProgramTest, BridgeFailuresEndWithStatusOne)
{
    struct Failure {
        const char* name;
        std::function<void(State&)> before;
        std::string out;
        // The default matches the time-out UpbTool already sets. The silence row passes 200000, so
        // its failed read ends sooner.
        std::string timeout = "5000000";
    } failures[] = {
        {"error reply", [](State& s) { s.errorReplies = 1, s.errorCode = 2; },
         "The Command Code sent, is in-valid (either not implemented or not defined).\n\n"},
        {"error reply of no known type", [](State& s) { s.errorReplies = 1, s.errorCode = 9; },
         "Invalid error type\n\n"},
        {"silence", [](State& s) { s.silentReplies = 1; }, "Failed to read all the response packet\n\n", "200000"},
        {"wrong marker", [](State& s) { s.onReply = [](Bytes& reply) { reply[0] = 0x41; }; },
         "Unexpected binary indicator\n\n"},
        {"short reply", [](State& s) { s.onReply = [](Bytes& reply) { reply.resize(reply[1] = 9); }; },
         "The bridge's reply of 9 bytes is shorter than the 10 bytes expected\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        bridge_.With([&](State& s) {
            s = State{};
            f.before(s);
        });
        // The row's time-out entry comes after the one UpbTool puts first.
        ztk_test::ProgramResult result = UpbTool({"-d", kDevice, "-a"}, {"UPB_TRANSACTION_TIMEOUT=" + f.timeout});
        EXPECT_EQ(result.out, f.out);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(bridge_.Requests().size(), 1u) << "the tool does not retry";
    }
}

// The bridge's named semaphore: what another user plants under its name is
// refused with its name (an empty object used to end the tool with SIGBUS),
// and a holder killed inside its transaction locks out no later run.
TEST_F(UpbToolProgramTest, TheBridgeSemaphoreSurvivesPlantsAndKilledHolders)
{
    // The named semaphore "upb_semaphore" appears as this file, which is where another user can
    // plant an object under its name.
    const std::string object = "/dev/shm/sem.upb_semaphore";
    // Mode 01777 lets any user create files in /dev/shm, and the sticky bit keeps them from
    // removing others' files. The plant below needs this.
    ASSERT_EQ(chmod("/dev/shm", 01777), 0);
    // close returns 0 only when open gave it a valid descriptor, so a 0 here means the other user
    // created the object.
    ASSERT_EQ(ztk_test::RunAsAnotherUser([&] { return close(open(object.c_str(), O_CREAT | O_RDWR, 0666)); }), 0);
    ztk_test::ProgramResult result = UpbTool({"-d", kDevice, "-a"});
    EXPECT_EQ(result.exitStatus, 1);
    // The plant is refused with status 1. The owner is named on standard error, and nothing is
    // sent to the bridge.
    EXPECT_EQ(result.out, "Failed to init semaphore\n\n");
    EXPECT_EQ(result.err, object + ": belongs to another user (uid 65534)\n");
    EXPECT_TRUE(bridge_.Requests().empty());
    // The plant is removed so the second half starts with no object under the name.
    ASSERT_EQ(unlink(object.c_str()), 0);

    // The child writes one byte here once it holds the lock, so the parent kills it only while the
    // lock is held.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    // The holder is a forked copy of this process. It takes the semaphore through
    // LinuxBaseSemaphore under the tool's name.
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ztk_core::LinuxBaseSemaphore semaphore;
        if (semaphore.Init("upb_semaphore") != 0 || semaphore.Lock() != 0 || write(held[1], "h", 1) != 1) {
            // _exit leaves the child without running the test framework's exit handlers. Status 1
            // means it never held the lock.
            _exit(1);
        }
        // The child holds the lock until the SIGKILL below. Status 2 is reached only if pause
        // returns.
        pause();
        _exit(2);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    kill(holder, SIGKILL);
    // Reaps the killed holder, so it is gone before the next run starts.
    waitpid(holder, nullptr, 0);
    close(held[0]);
    close(held[1]);

    // A run after the holder died must still get the lock and read the pins.
    result = UpbTool({"-d", kDevice, "-a"});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out,
              "GPIO of Group number 1 is not configured yet\nGPIO of Group number 2 is not configured yet\n");
}

// A holder stopped just after its wait took the semaphore's count, before it
// has marked its holder file: alive, it keeps the lock, and a run fails after
// the lock's time limit; killed there, it takes the count with it, and the
// next run gets the lock within that limit all the same.
TEST_F(UpbToolProgramTest, AHolderBetweenItsWaitAndItsMarkKeepsTheLockAndLocksNobodyOutWhenKilled)
{
    // Builds a holder that opens the semaphore and stops itself, then steps it until the
    // semaphore's value reads 0, meaning the wait inside Lock has taken the count.
    auto stoppedAfterItsWait = [this] {
        auto holder = std::make_unique<ztk_test::SteppedChild>([] {
            ztk_core::LinuxBaseSemaphore semaphore;
            if (semaphore.Init("upb_semaphore") != 0) {
                return 1;
            }
            // The child stops before Lock, so the stepping begins before its wait.
            raise(SIGSTOP);
            return semaphore.Lock() == 0 && semaphore.Unlock() == 0 ? 0 : 2;
        });
        // The count goes between two system calls: the first stop that finds
        // it taken is the call after the wait.
        bool stopped = true;
        // If the child ends before the value reaches 0, Step returns false. That leaves stopped
        // false and fails the check below.
        while (SemaphoreValue() != 0 && (stopped = holder->Step())) {
        }
        EXPECT_TRUE(stopped);
        return holder;
    };
    const std::string pins =
        "GPIO of Group number 1 is not configured yet\nGPIO of Group number 2 is not configured yet\n";

    auto holder = stoppedAfterItsWait();
    // With the count taken and the holder alive, the tool's lock waits out its time limit and
    // fails, and nothing is sent.
    ztk_test::ProgramResult result = UpbTool({"-d", kDevice, "-a"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Failed to lock semaphore\n\n");
    EXPECT_TRUE(bridge_.Requests().empty());
    // Finish lets the holder run on. A status of 0 means its own Lock and Unlock succeeded after
    // the tool gave up.
    EXPECT_EQ(holder->Finish(), 0);

    holder = stoppedAfterItsWait();
    // The second holder is killed at the same point, while it holds the count.
    holder->Kill(SIGKILL);
    result = UpbTool({"-d", kDevice, "-a"});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.out, pins);
    // The value is back at 1 after the run, so the count the killed holder took was not lost.
    EXPECT_EQ(SemaphoreValue(), 1);
}

// Runs of the built program that fail before any request, each exiting with status 1.
TEST_F(UpbToolProgramTest, CommandLinesAndDevicesThatRunNothing)
{
    // A regular empty file at a bridge-like path. Using it as the device fails with "No such
    // device".
    sandbox_.WriteFile("/dev/dvk/upb-5.1", "");
    // The bridge's terminal again, this time under a name without the ".1" ending. It is refused
    // with "Missing UPB port.".
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk/upb-7");
    struct Run {
        std::vector<std::string> args;
        std::string out; // after the help text when help is true
        bool help;
        std::string err = ""; // the line after a device that did not open
    } runs[] = {
        {{}, "Failed to open ZQUSB device\n\n", false, "\"\": No such file or directory\n"},
        {{"--device", kDevice}, "Unknown command code. 16\n", false},
        {{"--device", "/dev/dvk/upb-5.1", "-a"}, "Failed to open ZQUSB device\n\n", false,
         "/dev/dvk/upb-5.1: No such device\n"},
        {{"--device", "/dev/dvk/upb-7", "-a"}, "Missing UPB port.\n\n", false},
        {{"--device", "/dev/dvk/upb-9.1", "-a"}, "Failed to open ZQUSB device\n\n", false,
         "/dev/dvk/upb-9.1: No such file or directory\n"},
        {{"--pin_set", "257", "-d", kDevice}, "Failed to parse arguments. Invalid pin number, please select a pin "
                                              "number between 1 and 8.\n", true},
        {{"-d", kDevice, "--uart_receive", "241"},
         "Failed to parse arguments. The UART receive command supports up to 240 bytes per execution\n", true},
        {{"-d", kDevice, "--get_single_pin", "x"}, "Failed to parse arguments. stoi\n", true},
        {{"-d", kDevice, "--get_all_pin", "extra"},
         "Failed to parse arguments. Found some non-option ARGV-elements extra \n", true},
        {{"-d", kDevice, "--get_all_pin", "--bogus"}, "Failed to parse arguments. Bad input parameter\n", true},
        {{"-d", kDevice, "--pin_set"}, "Failed to parse arguments. Bad input parameter\n", true},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(testing::PrintToString(run.args));
        ztk_test::ProgramResult result = UpbTool(run.args);
        // Parse failures print the help text and then their message. Other failures print only the
        // message.
        EXPECT_EQ(result.out, (run.help ? HelpText() : "") + run.out);
        if (!run.help) { // the option parser's own complaints go to standard error
            EXPECT_EQ(result.err, run.err);
        }
        EXPECT_EQ(result.exitStatus, 1);
    }
    // No row, bad device or bad command line, sent anything to the bridge.
    EXPECT_TRUE(bridge_.Requests().empty());
}

// Help prints the same text with status 0 whether given alone, in its short form, or after another
// command. In the last case it is the last command given, so it wins.
TEST_F(UpbToolProgramTest, HelpText)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-d", kDevice, "-a", "--help"}}) {
        ztk_test::ProgramResult result = UpbTool(args);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, HelpText());
    }
    const std::string help = HelpText();
    // rfind from position 0 requires the text to open with this whole head, from NAME through the
    // first lines of DESCRIPTION.
    EXPECT_EQ(help.rfind("NAME\n    UPBTool\n\nSYNOPSIS\n    UPBTool OPTIONS\n"
                         "        [-h|--help] [-d|--device <upb_device>] [-a|--get_all_pin]\n"
                         "        [-p|--get_single_pin <pin_number>] [-c|--configure <group1_mask> <group2_mask>]\n"
                         "        [-t|--pin_clear <pin_number>] [-j|--pin_set Pin number]\n"
                         "        [-u|--pin_toggle Pin number] [-g|--get_dormel_setting] [-o|--enable_dormel]\n"
                         "        [-k|--disable_dormel] [-n|--uart_open] [-m|--get_uart_settings] [-z|--uart_close]\n"
                         "        [-x|--uart_transmit Data to send] [-s|--uart_receive <1-240> bytes to read]\n"
                         "        [-v|--upb_fw_version]\n\nDESCRIPTION\n"
                         "        The purpose of this tool is to operate the UPB device which is a USB-Peripheral "
                         "bridge\n        device.\n",
                         0),
              0u);
    // The wrapped line continues after 55 spaces: the 8-space indent plus the 47 characters of
    // option text and ": ". This lines "UART" up under the description's first word.
    EXPECT_THAT(help, HasSubstr("        -s|--uart_receive <1-240> bytes to read      : Receive a specified number "
                                "of bytes from\n" +
                                std::string(55, ' ') + "UART\n"));
    EXPECT_THAT(help, HasSubstr("        Usage: upb_tool --device <device> command <--args>\n\nOPTIONS\n"));
    EXPECT_THAT(help, HasSubstr("\n\n\nEXAMPLES\n       upb_tool --device /dev/dvk/upb-0.1 --configure 0xc0,0xc0\n"));
    EXPECT_THAT(help, HasSubstr("       upb_tool --device /dev/dvk/upb-0.1 --uart_transmit \"ls -l\"\n"));
    // The examples close the text, the last being a firmware version run that names no device.
    EXPECT_TRUE(help.ends_with("       upb_tool --upb_fw_version\n"));
    EXPECT_TRUE(bridge_.Requests().empty()) << "help opens no device";
}

TEST_F(UpbToolProgramTest, CommandsLogWhereTheirCommandSetSays)
{
    // With this ZTK_PRINT_LOG=0 entry, the commands' log lines appear in standard output, each
    // tagged with function and line, ahead of the result.
    ztk_test::ProgramResult result = UpbTool({"-d", kDevice, "-p", "1"}, {"ZTK_PRINT_LOG=0"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.out, HasSubstr(" [upb/UPBCommander_GetSinglePin():69] | Get single pin number\n"));
    EXPECT_THAT(result.out, HasSubstr(" [upb/UPBCommander_SetHeaderTransaction():29] | Packet serialization\n"));
    // The logged bytes are the same request the command table expects for pin 1.
    EXPECT_THAT(result.out, HasSubstr("| Requeset packet: 0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x01, \n"));
    // The command's own result still ends the output, after every log line.
    EXPECT_TRUE(result.out.ends_with("Pin number: 1, Mode: GPIO not configured yet, Value: 0\n"));
}

}  // namespace
