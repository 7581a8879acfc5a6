// The built programs started with standard streams closed, as root without
// sudo, each against its simulator: a file a program opens itself must never
// take a closed stream's number and receive the messages meant for it. Each
// run is held against the same run with those streams on /dev/null, as sudo
// gives them: the same exit status, the same text on the streams left open,
// and the same state of what the program reached (the first CR words of an
// adapter, every byte a bridge received, the node files under /dev/dvk, the
// shell's history and the runs of its tools). Where /dev/null cannot be
// opened, a closed stream ends the run before it reaches anything. A
// standard output that takes nothing (/dev/full) fails the run, said once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "shell/tests/ShellStubs.h"
#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/sysfs/SysfsPciTree.h"
#include "tests/sim/usb/SimulatedUsbBridge.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/tests/GpuDiscoveryRun.h"

namespace {

using ztk_test::FileContent;
using ztk_test::ProgramResult;

std::string Hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*x", digits, value);
    return text;
}

// One program on simulated devices of its own, made fresh for one run.
class Rig {
public:
    virtual ~Rig() = default;

    // The program run by a shell in the rig's directory with the shell's
    // redirections given.
    virtual ProgramResult Run(const std::string& redirections)
    {
        return ztk_test::RunProgram(ztk_test::ThroughShell(directory_, redirections, argv_), environment_, input_);
    }
    // What the program reached that its messages could have landed in, as text.
    virtual std::string Reached() = 0;
    // What the programs it starts say on standard error of their own writes
    // to a standard output that takes nothing.
    virtual std::string SaidByItsToolsIntoFullOutput() { return ""; }

protected:
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::string input_;
    std::string directory_ = "/tmp";
};

// An adapter with its firmware on the simulated kernel module, reached
// through its CR node: a write to the node from its start lands in the
// first CR words.
class AdapterRig : public Rig {
public:
    explicit AdapterRig(std::vector<std::string> argv)
    {
        argv_ = std::move(argv);
        machine_ = std::make_unique<ztk_sim::SimulatedMachine>();
        device_ = machine_->AddAdapter({0, 3, 0, 0}, 0x0001021e);
        firmware_ = std::make_unique<ztk_sim::SimulatedFirmware>(device_);
        machine_->Start();
        machine_->sandbox().WriteFile("/tmp/trace.cfg", "OP1 Linqor8\nOP4 ITRACE1 1\n"); // krxptrace's
        // Logging off. The BAR the node maps shows its words as first read:
        // a command is never seen done, and one poll tells that as well as
        // the default 5120.
        environment_ = {"ZTK_PRINT_LOG", "KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                        "KRXPTRACE_PARSE", "ZTK_ICMD_TIMEOUT=1", "ZTK_TEST_KRXPTRACE_PAUSE_MS=1"};
    }

    // CR words 0 to 0x40.
    std::string Reached() override
    {
        std::string words;
        for (uint32_t address = 0; address <= 0x40; address += 4) {
            words += Hex(device_->Peek(ztk_sim::DeviceModel::kCrSpace, address), 8) + "\n";
        }
        return words;
    }

private:
    std::shared_ptr<ztk_sim::DeviceModel> device_;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware_;
    // Last, so it goes first: no request reaches a firmware being torn down.
    std::unique_ptr<ztk_sim::SimulatedMachine> machine_;
};

// The USB bridge on its pseudo-terminal, bound over its device path.
class BridgeRig : public Rig {
public:
    BridgeRig()
    {
        argv_ = {UPB_TOOL_PROGRAM, "--device", kNode, "--get_all_pin"};
        // A time-out that a loaded machine does not reach while the bridge answers.
        environment_ = {"ZTK_PRINT_LOG", "UPB_TRANSACTION_TIMEOUT=5000000"};
        sandbox_.Tmpfs("/dev/dvk");
        sandbox_.Bind(bridge_.SlavePath(), kNode);
    }

    // Every byte the bridge received, framed or not, once it has taken what
    // was sent.
    std::string Reached() override
    {
        bridge_.EndRequestWindow();
        std::string bytes;
        for (uint8_t byte : bridge_.With([](ztk_sim::SimulatedUsbBridge::State& state) { return state.received; })) {
            bytes += Hex(byte, 2) + " ";
        }
        return bytes;
    }

private:
    static constexpr const char* kNode = "/dev/dvk/upb-0.1";
    ztk_test::MountSandbox sandbox_;
    ztk_sim::SimulatedUsbBridge bridge_;
};

// The GPU driver preloaded and its management program, with two served GPUs.
class GpuRig : public Rig {
public:
    GpuRig()
    {
        // Taken before a tmpfs covers the directory they come from. The
        // management program's directory may be the shell's (/usr/bin, where
        // /bin leads there): the run's shell is a copy in the scratch space.
        const std::string managementStub = FileContent(ZTK_GPU_MANAGEMENT_STUB);
        const std::string shell = FileContent("/bin/sh");
        shell_ = ztk_test::CoverGpuMachinePaths(sandbox_) + "/sh";
        sandbox_.WriteFile(ZTK_GPU_MANAGEMENT_PROGRAM, managementStub, 0755);
        sandbox_.WriteFile(shell_, shell, 0755);
    }

    // The program is resident once its marker is written: interrupted then.
    ProgramResult Run(const std::string& redirections) override
    {
        std::vector<std::string> command =
            ztk_test::ThroughShell(directory_, redirections, {ZTK_GPU_DISCOVERY_PROGRAM});
        command[0] = shell_;
        return ztk_test::RunUntilMarkerThenInterrupt(ztk_test::kGpuCards, command);
    }

    // Each file under /dev/dvk with what it holds.
    std::string Reached() override
    {
        std::set<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dvk", error)) {
            files.insert(entry.path().string() + ": " + FileContent(entry.path().string()));
        }
        std::string listing;
        for (const std::string& file : files) {
            listing += file + "\n";
        }
        return listing;
    }

private:
    ztk_test::MountSandbox sandbox_;
    std::string shell_;
};

// The stand-in D2XX library under the prefix of the build's configuration,
// with two adapters attached.
class JtagRig : public Rig {
public:
    JtagRig()
    {
        argv_ = {JTAG_DISCOVERY_PROGRAM};
        environment_ = {"ZTK_PRINT_LOG", "ZTK_SIM_FTD2XX_SCRIPT=/tmp/adapters"};
        sandbox_.Tmpfs("/etc/ztk");
        ztk_sim::ConfigureBuildDatabase(sandbox_);
        sandbox_.WriteFile("/tmp/adapters",
                           "adapter\t8\t0x6010\t0x11\tA1\tJTAG A\nadapter\t8\t0x6014\t0x21\tB7\tJTAG B\n");
    }

    // It reaches no device file; what it prints and its status tell.
    std::string Reached() override { return ""; }

private:
    ztk_test::MountSandbox sandbox_;
};

// The shell with a device selected that the PCI listing shows, typing one
// command, with its stub sudo and tools.
class ShellRig : public Rig {
public:
    ShellRig() : sysfs_(sandbox_)
    {
        ztk_sim::SysfsPciFunction function;
        function.address.bus = 0x21;
        sysfs_.Add(function);
        stubs_ = ztk_shell_test::WriteStubs(sandbox_);
        argv_ = {ZTK_SHELL_PROGRAM, "21:00.0"};
        environment_ = ztk_shell_test::StubEnvironment(stubs_);
        input_ = "fw info\n";
        directory_ = stubs_ + "/work";
    }

    std::string Reached() override
    {
        return "history:\n" + FileContent(directory_ + "/ztkshell_history") + "runs:\n" +
               FileContent(stubs_ + "/record");
    }

    // The typed command's tool, a bash script, of each of its two lines.
    std::string SaidByItsToolsIntoFullOutput() override
    {
        std::string said;
        for (const char* line : {"3", "4"}) {
            said += stubs_ + "/bin/kestrun: line " + line + ": echo: write error: No space left on device\n";
        }
        return said;
    }

private:
    ztk_test::MountSandbox sandbox_;
    ztk_sim::SysfsPciTree sysfs_;
    std::string stubs_;
};

struct Program {
    const char* name;
    std::function<std::unique_ptr<Rig>()> make;
    int status; // of an ordinary run
    int statusWithoutDevNull; // when /dev/null cannot be put on a closed stream
    int statusOutputFailed; // when standard output cannot be written
    const char* file; // the program's file name, which starts its messages
    // Says that standard output could not be written at the write that
    // failed, as it stops its run there, rather than at its end. Here that
    // is its first line, before anything on standard error.
    bool saysAtTheFailedWrite = false;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

const Program kPrograms[] = {
    {"dvk_tool", [] { return std::make_unique<AdapterRig>(std::vector<std::string>{DVK_TOOL_PROGRAM, "-p"}); }, 0, 255,
     255, "dvk_tool"},
    // The tracer's capabilities cannot be read through the mapped BAR.
    {"krxptrace",
     [] {
         return std::make_unique<AdapterRig>(std::vector<std::string>{
             KRXPTRACE_PROGRAM, "-d", "/dev/dvk/zq4123_pci_cr0", "-c", "trace.cfg", "-o", "t.trc"});
     },
     5, 3, 6, "krxptrace", true},
    {"upb_tool", [] { return std::make_unique<BridgeRig>(); }, 0, 1, 1, "upb_tool"},
    {"gpu_discovery", [] { return std::make_unique<GpuRig>(); }, 0, 1, 1, "gpu_discovery"},
    {"jtag_discovery", [] { return std::make_unique<JtagRig>(); }, 0, 255, 255, "jtag_discovery"},
    {"ztk_shell", [] { return std::make_unique<ShellRig>(); }, 0, 1, 1, "ztk-shell"},
};

struct Streams {
    const char* name;
    const char* closed;  // the shell's redirections closing them
    const char* devNull; // the same streams on /dev/null
    bool outOpen;
    bool errOpen;
};

const Streams kStreams[] = {
    {"OutputClosed", ">&-", ">/dev/null", false, true},
    {"ErrorClosed", "2>&-", "2>/dev/null", true, false},
    {"InputAndOutputClosed", "<&- >&-", "</dev/null >/dev/null", false, true},
};

void PrintTo(const Streams& streams, std::ostream* out) { *out << streams.closed; }

class ClosedStreamsTest : public testing::TestWithParam<std::tuple<Program, Streams>> {};

TEST_P(ClosedStreamsTest, RunAsWithTheStreamsOnDevNull)
{
    const auto& [program, streams] = GetParam();
    ProgramResult ordinary;
    std::string reachedByOrdinary;
    {
        auto rig = program.make();
        ordinary = rig->Run(streams.devNull);
        reachedByOrdinary = rig->Reached();
    }
    ASSERT_EQ(ordinary.exitStatus, program.status) << ordinary.out << ordinary.err;
    auto rig = program.make();
    const ProgramResult run = rig->Run(streams.closed);
    EXPECT_EQ(run.exitStatus, ordinary.exitStatus);
    EXPECT_EQ(rig->Reached(), reachedByOrdinary);
    if (streams.outOpen) {
        EXPECT_EQ(run.out, ordinary.out);
    }
    if (streams.errOpen) {
        EXPECT_EQ(run.err, ordinary.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStreamsTest,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kStreams)),
                         [](const testing::TestParamInfo<std::tuple<Program, Streams>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class FullOutputTest : public testing::TestWithParam<Program> {};

// Standard output that takes nothing: the run ends as the ordinary one when
// that failed, else with the program's failure status, and says why once on
// standard error, at its end (krxptrace where the write failed).
TEST_P(FullOutputTest, SaysSoOnceAndFails)
{
    const Program& program = GetParam();
    const ProgramResult ordinary = program.make()->Run(">/dev/null");
    ASSERT_EQ(ordinary.exitStatus, program.status) << ordinary.out << ordinary.err;
    auto rig = program.make();
    const ProgramResult run = rig->Run(">/dev/full");
    EXPECT_EQ(run.exitStatus, ordinary.exitStatus != 0 ? ordinary.exitStatus : program.statusOutputFailed);
    const std::string failed = "Failed to write standard output, Reason: No space left on device\n";
    EXPECT_EQ(run.err, program.saysAtTheFailedWrite ? failed + ordinary.err
                                                    : ordinary.err + rig->SaidByItsToolsIntoFullOutput() + failed);
}

INSTANTIATE_TEST_SUITE_P(Programs, FullOutputTest, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// The rig's /dev less null: a tmpfs over it into which every other entry is
// bound back, so that a program going on regardless meets its devices as in
// an ordinary run. Taken away, with all bound into it, before the rig's
// servers unmount what they serve by path.
class DevWithoutNull {
public:
    DevWithoutNull()
    {
        const int devices = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (devices < 0 || mount("ztk-test", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            const std::string reason = std::strerror(errno);
            if (devices >= 0) {
                close(devices);
            }
            throw std::runtime_error("covering /dev: " + reason);
        }
        const std::filesystem::path from = "/proc/self/fd/" + std::to_string(devices);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(from, error)) {
            const std::string name = entry.path().filename();
            const std::string target = "/dev/" + name;
            if (name != "null" && !BoundBack(entry, target, error)) {
                break;
            }
        }
        close(devices);
        if (error) {
            umount2("/dev", MNT_DETACH);
            throw std::runtime_error("binding /dev back: " + error.message());
        }
    }
    ~DevWithoutNull() { umount2("/dev", MNT_DETACH); }
    DevWithoutNull(const DevWithoutNull&) = delete;
    DevWithoutNull& operator=(const DevWithoutNull&) = delete;

private:
    // A link made again; anything else bound over a mount point of its kind.
    static bool BoundBack(const std::filesystem::directory_entry& entry, const std::string& target,
                          std::error_code& error)
    {
        if (entry.is_symlink()) {
            std::filesystem::create_symlink(std::filesystem::read_symlink(entry.path()), target, error);
            return !error;
        }
        bool made = false;
        if (entry.is_directory()) {
            made = mkdir(target.c_str(), 0755) == 0;
        } else {
            const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            made = fd >= 0 && close(fd) == 0;
        }
        if (!made || mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            error.assign(errno, std::generic_category());
            return false;
        }
        return true;
    }
};

// A stream closed where /dev/null cannot be opened in its place.
struct ClosedWithoutDevNull {
    const char* name;
    const char* closed; // the shell's redirection closing it
    int descriptor;
};

// Output closed, as the programs' messages would land there; input closed
// too, which leaves the output open to show anything a program went on to
// print.
const ClosedWithoutDevNull kClosedWithoutDevNull[] = {
    {"OutputClosed", ">&-", 1},
    {"InputClosed", "<&-", 0},
};

void PrintTo(const ClosedWithoutDevNull& stream, std::ostream* out) { *out << stream.closed; }

class ClosedStreamWithoutDevNullTest : public testing::TestWithParam<std::tuple<Program, ClosedWithoutDevNull>> {};

// No /dev/null to put on the closed stream: the program says so on standard
// error and ends with its failure status, having printed and reached nothing.
TEST_P(ClosedStreamWithoutDevNullTest, SaysSoAndEndsAtOnce)
{
    const auto& [program, stream] = GetParam();
    auto rig = program.make();
    const std::string reachedBefore = rig->Reached();
    ProgramResult run;
    std::string reached;
    {
        DevWithoutNull devices;
        run = rig->Run(stream.closed);
        reached = rig->Reached();
    }
    EXPECT_EQ(run.exitStatus, program.statusWithoutDevNull) << run.err;
    EXPECT_EQ(run.err, std::string(program.file) + ": cannot open /dev/null on the closed descriptor " +
                           std::to_string(stream.descriptor) + ": No such file or directory\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(reached, reachedBefore);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStreamWithoutDevNullTest,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kClosedWithoutDevNull)),
                         [](const testing::TestParamInfo<std::tuple<Program, ClosedWithoutDevNull>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
