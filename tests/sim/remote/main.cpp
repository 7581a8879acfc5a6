// The simulated device server as a program.
//
//   ztk_sim_remote_server [--port N] [--minor N] [--device NAME=HWID[:novsec]]...
//                         [--fault LETTER:close|mid|silent|reply=TEXT]...
//                         [--ssh-stand-in PLUGIN.so] [-- PROGRAM [ARGUMENTS...]]
//
// Serves the devices (by default one, "zq4123_pci_cr0" with id 0x1021e) on
// 127.0.0.1 and prints "port <n>". A device whose id has a mailbox carries
// its firmware, with register 0x9042 (64 bytes) and resource dumps, and runs
// "I" commands. With a program (looked up on PATH), runs it in a private
// mount namespace (a sandbox of its own) with ZTK_SIM_REMOTE_PORT set to the
// port and ends with its exit status; with --ssh-stand-in the namespace's
// /etc/ztk/ztk.conf leads the library to that plug-in as its SSH
// transport. Without a program, serves until SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/firmware/ServeIcmd.h"
#include "tests/sim/remote/RemoteServer.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "tests/support/RunCommand.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::RemoteServer;

struct DeviceArgument {
    std::string name;
    uint32_t hwIdWord = 0;
    bool vsec = true;
};

// On standard output for --help (status 0), else on standard error (status 2).
[[noreturn]] void Usage(const char* program, bool help = false)
{
    (help ? std::cout : std::cerr)
        << "usage: " << program
        << " [--port N] [--minor N] [--device NAME=HWID[:novsec]]...\n"
           "       [--fault LETTER:close|mid|silent|reply=TEXT]... [--ssh-stand-in PLUGIN.so]"
           " [-- PROGRAM [ARGUMENTS...]]\n"
           "Serves the simulated devices on 127.0.0.1 and prints \"port <n>\"; runs PROGRAM, looked up on\n"
           "PATH, with ZTK_SIM_REMOTE_PORT set to the port, or without one serves until SIGINT or SIGTERM.\n";
    std::exit(help ? 0 : 2);
}

std::shared_ptr<DeviceModel> MakeDevice(uint32_t hwIdWord)
{
    auto device = std::make_shared<DeviceModel>(hwIdWord);
    for (uint32_t space : {3u, 10u, 12u}) {
        device->AddSpace(space, 0x100000);
    }
    device->Poke(DeviceModel::kCrSpace, 0x1000, 0xcafe0001);
    // An EEPROM behind the device's I2C master, as a cable module carries.
    std::vector<uint8_t> eeprom(256);
    const char identity[] = "ZTK-SIM-MODULE";
    std::memcpy(eeprom.data(), identity, sizeof(identity));
    device->I2c().AddTarget(0x50, eeprom);
    device->I2c().AddTarget(0x51, std::vector<uint8_t>(256, 0xff));
    return device;
}

// The device's firmware, when its id has ICMD traits or the tools HCR.
std::unique_ptr<ztk_sim::SimulatedFirmware> MakeFirmware(std::shared_ptr<DeviceModel> device)
{
    try {
        auto firmware = std::make_unique<ztk_sim::SimulatedFirmware>(std::move(device));
        firmware->registers().AddRegister(0x9042, 64);
        return firmware;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void AddFault(RemoteServer& server, const std::string& text, const char* program)
{
    if (text.size() < 3 || text[1] != ':') {
        Usage(program);
    }
    std::string kind = text.substr(2);
    if (kind == "close") {
        server.Inject(text[0], RemoteServer::Fault::kClose);
    } else if (kind == "mid") {
        server.Inject(text[0], RemoteServer::Fault::kCloseMidReply);
    } else if (kind == "silent") {
        server.Inject(text[0], RemoteServer::Fault::kSilent);
    } else if (kind.rfind("reply=", 0) == 0) {
        server.Inject(text[0], RemoteServer::Fault::kReply, 1, kind.substr(6));
    } else {
        Usage(program);
    }
}

// /etc/ztk/ztk.conf of the sandbox names a plug-in directory holding the
// stand-in as the SSH plug-in; the rest of the configuration is the host's,
// read before the sandbox hides it.
std::unique_ptr<ztk_test::MountSandbox> SandboxWithSshStandIn(const std::string& plugin)
{
    std::string configuration = ztk_test::FileContent("/etc/ztk/ztk.conf");
    if (!configuration.empty() && configuration.back() != '\n') {
        configuration += '\n';
    }
    auto sandbox = std::make_unique<ztk_test::MountSandbox>();
    const std::string directory = sandbox->Tmpfs("/tmp/ztk-sim-plugins");
    ztk_test::InstallPlugin(*sandbox, directory, plugin, "ssh_utility.so", configuration);
    return sandbox;
}

}  // namespace

int main(int argc, char** argv)
{
    RemoteServer::Options options;
    std::vector<DeviceArgument> devices;
    std::vector<std::string> faults;
    std::string sshStandIn;
    int command = 0;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(argv[0]);
            }
            return argv[++i];
        };
        if (argument == "--") {
            command = i + 1;
            break;
        } else if (argument == "--help") {
            Usage(argv[0], true);
        } else if (argument == "--port") {
            options.port = static_cast<uint16_t>(std::stoul(value()));
        } else if (argument == "--minor") {
            options.minor = std::stoi(value());
        } else if (argument == "--device") {
            std::string text = value();
            size_t equals = text.find('=');
            if (equals == std::string::npos) {
                Usage(argv[0]);
            }
            DeviceArgument device{text.substr(0, equals), 0, text.find(":novsec") == std::string::npos};
            device.hwIdWord = static_cast<uint32_t>(std::stoul(text.substr(equals + 1), nullptr, 0));
            devices.push_back(device);
        } else if (argument == "--fault") {
            faults.push_back(value());
        } else if (argument == "--ssh-stand-in") {
            sshStandIn = value();
        } else {
            Usage(argv[0]);
        }
    }
    if (command != 0 && command >= argc) {
        Usage(argv[0]);
    }
    if (devices.empty()) {
        devices.push_back({"zq4123_pci_cr0", 0x0001021e, true});
    }
    try {
        // Signals that end the serving are taken by sigwait, in every thread.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);

        std::map<const DeviceModel*, std::unique_ptr<ztk_sim::SimulatedFirmware>> firmware;
        RemoteServer server(options);
        for (const auto& device : devices) {
            auto model = MakeDevice(device.hwIdWord);
            if (auto made = MakeFirmware(model)) {
                firmware[model.get()] = std::move(made);
            }
            server.AddDevice(device.name, model, device.vsec);
        }
        server.SetIcmdExecutor([&firmware](DeviceModel& device, uint16_t opcode, std::vector<uint8_t>& image,
                                           bool readOnly) {
            auto found = firmware.find(&device);
            return found != firmware.end() ? ztk_sim::ServeIcmd(*found->second, opcode, image, readOnly)
                                           : RemoteServer::IcmdAnswer{RemoteServer::kIcmdNotSupported, 0};
        });
        for (const auto& fault : faults) {
            AddFault(server, fault, argv[0]);
        }
        server.Start();
        std::cout << "port " << server.Port() << std::endl;
        if (command == 0) {
            int signal = 0;
            sigwait(&stop, &signal);
            return 0;
        }
        auto sandbox = sshStandIn.empty() ? std::make_unique<ztk_test::MountSandbox>()
                                          : SandboxWithSshStandIn(sshStandIn);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        setenv("ZTK_SIM_REMOTE_PORT", std::to_string(server.Port()).c_str(), 1);
        return ztk_test::RunCommand(argv + command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_remote_server: " << error.what() << "\n";
        return 1;
    }
}
