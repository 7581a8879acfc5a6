// A BMC's Redfish service simulated as a program: HTTPS on 127.0.0.1 with a
// certificate of an authority of its own, which is the only one in the
// system trust store of a private mount namespace; its firmware inventory
// lists two switches and the BMC's own firmware. Runs the given command
// there with ZTK_SIM_BMC set to the service's address, and ends with the
// command's exit status.
//
//   ztk_sim_redfish_bmc -- <program> [arguments...]


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/redfish/RedfishServer.h"
#include "tests/support/RunCommand.h"

int main(int argc, char** argv)
{
    char** command = ztk_test::CommandAfterOptions(argc, argv, 1);
    if (command == nullptr) {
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

        return ztk_test::RunCommand(command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_redfish_bmc: " << error.what() << "\n";
        return 1;
    }
}
