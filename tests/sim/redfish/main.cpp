// A BMC's Redfish service simulated as a program: HTTPS on 127.0.0.1 with a
// certificate of an authority of its own, which is the only one in the
// system trust store of a private mount namespace; its firmware inventory
// lists two switches and the BMC's own firmware. Runs the given command
// there with ZTK_SIM_BMC set to the service's address, and ends with the
// command's exit status.
//
//   ztk_sim_redfish_bmc -- <program> [arguments...]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/redfish/RedfishServer.h"

int main(int argc, char** argv)
{
    int first = 1;
    first += first < argc && std::strcmp(argv[first], "--") == 0 ? 1 : 0;
    if (first >= argc) {
        std::cerr << "usage: " << argv[0] << " -- <program> [arguments...]\n";
        return 2;
    }
    try {
        ztk_test::MountSandbox sandbox;
        sandbox.Tmpfs("/dev/dvk");
        sandbox.Tmpfs("/etc/ztk");
        ztk_sim::ConfigureBuildDatabase(sandbox);
        ztk_sim::TestCertificateAuthority ca;
        sandbox.Tmpfs("/etc/ssl/certs");
        sandbox.WriteFile("/etc/ssl/certs/ca-certificates.crt", ca.CertificatePem());
        ztk_sim::RedfishServer server(ca);
        const std::string members = "/redfish/v1/UpdateService/FirmwareInventory/";
        server.SetInventory({200,
                             ztk_sim::RedfishServer::Inventory(
                                 {members + "QRX_FW_TqSwitch_0", members + "QRX_FW_TqSwitch_1", members + "BMC_Firmware"}),
                             "", false});
        setenv("ZTK_SIM_BMC", server.Address().c_str(), 1);
        // Where the request goes and what it trusts are the sandbox's alone.
        for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }

        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execv(argv[first], argv + first);
            std::perror(argv[first]);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_redfish_bmc: " << error.what() << "\n";
        return 1;
    }
}
